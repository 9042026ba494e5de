# Fuzzing of the relay's reading of client input (libFuzzer, clang-14, ASan + UBSan), built apart
# from the main build like the request fuzzer: the messages inside frames, and the frames themselves.
find_program(AMBLY_RELAY_FUZZ_CXX NAMES clang++-14)
if(AMBLY_RELAY_FUZZ_CXX)
  set(relay_fuzz_dir ${PROJECT_BINARY_DIR}/fuzz)

  # NAME: the target and test; SOURCES: what it is built from; SECONDS and MAX_LEN: how it runs.
  function(ambly_relay_fuzzer name seconds max_len)
    set(bin ${relay_fuzz_dir}/${name})
    set(sources ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp ${ARGN})
    file(GLOB headers ${PROJECT_SOURCE_DIR}/src/relay/*.hpp)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${relay_fuzz_dir}
      COMMAND ${AMBLY_RELAY_FUZZ_CXX} -std=c++20 -g -O1 -fno-omit-frame-pointer
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${PROJECT_SOURCE_DIR}/src/relay ${sources} -o ${bin}
      DEPENDS ${sources} ${headers}
      COMMENT "Building ${name} with clang-14 (ASan + UBSan)"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${bin})
    # The corpus folder is named after the fuzzer, less its "_fuzz".
    string(REPLACE "_fuzz" "_corpus" corpus ${name})
    string(REPLACE "_message" "" corpus ${corpus})
    add_test(NAME ${name}
      COMMAND sh -c "rm -rf $0-work && mkdir -p $0-work $0-artifacts && exec \"./$0\" $0-work \"$1\" -max_len=$2 -max_total_time=$3 -timeout=10 -artifact_prefix=$0-artifacts/ -print_final_stats=1"
              ${name} ${PROJECT_SOURCE_DIR}/fuzz/${corpus} ${max_len} ${seconds}
      WORKING_DIRECTORY ${relay_fuzz_dir})
    set_tests_properties(${name} PROPERTIES TIMEOUT 180)
  endfunction()

  ambly_relay_fuzzer(relay_message_fuzz 60 4096 ${PROJECT_SOURCE_DIR}/src/relay/protocol.cpp)
  ambly_relay_fuzzer(relay_frame_fuzz 30 4096 ${PROJECT_SOURCE_DIR}/src/relay/websocket.cpp)
endif()
