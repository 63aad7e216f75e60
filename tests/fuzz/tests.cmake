# libFuzzer targets, built only with -DQAREL_FUZZ=ON and clang (see
# tests/fuzz/README.md).  Each target gets a short ctest run: its regression
# inputs, then a few seconds of fuzzing from its committed corpus.
if(QAREL_FUZZ)
  set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
  # Retired table storage is freed after its grace period, in a later input,
  # so a per-input leak check would flag every command input; leaks are
  # still checked when the run ends.
  set(fuzz_options_commands -detect_leaks=0 -dict=${fuzz_dir}/commands.dict)
  set(fuzz_options_frames)
  foreach(target commands frames)
    add_executable(qarel_fuzz_${target} ${fuzz_dir}/${target}_fuzz.cpp)
    target_link_libraries(qarel_fuzz_${target} PRIVATE qarel_testhost qarel_internal)
    target_include_directories(qarel_fuzz_${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_options(qarel_fuzz_${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(qarel_fuzz_${target} PROPERTIES ENABLE_EXPORTS ON)
    # New inputs go to a scratch directory in the build tree, never into the
    # committed corpus.
    add_test(NAME fuzz_${target}
      COMMAND ${fuzz_dir}/run_fuzzer.sh $<TARGET_FILE:qarel_fuzz_${target}>
        ${fuzz_dir}/corpus/${target} ${fuzz_dir}/regress/${target} ${CMAKE_BINARY_DIR}/fuzz-work/${target} 5
        ${fuzz_options_${target}})
    set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endif()
