# The panel client: request core, response cache, the panel's records and
# their fetchers.
target_sources(px_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/record_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/user.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/notice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/invite_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/traffic_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/payment_method.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/v2board/session.cpp
)
