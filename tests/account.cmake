# Account, session and shop commands: the call context and the expiry
# handling, the user refresh loop and its flag, log-out, the cached reads and
# the shop answers, in process against panels on loopback; and end to end
# through the bridge against the stand-in panel chosen by discovery.

px_test(account_tests "unit;concurrency"
  SOURCES
    app/account_context_test.cpp
    app/account_refresh_test.cpp
    app/account_logout_test.cpp
    app/account_cache_test.cpp
    app/account_shop_test.cpp
    support/test_paths.cpp
  LIBS trovadex_app)

add_test(NAME e2e.account_bridge
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/account_bridge_test.sh $<TARGET_FILE:Trovadex>
          $<TARGET_FILE:standin_panel> $<TARGET_FILE:standin_storage> $<TARGET_FILE:px_seal>
          $<TARGET_FILE:standin_core>)
set_tests_properties(e2e.account_bridge PROPERTIES LABELS e2e TIMEOUT 180)
