#include "pairing/service.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "px/utils/log.h"

namespace pexora::pairing {
namespace {

constexpr std::string_view kServiceLog = "pexora_lib::pairing";

bool is_loopback(std::string_view ipv4) {
  return ipv4.starts_with("127.");
}
bool is_link_local(std::string_view ipv4) {
  return ipv4.starts_with("169.254.");
}

}  // namespace

std::vector<std::string> local_pairing_addresses(
    const std::expected<platform::InterfaceList, std::string>& interfaces,
    const std::function<std::expected<std::optional<std::string>, std::string>()>& default_route) {
  std::vector<std::string> out;
  if (interfaces) {
    for (const auto& adapter : *interfaces) {
      for (const auto& address : adapter.addresses) {
        if (address.family != platform::AddressFamily::IPv4) continue;
        if (is_loopback(address.text) || is_link_local(address.text)) continue;
        out.push_back(address.text);
      }
    }
  }
  if (!out.empty()) return out;
  auto primary = default_route();
  if (primary && *primary && !is_loopback(**primary)) out.push_back(**primary);
  return out;
}

std::string draw_pairing_code() {
  constexpr std::uint32_t kSpan = 900000;
  // The largest multiple of the span that fits, so every code is as likely.
  constexpr std::uint32_t kLimit = (0xFFFFFFFFU / kSpan) * kSpan;
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      std::fputs("the random source failed; no pairing code can be drawn\n", stderr);
      std::abort();
    }
    if (value < kLimit) return std::to_string(100000 + value % kSpan);
  }
}

PairingService::PairingService(PairingOptions options) : options_(std::move(options)) {
  if (!options_.port_free) {
    options_.port_free = [host = options_.bind_host](std::uint16_t port) {
      return port_is_free(host, port);
    };
  }
}

PairingService::~PairingService() {
  {
    std::lock_guard lock(state_mutex_);
    if (state_) end_server(*state_);
    state_.reset();
  }
  std::lock_guard lock(threads_mutex_);
  for (Thread& t : threads_) {
    t.stop->store(true);
    if (t.thread.joinable()) t.thread.join();
  }
}

void PairingService::end_server(Active& active) {
  active.stop->store(true);
  active.interrupt();
  // The thread never waits for the state lock, and nobody holds the session
  // lock without it, so it ends promptly.
  std::lock_guard lock(threads_mutex_);
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->stop != active.stop) continue;
    if (it->thread.joinable()) it->thread.join();
    threads_.erase(it);
    return;
  }
}

void PairingService::reap_finished_threads() {
  std::lock_guard lock(threads_mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<Json, std::string> PairingService::start() {
  std::lock_guard state_lock(state_mutex_);
  if (state_) {
    std::lock_guard session_lock(state_->slot->mutex);
    auto& session = state_->slot->session;
    const Clock::time_point now = options_.now();
    if (session && !session->paired && elapsed_seconds(*session, now) < kSessionValidSeconds) {
      PairingSession reused = *session;
      reused.valid_seconds = remaining_seconds(*session, now);
      return to_info(reused);
    }
  }
  if (state_) {
    Active old = std::move(*state_);
    state_.reset();
    end_server(old);
    std::this_thread::sleep_for(options_.stop_wait);
  }
  reap_finished_threads();

  std::optional<std::uint16_t> port;
  for (std::uint32_t p = options_.first_port; p <= options_.last_port; ++p) {
    if (options_.port_free(static_cast<std::uint16_t>(p))) {
      port = static_cast<std::uint16_t>(p);
      break;
    }
  }
  if (!port) return std::unexpected(std::string(kNoFreePortText));

  std::vector<std::string> addresses =
      local_pairing_addresses(options_.interfaces(), options_.default_route);
  if (addresses.empty()) return std::unexpected(std::string(kNoAddressText));

  PairingSession session;
  session.code = options_.code();
  session.port = *port;
  session.addresses = std::move(addresses);
  session.created = options_.now();
  auto slot = std::make_shared<SessionSlot>();
  slot->session = session;
  auto stop = std::make_shared<std::atomic<bool>>(false);

  auto server = PairingServer::bind(options_.bind_host, *port, options_.limits);
  if (!server) return std::unexpected(fmt::format("{}{}", kServerStartText, server.error()));
  PX_INFO(kServiceLog, "配对服务已启动，端口: {}", *port);

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> interrupt = (*server)->interrupter();
  std::thread thread([server = std::move(*server), slot, stop, done, now = options_.now]() mutable {
    pairing_server_loop(std::move(server), std::move(slot), stop, std::move(now));
    done->store(true);
  });
  {
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(Thread{stop, done, std::move(thread)});
  }
  state_ = Active{std::move(stop), std::move(interrupt), std::move(slot)};
  return to_info(session);
}

void PairingService::stop() {
  std::lock_guard state_lock(state_mutex_);
  if (!state_) return;
  Active old = std::move(*state_);
  state_.reset();
  old.stop->store(true);
  PX_INFO(kServiceLog, "配对服务已停止");
  end_server(old);
}

Json PairingService::status() {
  std::lock_guard state_lock(state_mutex_);
  if (!state_) return nullptr;
  std::lock_guard session_lock(state_->slot->mutex);
  auto& session = state_->slot->session;
  if (!session || !is_valid(*session, options_.now())) return nullptr;
  return to_info(*session);
}

std::expected<Json, std::string> PairingService::poll() {
  std::lock_guard state_lock(state_mutex_);
  if (!state_) return std::unexpected(std::string(kNoSessionText));
  std::lock_guard session_lock(state_->slot->mutex);
  auto& session = state_->slot->session;
  if (!session) return std::unexpected(std::string(kNoSessionText));
  const Clock::time_point now = options_.now();
  if (!is_valid(*session, now)) return std::unexpected(std::string(kExpiredText));
  if (session->paired) return to_info(*session);
  PairingSession waiting;
  waiting.code = session->code;
  waiting.port = session->port;
  waiting.addresses = session->addresses;
  waiting.valid_seconds = remaining_seconds(*session, now);
  return to_info(waiting);
}

PairingService& pairing_service() {
  static PairingService* service = new PairingService();
  return *service;
}

}  // namespace pexora::pairing
