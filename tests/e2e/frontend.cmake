# The web front end's own suites (typecheck, Vitest, production build) and its
# browser tests in headless Chromium against the headless program.
add_test(NAME e2e.frontend
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/frontend-test.sh $<TARGET_FILE:Trovadex> $<TARGET_FILE:standin_core>)
set_tests_properties(e2e.frontend PROPERTIES LABELS e2e TIMEOUT 900)
