# The Linux desktop package: what is installed (the program, its manual page, its desktop
# entry, its icons in the hicolor theme, its AppStream metadata, and the copyright file and
# changelog Debian asks for) and the Debian package CPack makes of it (`cpack -G DEB` in a
# configured tree; tools/package.sh does all of it, and sets SOURCE_DATE_EPOCH so that the
# same commit gives the same package). Nothing else of the tree is installed: the layers are
# static libraries linked into the program.
include(GNUInstallDirs)

set(QUENSTRAL_HOMEPAGE https://quenstral.example.org/)
set(QUENSTRAL_APPSTREAM_ID org.quenstral.Quenstral)

set(linux_dir ${PROJECT_SOURCE_DIR}/packaging/linux)
set(icons_dir ${PROJECT_SOURCE_DIR}/packaging/icons)
set(CPACK_PACKAGE_CONTACT "Quenstral developers <developers@quenstral.example.org>")
# The package's own revision of the version: a package with a changelog.Debian beside the
# project's version is not a native one, so it carries a revision (1.0.0-1).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# The release date as a changelog wants it (RFC 2822, at midnight UTC); the day of the week
# by Zeller's congruence, where 0 is a Saturday.
if(NOT QUENSTRAL_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "QUENSTRAL_RELEASE_DATE is not YYYY-MM-DD: ${QUENSTRAL_RELEASE_DATE}")
endif()
set(day_text ${CMAKE_MATCH_3})
math(EXPR year "${CMAKE_MATCH_1}")
math(EXPR month "1${CMAKE_MATCH_2} - 100")  # no octal reading of "08"
math(EXPR day "1${CMAKE_MATCH_3} - 100")
set(zeller_year ${year})
set(zeller_month ${month})
if(month LESS 3)
  math(EXPR zeller_year "${year} - 1")
  math(EXPR zeller_month "${month} + 12")
endif()
math(EXPR weekday "(${day} + (13 * (${zeller_month} + 1)) / 5 + ${zeller_year} % 100 \
                   + (${zeller_year} % 100) / 4 + (${zeller_year} / 100) / 4 \
                   + 5 * (${zeller_year} / 100)) % 7")
set(weekday_names Sat Sun Mon Tue Wed Thu Fri)
list(GET weekday_names ${weekday} weekday_name)
math(EXPR month_index "${month} - 1")
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET month_names ${month_index} month_name)
set(QUENSTRAL_RELEASE_DATE_RFC2822
    "${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000")

# The manual page and the changelog, filled in from CMakeLists.txt and compressed as Debian
# wants them: gzip -9, without the name and time of the uncompressed file (-n), so that the
# same text always gives the same bytes.
find_program(QUENSTRAL_GZIP gzip REQUIRED)
set(docs ${PROJECT_BINARY_DIR}/docs)
configure_file(${linux_dir}/quenstral.1.in ${docs}/quenstral.1 @ONLY)
configure_file(${linux_dir}/changelog.Debian.in ${docs}/changelog.Debian @ONLY)
foreach(doc quenstral.1 changelog.Debian)
  execute_process(COMMAND ${QUENSTRAL_GZIP} -9nf -k ${docs}/${doc} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The dynamic loader binds every symbol at start, so the relocated tables become read-only.
target_link_options(quenstral PRIVATE -Wl,-z,relro,-z,now)
install(TARGETS quenstral RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${docs}/quenstral.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs}/changelog.Debian.gz ${linux_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenstral)
install(FILES ${linux_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quenstral)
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

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quenstral_<version>-1_<architecture>.deb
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
