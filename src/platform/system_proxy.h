// The system's proxy setting as the platform stores it: one write or read of
// the raw values. Requests are checked and the values interpreted above this
// (system/proxy.h); a failure is the platform's own text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexora::platform {

class SystemProxyStore {
 public:
  struct Write {
    bool use_proxy = false;  // false: direct, server and bypass left as they are
    std::string host;        // validated above
    std::uint16_t port = 0;
    std::string bypass;  // the entries joined by ';'
  };
  // The raw values of the setting, before they are interpreted.
  struct Raw {
    bool enabled = false;
    std::string server;  // "host:port", a per-scheme list, or empty
    std::string bypass;  // entries joined by ';'
  };

  // The other connections a write reaches, after the LAN connection: the
  // dial-up and VPN entries of the phone book, in the system's order.
  struct PhoneBook {
    std::vector<std::string> entries;
    // Set when the system reported entries but not the size of their list;
    // they are skipped then, which is no failure.
    std::optional<std::string> size_error;
  };

  virtual ~SystemProxyStore() = default;
  // The LAN connection (the only one where the platform has no other).
  virtual std::expected<void, std::string> write(const Write& request) = 0;
  virtual std::expected<Raw, std::string> read() = 0;
  // A failure to obtain the list fails the write as a system call would.
  virtual std::expected<PhoneBook, std::string> phone_book() { return PhoneBook{}; }
  virtual std::expected<void, std::string> write_entry(const std::string& entry,
                                                       const Write& request) {
    static_cast<void>(entry);
    static_cast<void>(request);
    return {};
  }
};

// The platform's own store (on Linux the GNOME proxy settings through
// GSettings). It may be used from any thread.
std::shared_ptr<SystemProxyStore> make_system_proxy_store();

}  // namespace pexora::platform
