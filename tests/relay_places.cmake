# Places for the relay: GoogleTest over tiny MaxMind databases made at test time (Perl writer),
# the lookup alone and the listing through the relay's registry.
if(TARGET ambly_relay_places)
  set(AMBLY_RELAY_PLACES_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/relay/places/geo_lookup_test.cpp)
  if(TARGET ambly_relay_core)
    list(APPEND AMBLY_RELAY_PLACES_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/relay/places/places_rule_test.cpp)
  endif()
  add_executable(relay_places_tests ${AMBLY_RELAY_PLACES_TESTS})
  target_link_libraries(relay_places_tests PRIVATE ambly_relay_places GTest::gtest_main)
  if(TARGET ambly_relay_core)
    target_link_libraries(relay_places_tests PRIVATE ambly_relay_core)
  endif()
  target_compile_definitions(relay_places_tests
    PRIVATE AMBLY_MAKE_GEO_DB="${CMAKE_CURRENT_SOURCE_DIR}/relay/places/make-geo-db.pl")
  gtest_discover_tests(relay_places_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX relay_places.)
endif()
