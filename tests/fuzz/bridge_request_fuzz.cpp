// The loopback bridge's inputs that can be reached without a server. The
// first byte picks what the rest is:
//   0  a --bridge address: one that reads is on loopback and reads back as
//      itself from the text the bridge's own address is written in;
//   2  (bit 6 set) the bytes of a request as they reach the bridge: a head
//      that reads accounts for its fields, a chunked body after it decodes to
//      the same body and status however its bytes are split, and the nesting
//      scan calls deep whatever a JSON reader finds deep;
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
#include "shell/bridge/http_request.h"
#include "shell/bridge/loopback_bridge.h"

namespace app = pexora::app;
namespace settings = px::config::settings;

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

namespace wire = pexora::shell::http;

struct Decoded {
  wire::ChunkedDecoder::Status status;
  std::string body;
};

// Feeds the bytes in pieces whose sizes come from the bytes themselves (one
// piece when step is 0).
Decoded decode_chunked(std::string_view bytes, std::size_t step) {
  wire::ChunkedDecoder decoder;
  Decoded out{wire::ChunkedDecoder::Status::NeedMore, {}};
  std::size_t at = 0;
  while (at < bytes.size() && out.status == wire::ChunkedDecoder::Status::NeedMore) {
    const std::size_t piece =
        step == 0 ? bytes.size() - at
                  : std::min(bytes.size() - at, 1 + static_cast<unsigned char>(bytes[at]) % step);
    std::string_view input = bytes.substr(at, piece);
    while (!input.empty() && out.status == wire::ChunkedDecoder::Status::NeedMore) {
      std::size_t consumed = 0;
      out.status = decoder.feed(input, consumed, out.body, 1 << 20);
      if (consumed > input.size()) std::abort();
      if (consumed == 0 && out.status == wire::ChunkedDecoder::Status::NeedMore) break;
      input.remove_prefix(consumed);
      at += consumed;
    }
    if (!input.empty() && out.status == wire::ChunkedDecoder::Status::NeedMore) {
      at += input.size();  // held inside the decoder
    }
  }
  return out;
}

void request_bytes(std::string_view bytes) {
  const wire::HeadParse parsed = wire::parse_request_head(bytes, 64 << 10);
  if (parsed.status == wire::HeadStatus::Complete) {
    if (parsed.consumed == 0 || parsed.consumed > bytes.size()) std::abort();
    for (const auto& [name, value] : parsed.head.fields) {
      if (parsed.head.count(name) == 0 || parsed.head.find(name) == nullptr) std::abort();
    }
    static_cast<void>(parsed.head.keep_alive());
    const std::string_view rest = bytes.substr(parsed.consumed);
    const Decoded whole = decode_chunked(rest, 0);
    for (std::size_t step : {1U, 7U}) {
      const Decoded split = decode_chunked(rest, step);
      if (split.status != whole.status) std::abort();
      if (whole.status == wire::ChunkedDecoder::Status::Done && split.body != whole.body) std::abort();
    }
  }
  // The scan is the reader's guard: it must call deep what the reader finds
  // deep. (It may refuse more: it looks at every byte, where the reader stops
  // early, e.g. at a NUL.)
  std::size_t depth = 0;
  const app::Json value = app::Json::parse(
      bytes,
      [&depth](int d, app::Json::parse_event_t, app::Json&) {
        depth = std::max(depth, static_cast<std::size_t>(d));
        return d < 400;
      },
      false);
  if (!value.is_discarded()) {
    const bool deep = wire::json_nested_deeper_than(bytes, 128);
    if (depth >= 300 && !deep) std::abort();
  }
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
  if ((data[0] & 0x40) != 0) {
    request_bytes(rest);
  } else if (data[0] % 2 == 0) {
    address(rest);
  } else {
    call(rest, (data[0] & 0x80) != 0);
  }
  return 0;
}
