# One libFuzzer target, built with clang-14 under AddressSanitizer and UndefinedBehaviorSanitizer,
# apart from the main build's compiler and flags, and its test: a run of SECONDS from the committed
# corpus fuzz/CORPUS, new inputs going to a scratch folder in the build tree (the corpus is only
# read), findings to NAME-artifacts/.
#   ambly_fuzzer(NAME SECONDS MAX_LEN INCLUDE_DIR CORPUS SOURCE...)
# fuzz/NAME.cpp is the first source; the headers below INCLUDE_DIR are dependencies, and the
# tables generated at configure time (PROJECT_BINARY_DIR/generated) are on the include path.
include_guard(GLOBAL)
find_program(AMBLY_FUZZ_CXX NAMES clang++-14)

function(ambly_fuzzer name seconds max_len include_dir corpus)
  if(NOT AMBLY_FUZZ_CXX)
    message(WARNING "clang++-14 not found: ${name} is not built")
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/fuzz)
  set(bin ${dir}/${name})
  set(sources ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp ${ARGN})
  file(GLOB_RECURSE headers ${include_dir}/*.hpp)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${AMBLY_FUZZ_CXX} -std=c++20 -g -O1 -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${include_dir} -I${PROJECT_BINARY_DIR}/generated ${sources} -o ${bin}
    DEPENDS ${sources} ${headers} ${PROJECT_BINARY_DIR}/generated/agent_rows.inc
    COMMENT "Building ${name} with clang-14 (ASan + UBSan)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf $0-work && mkdir -p $0-work $0-artifacts && exec \"./$0\" $0-work \"$1\" -max_len=$2 -max_total_time=$3 -timeout=10 -artifact_prefix=$0-artifacts/ -print_final_stats=1"
            ${name} ${PROJECT_SOURCE_DIR}/fuzz/${corpus} ${max_len} ${seconds}
    WORKING_DIRECTORY ${dir})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180)
endfunction()
