# The dynamic symbols libqarel.so defines are exactly the names of
# cmake/qarel.map, each under the version node QAREL_0, and its SONAME is
# libqarel.so.0.
add_test(NAME exports_match_the_map
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:qarel> ${CMAKE_SOURCE_DIR}/cmake/qarel.map)
set_tests_properties(exports_match_the_map PROPERTIES LABELS unit TIMEOUT 60)
