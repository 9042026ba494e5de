# Fuzzing of the hook listener's request judgement: a libFuzzer binary built with clang-14 under
# AddressSanitizer and UndefinedBehaviorSanitizer, apart from the main build's compiler and flags.
find_program(AMBLY_FUZZ_CXX NAMES clang++-14)
if(AMBLY_FUZZ_CXX)
  set(fuzz_dir ${PROJECT_BINARY_DIR}/fuzz)
  set(fuzz_bin ${fuzz_dir}/agent_request_fuzz)
  set(fuzz_sources
    ${PROJECT_SOURCE_DIR}/fuzz/agent_request_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/main/core/agent_request.cpp
    ${PROJECT_SOURCE_DIR}/src/main/core/unicode_text.cpp
    ${PROJECT_SOURCE_DIR}/src/main/core/unicode_tables.cpp)
  add_custom_command(
    OUTPUT ${fuzz_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_dir}
    COMMAND ${AMBLY_FUZZ_CXX} -std=c++20 -g -O1 -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${PROJECT_SOURCE_DIR}/src/main ${fuzz_sources} -o ${fuzz_bin}
    DEPENDS ${fuzz_sources}
            ${PROJECT_SOURCE_DIR}/src/main/core/agent_request.hpp
            ${PROJECT_SOURCE_DIR}/src/main/core/unicode_text.hpp
            ${PROJECT_SOURCE_DIR}/src/main/core/unicode_tables.hpp
    COMMENT "Building the request fuzzer with clang-14 (ASan + UBSan)"
    VERBATIM)
  add_custom_target(agent_request_fuzz ALL DEPENDS ${fuzz_bin})

  # New inputs go to a scratch folder in the build tree; the committed corpus is only read.
  add_test(NAME agent_request_fuzz
    COMMAND sh -c "rm -rf work && mkdir -p work artifacts && exec \"$0\" work \"$1\" -max_len=1024 -max_total_time=60 -timeout=10 -artifact_prefix=artifacts/ -print_final_stats=1"
            ${fuzz_bin} ${PROJECT_SOURCE_DIR}/fuzz/corpus
    WORKING_DIRECTORY ${fuzz_dir})
  set_tests_properties(agent_request_fuzz PROPERTIES TIMEOUT 180)
else()
  message(WARNING "clang++-14 not found: the request fuzzer is not built")
endif()
