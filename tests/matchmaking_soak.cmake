# Matchmaking soak: 200 simulated players on in-memory transports for 60 s of simulated time.
# Prints matches formed, bot fallbacks and disagreements; fails on any disagreement or exception.
add_test(NAME matchmaking_soak
  COMMAND node --import tsx tests/soak/matchmaking-soak.ts 200 60
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(matchmaking_soak PROPERTIES TIMEOUT 300)
