#include "shell/bridge/http_request.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

namespace pexora::shell::http {
namespace {

constexpr std::size_t kMaxChunkLine = 1024;    // a size line with its extensions
constexpr std::size_t kMaxTrailerBytes = 8192;  // all trailer lines together

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

HeadParse bad(std::string why) {
  HeadParse out;
  out.status = HeadStatus::Bad;
  out.error = std::move(why);
  return out;
}

bool read_request_line(std::string_view line, RequestHead& head) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(), is_token_char)) return false;
  if (target.front() != '/' || target.find_first_of(" \t") != std::string_view::npos) return false;
  if (version == "HTTP/1.1") {
    head.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head.minor_version = 0;
  } else {
    return false;
  }
  head.method = std::string(method);
  head.target = std::string(target);
  const std::size_t q = target.find('?');
  head.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
  return true;
}

}  // namespace

std::size_t RequestHead::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }));
}

const std::string* RequestHead::find(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool RequestHead::keep_alive() const {
  const std::string* connection = find("connection");
  const std::string value = connection ? lowered(*connection) : std::string();
  if (minor_version == 0) return value == "keep-alive";
  return value != "close";
}

HeadParse parse_request_head(std::string_view bytes, std::size_t max_bytes) {
  // Empty lines before a request line are ignored (RFC 9112, 2.2).
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == '\r' && bytes[start + 1] == '\n') start += 2;
  const std::size_t end = bytes.find("\r\n\r\n", start);
  if (end == std::string_view::npos || end + 4 > max_bytes) {
    HeadParse out;
    out.status = bytes.size() >= max_bytes ? HeadStatus::TooLarge : HeadStatus::Incomplete;
    return out;
  }
  HeadParse out;
  std::string_view text = bytes.substr(start, end - start + 2);  // each line ends in CRLF
  std::size_t eol = text.find("\r\n");
  if (!read_request_line(text.substr(0, eol), out.head)) return bad("malformed request line");
  text.remove_prefix(eol + 2);
  while (!text.empty()) {
    eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed header field");
    const std::string_view name = line.substr(0, colon);
    // No folded lines and no space before the colon (RFC 9112, 5.1 and 5.2).
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return bad("malformed header field");
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (value.find_first_of("\r\n") != std::string_view::npos || value.find('\0') != value.npos) {
      return bad("malformed header field");
    }
    out.head.fields.emplace_back(lowered(name), std::string(value));
  }
  out.status = HeadStatus::Complete;
  out.consumed = end + 4;
  return out;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view input, std::size_t& consumed,
                                            std::string& body, std::size_t max_body) {
  consumed = 0;
  // Reads one CRLF-ended line into line_; false when more bytes are needed.
  auto take_line = [&](std::size_t limit, bool& too_long) {
    too_long = false;
    while (consumed < input.size()) {
      const char c = input[consumed++];
      line_.push_back(c);
      if (line_.size() >= 2 && line_[line_.size() - 2] == '\r' && c == '\n') {
        line_.resize(line_.size() - 2);
        return true;
      }
      if (line_.size() > limit) {
        too_long = true;
        return false;
      }
    }
    return false;
  };
  while (stage_ != Stage::Done) {
    bool too_long = false;
    switch (stage_) {
      case Stage::Size: {
        if (!take_line(kMaxChunkLine, too_long)) return too_long ? Status::Bad : Status::NeedMore;
        std::string_view digits(line_);
        digits = digits.substr(0, digits.find(';'));
        digits = trimmed(digits);
        std::uint64_t size = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
          return Status::Bad;
        }
        line_.clear();
        if (size > max_body || body.size() > max_body - size) return Status::TooLarge;
        remaining_ = size;
        stage_ = size == 0 ? Stage::Trailer : Stage::Data;
        break;
      }
      case Stage::Data: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - consumed));
        body.append(input.substr(consumed, n));
        consumed += n;
        remaining_ -= n;
        if (remaining_ > 0) return Status::NeedMore;
        stage_ = Stage::DataEnd;
        break;
      }
      case Stage::DataEnd: {
        // Exactly CRLF after the data.
        while (line_.size() < 2 && consumed < input.size()) {
          const char c = input[consumed++];
          if (c != (line_.empty() ? '\r' : '\n')) return Status::Bad;
          line_.push_back(c);
        }
        if (line_.size() < 2) return Status::NeedMore;
        line_.clear();
        stage_ = Stage::Size;
        break;
      }
      case Stage::Trailer: {
        const std::size_t before = consumed;
        const bool whole = take_line(kMaxTrailerBytes, too_long);
        trailer_bytes_ += consumed - before;
        if (too_long || trailer_bytes_ > kMaxTrailerBytes) return Status::Bad;
        if (!whole) return Status::NeedMore;
        if (line_.empty()) stage_ = Stage::Done;  // trailer fields are read past, not kept
        line_.clear();
        break;
      }
      case Stage::Done:
        break;
    }
  }
  return Status::Done;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Watches the keys of one member's object while the text is read.
class RepeatedKeyFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RepeatedKeyFinder(std::string_view member) : member_(member) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (++depth_ == 2) watching_ = in_member_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      in_member_ = key == member_;
    } else if (depth_ == 2 && watching_ && !found && !keys_.insert(key).second) {
      found = key;
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) watching_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> found;

 private:
  std::string_view member_;
  std::size_t depth_ = 0;
  bool in_member_ = false;
  bool watching_ = false;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace

std::optional<std::string> repeated_key_in_member(std::string_view text, std::string_view member) {
  RepeatedKeyFinder finder(member);
  if (!nlohmann::json::sax_parse(text, &finder)) return std::nullopt;
  return finder.found;
}

}  // namespace pexora::shell::http
