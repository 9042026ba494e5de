# Fuzzing of the relay's reading of client input (see fuzz/fuzzer.cmake): the messages inside
# frames, and the frames themselves.
include(${PROJECT_SOURCE_DIR}/fuzz/fuzzer.cmake)
ambly_fuzzer(relay_message_fuzz 60 4096 ${PROJECT_SOURCE_DIR}/src/relay relay_corpus
  ${PROJECT_SOURCE_DIR}/src/relay/protocol.cpp ${PROJECT_SOURCE_DIR}/src/relay/frames.cpp)
ambly_fuzzer(relay_frame_fuzz 30 4096 ${PROJECT_SOURCE_DIR}/src/relay relay_frame_corpus
  ${PROJECT_SOURCE_DIR}/src/relay/websocket.cpp)
