# System tests: real traffic through qarel-raw between network namespaces.
# Each script builds its own namespaces (names unique per run), needs root
# and iproute2, and cleans up after itself.
file(GLOB qarel_system_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.sh)
list(FILTER qarel_system_tests EXCLUDE REGEX "/(lib|linuxcp[^/]*)\\.sh$")
foreach(script ${qarel_system_tests})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME system_${name} COMMAND bash ${script} ${CMAKE_BINARY_DIR})
  set_tests_properties(system_${name} PROPERTIES LABELS system TIMEOUT 120)
  add_test(NAME system_${name}_threads4 COMMAND bash ${script} ${CMAKE_BINARY_DIR})
  set_tests_properties(system_${name}_threads4 PROPERTIES LABELS system TIMEOUT 120
    ENVIRONMENT QAREL_SYSTEM_THREADS=4)
  add_test(NAME system_${name}_mmsg COMMAND bash ${script} ${CMAKE_BINARY_DIR})
  set_tests_properties(system_${name}_mmsg PROPERTIES LABELS system TIMEOUT 120
    ENVIRONMENT "QAREL_SYSTEM_THREADS=2;QAREL_SYSTEM_RAWOPTS=--no-ring")
endforeach()
