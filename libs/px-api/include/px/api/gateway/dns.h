// DNS that never goes through the operating system's resolver: TXT lookups of
// the gateway records and address lookups, asked of the public resolvers of
// the runtime record over plain DNS (UDP, TCP on truncation) and over
// DNS-over-HTTPS, with c-ares doing the wire format.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "px/api/gateway/txt_config.h"
#include "px/api/runtime.h"
#include "px/utils/app_error.h"

namespace px::api::gateway {

// An IP address with a port, "1.2.3.4" or "::1" (canonical text form).
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;

  bool is_v6() const noexcept { return ip.find(':') != std::string::npos; }
  // "1.2.3.4:0", "[::1]:0".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// What the lookups need besides the host: the resolver tables, the trust
// for DoH certificates and the limits. The production values come from the
// runtime record; tests pass their own resolvers and shorter limits.
struct DnsSettings {
  std::vector<DohResolverEntry> doh_resolvers;
  std::vector<UdpResolverEntry> udp_resolvers;
  // Trusted for DoH in addition to the system's store.
  std::optional<std::filesystem::path> extra_ca_file;
  std::string user_agent;
  std::chrono::milliseconds query_timeout{5000};  // one attempt per query
  std::chrono::milliseconds race_timeout{8000};   // the whole race
  std::chrono::milliseconds udp_delay{200};       // UDP starts after DoH
  // The operating system's resolver for the direct resolver's fallback;
  // empty: getaddrinfo.
  std::function<std::expected<std::vector<SocketAddress>, px::AppError>(std::string)>
      system_resolver;
};

// The runtime record's tables and CA with the production limits.
DnsSettings dns_settings_from_runtime();
const std::vector<DohResolverEntry>& doh_resolver_table();
const std::vector<UdpResolverEntry>& udp_resolver_table();

// A bounded multi-producer channel: send waits for room and fails once the
// receiver is gone; receive ends with Closed once every sender is gone.
template <typename T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { reset(); }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(
          lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      state_->changed.notify_all();
      return true;
    }

    // Waits up to `delay` and tells whether the receiver went meanwhile, so
    // that a task whose race is over never starts its lookup.
    bool receiver_gone_within(std::chrono::milliseconds delay) {
      if (!state_) return true;
      std::unique_lock lock(state_->mutex);
      return state_->changed.wait_for(lock, delay, [&] { return !state_->receiver_alive; });
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->changed.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
    void add() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  enum class Status : std::uint8_t { Value, Closed, Timeout };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
      state_->changed.notify_all();
    }

    // Waits until a value, the last sender's end or the deadline; a value
    // that is ready when the deadline passes still counts.
    Status receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, deadline,
                                 [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->changed.notify_all();
        return Status::Value;
      }
      return state_->senders == 0 ? Status::Closed : Status::Timeout;
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

// The TXT race's messages: the winning resolver's label and what it found.
using TxtRaceMessage = std::pair<std::string, TxtGatewayConfig>;
using TxtRaceChannel = BoundedChannel<TxtRaceMessage>;

using ResolverEntry = std::variant<DohResolverEntry, UdpResolverEntry>;

// One TXT lookup of host (made absolute) at one resolver. A lookup that got
// an answer always gives a config, possibly empty; E4003 otherwise.
std::expected<TxtGatewayConfig, px::AppError> query_txt_udp(const UdpResolverEntry& entry,
                                                            std::string_view host,
                                                            const DnsSettings& settings);
std::expected<TxtGatewayConfig, px::AppError> query_txt_doh(const DohResolverEntry& entry,
                                                            std::string_view host,
                                                            const DnsSettings& settings);
// With dns_settings_from_runtime().
std::expected<TxtGatewayConfig, px::AppError> query_txt_udp(const UdpResolverEntry& entry,
                                                            std::string_view host);
std::expected<TxtGatewayConfig, px::AppError> query_txt_doh(const DohResolverEntry& entry,
                                                            std::string_view host);

// The body of one race task: runs the lookup that fits the entry and sends a
// non-empty result; logs and sends nothing otherwise. Blocks until its own
// lookup is over (bounded by the query time-out).
void txt_query_task(const ResolverEntry& entry, std::string host, TxtRaceChannel::Sender sender,
                    const DnsSettings& settings);

// Runs task detached on the process runtime's worker pool, or on a thread of
// its own when no runtime is installed.
void spawn_detached(std::function<void()> task);

// txt_query_task as a detached task of its own; it holds its sender until
// its lookup is over, so the race channel closes when the last task ends.
void spawn_txt_query_task(ResolverEntry entry, std::string host, TxtRaceChannel::Sender sender,
                          std::shared_ptr<const DnsSettings> settings);

// The host's addresses (port 0) from the first resolver of the DoH+UDP race
// that found any, else from the operating system's resolver. Never cached.
std::expected<std::vector<SocketAddress>, px::AppError> dns_direct_resolve(std::string_view host);
std::expected<std::vector<SocketAddress>, px::AppError> dns_direct_resolve(
    std::string_view host, const DnsSettings& settings);

// A duration as "1.204s", "87.5ms", "15µs" or "900ns": the largest unit
// that keeps the number at least 1, with every significant fraction digit.
std::string format_elapsed(std::chrono::nanoseconds duration);

}  // namespace px::api::gateway
