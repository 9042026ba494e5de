# The relay: its pieces with GoogleTest (no sockets), then the protocol against the real binary
# (node's test runner with the `ws` package; loopback only, a throw-away data folder per relay).
file(GLOB AMBLY_RELAY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/relay/*_test.cpp)
add_executable(relay_tests ${AMBLY_RELAY_TESTS})
target_link_libraries(relay_tests PRIVATE ambly_relay_core GTest::gtest_main)
gtest_discover_tests(relay_tests TEST_PREFIX "relay." DISCOVERY_TIMEOUT 30)

add_test(NAME relay_protocol COMMAND node scripts/node-tests.mjs tests/relay WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(relay_protocol PROPERTIES ENVIRONMENT "AMBLY_RELAY_BIN=$<TARGET_FILE:ambly-relay>" TIMEOUT 300)
# The relay reads and writes its WebSocket sockets through io_uring where the kernel allows it (so
# the run above), else through epoll: the framing and the protocol once more through epoll.
add_test(NAME relay_protocol_epoll
         COMMAND node scripts/node-tests.mjs tests/relay/framing.test.ts tests/relay/protocol.test.ts
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(relay_protocol_epoll PROPERTIES
                     ENVIRONMENT "AMBLY_RELAY_BIN=$<TARGET_FILE:ambly-relay>;AMBLY_RELAY_IO=epoll" TIMEOUT 300)
