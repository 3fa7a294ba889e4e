# The Windows program's build settings, its resources (manifest, icon, version) and the zip it
# is shipped in. Included by CMakeLists.txt in the Windows tree once the target `quenstral`
# exists.
#
# The version lives in project(VERSION ...) alone: the header of the version resource and the
# manifest are generated from it in the build tree, and the zip is named after it.

# A window program (no console), one file with its runtimes linked in.
enable_language(RC)
set_target_properties(quenstral PROPERTIES WIN32_EXECUTABLE ON)
target_link_options(quenstral PRIVATE -static)

# Windows versions have four numbers; those the project leaves out are 0.
set(version_numbers)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    list(APPEND version_numbers 0)
  else()
    list(APPEND version_numbers ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN version_numbers "," QUENSTRAL_VERSION_NUMBERS)
list(JOIN version_numbers "." QUENSTRAL_VERSION_QUAD)

set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${generated}/QuenstralVersion.h @ONLY CONTENT [[
// Generated from project(VERSION ...) in CMakeLists.txt, for the version resource.
#pragma once
#define QUENSTRAL_VERSION_NUMBERS @QUENSTRAL_VERSION_NUMBERS@
#define QUENSTRAL_VERSION_TEXT "@PROJECT_VERSION@"
]])
configure_file(${PROJECT_SOURCE_DIR}/app/quenstral.manifest.in ${generated}/quenstral.manifest
               @ONLY)

# The resource compiler finds the generated files in `generated`, the icon from the top of the
# tree; it reads them itself, so they are named as the resource script's dependencies.
set(resource_script ${PROJECT_SOURCE_DIR}/app/quenstral.rc)
set(QUENSTRAL_ICON_FILE ${PROJECT_SOURCE_DIR}/packaging/icons/quenstral.ico)
target_sources(quenstral PRIVATE ${resource_script})
target_include_directories(quenstral PRIVATE ${generated})
set_source_files_properties(${resource_script} PROPERTIES OBJECT_DEPENDS
  "${generated}/QuenstralVersion.h;${generated}/quenstral.manifest;${QUENSTRAL_ICON_FILE}")

# The zip: quenstral.exe without its debugging sections and symbols, and the read-me as
# UTF-8 with a byte-order mark and Windows line ends, so that every Notepad shows it right.
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "No strip program for the Windows target (mingw-w64's binutils)")
endif()
set(QUENSTRAL_ZIP_NAME quenstral-${PROJECT_VERSION}-windows-x64)
set(QUENSTRAL_ZIP ${CMAKE_CURRENT_BINARY_DIR}/${QUENSTRAL_ZIP_NAME}.zip)
set(stage ${CMAKE_CURRENT_BINARY_DIR}/package)

set(readme_template ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme_template})
file(READ ${readme_template} readme)
string(REPLACE "\r" "" readme "${readme}")
string(ASCII 239 187 191 byte_order_mark)
file(CONFIGURE OUTPUT ${stage}/README.txt CONTENT "${byte_order_mark}${readme}" @ONLY
     NEWLINE_STYLE CRLF)

add_custom_command(
  OUTPUT ${QUENSTRAL_ZIP}
  COMMAND ${CMAKE_STRIP} -o ${stage}/quenstral.exe $<TARGET_FILE:quenstral>
  COMMAND ${CMAKE_COMMAND} -E rm -f ${QUENSTRAL_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${QUENSTRAL_ZIP} --format=zip quenstral.exe README.txt
  WORKING_DIRECTORY ${stage}
  DEPENDS quenstral ${stage}/README.txt
  COMMENT "Packing ${QUENSTRAL_ZIP_NAME}.zip"
  VERBATIM)
add_custom_target(quenstral_zip ALL DEPENDS ${QUENSTRAL_ZIP})
