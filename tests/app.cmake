# Real-application flows: every tests/app/*.test.ts runs against the built `ambly` binary
# (offscreen, throw-away HOME, DevTools on a free loopback port; see tests/app/harness.ts).
add_test(NAME app COMMAND node scripts/node-tests.mjs tests/app WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(app PROPERTIES
  ENVIRONMENT "AMBLY_BIN=$<TARGET_FILE:ambly>;AMBLY_APP_ID=${AMBLY_APP_ID}"
  TIMEOUT 600)
