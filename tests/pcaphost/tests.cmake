# qarel-pcap runs on the example and on damaged inputs, checked with scapy and tshark.
if(TARGET qarel-pcap)
  foreach(case example rights threads malformed truncated oversize badargs writefail counters content hostile bursts)
    add_test(NAME pcaphost.${case}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_pcaphost.py
        --bin $<TARGET_FILE:qarel-pcap> --src ${CMAKE_SOURCE_DIR} --work ${CMAKE_BINARY_DIR}/pcaphost ${case})
    set_tests_properties(pcaphost.${case} PROPERTIES LABELS pcaphost TIMEOUT 120)
  endforeach()
endif()
