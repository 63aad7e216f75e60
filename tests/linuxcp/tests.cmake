# qarel-linuxcp: the netlink translation (unit tests) and, as root, system
# tests with qarel-raw, the kernel, BIRD and FRR in network namespaces.
if(TARGET qarel_linuxcp_core)
  add_executable(qarel_linuxcp_tests ${CMAKE_CURRENT_LIST_DIR}/linuxcp_test.cpp)
  target_link_libraries(qarel_linuxcp_tests PRIVATE qarel_linuxcp_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(qarel_linuxcp_tests PRIVATE QAREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(qarel_linuxcp_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 60)
  foreach(name linuxcp_static linuxcp_ospf linuxcp_accept linuxcp_flood linuxcp_overrun linuxcp_restart linuxcp_bgp linuxcp_ospf_frr linuxcp_punt linuxcp_ecmp)
    add_test(NAME system_${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/system/${name}.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(system_${name} PROPERTIES LABELS system TIMEOUT 120)
  endforeach()
  # The ECMP case with FRR's routes (kernel nexthop objects).
  add_test(NAME system_linuxcp_ecmp_frr COMMAND bash ${CMAKE_SOURCE_DIR}/tests/system/linuxcp_ecmp.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(system_linuxcp_ecmp_frr PROPERTIES LABELS system TIMEOUT 120 ENVIRONMENT QAREL_ECMP_FRR=1)
  # 100,000 prefixes over BGP: about half a minute on a 2-core machine.
  set_tests_properties(system_linuxcp_bgp PROPERTIES TIMEOUT 300)
endif()
