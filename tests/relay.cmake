# The relay: its pieces with GoogleTest (no sockets), then the protocol against the real binary
# (node's test runner with the `ws` package; loopback only, a throw-away data folder per relay).
file(GLOB AMBLY_RELAY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/relay/*_test.cpp)
add_executable(relay_tests ${AMBLY_RELAY_TESTS})
target_link_libraries(relay_tests PRIVATE ambly_relay_core GTest::gtest_main)
gtest_discover_tests(relay_tests TEST_PREFIX "relay." DISCOVERY_TIMEOUT 30)

add_test(NAME relay_protocol COMMAND node scripts/node-tests.mjs tests/relay WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(relay_protocol PROPERTIES ENVIRONMENT "AMBLY_RELAY_BIN=$<TARGET_FILE:ambly-relay>" TIMEOUT 300)
