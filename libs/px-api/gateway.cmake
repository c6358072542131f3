# The platform gateway: enciphered envelopes, its site configuration and the
# discovery through it.
target_sources(px_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/gateway/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gateway/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gateway/site_config.cpp
)
