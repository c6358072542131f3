// The bridge's reading of HTTP/1.1 requests: the head (request line and
// header fields), a chunked body as it arrives, and the few checks the bridge
// makes on the bytes before anything is built from them. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexora::shell::http {

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before '?', percent-decoded
  std::string query;   // after '?', as sent
  int minor_version = 1;
  // In the order sent; names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> fields;

  std::size_t count(std::string_view name) const;
  // The first field of that (lower-case) name.
  const std::string* find(std::string_view name) const;
  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "keep-alive".
  bool keep_alive() const;
};

enum class HeadStatus : std::uint8_t { Incomplete, Complete, Bad, TooLarge };

struct HeadParse {
  HeadStatus status = HeadStatus::Incomplete;
  std::size_t consumed = 0;  // Complete: the bytes of the head, blank line included
  RequestHead head;
  std::string error;  // Bad: why
};

// Reads a head from the front of the bytes received so far. TooLarge when no
// complete head lies within max_bytes.
HeadParse parse_request_head(std::string_view bytes, std::size_t max_bytes);

// A chunked body, decoded as its bytes arrive; the size is checked against the
// limit before a chunk's data is taken.
class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t { NeedMore, Done, Bad, TooLarge };

  // Takes what it can from input (consumed says how much) and appends the data
  // to body.
  Status feed(std::string_view input, std::size_t& consumed, std::string& body,
              std::size_t max_body);

 private:
  enum class Stage : std::uint8_t { Size, Data, DataEnd, Trailer, Done };
  Stage stage_ = Stage::Size;
  std::uint64_t remaining_ = 0;  // of the current chunk
  std::string line_;             // a size or trailer line being read
  std::size_t trailer_bytes_ = 0;
};

std::string percent_decode(std::string_view text, bool plus_is_space);
// The decoded value of key in a query string.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
// True when a JSON text nests arrays and objects deeper than limit (strings
// are skipped); found without building anything.
bool json_nested_deeper_than(std::string_view text, std::size_t limit);
// The first key given twice in the object that is the value of the member
// named member of the JSON text's root object; none when there is no such
// object or no key repeats in it. The parsed tree keeps only one of the
// two, so this is found in the text.
std::optional<std::string> repeated_key_in_member(std::string_view text, std::string_view member);

}  // namespace pexora::shell::http
