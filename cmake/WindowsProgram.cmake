# The Windows program's build settings, its resources (manifest, icon, version) and the zip it
# is shipped in. Included by CMakeLists.txt in the Windows tree once the target `quenstral`
# exists.
#
# The version lives in project(VERSION ...) alone: the header of the version resource and the
# manifest are generated from it in the build tree, and the zip is named after it.

# A window program (no console), one file with its runtimes linked in. The linker leaves the
# time of the link out of the PE header (0 there), so the same sources give the same bytes.
enable_language(RC)
set_target_properties(quenstral PROPERTIES WIN32_EXECUTABLE ON)
target_link_options(quenstral PRIVATE -static -Wl,--no-insert-timestamp)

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

# The zip and the installer: quenstral.exe without its debugging sections and symbols, and
# the read-me as UTF-8 with a byte-order mark and Windows line ends, so that every Notepad
# shows it right. packaging/windows/pack.py packs both the same way each time, dated
# SOURCE_DATE_EPOCH (by default the last commit's time): the same commit gives the same bytes.
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "No strip program for the Windows target (mingw-w64's binutils)")
endif()
find_program(QUENSTRAL_WIXL wixl NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUENSTRAL_WIXL)
  message(FATAL_ERROR "No wixl to build the installer (Debian's package wixl)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUENSTRAL_PACK_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/pack.py)
set(QUENSTRAL_WXS ${PROJECT_SOURCE_DIR}/packaging/windows/quenstral.wxs)
set(QUENSTRAL_ZIP_NAME quenstral-${PROJECT_VERSION}-windows-x64)
set(QUENSTRAL_ZIP ${CMAKE_CURRENT_BINARY_DIR}/${QUENSTRAL_ZIP_NAME}.zip)
set(QUENSTRAL_MSI ${CMAKE_CURRENT_BINARY_DIR}/${QUENSTRAL_ZIP_NAME}.msi)
set(QUENSTRAL_PACKAGE_STAGE ${CMAKE_CURRENT_BINARY_DIR}/package)
set(stage ${QUENSTRAL_PACKAGE_STAGE})

set(readme_template ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme_template})
file(READ ${readme_template} readme)
string(REPLACE "\r" "" readme "${readme}")
string(ASCII 239 187 191 byte_order_mark)
file(CONFIGURE OUTPUT ${stage}/README.txt CONTENT "${byte_order_mark}${readme}" @ONLY
     NEWLINE_STYLE CRLF)

add_custom_command(
  OUTPUT ${stage}/quenstral.exe
  COMMAND ${CMAKE_STRIP} -o ${stage}/quenstral.exe $<TARGET_FILE:quenstral>
  DEPENDS quenstral
  COMMENT "Stripping quenstral.exe for the packages"
  VERBATIM)
add_custom_command(
  OUTPUT ${QUENSTRAL_ZIP}
  COMMAND Python3::Interpreter ${QUENSTRAL_PACK_SCRIPT} zip ${QUENSTRAL_ZIP}
          ${stage}/quenstral.exe ${stage}/README.txt
  DEPENDS ${stage}/quenstral.exe ${stage}/README.txt ${QUENSTRAL_PACK_SCRIPT}
  COMMENT "Packing ${QUENSTRAL_ZIP_NAME}.zip"
  VERBATIM)
add_custom_command(
  OUTPUT ${QUENSTRAL_MSI}
  COMMAND Python3::Interpreter ${QUENSTRAL_PACK_SCRIPT} msi ${QUENSTRAL_MSI} ${QUENSTRAL_WXS}
          ${PROJECT_VERSION} ${stage}/quenstral.exe ${stage}/README.txt
          ${QUENSTRAL_ICON_FILE} ${QUENSTRAL_WIXL}
  DEPENDS ${stage}/quenstral.exe ${stage}/README.txt ${QUENSTRAL_PACK_SCRIPT} ${QUENSTRAL_WXS}
          ${QUENSTRAL_ICON_FILE}
  COMMENT "Building ${QUENSTRAL_ZIP_NAME}.msi"
  VERBATIM)
add_custom_target(quenstral_zip ALL DEPENDS ${QUENSTRAL_ZIP})
add_custom_target(quenstral_msi ALL DEPENDS ${QUENSTRAL_MSI})
