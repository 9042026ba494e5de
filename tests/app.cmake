# Real-application flows: every tests/app/*.test.ts runs against the built `ambly` binary
# (offscreen, throw-away HOME, DevTools on a free loopback port; see tests/app/harness.ts).
# Flows that need a desktop start their own Xvfb, session bus and tray watcher (sni_watcher).
set(AMBLY_APP_TEST_ENV "AMBLY_BIN=$<TARGET_FILE:ambly>;AMBLY_APP_ID=${AMBLY_APP_ID}")
list(APPEND AMBLY_APP_TEST_ENV "AMBLY_RELAY_BIN=$<TARGET_FILE:ambly-relay>")
if(TARGET sni_watcher)
  list(APPEND AMBLY_APP_TEST_ENV "SNI_WATCHER=$<TARGET_FILE:sni_watcher>")
endif()
add_test(NAME app COMMAND node scripts/node-tests.mjs tests/app WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(app PROPERTIES ENVIRONMENT "${AMBLY_APP_TEST_ENV}" TIMEOUT 600)
