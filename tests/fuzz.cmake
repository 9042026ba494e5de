# Fuzzing of the hook listener's request judgement (see fuzz/fuzzer.cmake).
include(${PROJECT_SOURCE_DIR}/fuzz/fuzzer.cmake)
ambly_fuzzer(agent_request_fuzz 60 4096 ${PROJECT_SOURCE_DIR}/src/main corpus
  ${PROJECT_SOURCE_DIR}/src/main/core/agent_request.cpp
  ${PROJECT_SOURCE_DIR}/src/main/core/agents.cpp
  ${PROJECT_SOURCE_DIR}/src/main/core/unicode_text.cpp
  ${PROJECT_SOURCE_DIR}/src/main/core/unicode_tables.cpp)
