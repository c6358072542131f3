# Site configuration from object storage, API base selection and the
# start-up discovery command.
px_test(px_discovery_utils_tests unit
  SOURCES px-utils/time_test.cpp
  LIBS px::utils)

# Object storage and the panel's guest configuration, as static files.
add_executable(standin_storage standins/storage/main.cpp)
target_link_libraries(standin_storage PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json fmt::fmt px_warnings)
target_include_directories(standin_storage PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

px_test(px_oss_tests integration
  SOURCES px-api/oss_records_test.cpp px-api/oss_test.cpp
  LIBS px::api PkgConfig::HTTPLIB)

# init_oss_config end to end: object storage, panels, gateway and unbound on
# loopback, through the bridge.
add_test(NAME e2e.discovery_bridge
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/discovery_bridge_test.sh $<TARGET_FILE:Trovadex>
          $<TARGET_FILE:standin_storage> $<TARGET_FILE:px_seal> $<TARGET_FILE:standin_gateway>)
set_tests_properties(e2e.discovery_bridge PROPERTIES LABELS e2e TIMEOUT 180)

px_test(px_discovery_mask_tests integration
  SOURCES px-api/discovery_mask_test.cpp support/unbound_world.cpp
  LIBS px::api PkgConfig::HTTPLIB)
target_compile_definitions(px_discovery_mask_tests PRIVATE
  PX_TEST_CA_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/standins/tls/make_test_ca.sh")
