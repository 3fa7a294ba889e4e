# Runs the Windows test programs under Wine. One prefix under the build tree and one Wine
# server for the whole run: the fixture WineSession starts them before the first program and
# ends them after the last, so each program pays only its own Wine start-up.
# Wine is needed only to run the tests, not to build them (tools/windows.sh builds without
# it): without Wine the tests are still listed, and fail for want of it.
find_program(QUENSTRAL_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(QUENSTRAL_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine
             NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUENSTRAL_WINE64 OR NOT QUENSTRAL_WINESERVER)
  message(WARNING "wine64 or wineserver not found: the Windows tests cannot run here")
endif()
set(QUENSTRAL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_environment
    WINEPREFIX=${QUENSTRAL_WINEPREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
    QUENSTRAL_WINE64=${QUENSTRAL_WINE64} QUENSTRAL_WINESERVER=${QUENSTRAL_WINESERVER})

add_test(NAME WineSessionStart
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/session.sh start ${QUENSTRAL_WINEPREFIX})
add_test(NAME WineSessionEnd
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/session.sh end ${QUENSTRAL_WINEPREFIX})
set_tests_properties(WineSessionStart PROPERTIES FIXTURES_SETUP WineSession TIMEOUT 300
                     ENVIRONMENT "${wine_environment}")
set_tests_properties(WineSessionEnd PROPERTIES FIXTURES_CLEANUP WineSession TIMEOUT 60
                     ENVIRONMENT "${wine_environment}")

# One CTest entry running a test program under Wine, labelled with its folder.
function(quenstral_wine_test name folder)
  add_test(NAME ${name} COMMAND ${QUENSTRAL_WINE64} $<TARGET_FILE:${name}> --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${folder} TIMEOUT 900
                       FIXTURES_REQUIRED WineSession ENVIRONMENT "${wine_environment}")
endfunction()
