#include "pairing/session.h"

namespace pexora::pairing {

std::uint64_t elapsed_seconds(const PairingSession& session, Clock::time_point now) {
  if (now <= session.created) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - session.created).count());
}

std::uint64_t remaining_seconds(const PairingSession& session, Clock::time_point now) {
  const std::uint64_t elapsed = elapsed_seconds(session, now);
  return elapsed >= kSessionValidSeconds ? 0 : kSessionValidSeconds - elapsed;
}

bool is_valid(const PairingSession& session, Clock::time_point now) {
  return now - session.created <= std::chrono::seconds(kSessionValidSeconds);
}

Json to_info(const PairingSession& session) {
  Json info{{"code", session.code},
            {"port", session.port},
            {"addresses", session.addresses},
            {"validSeconds", session.valid_seconds},
            {"paired", session.paired}};
  if (session.token) info["token"] = *session.token;
  if (session.email) info["email"] = *session.email;
  return info;
}

}  // namespace pexora::pairing
