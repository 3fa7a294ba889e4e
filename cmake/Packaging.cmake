# The Linux desktop package: what is installed (the program, its desktop entry, its icons in
# the hicolor theme and its AppStream metadata) and the Debian package CPack makes of it
# (`cpack -G DEB` in a configured tree; tools/package.sh does all of it). Nothing else of the
# tree is installed: the layers are static libraries linked into the program.
include(GNUInstallDirs)

# The day the version of project() was released; raise both together.
set(QUENSTRAL_RELEASE_DATE 2026-12-16)
set(QUENSTRAL_HOMEPAGE https://quenstral.example.org/)
set(QUENSTRAL_APPSTREAM_ID org.quenstral.Quenstral)

set(linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
set(icons_dir ${PROJECT_SOURCE_DIR}/packaging/icons)

install(TARGETS quenstral RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${linux_dir}/quenstral.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${icons_dir}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
        FILES_MATCHING PATTERN quenstral.png)
install(FILES ${icons_dir}/quenstral.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${linux_dir}/${QUENSTRAL_APPSTREAM_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/${QUENSTRAL_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${QUENSTRAL_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenstral)
set(CPACK_PACKAGE_VENDOR "Quenstral developers")
set(CPACK_PACKAGE_CONTACT "Quenstral developers <developers@quenstral.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small desktop HTTP proxy")
# The control file's long description, in lines of under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Quenstral is a small HTTP proxy with one window: the port, 8080, and a start"
       "and a stop button. While started it serves browsers on this machine and on"
       "local networks, over IPv4 and IPv6: GET and POST are relayed to the origin"
       "server and CONNECT opens a tunnel for HTTPS. Clients outside the local"
       "networks are refused, and a client on another machine cannot reach this"
       "machine's own loopback services through it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quenstral_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUENSTRAL_HOMEPAGE})
# The libraries come from the program (dpkg-shlibdeps). The fonts are what the window draws
# with: the Japanese button captions and the DejaVu faces of the rest. The toolkit finds the
# window's icon only in a theme with an index, which the hicolor theme's own package brings.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-ipafont-gothic, fonts-dejavu-core, fonts-dejavu-extra, hicolor-icon-theme")
# Directories 0755 and files 0644 (the program 0755), whatever the checkout's umask was.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
