# The Debian packages: built by cpack from this build tree, validated, run unpacked, installed,
# the relay started as its unit would, purged (tests/packaging/check-packages.sh; installing needs
# root, as in CI). Serial: it installs packages on the machine.
add_test(NAME packaging
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-packages.sh ${CMAKE_BINARY_DIR}
                 $<IF:$<TARGET_EXISTS:ambly-relay>,1,0>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(packaging PROPERTIES
                     ENVIRONMENT "AMBLY_BIN=$<TARGET_FILE:ambly>;AMBLY_APP_ID=${AMBLY_APP_ID}"
                     TIMEOUT 900 RUN_SERIAL TRUE)
