// One pairing session as the TV side keeps it, and its JSON form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexora::pairing {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t kFirstPairingPort = 38888;
inline constexpr std::uint16_t kLastPairingPort = 38897;
inline constexpr std::uint64_t kSessionValidSeconds = 300;
// Wrong codes a client address may send against a session's code; past
// them the address is refused for the rest of the code's life, while the
// code stays good for every other client.
inline constexpr std::uint32_t kMaxWrongCodes = 5;
// Client addresses whose wrong codes a session counts. Once that many have
// sent one, a client not among them is refused too, so neither memory nor
// the guesses a session takes grow with the addresses a flood comes from.
inline constexpr std::size_t kMaxCountedClients = 256;

struct PairingSession {
  std::string code;  // six decimal digits
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::uint64_t valid_seconds = kSessionValidSeconds;
  bool paired = false;
  std::optional<std::string> token;
  std::optional<std::string> email;
  Clock::time_point created{};
  // Wrong codes by client address, at most kMaxCountedClients of them;
  // never serialised.
  std::map<std::string, std::uint32_t, std::less<>> wrong_codes{};
};

// The session slot the commands and the server thread share; its mutex is
// the session lock.
struct SessionSlot {
  std::mutex mutex;
  std::optional<PairingSession> session;
};

// Whole seconds since creation.
std::uint64_t elapsed_seconds(const PairingSession& session, Clock::time_point now);
// 300 minus the whole seconds elapsed, never below 0.
std::uint64_t remaining_seconds(const PairingSession& session, Clock::time_point now);
// At most 300 seconds old (300.0 exactly is still valid).
bool is_valid(const PairingSession& session, Clock::time_point now);

// PairingInfo: "code", "port", "addresses", "validSeconds", "paired", then
// "token" and "email" when present.
Json to_info(const PairingSession& session);

}  // namespace pexora::pairing
