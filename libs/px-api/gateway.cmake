# The platform gateway: enciphered envelopes and its site configuration.
target_sources(px_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/gateway/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gateway/site_config.cpp
)
