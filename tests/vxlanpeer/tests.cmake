# The kernel's VXLAN device as a real peer of the VXLAN head (root only).
add_executable(qarel_vxlan_pcap ${CMAKE_CURRENT_LIST_DIR}/vxlan_pcap.cpp)
target_link_libraries(qarel_vxlan_pcap PRIVATE qarel_testhost qarel_internal)
target_include_directories(qarel_vxlan_pcap PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(qarel_vxlan_pcap PROPERTIES ENABLE_EXPORTS ON)
add_test(NAME system.vxlan_kernel_peer
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh $<TARGET_FILE:qarel_vxlan_pcap>)
set_tests_properties(system.vxlan_kernel_peer PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS system)
