// The shared request of the list fetchers: one GET, the error statuses
// mapped, then "data" read as an array of records.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "px/api/transport.h"
#include "px/api/v2board/record_reader.h"

namespace px::api::detail {

template <typename R, typename ReadOne>
std::expected<std::vector<R>, px::AppError> request_record_list(const ApiClient& client,
                                                                std::string_view authorization,
                                                                std::string_view path,
                                                                std::string_view failed_text,
                                                                ReadOne&& read_one) {
  auto response = api_get(client, authorization, path);
  if (!response) return std::unexpected(std::move(response.error()));
  const records::Json* data = envelope_data(*response);
  if (data == nullptr) {
    return std::unexpected(panel_refusal(envelope_message_or(response->body, failed_text)));
  }
  auto list = records::read_list<R>(*data, read_one);
  if (!list) {
    return std::unexpected(px::AppError::e5001(fmt::format("{}: {}", failed_text, list.error())));
  }
  return std::move(*list);
}

}  // namespace px::api::detail
