# The GeoIP database and its country lookup.
target_sources(trovadex_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/geoip.cpp)
target_link_libraries(trovadex_app PRIVATE PkgConfig::MAXMINDDB)
