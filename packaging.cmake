# The Debian package: "cpack -G DEB" in a build directory packs everything
# that "cmake --install" installs (the console, its manual page, the library
# with its header, CMake package and pkg-config file) under /usr. The
# runtime dependencies are read off the binaries by dpkg-shlibdeps (package
# dpkg-dev), so a library the console starts to link is declared by itself.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tramelino)
set(CPACK_PACKAGE_VENDOR "Tramelino")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "captura leituras de um ECF (impressora fiscal) pela porta serial")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tramelino pede leituras a um ECF ligado a uma porta serial RS-232 ou a\n"
  "um adaptador USB serial e grava cada leitura num arquivo: memoria\n"
  "fiscal, fita detalhe, leitura X e leitura de parametros, pelo menu ou\n"
  "pela linha de comando (man 1 tramelino). Inclui a biblioteca estatica\n"
  "qvcom (qvcom.h, libambrel.a, libostrine.a) para outros programas.")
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
