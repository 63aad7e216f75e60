# The command reference against the command list, the capability words and
# the library (its example lines run through qarel-pcap).
add_test(NAME docs_commands COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_commands.py
  ${CMAKE_SOURCE_DIR} $<TARGET_FILE:qarel-pcap>)
set_tests_properties(docs_commands PROPERTIES LABELS docs TIMEOUT 120)
