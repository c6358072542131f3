// The program's error record: every failed command reaches the front end as
// one of these 28 variants, serialised by serialize_app_error().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace px {

// An opaque underlying failure: a display text, an optional chain of source
// errors and a backtrace captured only when PX_BACKTRACE asks for one.
class ErrorCause {
 public:
  explicit ErrorCause(std::string display, std::shared_ptr<const ErrorCause> source = nullptr,
                      std::string backtrace = {});

  // A reason that the refusing peer gave in words (a panel's "message"): the
  // error record shows it, unlike a transport failure's description.
  static std::shared_ptr<const ErrorCause> peer_reason(std::string text);

  const std::string& display() const noexcept { return display_; }
  bool is_peer_reason() const noexcept { return peer_reason_; }
  const ErrorCause* source() const noexcept { return source_.get(); }
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string display_;
  std::shared_ptr<const ErrorCause> source_;
  std::string backtrace_;
  bool peer_reason_ = false;
};

using CausePtr = std::shared_ptr<const ErrorCause>;

// The variants in their fixed order; the value is the code number.
enum class ErrorCode : std::uint16_t {
  E1001 = 1001,  // core start failed (optional cause)
  E1002 = 1002,  // core executable not found
  E1003 = 1003,  // version mismatch (two texts: needed, found)
  E2001 = 2001,  // permission denied (text)
  E2002 = 2002,  // elevation required (optional cause)
  E2003 = 2003,  // helper service not installed
  E2004 = 2004,  // helper service not running
  E3001 = 3001,  // process exited (exit code)
  E3002 = 3002,  // operation timed out
  E3003 = 3003,  // general runtime failure (text)
  E4001 = 4001,  // node unavailable (text)
  E4002 = 4002,  // network unavailable (optional cause)
  E4003 = 4003,  // request failed (optional cause)
  E4004 = 4004,  // access refused (text)
  E4005 = 4005,  // sign-in expired
  E4006 = 4006,  // request timed out
  E4007 = 4007,  // name resolution failed (optional cause)
  E4008 = 4008,  // no usable endpoint
  E5001 = 5001,  // configuration parse failure (text, optional line)
  E5002 = 5002,  // configuration validation failure (key, message)
  E5003 = 5003,  // configuration read failure (text)
  E6001 = 6001,  // mobile feature unsupported
  E6002 = 6002,  // mobile permission refused
  E7001 = 7001,  // browser creation failed (text)
  E7002 = 7002,  // browser not ready
  E7003 = 7003,  // browser navigation failed (text)
  E7004 = 7004,  // browser script failed (text)
  E7005 = 7005,  // browser window not open
};

inline constexpr std::size_t kErrorVariantCount = 28;

class AppError {
 public:
  // One factory per variant, named by its code.
  static AppError e1001(CausePtr cause = nullptr);
  static AppError e1002();
  static AppError e1003(std::string needed, std::string found);
  static AppError e2001(std::string text);
  static AppError e2002(CausePtr cause = nullptr);
  static AppError e2003();
  static AppError e2004();
  static AppError e3001(std::optional<std::int32_t> exit_code);
  static AppError e3002();
  static AppError e3003(std::string text);
  static AppError e4001(std::string text);
  static AppError e4002(CausePtr cause = nullptr);
  static AppError e4003(CausePtr cause = nullptr);
  static AppError e4004(std::string text);
  static AppError e4005();
  static AppError e4006();
  static AppError e4007(CausePtr cause = nullptr);
  static AppError e4008();
  static AppError e5001(std::string text, std::optional<std::uint64_t> line = std::nullopt);
  static AppError e5002(std::string key, std::string message);
  static AppError e5003(std::string text);
  static AppError e6001();
  static AppError e6002();
  static AppError e7001(std::string text);
  static AppError e7002();
  static AppError e7003(std::string text);
  static AppError e7004(std::string text);
  static AppError e7005();

  // Builds the variant with the given code from the generic payload; used by
  // tests that walk every variant.
  static AppError of(ErrorCode code, std::string text = {}, std::string text2 = {});

  ErrorCode code() const noexcept { return code_; }
  std::uint16_t number() const noexcept { return static_cast<std::uint16_t>(code_); }
  std::string_view category() const noexcept;
  // "E" and the number, e.g. "E3003".
  std::string code_text() const;
  // The user-facing message: the variant's message text and its payload (for
  // a cause variant, the cause only when it is a peer's reason).
  std::string message() const;
  // The error's own text, written into "details".
  std::string display() const;
  // What went wrong, in the words of whoever found it: the carried text, the
  // cause chain's texts, or, for a variant that carries none, the display
  // text. A wrapper carries this, and log lines print it.
  std::string reason() const;
  // The next link of the error chain (the cause), for the variants that carry one.
  const ErrorCause* source() const noexcept { return cause_.get(); }

  // Payload accessors, for callers and tests.
  const std::string& text() const noexcept { return text_; }
  const std::string& text2() const noexcept { return text2_; }
  std::optional<std::uint64_t> line() const noexcept { return line_; }
  std::optional<std::int32_t> exit_code() const noexcept { return exit_code_; }

 private:
  explicit AppError(ErrorCode code) : code_(code) {}

  ErrorCode code_;
  std::string text_;
  std::string text2_;
  std::optional<std::uint64_t> line_;
  std::optional<std::int32_t> exit_code_;
  CausePtr cause_;
};

// The record text: {"code","category","message","details","timestamp"}, compact.
std::string serialize_app_error(const AppError& error);
// Same, with the timestamp given in milliseconds since the Unix epoch.
std::string serialize_app_error(const AppError& error, std::int64_t timestamp_ms);

// A lower failure wrapped as the general runtime failure: E3003 carrying the
// lower error's reason, so an E3003 comes back unchanged.
AppError runtime_error_from(const AppError& lower);
// A lower failure as the general runtime failure carrying the lower error's
// display text instead of its reason (the variant's text, with the payload
// for E5001 and E5002). The settings and folder commands show the failures
// of the settings store and of the path provider this way.
AppError runtime_error_with_display(const AppError& lower);

// An operating-system I/O error becomes E3003 carrying its display text.
AppError app_error_from_io(const std::error_code& ec);
AppError app_error_from_io(const std::system_error& err);

// The cause that the panel client attaches when it cannot reach the server.
CausePtr connect_failed_error(std::string backtrace);
CausePtr capture_error_backtrace();

}  // namespace px
