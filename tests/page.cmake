# Browser tests: the card and its pieces in Debian's Chromium, driven by playwright-core, headless.
add_test(NAME page_browser
  COMMAND node scripts/node-tests.mjs tests/page
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page_browser PROPERTIES TIMEOUT 600)
