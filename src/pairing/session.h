// One pairing session as the TV side keeps it, and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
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
// Wrong codes that void a session's code: the TV side draws a new one when it
// next reads its session, so a guesser gets this many tries per code the
// screen has shown, some 750 in a session's 300 s at a poll every 2 s.
inline constexpr std::uint32_t kMaxWrongCodes = 5;

struct PairingSession {
  std::string code;  // six decimal digits
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::uint64_t valid_seconds = kSessionValidSeconds;
  bool paired = false;
  std::optional<std::string> token;
  std::optional<std::string> email;
  Clock::time_point created{};
  // Wrong codes sent against the current code; never serialised.
  std::uint32_t wrong_codes = 0;
  // The code took kMaxWrongCodes wrong ones: nothing pairs until a new
  // code is drawn.
  bool code_void = false;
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
