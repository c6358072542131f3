# The race fetch against loopback HTTP servers.
px_test(px_race_fetch_tests integration
  SOURCES px-utils/race_fetch_test.cpp
  LIBS px::utils PkgConfig::HTTPLIB)

# The TXT gateway records (pure decoding).
px_test(px_txt_config_tests unit
  SOURCES px-api/txt_config_test.cpp
  LIBS px::api)

# TXT and address lookups against unbound on loopback (UDP and DoH).
px_test(px_dns_tests integration
  SOURCES px-api/dns_test.cpp support/unbound_world.cpp
  LIBS px::api PkgConfig::HTTPLIB)
target_compile_definitions(px_dns_tests PRIVATE
  PX_TEST_CA_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/standins/tls/make_test_ca.sh")
