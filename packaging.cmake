# The Debian package: "cpack -G DEB" in a build directory packs everything
# that "cmake --install" installs (the console, its manual page, the library
# with its header, CMake package and pkg-config file) under /usr. The
# runtime dependencies are read off the binaries by dpkg-shlibdeps (package
# dpkg-dev), so a library the console starts to link is declared by itself.

# What Debian asks of every package in /usr/share/doc/<package>: the
# copyright file (machine-readable, the MIT licence of LICENSE), the
# changelog in Debian's format, compressed (a native package names it
# changelog.gz), and the README, compressed as it is over 4 kB. gzip -n: no
# name or time stamp inside, so the same sources pack the same bytes.
set(TRAMELINO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tramelino)
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
set(TRAMELINO_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
set(TRAMELINO_README ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.md.gz)
add_custom_command(OUTPUT ${TRAMELINO_CHANGELOG}
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog ${TRAMELINO_CHANGELOG}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_command(OUTPUT ${TRAMELINO_README}
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${TRAMELINO_README}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md
  VERBATIM)
add_custom_target(tramelino_docs ALL DEPENDS ${TRAMELINO_CHANGELOG} ${TRAMELINO_README})
install(FILES packaging/copyright ${TRAMELINO_CHANGELOG} ${TRAMELINO_README} DESTINATION ${TRAMELINO_DOC_DIR})

# "man Tramelino", by the program's own name, finds the same page.
file(CREATE_LINK tramelino.1.gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/Tramelino.1.gz SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/Tramelino.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The notes directory every user of the machine trusts: root's, sticky,
# made at each boot by systemd-tmpfiles and at installation by postinst.
install(FILES packaging/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME tramelino.conf)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tramelino)
set(CPACK_PACKAGE_VENDOR "Tramelino")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "captura leituras de um ECF (impressora fiscal) pela porta serial")
# What the program is for, in two lines.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Guarda em arquivos de texto as leituras fiscais de um ECF (memoria fiscal, fita\n"
  "detalhe, leitura X), pelo menu ou por scripts; inclui a biblioteca qvcom.")
set(CPACK_PACKAGE_CONTACT "Tramelino <suporte@tramelino.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program ships without its symbol tables, as Debian's binaries do.
set(CPACK_STRIP_FILES ON)
# A package installs under /usr whatever CMAKE_INSTALL_PREFIX the build has.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
