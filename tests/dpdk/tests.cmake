# qarel-dpdk: the system scenarios of qarel-raw run through qarel-dpdk on
# net_af_packet vdevs (one and two packet threads) and once on net_af_xdp,
# plus the DPDK host's own start-up, control and stop checks.  Without
# libdpdk-dev one test says so and is skipped.
if(NOT TARGET qarel-dpdk)
  add_test(NAME dpdk_absent COMMAND sh -c
    "echo 'SKIP: libdpdk-dev (pkg-config libdpdk) was not found at configure time: qarel-dpdk and its tests are not built'; exit 77")
  set_tests_properties(dpdk_absent PROPERTIES SKIP_RETURN_CODE 77 LABELS dpdk)
  return()
endif()
set(qarel_system_dir ${CMAKE_CURRENT_LIST_DIR}/../system)
foreach(name route vlan vrf bridge)
  add_test(NAME dpdk_${name} COMMAND bash ${qarel_system_dir}/${name}.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(dpdk_${name} PROPERTIES LABELS "system;dpdk" TIMEOUT 120
    ENVIRONMENT "QAREL_SYSTEM_HOST=dpdk;QAREL_SYSTEM_THREADS=1")
  add_test(NAME dpdk_${name}_threads2 COMMAND bash ${qarel_system_dir}/${name}.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(dpdk_${name}_threads2 PROPERTIES LABELS "system;dpdk" TIMEOUT 120
    ENVIRONMENT "QAREL_SYSTEM_HOST=dpdk;QAREL_SYSTEM_THREADS=2")
endforeach()
add_test(NAME dpdk_cpumtu COMMAND bash ${qarel_system_dir}/cpumtu.sh ${CMAKE_BINARY_DIR})
set_tests_properties(dpdk_cpumtu PROPERTIES LABELS "system;dpdk" TIMEOUT 120
  ENVIRONMENT "QAREL_SYSTEM_HOST=dpdk;QAREL_SYSTEM_THREADS=1")
add_test(NAME dpdk_route_af_xdp COMMAND bash ${qarel_system_dir}/route.sh ${CMAKE_BINARY_DIR})
set_tests_properties(dpdk_route_af_xdp PROPERTIES LABELS "system;dpdk" TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "QAREL_SYSTEM_HOST=dpdk;QAREL_SYSTEM_PMD=af_xdp;QAREL_SYSTEM_THREADS=1")
file(GLOB qarel_dpdk_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.sh)
foreach(script ${qarel_dpdk_tests})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME dpdk_${name} COMMAND bash ${script} ${CMAKE_BINARY_DIR})
  set_tests_properties(dpdk_${name} PROPERTIES LABELS "system;dpdk" TIMEOUT 120)
endforeach()
