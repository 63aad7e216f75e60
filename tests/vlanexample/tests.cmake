# qarel-pcap on the VLAN example: frames leave the right port with the right tags.
if(TARGET qarel-pcap)
  add_test(NAME vlanexample
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_vlan_example.py
      --bin $<TARGET_FILE:qarel-pcap> --src ${CMAKE_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/vlanexample)
  set_tests_properties(vlanexample PROPERTIES LABELS pcaphost TIMEOUT 120)
endif()
