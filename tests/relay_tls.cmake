# The relay behind Caddy with TLS (packaging/caddy/Caddyfile): wss and HTTPS with a real client,
# against the built ambly-relay (the plain Node relay of the benchmark when there is none).
add_test(NAME relay_tls
  COMMAND node --import tsx --test --test-reporter=spec tests/relay/tls.test.ts
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(relay_tls PROPERTIES TIMEOUT 180)
if(TARGET ambly-relay)
  set_tests_properties(relay_tls PROPERTIES ENVIRONMENT "AMBLY_RELAY_BIN=$<TARGET_FILE:ambly-relay>")
endif()
