// What the command layer is made of: the rows of the command table, a call
// from the page, and the outcome a body hands back.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexora {
struct AppState;
}

namespace pexora::app {

using Json = nlohmann::ordered_json;

// How the page must send an argument.
enum class ArgKind : std::uint8_t {
  State,  // the managed AppState; not read from the payload
  Text,   // JSON string
  Bool,   // true or false
  I32,    // number without fraction within the type's range
  U16,
  U32,
  U64,
  TextList,    // array of strings
  Record,      // object read by the named record's reader
  RecordList,  // array of values of the named record type
};

enum class Mode : std::uint8_t { Inline, Task };

// Where a task runs: the worker pool, or the wait lane for the few commands
// that spend their time waiting on something outside (a readiness poll, a
// network scan, a batch of delay tests) and would otherwise hold the workers
// every other command needs.
enum class Lane : std::uint8_t { Workers, Waits };

// The area that owns a row: the folder under src/commands/ whose register
// function binds the row's body.
enum class Area : std::uint8_t {
  Account,
  App,
  Auth,
  Browser,
  Config,
  Connection,
  Core,
  Diagnostics,
  Events,
  Mobile,
  Proxy,
  System,
};

// The folder name: "account", "app", ...
std::string_view area_name(Area area) noexcept;

struct ParamSpec {
  constexpr ParamSpec(ArgKind k = ArgKind::State, std::string_view name = {},
                      bool is_optional = false, std::string_view record_name = {})
      : kind(k), key(name), optional(is_optional), record(record_name) {}

  ArgKind kind;
  std::string_view key;
  bool optional;
  std::string_view record;  // Record and RecordList only
};

inline constexpr std::size_t kMaxParams = 4;

// A short fixed-capacity list, so that the whole table is a constant.
class ParamList {
 public:
  constexpr ParamList() = default;
  constexpr ParamList(std::initializer_list<ParamSpec> items) : size_(items.size()) {
    std::copy(items.begin(), items.end(), items_.begin());
  }
  constexpr std::span<const ParamSpec> view() const { return {items_.data(), size_}; }
  constexpr std::size_t size() const { return size_; }

 private:
  std::array<ParamSpec, kMaxParams> items_{};
  std::size_t size_ = 0;
};

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::Task;
  Area area = Area::App;
  ParamList params;
  Lane lane = Lane::Workers;
};

// The payload of a call: a JSON value (normally an object of named arguments)
// or raw bytes, which no command accepts.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<Json, RawBytes>;

// The one-shot answer channel of a pending call: exactly one of reply (the
// compact JSON text of the result) or reject (a JSON value) is called, once.
class Resolver {
 public:
  using ReplyFn = std::function<void(std::string json_text)>;
  using RejectFn = std::function<void(Json value)>;

  Resolver() = default;
  Resolver(ReplyFn reply, RejectFn reject);

  void reply(std::string json_text);
  void reject(Json value);
  bool answered() const noexcept { return !reply_ && !reject_; }

 private:
  ReplyFn reply_;
  RejectFn reject_;
};

struct Call {
  std::string name;
  Payload payload = Json::object();
  std::string window = "main";  // the label of the window that made the call
  Resolver resolver;
  // Requested when nobody waits for the answer any more (the bridge's client
  // hung up); a long body may give up early. Empty: never requested.
  std::stop_token stop{};
};

// A result a body has already written as compact JSON text, for replies too
// large to build as a tree first; it reaches the resolver as it stands.
struct JsonText {
  std::string text;
};

// What a body hands back: the result to reply (a value, or text written
// already), or the value to reject with.
struct Outcome {
  bool ok = true;
  Json value;
  std::optional<std::string> text;  // success only: the reply as written by the body

  static Outcome success(Json v) { return {true, std::move(v), std::nullopt}; }
  static Outcome success(JsonText t) { return {true, Json(), std::move(t.text)}; }
  static Outcome failure(Json v) { return {false, std::move(v), std::nullopt}; }

  // The result as a value, read back from the text if the body wrote one.
  Json result() const { return text ? Json::parse(*text) : value; }
};

// Everything a body may take besides the payload.
struct CallEnv {
  std::string_view command;
  std::shared_ptr<AppState> state;
  std::stop_token stop{};  // the call's; see Call::stop
};

// The stop token of the call whose body runs on this thread (an empty token
// outside a body), for bound bodies that take only their arguments.
std::stop_token current_stop_token() noexcept;

// A bound body reads its own arguments (in parameter order) and runs.
using Body = std::function<Outcome(const Payload& payload, CallEnv& env)>;

}  // namespace pexora::app
