// The loopback bridge's inputs that can be reached without a server. The
// first byte picks what the rest is:
//   0  a --bridge address: one that reads is on loopback and reads back as
//      itself from the text the bridge's own address is written in;
//   1  a call: the command name, a line feed, and the request body. The body
//      becomes the payload as the bridge makes it (raw bytes when bit 7 of
//      the first byte is set, as for application/octet-stream; else JSON,
//      {} when empty), and the command's arguments are read from it by the
//      table's row: a row without a body always rejects, and the records the
//      bound rows take read, where they read, as records that write and read
//      back as themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/args.h"
#include "app/command_table.h"
#include "commands/config/rules.h"
#include "commands/config/settings_commands.h"
#include "core/custom_rules.h"
#include "shell/bridge/loopback_bridge.h"

namespace app = pexora::app;
namespace settings = px::core::settings;

namespace {

void address(std::string_view text) {
  auto read = pexora::shell::parse_bridge_address(text);
  if (!read) return;
  const bool v6 = read->host.find(':') != std::string::npos;
  if (v6 ? read->host != "::1" : !read->host.starts_with("127.")) std::abort();
  const std::string written = v6 ? fmt::format("[{}]:{}", read->host, read->port)
                                 : fmt::format("{}:{}", read->host, read->port);
  auto again = pexora::shell::parse_bridge_address(written);
  if (!again || again->host != read->host || again->port != read->port) std::abort();
}

template <typename T, typename Write>
void check_record(const app::Json& value, Write write) {
  auto record = app::RecordReader<T>::read(value);
  if (!record) return;
  auto again = app::RecordReader<T>::read(write(*record));
  if (!again || !(*again == *record)) std::abort();
}

void record_argument(const app::Json& value, std::string_view record) {
  if (record == "CustomRules") {
    // Saved as the custom rules file, which is read back at the next start.
    auto rules = app::RecordReader<pexora::core::CustomRules>::read(value);
    if (!rules) return;
    auto again = pexora::core::parse_custom_rules(pexora::core::custom_rules_to_text(*rules));
    if (!again || !(*again == *rules)) std::abort();
  } else if (record == "UserSettings") {
    check_record<settings::UserSettings>(
        value, [](const settings::UserSettings& s) { return settings::to_json(s); });
  } else if (record == "WindowState") {
    check_record<settings::WindowState>(
        value, [](const settings::WindowState& s) { return settings::to_json(s); });
  } else if (record == "SettingsPatch") {
    static_cast<void>(app::RecordReader<settings::SettingsPatch>::read(value));
  }
}

void call(std::string_view text, bool raw_bytes) {
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return;
  const std::string_view name = text.substr(0, line_end);
  const std::string_view body = text.substr(line_end + 1);

  app::Payload payload;
  if (raw_bytes) {
    payload = app::RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())};
  } else if (body.empty()) {
    payload = app::Json::object();
  } else {
    app::Json value = app::Json::parse(body, nullptr, false);
    if (value.is_discarded()) return;  // the bridge answers 400
    payload = std::move(value);
  }

  const auto index = app::find_command(name);
  if (!index) return;
  static const app::CommandTable table;
  const app::CommandSpec& spec = table.spec(*index);
  app::CallEnv env{spec.name, nullptr};
  const app::Outcome outcome = table.body(*index)(payload, env);
  if (outcome.ok || !outcome.value.is_string()) std::abort();

  for (const app::ParamSpec& param : spec.params.view()) {
    if (param.kind != app::ArgKind::Record) continue;
    const app::Lookup found = app::lookup_arg(payload, param, spec.name);
    if (found.value != nullptr) record_argument(*found.value, param.record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    address(rest);
  } else {
    call(rest, (data[0] & 0x80) != 0);
  }
  return 0;
}
