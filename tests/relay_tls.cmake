# The relay behind Caddy with TLS (packaging/caddy/Caddyfile): wss and HTTPS with a real client.
# AMBLY_RELAY_CMD in the environment picks the relay under test; by default the plain Node relay.
add_test(NAME relay_tls
  COMMAND node --import tsx --test --test-reporter=spec tests/relay/tls.test.ts
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(relay_tls PROPERTIES TIMEOUT 180)
