#include <optional>

#include "px/utils/log.h"

namespace px::log {
namespace {

constexpr std::string_view kLevelWords[] = {"off", "error", "warn", "info", "debug", "trace"};

std::optional<Level> parse_level(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kLevelWords); ++i) {
    const std::string_view name = kLevelWords[i];
    if (word.size() != name.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < word.size() && same; ++j) {
      char c = word[j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[j];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

// Empty when the target is acceptable, else the reason.
std::string check_target(std::string_view target) {
  for (const char c : target) {
    if (is_target_char(c)) continue;
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("invalid character '{}' in target", c);
    return fmt::format("invalid character 0x{:02X} in target", byte);
  }
  return {};
}

template <typename OnPiece>
void for_each_piece(std::string_view text, OnPiece&& on_piece) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) on_piece(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

std::expected<Directive, std::string> Filter::parse_directive(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (const auto level = parse_level(piece)) return Directive{std::string(), *level};
    if (piece.empty()) return std::unexpected(std::string("empty directive"));
    if (std::string reason = check_target(piece); !reason.empty()) {
      return std::unexpected(std::move(reason));
    }
    return Directive{std::string(piece), Level::Trace};
  }
  const std::string_view target = piece.substr(0, eq);
  const std::string_view word = piece.substr(eq + 1);
  if (target.empty()) return std::unexpected(std::string("empty target before '='"));
  if (std::string reason = check_target(target); !reason.empty()) {
    return std::unexpected(std::move(reason));
  }
  if (word.empty()) return std::unexpected(std::string("missing level after '='"));
  const auto level = parse_level(word);
  if (!level) return std::unexpected(fmt::format("unknown level `{}`", word));
  return Directive{std::string(target), *level};
}

std::expected<Filter, std::string> Filter::parse_strict(std::string_view text) {
  std::vector<Directive> directives;
  std::string error;
  for_each_piece(text, [&](std::string_view piece) {
    if (!error.empty()) return;
    auto directive = parse_directive(piece);
    if (directive) {
      directives.push_back(std::move(*directive));
    } else {
      error = fmt::format("invalid log directive `{}`: {}", piece, directive.error());
    }
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return Filter(std::move(directives));
}

Filter Filter::parse_lenient(
    std::string_view text,
    const std::function<void(std::string_view, std::string_view)>& on_error) {
  std::vector<Directive> directives;
  for_each_piece(text, [&](std::string_view piece) {
    auto directive = parse_directive(piece);
    if (directive) {
      directives.push_back(std::move(*directive));
    } else if (on_error) {
      on_error(piece, directive.error());
    }
  });
  return Filter(std::move(directives));
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // On a tie the later directive wins, so an appended directive overrides.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level != Level::Off && level <= best->level;
}

Level Filter::max_level() const noexcept {
  Level most = Level::Off;
  for (const Directive& d : directives_) {
    if (d.level > most) most = d.level;
  }
  return most;
}

}  // namespace px::log
