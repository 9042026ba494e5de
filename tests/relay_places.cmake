# Places lookup for the relay: GoogleTest over tiny MaxMind databases made at test time (Perl writer).
if(TARGET ambly_relay_places)
  add_executable(relay_places_tests ${CMAKE_CURRENT_SOURCE_DIR}/relay/geo_lookup_test.cpp)
  target_link_libraries(relay_places_tests PRIVATE ambly_relay_places GTest::gtest_main)
  target_compile_definitions(relay_places_tests
    PRIVATE AMBLY_MAKE_GEO_DB="${CMAKE_CURRENT_SOURCE_DIR}/relay/make-geo-db.pl")
  gtest_discover_tests(relay_places_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX relay_places.)
endif()
