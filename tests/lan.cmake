# Two real instances on a private virtual LAN: network namespaces with an avahi-daemon each, driven
# over DevTools (tests/lan/). Needs root and `ip netns`; reports itself skipped (77) without them.
add_test(NAME lan_netns
         COMMAND tests/lan/netns.sh run node --import tsx --test --test-reporter=spec tests/lan/two-instances.test.ts
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(lan_netns PROPERTIES
                     ENVIRONMENT "AMBLY_BIN=$<TARGET_FILE:ambly>;AMBLY_APP_ID=${AMBLY_APP_ID}"
                     TIMEOUT 600 SKIP_RETURN_CODE 77)
