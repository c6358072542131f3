/*
 * Reads YAML through libyaml, either into Node trees or as a run of handler calls. Reader pulls
 * libyaml events and builds the tree on a stack, while EventReader pulls RawEvents from a source,
 * passes them to a handler and builds nodes just for anchors. Both replace aliases by what they
 * stand for and cap nesting depth and alias growth. In both, open_document must find a document
 * before read_document reads it, and the single-document functions open once more afterwards to
 * refuse a second one. NodeBuilder turns handler calls back into a tree, and replay_events turns a
 * tree into handler calls.
 */
#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "px/config/yaml/events.h"
#include "px/config/yaml/node.h"
#include "px/utils/text.h"
#include "yaml/raw_events.h"

namespace px::yaml {
namespace {

// libyaml leaves an absent tag or anchor null, which becomes an empty view here. The view borrows
// the event's memory and dies with the event.
std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// libyaml counts lines and columns from 0, Mark from 1.
Mark to_mark(const yaml_mark_t& m) {
  return Mark{m.line + 1, m.column + 1};
}

// libyaml's reader reports a byte offset rather than a mark.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  // The clamp covers an offset past the end. For "ab\ncd" and offset 4, before is "ab\nc": the
  // line becomes 2, line_start 3 and the column 2.
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  Mark m{1, 1};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++m.line;
      line_start = i + 1;
    }
  }
  // Counts characters and not bytes, as the columns in libyaml's own marks do.
  m.column += px::utf8_length(before.substr(line_start));
  return m;
}

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    // Covers plain scalars. The distinction matters because an untagged scalar is resolved by its
    // spelling only if it is plain.
    default:
      return ScalarStyle::Plain;
  }
}

// Owns one libyaml event and frees its strings at the end of the scope, on error returns too.
// Copying is off because two owners would free the same strings.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event_); }

  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  // Zeroed so that deleting an event that was never filled frees nothing.
  yaml_event_t event_{};
};

// A collection being read, with the size of what it holds so far so that
// an anchor knows how much an alias to it will add.
struct Frame {
  Node node;
  std::optional<Node> key;  // a mapping key waiting for its value
  // Starts at 1 for the collection itself, so [a, b] ends with 3.
  std::size_t nodes = 1;
  std::size_t height = 1;  // collection levels, this one included
};

// A finished node kept under its anchor name, with what an alias to it will cost. A scalar has 1
// node and height 0; [x, y] has 3 nodes and height 1.
struct Anchored {
  Node node;
  std::size_t nodes = 1;
  std::size_t height = 0;
};

// libyaml's parser over one text, its errors and the steps between
// documents, shared by the tree reader and the event reader.
class ParserBase {
 public:
  // Neither the text nor the options are copied, so both must outlive the parser. Setting the
  // encoding keeps libyaml from working it out from the first bytes.
  ParserBase(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  // With string input libyaml stores a pointer to the parser inside the parser itself, so a copy
  // would still refer to the old object.
  ParserBase(const ParserBase&) = delete;
  ParserBase& operator=(const ParserBase&) = delete;
  ~ParserBase() { yaml_parser_delete(&parser_); }

  // Reads up to the start of the next document: its mark, or none at the
  // end of the text.
  std::expected<std::optional<Mark>, Error> open_document() {
    while (true) {
      Event ev;
      if (!yaml_parser_parse(&parser_, ev.get())) return std::unexpected(parser_error());
      switch (ev->type) {
        case YAML_DOCUMENT_START_EVENT:
          return to_mark(ev->start_mark);
        case YAML_STREAM_END_EVENT:
        // After the end of the stream libyaml keeps returning empty events, so asking again still
        // gives none. It does the same after an error, which is why callers must stop at the first
        // one.
        case YAML_NO_EVENT:
          return std::nullopt;
        // Skips the stream start, which comes before the first document.
        default:
          break;
      }
    }
  }


 protected:
  Error parser_error() const {
    Error e;
    const std::string_view problem = parser_.problem ? parser_.problem : "cannot read the text";
    // The context says what libyaml was doing and the problem what went wrong; the context may be
    // absent.
    e.message =
        parser_.context ? fmt::format("{}: {}", parser_.context, problem) : std::string(problem);
    if (parser_.error == YAML_READER_ERROR) {
      e.mark = mark_at_offset(text_, parser_.problem_offset);
    } else if (parser_.error == YAML_SCANNER_ERROR || parser_.error == YAML_PARSER_ERROR) {
      // Other failures, such as running out of memory, have no place in the text and leave the
      // mark empty.
      e.mark = to_mark(parser_.problem_mark);
    }
    return e;
  }

  Error too_deep(Mark mark) const {
    return Error{
        fmt::format("document nests deeper than the limit of {} levels", options_.max_depth), mark};
  }

  std::string_view text_;
  const ParseOptions& options_;
  yaml_parser_t parser_{};
};

class Reader : public ParserBase {
 public:
  using ParserBase::ParserBase;

  // Reads the rest of the document opened last.
  std::expected<Node, Error> read_document() {
    // Anchors and the alias budget belong to one document, so an alias cannot reach back into an
    // earlier one.
    stack_.clear();
    anchors_.clear();
    alias_nodes_ = 0;
    std::optional<Node> root;
    while (true) {
      Event ev;
      if (!yaml_parser_parse(&parser_, ev.get())) return std::unexpected(parser_error());
      const Mark mark = to_mark(ev->start_mark);
      std::optional<Error> failure;
      switch (ev->type) {
        case YAML_SCALAR_EVENT: {
          const auto& s = ev->data.scalar;
          // Built with the length, since a double-quoted scalar can hold a zero byte through an
          // escape.
          Node n = Node::scalar(std::string(reinterpret_cast<const char*>(s.value), s.length),
                                to_style(s.style), std::string(view(s.tag)));
          n.set_anchor(std::string(view(s.anchor)));
          n.set_mark(mark);
          failure = complete(std::move(n), 1, 0, root);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          failure = open(Node::sequence(), view(ev->data.sequence_start.tag),
                         view(ev->data.sequence_start.anchor), mark);
          break;
        case YAML_MAPPING_START_EVENT:
          failure = open(Node::mapping(), view(ev->data.mapping_start.tag),
                         view(ev->data.mapping_start.anchor), mark);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // libyaml pairs starts with ends, so a frame is there. It is moved out before the pop
          // destroys it, and its totals then go to the enclosing frame.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          failure = complete(std::move(f.node), f.nodes, f.height, root);
          break;
        }
        case YAML_ALIAS_EVENT:
          failure = alias(view(ev->data.alias.anchor), mark, root);
          break;
        case YAML_DOCUMENT_END_EVENT:
          // A fallback: for an empty document libyaml itself reports an empty plain scalar, which
          // has set root by now.
          if (!root) root = Node();
          return std::move(*root);
        case YAML_NO_EVENT:
        case YAML_STREAM_END_EVENT:
          return std::unexpected(Error{"the text ends inside a document", mark});
        default:
          break;
      }
      if (failure) return std::unexpected(std::move(*failure));
    }
  }

 private:
  std::optional<Error> open(Node node, std::string_view tag, std::string_view anchor, Mark mark) {
    // Checked before the push: with a limit of 2, the third nested collection is refused. The
    // anchor is not registered until the collection ends, so an alias inside it cannot refer to
    // the collection itself.
    if (stack_.size() >= options_.max_depth) return too_deep(mark);
    node.set_tag(std::string(tag));
    node.set_anchor(std::string(anchor));
    node.set_mark(mark);
    stack_.push_back(Frame{std::move(node), std::nullopt, 1, 1});
    return std::nullopt;
  }

  std::optional<Error> alias(std::string_view name, Mark mark, std::optional<Node>& root) {
    const auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return Error{fmt::format("found undefined alias \"{}\"", name), mark};
    const Anchored& a = it->second;
    // Sizes already include earlier aliases, so repeated nesting is caught while it is cheap. If a
    // is [x, x], it has 3 nodes; b as [*a, *a] has 7, and one *b after that brings the total to 3
    // + 3 + 7 = 13. The limit is tested before anything is copied.
    alias_nodes_ += a.nodes;
    if (alias_nodes_ > options_.max_alias_nodes) {
      return Error{fmt::format("document expands aliases beyond the limit of {} nodes",
                               options_.max_alias_nodes),
                   mark};
    }
    // The copy brings its own levels: inside 3 open collections, an alias of height 2 needs a
    // limit of 5 or more.
    if (stack_.size() + a.height > options_.max_depth) return too_deep(mark);
    // Goes to attach and not to complete, so the copy is not registered under its anchor a second
    // time.
    return attach(Node(a.node), a.nodes, a.height, root);
  }

  std::optional<Error> complete(Node node, std::size_t nodes, std::size_t height,
                                std::optional<Node>& root) {
    if (!node.anchor().empty()) {
      // A later anchor of the same name replaces the earlier one.
      anchors_.insert_or_assign(node.anchor(), Anchored{node, nodes, height});
    }
    return attach(std::move(node), nodes, height, root);
  }

  // Puts a finished node into the innermost open collection, or makes it the root if none is open.
  std::optional<Error> attach(Node node, std::size_t nodes, std::size_t height,
                              std::optional<Node>& root) {
    if (stack_.empty()) {
      root = std::move(node);
      return std::nullopt;
    }
    Frame& top = stack_.back();
    top.nodes += nodes;
    // The parent is one level higher than its tallest child. A scalar of height 0 leaves it at 1,
    // a child of height 2 raises it to 3.
    top.height = std::max(top.height, height + 1);
    if (top.node.is_sequence()) {
      top.node.items().push_back(std::move(node));
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      top.node.entries().emplace_back(std::move(*top.key), std::move(node));
      // A moved-from optional still holds a value, so without the reset the next key would be
      // taken for a value.
      top.key.reset();
    }
    return std::nullopt;
  }

  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t alias_nodes_ = 0;
};

// The events of one document handed on as they come. Counting and caps are
// the tree reader's: each open collection keeps the size and height of what
// it holds so far, so that an anchor knows what an alias to it adds. Only
// anchored nodes are built (an alias hands on a copy of one), and only
// while one is open.
class EventReader {
 public:
  using Raw = detail::RawEvent;

  // Source, options and handler are held by reference and must outlive the reader.
  EventReader(detail::RawSource& source, const ParseOptions& options, EventHandler& handler)
      : source_(source), options_(options), handler_(handler) {}

  // Reads up to the start of the next document: its mark, or none at the
  // end of the text.
  std::expected<std::optional<Mark>, Error> open_document() {
    while (true) {
      Raw ev;
      if (!source_.next(ev)) return std::unexpected(source_.error());
      switch (ev.kind) {
        case Raw::Kind::DocumentStart:
          return ev.mark;
        case Raw::Kind::StreamEnd:
          return std::nullopt;
        default:
          break;
      }
    }
  }

  // Unlike Reader, this does not clear the anchors or the alias total first, so one EventReader is
  // meant for one document.
  std::expected<void, Error> read_document() {
    while (true) {
      Raw ev;
      if (!source_.next(ev)) return std::unexpected(source_.error());
      const Mark mark = ev.mark;
      std::optional<Error> failure;
      switch (ev.kind) {
        case Raw::Kind::Scalar: {
          // Text, tag and anchor may be views into the source's current event; a handler that
          // keeps them must copy them before the next event is read.
          const ScalarEvent scalar{ev.text, ev.style, ev.tag, ev.anchor, mark};
          // The handler is called as events arrive, so it may have received part of a document
          // when an error is returned.
          handler_.scalar(scalar);
          // Inside an anchored collection the scalar must be built even without an anchor of its
          // own, or the stored copy would lack it.
          if (!scalar.anchor.empty() || !building_.empty()) {
            Node n = Node::scalar(std::string(scalar.text), scalar.style, std::string(scalar.tag));
            n.set_anchor(std::string(scalar.anchor));
            n.set_mark(mark);
            complete(std::move(n), 1, 0);
          }
          // Counting happens whether or not a node is built, since an enclosing collection may be
          // anchored.
          count(1, 0);
          break;
        }
        case Raw::Kind::SequenceStart:
          failure = open(false, CollectionEvent{ev.tag, ev.anchor, mark});
          break;
        case Raw::Kind::MappingStart:
          failure = open(true, CollectionEvent{ev.tag, ev.anchor, mark});
          break;
        case Raw::Kind::SequenceEnd:
        case Raw::Kind::MappingEnd: {
          // Copied before the pop. Afterwards counts_.size() is the number of collections around
          // the one that ended, which is the level open stored for it.
          const Counts done = counts_.back();
          counts_.pop_back();
          handler_.collection_end();
          if (!building_.empty() && building_.back().level == counts_.size()) {
            Node n = std::move(building_.back().node);
            building_.pop_back();
            // Registers the collection under its anchor, if it has one, with the totals it had at
            // its end.
            complete(std::move(n), done.nodes, done.height);
          }
          count(done.nodes, done.height);
          break;
        }
        case Raw::Kind::Alias:
          failure = alias(ev.anchor, mark);
          break;
        case Raw::Kind::DocumentEnd:
          return {};
        case Raw::Kind::StreamEnd:
          return std::unexpected(Error{"the text ends inside a document", mark});
        default:
          break;
      }
      if (failure) return std::unexpected(std::move(*failure));
    }
  }

 private:
  // Size and height of one open collection, itself included; counts_ has an entry for each open
  // collection, building_ just for those being built.
  struct Counts {
    std::size_t nodes = 1;
    std::size_t height = 1;
  };

  // A collection being built; level is the number of collections open
  // around it.
  struct Building {
    Node node;
    std::optional<Node> key;
    std::size_t level = 0;
  };

  Error too_deep(Mark mark) const {
    return Error{
        fmt::format("document nests deeper than the limit of {} levels", options_.max_depth), mark};
  }

  std::optional<Error> open(bool mapping, const CollectionEvent& event) {
    // Tested before the handler is called, so it does not hear of a collection that is refused.
    if (counts_.size() >= options_.max_depth) return too_deep(event.mark);
    if (mapping) {
      handler_.mapping_start(event);
    } else {
      handler_.sequence_start(event);
    }
    if (!event.anchor.empty() || !building_.empty()) {
      Node n = mapping ? Node::mapping() : Node::sequence();
      n.set_tag(std::string(event.tag));
      n.set_anchor(std::string(event.anchor));
      n.set_mark(event.mark);
      // The level is taken before the push to counts_ below, so it leaves out the collection
      // itself.
      building_.push_back(Building{std::move(n), std::nullopt, counts_.size()});
    }
    counts_.push_back(Counts{});
    return std::nullopt;
  }

  std::optional<Error> alias(std::string_view name, Mark mark) {
    const auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return Error{fmt::format("found undefined alias \"{}\"", name), mark};
    const Anchored& a = it->second;
    alias_nodes_ += a.nodes;
    // Both limits are tested before the replay, so an alias over the limit sends nothing to the
    // handler.
    if (alias_nodes_ > options_.max_alias_nodes) {
      return Error{fmt::format("document expands aliases beyond the limit of {} nodes",
                               options_.max_alias_nodes),
                   mark};
    }
    if (counts_.size() + a.height > options_.max_depth) return too_deep(mark);
    // The handler sees the anchored content again and not an alias. This replay does not pass
    // through read_document, so the copy for a surrounding build and the counts are handled
    // separately below.
    replay_events(a.node, handler_);
    if (!building_.empty()) attach(Node(a.node));
    count(a.nodes, a.height);
    return std::nullopt;
  }

  // A node built completely: remembered under its anchor, then given to the
  // collection built around it.
  void complete(Node node, std::size_t nodes, std::size_t height) {
    if (!node.anchor().empty()) {
      // A later anchor of the same name replaces the earlier one.
      anchors_.insert_or_assign(node.anchor(), Anchored{node, nodes, height});
    }
    if (!building_.empty()) attach(std::move(node));
  }

  // Needs a collection under construction; both callers test building_ first. Keys and values pair
  // up as in Reader.
  void attach(Node node) {
    Building& top = building_.back();
    if (top.node.is_sequence()) {
      top.node.items().push_back(std::move(node));
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      top.node.entries().emplace_back(std::move(*top.key), std::move(node));
      top.key.reset();
    }
  }

  void count(std::size_t nodes, std::size_t height) {
    // Empty when the node just finished was the root, which has no parent to add to.
    if (counts_.empty()) return;
    Counts& top = counts_.back();
    top.nodes += nodes;
    top.height = std::max(top.height, height + 1);
  }

  detail::RawSource& source_;
  const ParseOptions& options_;
  EventHandler& handler_;
  std::vector<Counts> counts_;
  std::vector<Building> building_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t alias_nodes_ = 0;
};

}  // namespace

// A text without documents gives an empty list and no error. A failure in a later document
// discards those already read.
std::expected<std::vector<Node>, Error> parse_documents(std::string_view text,
                                                        const ParseOptions& options) {
  Reader reader(text, options);
  std::vector<Node> documents;
  while (true) {
    const auto start = reader.open_document();
    if (!start) return std::unexpected(start.error());
    if (!*start) return documents;
    auto doc = reader.read_document();
    if (!doc) return std::unexpected(std::move(doc.error()));
    documents.push_back(std::move(*doc));
  }
}

std::expected<Node, Error> parse_document(std::string_view text, const ParseOptions& options) {
  Reader reader(text, options);
  const auto start = reader.open_document();
  if (!start) return std::unexpected(start.error());
  // Reached when the text is empty or holds nothing but comments.
  if (!*start) return std::unexpected(Error{"no document in the text", std::nullopt});
  auto doc = reader.read_document();
  if (!doc) return doc;
  // Looking for another document also makes libyaml read what follows the first, so a syntax error
  // there is reported too.
  const auto next = reader.open_document();
  if (!next) return std::unexpected(next.error());
  if (*next) return std::unexpected(Error{"more than one document in the text", **next});
  return doc;
}

}  // namespace px::yaml

namespace px::yaml {

namespace detail {

// Reads two pieces as if they were one text, without joining them. Both must outlive the source.
// With two pieces libyaml keeps a pointer to this object, so it must stay at its address.
LibyamlSource::LibyamlSource(std::string_view first, std::string_view second)
    : first_(first), second_(second) {
  yaml_parser_initialize(&parser_);
  yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  if (second_.empty()) {
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(first_.data()),
                                 first_.size());
  } else {
    yaml_parser_set_input(&parser_, &LibyamlSource::read_pieces, this);
  }
}

LibyamlSource::~LibyamlSource() {
  // The event is deleted only if the last next() filled it.
  if (holding_) yaml_event_delete(&event_);
  yaml_parser_delete(&parser_);
}

// libyaml's read callback; at_ counts bytes over both pieces. With "abc" and "de" and room for 4,
// the first call copies "abc" and "d" and leaves at_ at 4. The second starts at 4 - 3 = 1 in the
// second piece and copies "e".
int LibyamlSource::read_pieces(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
  auto* self = static_cast<LibyamlSource*>(data);
  std::size_t done = 0;
  while (done < size) {
    const std::string_view piece = self->at_ < self->first_.size()
                                       ? self->first_.substr(self->at_)
                                       : self->second_.substr(std::min(
                                             self->at_ - self->first_.size(), self->second_.size()));
    if (piece.empty()) break;
    const std::size_t n = std::min(size - done, piece.size());
    std::copy_n(piece.data(), n, buffer + done);
    done += n;
    self->at_ += n;
  }
  *size_read = done;
  // Returning 1 means success; zero bytes read tells libyaml that the input has ended.
  return 1;
}

// Frees the previous event first, so the views handed out by the last call end here. After a
// failure nothing is held and error() describes it.
bool LibyamlSource::next(RawEvent& out) {
  if (holding_) yaml_event_delete(&event_);
  holding_ = false;
  if (!yaml_parser_parse(&parser_, &event_)) return false;
  holding_ = true;
  // Clears what a reused RawEvent still carries, as most kinds fill in few fields.
  out = RawEvent{};
  out.mark = to_mark(event_.start_mark);
  switch (event_.type) {
    case YAML_STREAM_START_EVENT:
      out.kind = RawEvent::Kind::StreamStart;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.kind = RawEvent::Kind::DocumentStart;
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.kind = RawEvent::Kind::DocumentEnd;
      break;
    case YAML_SCALAR_EVENT: {
      const auto& s = event_.data.scalar;
      out.kind = RawEvent::Kind::Scalar;
      out.text = std::string_view(reinterpret_cast<const char*>(s.value), s.length);
      out.style = to_style(s.style);
      out.tag = view(s.tag);
      out.anchor = view(s.anchor);
      break;
    }
    case YAML_SEQUENCE_START_EVENT:
      out.kind = RawEvent::Kind::SequenceStart;
      out.tag = view(event_.data.sequence_start.tag);
      out.anchor = view(event_.data.sequence_start.anchor);
      out.flow = event_.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      break;
    case YAML_SEQUENCE_END_EVENT:
      out.kind = RawEvent::Kind::SequenceEnd;
      break;
    case YAML_MAPPING_START_EVENT:
      out.kind = RawEvent::Kind::MappingStart;
      out.tag = view(event_.data.mapping_start.tag);
      out.anchor = view(event_.data.mapping_start.anchor);
      out.flow = event_.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      break;
    case YAML_MAPPING_END_EVENT:
      out.kind = RawEvent::Kind::MappingEnd;
      break;
    case YAML_ALIAS_EVENT:
      out.kind = RawEvent::Kind::Alias;
      out.anchor = view(event_.data.alias.anchor);
      break;
    case YAML_STREAM_END_EVENT:
    // Treated as the end because libyaml returns empty events once the stream is over.
    case YAML_NO_EVENT:
      out.kind = RawEvent::Kind::StreamEnd;
      break;
  }
  return true;
}

Error LibyamlSource::error() const {
  Error e;
  const std::string_view problem = parser_.problem ? parser_.problem : "cannot read the text";
  e.message =
      parser_.context ? fmt::format("{}: {}", parser_.context, problem) : std::string(problem);
  if (parser_.error == YAML_READER_ERROR) {
    // The offset runs over both pieces, so they are joined to find the line. That copy is made on
    // this error path alone.
    e.mark = second_.empty() ? mark_at_offset(first_, parser_.problem_offset)
                             : mark_at_offset(std::string(first_) + std::string(second_),
                                              parser_.problem_offset);
  } else if (parser_.error == YAML_SCANNER_ERROR || parser_.error == YAML_PARSER_ERROR) {
    e.mark = to_mark(parser_.problem_mark);
  }
  return e;
}

// Needs exactly one document in the source. Trouble after it is found when the handler has already
// received the whole document, so a caller must drop the handler's result on an error.
std::expected<void, Error> read_events(RawSource& source, EventHandler& handler,
                                       const ParseOptions& options) {
  EventReader reader(source, options, handler);
  const auto start = reader.open_document();
  if (!start) return std::unexpected(start.error());
  if (!*start) return std::unexpected(Error{"no document in the text", std::nullopt});
  if (auto done = reader.read_document(); !done) return done;
  const auto next = reader.open_document();
  if (!next) return std::unexpected(next.error());
  if (*next) return std::unexpected(Error{"more than one document in the text", **next});
  return {};
}

}  // namespace detail

std::expected<void, Error> read_document_events(std::string_view text, EventHandler& handler,
                                                const ParseOptions& options) {
  detail::LibyamlSource source(text);
  return detail::read_events(source, handler, options);
}

// Copies the strings out of the event, whose views may not last beyond this call.
void NodeBuilder::scalar(const ScalarEvent& event) {
  Node n = Node::scalar(std::string(event.text), event.style, std::string(event.tag));
  if (!event.anchor.empty()) n.set_anchor(std::string(event.anchor));
  n.set_mark(event.mark);
  attach(std::move(n));
}

void NodeBuilder::sequence_start(const CollectionEvent& event) {
  start(Node::sequence(), event);
}

void NodeBuilder::mapping_start(const CollectionEvent& event) {
  start(Node::mapping(), event);
}

// Keeps the storage of a tree no longer needed, so that a later build need not allocate it again.
// Just the outermost collection is kept, and only if it has more room than the present spare.
void NodeBuilder::recycle(Node node) {
  if (node.is_mapping() && node.entries().capacity() > spare_entries_.capacity()) {
    // clear() destroys the children but leaves the capacity, which is the part worth keeping.
    node.entries().clear();
    spare_entries_ = std::move(node.entries());
  } else if (node.is_sequence() && node.items().capacity() > spare_items_.capacity()) {
    node.items().clear();
    spare_items_ = std::move(node.items());
  }
}

void NodeBuilder::start(Node node, const CollectionEvent& event) {
  // The first collection of a kind to open takes the spare storage, usually the root; later ones
  // start with their own.
  if (node.is_mapping() && spare_entries_.capacity() > 0) {
    node.entries() = std::move(spare_entries_);
    // Gives the moved-from vector a definite empty state, so the next collection does not take it
    // for a spare.
    spare_entries_ = {};
  } else if (node.is_sequence() && spare_items_.capacity() > 0) {
    node.items() = std::move(spare_items_);
    spare_items_ = {};
  }
  if (!event.tag.empty()) node.set_tag(std::string(event.tag));
  if (!event.anchor.empty()) node.set_anchor(std::string(event.anchor));
  node.set_mark(event.mark);
  stack_.push_back(Frame{std::move(node), std::nullopt});
}

// Needs an open collection: calls must balance the starts, since back() on an empty stack is
// undefined.
void NodeBuilder::collection_end() {
  Node n = std::move(stack_.back().node);
  stack_.pop_back();
  attach(std::move(n));
}

void NodeBuilder::attach(Node node) {
  if (stack_.empty()) {
    // With nothing open the node is a finished root, and it replaces an earlier one in done_.
    done_ = std::move(node);
    return;
  }
  Frame& top = stack_.back();
  if (top.node.is_sequence()) {
    top.node.items().push_back(std::move(node));
  } else if (!top.key) {
    top.key = std::move(node);
  } else {
    top.node.entries().emplace_back(std::move(*top.key), std::move(node));
    top.key.reset();
  }
}

// Walks the tree depth first, so [a, b] gives sequence_start, two scalars and collection_end. It
// recurses once per level, and the events borrow the node's strings, so the node must stay
// unchanged during the calls.
void replay_events(const Node& node, EventHandler& handler) {
  switch (node.kind()) {
    case Node::Kind::Scalar:
      handler.scalar(
          ScalarEvent{node.scalar_text(), node.style(), node.tag(), node.anchor(), node.mark()});
      // Returns at once, because a scalar has no collection_end; sequences and mappings break out
      // to the shared call below.
      return;
    case Node::Kind::Sequence:
      handler.sequence_start(CollectionEvent{node.tag(), node.anchor(), node.mark()});
      for (const Node& item : node.items()) replay_events(item, handler);
      break;
    case Node::Kind::Mapping:
      handler.mapping_start(CollectionEvent{node.tag(), node.anchor(), node.mark()});
      for (const auto& [key, value] : node.entries()) {
        // The key goes before its value, the order in which the attach methods pair them.
        replay_events(key, handler);
        replay_events(value, handler);
      }
      break;
  }
  handler.collection_end();
}

}  // namespace px::yaml
