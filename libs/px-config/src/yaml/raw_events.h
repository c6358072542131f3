// libyaml's events as the document readers take them, from one parser or
// spliced together from several: the event reader's checks (anchors,
// aliases, caps) run over whichever stream it is given.
#pragma once

#include <yaml.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

// Events kept to be handed on later or on another thread, their texts in
// one arena. A text is counted in 32 bits: callers keep larger texts out.
class RecordedEvents {
 public:
  void add(const RawEvent& e, Mark mark) {
    Recorded& r = events_.emplace_back();
    r.kind = e.kind;
    r.style = e.style;
    r.flow = e.flow;
    r.mark = mark;
    r.at = arena_.size();
    r.text_size = static_cast<std::uint32_t>(e.text.size());
    r.tag_size = static_cast<std::uint32_t>(e.tag.size());
    r.anchor_size = static_cast<std::uint32_t>(e.anchor.size());
    arena_.append(e.text).append(e.tag).append(e.anchor);
  }
  // Event i; its views live as long as these events are not changed.
  RawEvent get(std::size_t i) const {
    const Recorded& r = events_[i];
    const std::string_view all = arena_;
    RawEvent e;
    e.kind = r.kind;
    e.style = r.style;
    e.flow = r.flow;
    e.mark = r.mark;
    e.text = all.substr(r.at, r.text_size);
    e.tag = all.substr(r.at + r.text_size, r.tag_size);
    e.anchor = all.substr(r.at + r.text_size + r.tag_size, r.anchor_size);
    return e;
  }
  std::size_t size() const noexcept { return events_.size(); }
  bool empty() const noexcept { return events_.empty(); }
  void reserve(std::size_t events, std::size_t text_bytes) {
    events_.reserve(events);
    arena_.reserve(text_bytes);
  }
  // Emptied, its room kept for the next events.
  void clear() noexcept {
    events_.clear();
    arena_.clear();
  }

 private:
  struct Recorded {
    RawEvent::Kind kind = RawEvent::Kind::StreamEnd;
    ScalarStyle style = ScalarStyle::Plain;
    bool flow = false;
    std::uint32_t text_size = 0;
    std::uint32_t tag_size = 0;
    std::uint32_t anchor_size = 0;
    std::size_t at = 0;  // text, tag and anchor one after the other
    Mark mark;
  };
  std::vector<Recorded> events_;
  std::string arena_;
};

// The recorded scalars and collections to a handler (stream, document and
// alias events are not handler events and are passed over).
inline void replay(const RecordedEvents& events, EventHandler& handler) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const RawEvent e = events.get(i);
    switch (e.kind) {
      case RawEvent::Kind::Scalar:
        handler.scalar(ScalarEvent{e.text, e.style, e.tag, e.anchor, e.mark});
        break;
      case RawEvent::Kind::SequenceStart:
        handler.sequence_start(CollectionEvent{e.tag, e.anchor, e.mark});
        break;
      case RawEvent::Kind::MappingStart:
        handler.mapping_start(CollectionEvent{e.tag, e.anchor, e.mark});
        break;
      case RawEvent::Kind::SequenceEnd:
      case RawEvent::Kind::MappingEnd:
        handler.collection_end();
        break;
      default:
        break;
    }
  }
}

}  // namespace px::yaml::detail
