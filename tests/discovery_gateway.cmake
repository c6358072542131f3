# The platform gateway: AES-GCM and gzip, the gateway client, its stand-in
# peer and the sealing tool for fixtures.
find_package(ZLIB REQUIRED)

px_test(px_crypto_tests unit
  SOURCES px-utils/crypto_test.cpp
  LIBS px::utils ZLIB::ZLIB)

# The stand-in gateway: HTTPS on loopback, the getSiteConfig and api/push
# requests with sealed envelopes, fault knobs and a request record
# (standins/gateway/README.md).
add_executable(standin_gateway ${CMAKE_CURRENT_SOURCE_DIR}/standins/gateway/main.cpp)
target_link_libraries(standin_gateway PRIVATE
  px::utils PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads px_warnings)

# Seals and opens the enciphered discovery documents (fixtures, operators).
add_executable(px_seal ${CMAKE_CURRENT_SOURCE_DIR}/standins/seal/main.cpp)
target_link_libraries(px_seal PRIVATE px::api px_warnings)

px_test(px_gateway_client_tests integration
  SOURCES px-api/gateway_client_test.cpp
  LIBS px::api PkgConfig::HTTPLIB)
target_compile_definitions(px_gateway_client_tests PRIVATE
  PX_STANDIN_GATEWAY="$<TARGET_FILE:standin_gateway>"
  PX_SEAL_TOOL="$<TARGET_FILE:px_seal>"
  PX_MAKE_TEST_CA="${CMAKE_CURRENT_SOURCE_DIR}/standins/tls/make_test_ca.sh")
add_dependencies(px_gateway_client_tests standin_gateway px_seal)
