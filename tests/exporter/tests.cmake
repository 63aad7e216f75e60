# qarel-exporter: promtool, the OpenMetrics samples, a Prometheus scrape.
if(TARGET qarel-exporter)
  add_test(NAME metrics_exporter COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_exporter.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(metrics_exporter PROPERTIES LABELS exporter TIMEOUT 120)
endif()
