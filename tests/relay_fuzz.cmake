# Fuzzing of the relay's reading of client frames (libFuzzer, clang-14, ASan + UBSan), built apart
# from the main build like the request fuzzer.
find_program(AMBLY_RELAY_FUZZ_CXX NAMES clang++-14)
if(AMBLY_RELAY_FUZZ_CXX)
  set(relay_fuzz_dir ${PROJECT_BINARY_DIR}/fuzz)
  set(relay_fuzz_bin ${relay_fuzz_dir}/relay_message_fuzz)
  set(relay_fuzz_sources ${PROJECT_SOURCE_DIR}/fuzz/relay_message_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/relay/protocol.cpp)
  add_custom_command(
    OUTPUT ${relay_fuzz_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${relay_fuzz_dir}
    COMMAND ${AMBLY_RELAY_FUZZ_CXX} -std=c++20 -g -O1 -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR}/src/relay ${relay_fuzz_sources} -o ${relay_fuzz_bin}
    DEPENDS ${relay_fuzz_sources} ${PROJECT_SOURCE_DIR}/src/relay/protocol.hpp
    COMMENT "Building the relay message fuzzer with clang-14 (ASan + UBSan)"
    VERBATIM)
  add_custom_target(relay_message_fuzz ALL DEPENDS ${relay_fuzz_bin})
  add_test(NAME relay_message_fuzz
    COMMAND sh -c "rm -rf relay-work && mkdir -p relay-work relay-artifacts && exec \"$0\" relay-work \"$1\" -max_len=4096 -max_total_time=60 -timeout=10 -artifact_prefix=relay-artifacts/ -print_final_stats=1"
            ${relay_fuzz_bin} ${PROJECT_SOURCE_DIR}/fuzz/relay_corpus
    WORKING_DIRECTORY ${relay_fuzz_dir})
  set_tests_properties(relay_message_fuzz PROPERTIES TIMEOUT 180)
endif()
