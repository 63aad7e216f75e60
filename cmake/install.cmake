# Installation and packages: cmake --install puts libqarel.so, qarel.h, the
# hosts and tools, a pkg-config file and a CMake package config in place;
# cpack -G DEB builds a Debian package of the same files.
# On Debian the library goes to the multiarch directory (lib/x86_64-linux-gnu)
# whatever the prefix, so that an installed tree and the packages agree.
# A build tree configured before this rule has GNUInstallDirs' plain "lib"
# in its cache: it moves to the multiarch directory once too.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR OR (NOT QAREL_LIBDIR_CHOSEN AND CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE qarel_multiarch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(qarel_multiarch)
    set(CMAKE_INSTALL_LIBDIR "lib/${qarel_multiarch}" CACHE PATH "object code libraries (lib/MULTIARCH)" FORCE)
  endif()
endif()
set(QAREL_LIBDIR_CHOSEN ON CACHE INTERNAL "CMAKE_INSTALL_LIBDIR was set once")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)


# Installed programs find the library next to them, wherever the prefix is.
set_target_properties(qarel PROPERTIES INSTALL_RPATH "")
# Components, one per Debian package (packaging/make-debs.sh): lib
# (libqarel0), dev (libqarel-dev), tools (qarel), dpdk (qarel-dpdk).
foreach(program qarel-raw qarel-pcap qarel-dpdk qarel-linuxcp qarelctl qarelgen qarel-exporter)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    set(component tools)
    if(program STREQUAL qarel-dpdk)
      set(component dpdk)
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/man/${program}.1)
      install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ${component})
    endif()
  endif()
endforeach()

install(TARGETS qarel EXPORT qarelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/qarel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT qarelTargets NAMESPACE qarel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qarel COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qarelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qarelConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qarel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qarelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qarelConfig.cmake ${CMAKE_BINARY_DIR}/qarelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qarel COMPONENT dev)
# The .pc file finds the prefix from its own place.
file(RELATIVE_PATH QAREL_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QAREL_PC_PREFIX "${QAREL_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qarel.pc.in ${CMAKE_BINARY_DIR}/qarel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qarel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/linux-router DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT tools)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/host DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libqarel-dev/examples
  COMPONENT dev)

# Debian packages: libqarel0, libqarel-dev, qarel and, when it is built,
# qarel-dpdk (packaging/make-debs.sh, which lintian checks in the package test).
add_custom_target(debs COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/make-debs.sh ${CMAKE_BINARY_DIR}
  ${CMAKE_BINARY_DIR}/debs USES_TERMINAL)
