# The panel client: request core, response cache, records and fetchers; and
# the stand-in panel (standins/panel/README.md).

px_test(px_panel_records_tests unit
  SOURCES px-api/panel_records_test.cpp
  LIBS px::api)

# The cache's guard and epoch under concurrent readers (run by the TSan preset).
px_test(px_panel_cache_tests "unit;concurrency"
  SOURCES px-api/panel_cache_test.cpp
  LIBS px::api)

# The request core and the fetchers against panels on loopback in the test.
px_test(px_panel_tests integration
  SOURCES
    px-api/panel_fetch_test.cpp
    px-api/panel_transport_test.cpp
  LIBS px::api PkgConfig::HTTPLIB)

# The stand-in panel: the user API with accounts, shop data and orders, fault
# knobs and a request record.
add_executable(standin_panel ${CMAKE_CURRENT_SOURCE_DIR}/standins/panel/main.cpp)
target_link_libraries(standin_panel PRIVATE
  PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads px_warnings)
target_include_directories(standin_panel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# The client against the stand-in panel, directly and through the stand-in
# gateway.
px_test(px_panel_standin_tests integration
  SOURCES px-api/panel_standin_test.cpp
  LIBS px::api)
target_compile_definitions(px_panel_standin_tests PRIVATE
  PX_STANDIN_PANEL="$<TARGET_FILE:standin_panel>"
  PX_STANDIN_GATEWAY="$<TARGET_FILE:standin_gateway>"
  PX_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/standins/tls/make_test_ca.sh"
  PX_SUB_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/px-core/fixtures/sub.yaml")
add_dependencies(px_panel_standin_tests standin_panel standin_gateway)
