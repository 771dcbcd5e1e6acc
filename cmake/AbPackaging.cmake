# What `cmake --install` puts under the prefix, and the packages CPack makes of it:
#   native   qunzip in bin/, its manual page in share/man/man1/, its copyright and changelog in
#            share/doc/qunzip/; CPack makes a Debian package (dependencies from what the program
#            links, found by dpkg-shlibdeps)
#   windows  the vendor's kit: Install.exe (the launcher stub, stripped), InstallPack.exe,
#            qunzip.exe, pack-and-sign.sh and their manuals, at the top of a .zip
# ./package.sh builds and packs both.

set(AB_DOC_DIR "${CMAKE_SOURCE_DIR}/tools/package")

set(CPACK_PACKAGE_VERSION "${AB_RELEASE}")
set(CPACK_PACKAGE_VENDOR "Install launcher project")
set(CPACK_PACKAGE_CONTACT "Install launcher developers <developers@install-launcher.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")

if(WIN32)
    # The kit is one folder: the programs and their manuals side by side.
    install(TARGETS Install InstallPack qunzip RUNTIME DESTINATION .)
    install(PROGRAMS "${CMAKE_SOURCE_DIR}/launcher/pack-and-sign.sh" DESTINATION .)
    install(FILES "${CMAKE_SOURCE_DIR}/launcher/README.md" DESTINATION . RENAME README-launcher.md)
    install(FILES "${CMAKE_SOURCE_DIR}/tools/README.md" DESTINATION . RENAME README-qunzip.md)
    install(FILES "${AB_MANPAGE}" DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_NAME "install-launcher")
    set(CPACK_PACKAGE_FILE_NAME "install-launcher-${AB_RELEASE}-windows-x64")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    include(GNUInstallDirs)
    install(TARGETS qunzip RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(FILES "${AB_MANPAGE}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
    # Debian wants the changelog compressed, as the manual page, and reproducibly (no name, no
    # time in the gzip header).
    set(AB_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/package/changelog.gz")
    add_custom_command(OUTPUT "${AB_CHANGELOG_GZ}"
        COMMAND "${CMAKE_COMMAND}" -E copy "${AB_DOC_DIR}/changelog" "${CMAKE_BINARY_DIR}/package/changelog"
        COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/package/changelog"
        DEPENDS "${AB_DOC_DIR}/changelog")
    add_custom_target(qunzip_changelog ALL DEPENDS "${AB_CHANGELOG_GZ}")
    install(FILES "${AB_DOC_DIR}/copyright" "${AB_CHANGELOG_GZ}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/qunzip")

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME "qunzip")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
    set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://install-launcher.invalid/")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fast and careful reader of zip archives")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "qunzip lists, tests, extracts and prints zip archives: stored, deflate,
Deflate64, bzip2, LZMA and the old PKZIP methods, traditional and AES
encryption, Zip64, spanned sets and archives behind an executable stub.
It decodes items ahead on several threads, never writes outside its
target folder nor through a link, and replaces a file only once its item
has decoded and checked.")
    # The program is what the package is for; the folders above it belong to the system.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
