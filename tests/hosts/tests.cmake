# Pieces the live hosts share (hosts/common), tested without the library.
add_executable(qarel_hostcommon_tests ${CMAKE_CURRENT_LIST_DIR}/relay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ctlsock_test.cpp
               ${CMAKE_SOURCE_DIR}/hosts/common/channel.cpp)
target_include_directories(qarel_hostcommon_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(qarel_hostcommon_tests PRIVATE qarel_ctlsock GTest::gtest GTest::gtest_main Threads::Threads)
gtest_discover_tests(qarel_hostcommon_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 60)
