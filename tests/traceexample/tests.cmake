# qarel-pcap --trace on the router example, checked against the captures.
if(TARGET qarel-pcap)
  add_test(NAME traceexample
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_trace_example.py
      --bin $<TARGET_FILE:qarel-pcap> --src ${CMAKE_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/traceexample)
  set_tests_properties(traceexample PROPERTIES LABELS pcaphost TIMEOUT 120)
endif()
