# The system proxy: request checks, reading back, the GNOME settings store,
# the mixed port, the guard, the commands and the exit's clearing.
px_test(system_proxy_tests "unit;concurrency"
  SOURCES
    app/system_proxy_test.cpp
    support/test_paths.cpp
  LIBS trovadex_app)
