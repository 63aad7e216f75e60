# The benchmarks' own tools: route generator, reference lookup and the null
# host's channel round trip, so that the figures rest on checked ground.
add_executable(qarel_benchtools ${CMAKE_CURRENT_LIST_DIR}/benchtools_test.cpp
  ${CMAKE_SOURCE_DIR}/bench/nullhost.cpp ${CMAKE_SOURCE_DIR}/bench/routegen.cpp)
target_include_directories(qarel_benchtools PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(qarel_benchtools PRIVATE qarel_internal GTest::gtest GTest::gtest_main Threads::Threads)
# The library resolves the host functions against the executable.
set_target_properties(qarel_benchtools PROPERTIES ENABLE_EXPORTS ON)
gtest_discover_tests(qarel_benchtools DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
