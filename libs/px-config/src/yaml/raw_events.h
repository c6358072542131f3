// libyaml's events as the document readers take them, from one parser or
// spliced together from several: the event reader's checks (anchors,
// aliases, caps) run over whichever stream it is given.
#pragma once

#include <yaml.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "px/config/yaml/events.h"
#include "px/config/yaml/node.h"

namespace px::yaml::detail {

struct RawEvent {
  enum class Kind : std::uint8_t {
    StreamStart,
    DocumentStart,
    DocumentEnd,
    StreamEnd,
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Alias,
  };
  Kind kind = Kind::StreamEnd;
  ScalarStyle style = ScalarStyle::Plain;
  bool flow = false;        // a collection written in flow style
  std::string_view text;    // a scalar's text
  std::string_view tag;
  std::string_view anchor;  // an alias: the anchor it names
  Mark mark;
};

// A stream of events; the views of one live until the next call.
class RawSource {
 public:
  virtual ~RawSource() = default;
  // False on a failure, which error() then describes.
  virtual bool next(RawEvent& event) = 0;
  virtual Error error() const = 0;
};

// libyaml's parser over one text, or over two pieces read as if they were
// one text (no copy of either).
class LibyamlSource final : public RawSource {
 public:
  explicit LibyamlSource(std::string_view text) : LibyamlSource(text, {}) {}
  LibyamlSource(std::string_view first, std::string_view second);
  LibyamlSource(const LibyamlSource&) = delete;
  LibyamlSource& operator=(const LibyamlSource&) = delete;
  ~LibyamlSource() override;

  bool next(RawEvent& event) override;
  Error error() const override;

 private:
  static int read_pieces(void* data, unsigned char* buffer, size_t size, size_t* size_read);

  std::string_view first_;
  std::string_view second_;
  std::size_t at_ = 0;  // bytes of first_ and second_ handed to libyaml
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool holding_ = false;
};

// One document from the source, read as read_document_events reads it:
// the same caps, the same failures, the same events to the handler.
std::expected<void, Error> read_events(RawSource& source, EventHandler& handler,
                                       const ParseOptions& options);

}  // namespace px::yaml::detail
