#include "px/utils/race_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "px/utils/log.h"
#include "px/utils/text.h"

namespace px::http::detail {
namespace {

constexpr std::string_view kRaceFetchLog = "px_utils::http";

using Clock = std::chrono::steady_clock;
using ErasedResult = RaceFetchResult<ErasedValue>;

void free_multi(CURLM* m) {
  curl_multi_cleanup(m);
}
using MultiPtr = std::unique_ptr<CURLM, decltype(&free_multi)>;

struct Mode {
  bool benchmark = false;
  std::string_view tag;  // the log prefix
};

// One URL of a batch while its transfer runs.
struct Slot {
  const std::string* url = nullptr;
  std::optional<PreparedTransfer> transfer;
  Clock::time_point start;
  bool in_multi = false;
};

std::uint64_t whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The response as the race takes it: a 2xx body as (lossy) UTF-8 text.
std::expected<std::string, Error> accepted_body(std::expected<Response, Error> response) {
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status;
  if (status < 200 || status > 299) {
    return std::unexpected(Error{ErrorKind::Other, "HTTP status " + status_text(status)});
  }
  return px::lossy_utf8(response->body);
}

// A parser that throws counts as one that rejected the body.
ErasedValue run_parser(const ErasedParser& parser, std::string_view body) {
  try {
    return parser(body);
  } catch (...) {
    return nullptr;
  }
}

// Runs one batch on its own multi handle, driven by the calling thread.
// Accepted bodies are appended to out in arrival order; in race mode the
// first one ends the batch and every transfer still running is removed
// (which closes its connection) rather than left to finish.
void run_batch(const Client& client, std::span<const std::string> urls,
               const RaceFetchOptions& options, const ErasedParser& parser, Mode mode,
               std::vector<ErasedResult>& out) {
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  const auto request_timeout = std::chrono::ceil<std::chrono::milliseconds>(options.timeout);
  const auto log_failure = [&](const std::string& url, const Error& error) {
    if (error.is_timeout()) {
      PX_DEBUG(kRaceFetchLog, "{} {} timeout after {}ms", mode.tag, mask_url_query(url),
               timeout_ms.count());
    } else {
      PX_DEBUG(kRaceFetchLog, "{} {} failed: {}", mode.tag, mask_url_query(url), error.message);
    }
  };

  MultiPtr multi{curl_multi_init(), &free_multi};
  std::vector<Slot> slots(urls.size());
  std::size_t running = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Slot& slot = slots[i];
    slot.url = &urls[i];
    slot.start = Clock::now();
    if (!multi) {
      log_failure(urls[i], Error{ErrorKind::Other, "curl init failed"});
      continue;
    }
    Request request;
    request.url = urls[i];
    request.timeout = request_timeout;
    auto prepared = prepare_transfer(client, std::move(request));
    if (!prepared) {
      log_failure(urls[i], prepared.error());
      continue;
    }
    slot.transfer.emplace(std::move(*prepared));
    if (curl_multi_add_handle(multi.get(), slot.transfer->easy_handle()) != CURLM_OK) {
      log_failure(urls[i], Error{ErrorKind::Other, "curl could not start the transfer"});
      slot.transfer.reset();
      continue;
    }
    slot.in_multi = true;
    ++running;
  }

  const auto remove = [&](Slot& slot) {
    curl_multi_remove_handle(multi.get(), slot.transfer->easy_handle());
    slot.in_multi = false;
    --running;
  };
  const auto cancel_rest = [&] {
    for (Slot& slot : slots) {
      if (!slot.in_multi) continue;
      remove(slot);
      slot.transfer.reset();  // closes its connection
      PX_DEBUG(kRaceFetchLog, "[race_fetch] Request cancelled: {}", mask_url_query(*slot.url));
    }
  };

  while (running > 0) {
    int still_running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
        return s.in_multi && s.transfer->easy_handle() == msg->easy_handle;
      });
      if (it == slots.end()) continue;
      const CURLcode code = msg->data.result;  // msg is invalid after the removal
      remove(*it);
      auto body = accepted_body(it->transfer->finish(code));
      it->transfer.reset();
      if (!body) {
        log_failure(*it->url, body.error());
        continue;
      }
      ErasedValue value = run_parser(parser, *body);
      if (!value) continue;
      const std::uint64_t elapsed_ms = whole_ms(Clock::now() - it->start);
      PX_DEBUG(kRaceFetchLog, "{} Success: {} ({}ms)", mode.tag, mask_url_query(*it->url),
               elapsed_ms);
      out.push_back(ErasedResult{std::move(value), *it->url, elapsed_ms});
      if (!mode.benchmark) {
        cancel_rest();
        return;
      }
    }
    if (running == 0) break;
    if (mc == CURLM_OK) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      // The multi handle itself broke: every transfer still in it fails.
      for (Slot& slot : slots) {
        if (!slot.in_multi) continue;
        remove(slot);
        slot.transfer.reset();
        log_failure(*slot.url, Error{ErrorKind::Other, curl_multi_strerror(mc)});
      }
    }
  }
}

}  // namespace

std::optional<RaceFetchResult<ErasedValue>> race_fetch_erased(const Client& client,
                                                              std::span<const std::string> urls,
                                                              RaceFetchOptions options,
                                                              ErasedParser parser) {
  const std::size_t n = urls.size();
  if (n == 0) return std::nullopt;
  const std::size_t batch_len =
      (options.batch_size > 0 && options.batch_size < n) ? options.batch_size : n;
  const Mode mode =
      options.benchmark ? Mode{true, "[benchmark_fetch]"} : Mode{false, "[race_fetch]"};

  std::vector<ErasedResult> results;
  for (std::size_t first = 0; first < n; first += batch_len) {
    run_batch(client, urls.subspan(first, std::min(batch_len, n - first)), options, parser, mode,
              results);
    if (!mode.benchmark && !results.empty()) return std::move(results.front());
  }
  if (results.empty()) return std::nullopt;
  // Equal times keep their order: earlier batch, then earlier arrival.
  std::stable_sort(
      results.begin(), results.end(),
      [](const ErasedResult& a, const ErasedResult& b) { return a.elapsed_ms < b.elapsed_ms; });
  return std::move(results.front());
}

}  // namespace px::http::detail
