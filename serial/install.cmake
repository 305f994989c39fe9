# Installation of the library: qvcom.h (the only public header), both static
# libraries, a CMake package (find_package(QVCOM), target QVCOM::qvcom) and a
# pkg-config file (qvcom.pc). ostrine.h and posix_io.h stay private.
include(CMakePackageConfigHelpers)

set(QVCOM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QVCOM)
set(QVCOM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The one target a consumer links: the public layer before the core it calls,
# the thread library, and the C++ runtime that a C program's link would not
# bring by itself.
add_library(qvcom INTERFACE)
add_library(QVCOM::qvcom ALIAS qvcom)
target_link_libraries(qvcom INTERFACE ambrel ostrine Threads::Threads $<$<LINK_LANGUAGE:C>:stdc++>)

install(TARGETS qvcom ambrel ostrine
  EXPORT QVCOMTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES qvcom.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QVCOMTargets NAMESPACE QVCOM:: DESTINATION ${QVCOM_CMAKE_DIR})

configure_package_config_file(cmake/QVCOMConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QVCOMConfig.cmake
  INSTALL_DESTINATION ${QVCOM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QVCOMConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QVCOMConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QVCOMConfigVersion.cmake
  DESTINATION ${QVCOM_CMAKE_DIR})

# qvcom.pc finds the prefix from its own place, so it stays right for any
# --prefix given at install time and for a moved installation.
file(RELATIVE_PATH QVCOM_PC_TO_PREFIX /prefix/${QVCOM_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" QVCOM_PC_TO_PREFIX "${QVCOM_PC_TO_PREFIX}")
configure_file(cmake/qvcom.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qvcom.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvcom.pc DESTINATION ${QVCOM_PKGCONFIG_DIR})
