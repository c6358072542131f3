// Fetches one document from several candidate URLs that should serve the same
// content, on curl's multi interface. Race mode takes the first accepted body
// and cancels the rest of its batch; benchmark mode tries every URL and takes
// the fastest accepted body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "px/utils/http.h"

namespace px::http {

struct RaceFetchOptions {
  // Bounds each request, from sending it to having read the whole body.
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  // The most URLs requested at once; 0: all in one batch.
  std::size_t batch_size = 0;
  bool benchmark = false;
};

template <typename T>
struct RaceFetchResult {
  T data;
  std::string url;
  std::uint64_t elapsed_ms = 0;  // from the URL's start to its body's acceptance
};

// Called from several threads at once: it must be thread-safe and must not
// block. None: the body is not acceptable.
template <typename T>
using RaceParser = std::function<std::optional<T>(std::string_view body)>;

namespace detail {
using ErasedValue = std::shared_ptr<void>;
using ErasedParser = std::function<ErasedValue(std::string_view body)>;  // null: rejected
std::optional<RaceFetchResult<ErasedValue>> race_fetch_erased(const Client& client,
                                                              std::span<const std::string> urls,
                                                              RaceFetchOptions options,
                                                              ErasedParser parser);
}  // namespace detail

// Plain GETs of the URLs as given, with the client's own settings. None when
// the list is empty or no URL produced an accepted body; it never fails.
template <typename T>
std::optional<RaceFetchResult<T>> race_fetch(const Client& client, std::span<const std::string> urls,
                                             RaceFetchOptions options,
                                             std::shared_ptr<const RaceParser<T>> parser) {
  auto erased = detail::race_fetch_erased(
      client, urls, options, [parser](std::string_view body) -> detail::ErasedValue {
        std::optional<T> value = (*parser)(body);
        if (!value) return nullptr;
        return std::make_shared<T>(std::move(*value));
      });
  if (!erased) return std::nullopt;
  return RaceFetchResult<T>{std::move(*std::static_pointer_cast<T>(erased->data)),
                            std::move(erased->url), erased->elapsed_ms};
}

}  // namespace px::http
