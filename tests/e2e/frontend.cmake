# The web front end's own suites (typecheck, Vitest) and its
# browser tests in headless Chromium against the headless program, with the
# stand-in core, panel and object storage as its peers.
add_test(NAME e2e.frontend
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/frontend-test.sh $<TARGET_FILE:Trovadex> $<TARGET_FILE:standin_core>
          $<TARGET_FILE:standin_storage> $<TARGET_FILE:standin_panel> $<TARGET_FILE:px_seal>)
# The production build the program embeds is the one the browser tests load.
if(PX_FRONTEND_DIST)
  set(px_tested_dist ${PX_FRONTEND_DIST})
else()
  set(px_tested_dist ${CMAKE_BINARY_DIR}/frontend-dist)
endif()
set_tests_properties(e2e.frontend PROPERTIES LABELS e2e TIMEOUT 900
                     ENVIRONMENT FRONTEND_DIST=${px_tested_dist})
