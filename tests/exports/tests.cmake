# The dynamic symbols libqarel.so defines are exactly the names of
# cmake/qarel.map, each under the version node QAREL_0, and its SONAME is
# libqarel.so.0.
add_test(NAME exports_match_the_map
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:qarel> ${CMAKE_SOURCE_DIR}/cmake/qarel.map)
set_tests_properties(exports_match_the_map PROPERTIES LABELS unit TIMEOUT 60)

# A host that loads the library with dlopen and routes a frame on a thread it
# starts afterwards (the library's static TLS must fit what glibc keeps
# spare for libraries loaded at run time).
add_executable(dlopen_host ${CMAKE_CURRENT_LIST_DIR}/dlopen_host.c)
target_include_directories(dlopen_host PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(dlopen_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(dlopen_host PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(dlopen_host qarel)
add_test(NAME library_loads_with_dlopen COMMAND dlopen_host $<TARGET_FILE:qarel>)
set_tests_properties(library_loads_with_dlopen PROPERTIES LABELS unit TIMEOUT 60)
