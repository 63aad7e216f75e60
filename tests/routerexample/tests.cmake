# qarel-pcap on the router example: routed frames leave with rewritten MACs
# and decremented TTL, the rest is punted.
if(TARGET qarel-pcap)
  add_test(NAME routerexample
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_router_example.py
      --bin $<TARGET_FILE:qarel-pcap> --src ${CMAKE_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/routerexample)
  set_tests_properties(routerexample PROPERTIES LABELS pcaphost TIMEOUT 120)
endif()
