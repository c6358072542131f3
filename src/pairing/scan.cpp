/*
 * Finds a pairing server by turning interface addresses into /24 prefixes, prefixes into host
 * addresses, and probing those hosts over plain HTTP. The probing is done by a pool of workers
 * that share one Scan and one io_context: each takes the next target from a common cursor, goes
 * through connect, send and read, and then takes another. A matching reply stores the result and
 * sets a flag that stops further targets from being taken. No thread is started; the caller blocks
 * in probe_targets until no worker has an operation pending.
 */
#include "pairing/scan.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "px/utils/log.h"
#include "px/utils/text.h"

namespace pexora::pairing {
namespace {

constexpr std::string_view kScanLog = "pexora_lib::pairing";

constexpr std::array<std::string_view, 2> kDefaultPrefixes{"192.168.1", "192.168.0"};

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// All workers of one scan share this; they run on one thread, so no lock.
struct Scan {
  asio::io_context io;
  const std::vector<std::string>* targets = nullptr;
  // Index of the next target to hand out; a worker reads and advances it in one go, so no position
  // is probed twice.
  std::size_t next = 0;
  // Stops workers from taking targets, but not probes already under way, which may still match and
  // replace result.
  bool found = false;
  std::optional<DiscoveredTv> result;
  ScanOptions options;
};

// Each pending operation holds a shared_ptr to its worker, so a worker that starts nothing more
// goes away with its last handler. The Scan is held by reference and has to outlive the run.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(Scan& scan) : scan_(scan), socket_(scan.io), timer_(scan.io) {}

  void next() {
    while (!scan_.found && scan_.next < scan_.targets->size()) {
      ip_ = (*scan_.targets)[scan_.next++];
      asio::error_code ec;
      const auto address = asio::ip::make_address_v4(ip_, ec);
      // Text that is no IPv4 address is passed over without costing a time-out.
      if (ec) continue;
      reset_socket();
      arm();
      socket_.async_connect(asio::ip::tcp::endpoint(address, scan_.options.port),
                            [self = shared_from_this()](const asio::error_code& error) {
                              self->disarm();
                              // The connect may have succeeded just before the timer closed the
                              // socket, so the absence of an error is not enough to go on.
                              if (error || self->timed_out_) return self->next();
                              self->send();
                            });
      return;
    }
    reset_socket();
  }

 private:
  void send() {
    // Kept in a member because async_write still reads the bytes after send() has returned.
    request_ = probe_request(ip_, scan_.options.port);
    arm();
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](const asio::error_code&, std::size_t) {
                        self->disarm();
                        // A failed send is not looked at: the read then fails.
                        if (self->timed_out_) return self->next();
                        self->read();
                      });
  }

  void read() {
    arm();
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
          self->disarm();
          // A host that closes without sending anything arrives here as an error too.
          if (error || self->timed_out_) return self->next();
          if (looks_like_tv(std::string_view(self->buffer_.data(), n))) {
            self->scan_.found = true;
            self->scan_.result = DiscoveredTv{self->ip_, self->scan_.options.port};
            self->reset_socket();
            return;
          }
          self->next();
        });
  }

  // Each step has its own time-out; a stale timer (of a step already over)
  // does nothing.
  void arm() {
    timed_out_ = false;
    // The first connect runs as step 1 and disarm() raises step_ to 2, so a timer handler already
    // queued for step 1 finds a different number and returns; cancel() cannot call such a handler
    // back.
    const unsigned step = ++step_;
    timer_.expires_after(scan_.options.step);
    timer_.async_wait([self = shared_from_this(), step](const asio::error_code& error) {
      if (error || step != self->step_) return;
      self->timed_out_ = true;
      asio::error_code ignored;
      // Closing makes the pending operation end with an error, and its own handler then moves on
      // to next().
      self->socket_.close(ignored);
    });
  }
  void disarm() {
    ++step_;
    timer_.cancel();
  }
  void reset_socket() {
    asio::error_code ignored;
    socket_.close(ignored);
    socket_ = asio::ip::tcp::socket(scan_.io);
  }

  Scan& scan_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::string ip_;
  std::string request_;
  std::array<char, kScanReadBytes> buffer_{};
  unsigned step_ = 0;
  bool timed_out_ = false;
};

}  // namespace

nlohmann::ordered_json to_json(const DiscoveredTv& tv) {
  return nlohmann::ordered_json{{"ip", tv.ip}, {"port", tv.port}};
}

std::vector<std::string> scan_prefixes(
    const std::expected<platform::InterfaceList, std::string>& interfaces) {
  std::vector<std::string> prefixes;
  if (interfaces) {
    for (const auto& adapter : *interfaces) {
      for (const auto& address : adapter.addresses) {
        if (address.family != platform::AddressFamily::IPv4) continue;
        const std::string& ip = address.text;
        if (ip.starts_with("127.") || ip.starts_with("169.254.")) continue;
        const std::size_t last_dot = ip.rfind('.');
        if (last_dot == std::string::npos) continue;
        std::string prefix = ip.substr(0, last_dot);
        if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) continue;
        PX_DEBUG(kScanLog, "发现网络接口 {}: {} -> 网段 {}", adapter.name, ip, prefix);
        prefixes.push_back(std::move(prefix));
      }
    }
  }
  if (prefixes.empty()) prefixes.assign(kDefaultPrefixes.begin(), kDefaultPrefixes.end());
  return prefixes;
}

std::vector<std::string> scan_targets(const std::vector<std::string>& prefixes) {
  std::vector<std::string> targets;
  // Two prefixes give 508 targets; .0 and .255, the network and broadcast addresses of a /24, are
  // left out.
  targets.reserve(prefixes.size() * 254);
  for (const std::string& prefix : prefixes) {
    for (int host = 1; host <= 254; ++host) targets.push_back(fmt::format("{}.{}", prefix, host));
  }
  return targets;
}

std::string probe_request(std::string_view ip, std::uint16_t port) {
  return fmt::format("GET /pairing/info HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", ip,
                     port);
}

bool looks_like_tv(std::string_view bytes) {
  const std::string text = px::lossy_utf8(bytes);
  return text.find("200") != std::string::npos &&
         text.find("remainingSeconds") != std::string::npos;
}

std::optional<DiscoveredTv> probe_targets(const std::vector<std::string>& targets,
                                          const ScanOptions& options) {
  Scan scan;
  scan.targets = &targets;
  scan.options = options;
  // next() merely starts a connect here, as handlers run inside io.run(). With fewer targets than
  // workers, the surplus ones start nothing and are destroyed at once.
  for (std::size_t i = 0; i < options.workers; ++i) {
    auto worker = std::make_shared<Worker>(scan);
    worker->next();
  }
  // Returns when no operation is left, so after a find it still waits for the probes under way.
  // Without targets it returns at once and the result is empty.
  scan.io.run();
  return std::move(scan.result);
}

std::optional<DiscoveredTv> scan_for_tv(
    std::optional<std::uint64_t> timeout_ms,
    const std::expected<platform::InterfaceList, std::string>& interfaces) {
  ScanOptions options;
  // Beyond a day per step is no scan anyone waits for; the clamp only keeps
  // the duration representable.
  const std::uint64_t step =
      std::min<std::uint64_t>(timeout_ms.value_or(kDefaultScanStepMs), std::uint64_t{86'400'000});
  // The time-out holds per step, not for the whole scan: at 100 ms, 254 silent hosts shared by 50
  // workers take up to 6 rounds of connects, about 0.6 s.
  options.step = std::chrono::milliseconds(step);
  const std::vector<std::string> prefixes = scan_prefixes(interfaces);
  PX_INFO(kScanLog, "扫描网段: {}", quoted_list(prefixes));
  auto found = probe_targets(scan_targets(prefixes), options);
  if (found) PX_INFO(kScanLog, "HTTP 扫描发现 TV: {}:{}", found->ip, found->port);
  return found;
}

}  // namespace pexora::pairing
