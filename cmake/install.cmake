# What `cmake --install` places under the prefix, and the Debian package
# (`cpack -G DEB`) built from the same rules. The folders are set in the top
# CMakeLists.txt; src/platform/app_paths.h finds them from the programs' own
# folder, so an installed tree works from any prefix.

install(TARGETS kestrova kestrova-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The components, loaded at run time by ProgID, and the programs beside them.
install(TARGETS tarnwick kestrova_pstsession kestrova_pstwriter_shared Dornel kestrova_formats_module
        LIBRARY DESTINATION ${KESTROVA_INSTALL_COMPONENTDIR})
install(TARGETS kestrova-regsvr kestrova-companion RUNTIME DESTINATION ${KESTROVA_INSTALL_COMPONENTDIR})

# The desktop program's pages, help and pictures (as kestrova-data/ in the build tree).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/pages/ DESTINATION ${KESTROVA_INSTALL_DATADIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/help/ DESTINATION ${KESTROVA_INSTALL_DATADIR}/help)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/pictures/ DESTINATION ${KESTROVA_INSTALL_DATADIR}/pictures)

# The desktop's menu entry, icons and software-centre metadata; the manual pages.
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/org.kestrova.Kestrova.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The metadata names the build's version, the one the programs and the package give.
configure_file(${PROJECT_SOURCE_DIR}/resources/linux/org.kestrova.Kestrova.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/org.kestrova.Kestrova.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/org.kestrova.Kestrova.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The PST and OST file types, so that a file manager opens them with the program.
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/org.kestrova.Kestrova.mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME org.kestrova.Kestrova.xml)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/kestrova.1 ${PROJECT_SOURCE_DIR}/docs/man/kestrova-gui.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/cli.md ${PROJECT_SOURCE_DIR}/docs/components.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrova)

# cpack -G DEB: kestrova_VERSION_ARCH.deb, its dependencies worked out from
# the binaries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR "The Kestrova developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gets mail back out of damaged Outlook PST and OST files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Kestrova developers <kestrova@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# (the summary above is its first line)
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kestrova reads a damaged PST or OST file with its own tolerant reader, rebuilds\n"
  "the folder tree and the items (mails, contacts, appointments, tasks, notes,\n"
  "journal entries) and saves the folders you pick into a new PST file. A Qt\n"
  "desktop program (kestrova-gui) and the kestrova command line.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The components find each other through their RUNPATH ($ORIGIN); dpkg-shlibdeps is told where they lie.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/usr/${KESTROVA_INSTALL_COMPONENTDIR}")
set(CPACK_GENERATOR DEB)
include(CPack)
