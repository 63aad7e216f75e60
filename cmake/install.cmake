# Installation and packages: cmake --install puts libqarel.so, qarel.h, the
# hosts and tools, a pkg-config file and a CMake package config in place;
# cpack -G DEB builds a Debian package of the same files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed programs find the library next to them, wherever the prefix is.
set_target_properties(qarel PROPERTIES INSTALL_RPATH "")
foreach(program qarel-raw qarel-pcap qarel-dpdk qarel-linuxcp qarelctl qarelgen)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(TARGETS qarel EXPORT qarelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/qarel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qarelTargets NAMESPACE qarel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qarel)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qarelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qarelConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qarel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qarelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qarelConfig.cmake ${CMAKE_BINARY_DIR}/qarelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qarel)
configure_file(${CMAKE_SOURCE_DIR}/cmake/qarel.pc.in ${CMAKE_BINARY_DIR}/qarel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qarel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME qarel)
set(CPACK_PACKAGE_VENDOR qarel)
set(CPACK_PACKAGE_CONTACT "qarel developers <qarel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "router forwarding plane library, its hosts (raw sockets, pcap, DPDK) and tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies from the linked shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qarel-dpdk's PMDs are plugins of Debian's dpdk package, not linked.
if(TARGET qarel-dpdk)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS dpdk)
endif()
include(CPack)
