# The live commands (proxies, delays, connections, rules, mode, countries and
# the status emitter's restart) over the bridge, against the stand-in core.
add_test(NAME e2e.live_bridge
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/live_bridge_test.sh $<TARGET_FILE:Trovadex> $<TARGET_FILE:standin_core>)
set_tests_properties(e2e.live_bridge PROPERTIES LABELS e2e TIMEOUT 120)
