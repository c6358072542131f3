# The network monitor (fake adapters and core hooks, millisecond periods) and
# the GeoIP database (MaxMind DB files written at test time).

px_test(network_monitor_tests "unit;concurrency"
  SOURCES app/network_monitor_test.cpp
  LIBS trovadex_app)

px_test(geoip_tests "unit;concurrency"
  SOURCES app/geoip_test.cpp support/mmdb_writer.cpp support/test_paths.cpp
  LIBS trovadex_app)
