# Site configuration from object storage, API base selection, active API,
# and the start-up discovery that chooses between storage and the gateway.
target_sources(px_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/oss/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/oss/site_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/oss/v2b_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/oss/api_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/domain_mask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/gateway/txt_fetch.cpp
)
