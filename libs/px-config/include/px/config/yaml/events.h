// Reading a document without building it: the nodes of one document handed
// to a handler in document order, under the same checks and with the same
// errors as parse_document. For readers that need a few values of a large
// text (the proxy list of a subscription) or pass most of it on piece by
// piece.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "px/config/yaml/node.h"

namespace px::yaml {

struct ScalarEvent {
  std::string_view text;
  ScalarStyle style = ScalarStyle::Plain;
  std::string_view tag;
  std::string_view anchor;
  Mark mark;
};

struct CollectionEvent {
  std::string_view tag;
  std::string_view anchor;
  Mark mark;
};

// The views of an event live until the handler returns. A collection's
// start is followed by its items (a mapping's by key, value, key, value...)
// and then by collection_end.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void scalar(const ScalarEvent& event) = 0;
  virtual void sequence_start(const CollectionEvent& event) = 0;
  virtual void mapping_start(const CollectionEvent& event) = 0;
  virtual void collection_end() = 0;
};

// Exactly one document, read as parse_document reads it (the same caps, the
// same failures with the same texts and places). An alias comes to the
// handler as the events of the node it names, as parse_document would have
// copied it. On failure the handler may have seen part of the document.
std::expected<void, Error> read_document_events(std::string_view text, EventHandler& handler,
                                                const ParseOptions& options = {});

// read_document_events with the reading on a thread of its own: the
// handler, on the caller's thread, gets the same events in the same order
// (their views into a copy that lives until it returns) and the result is
// the same, while the reader goes on ahead of it by at most a few thousand
// events. For large texts whose handler costs about what the reading does;
// the thread's start and the copies are not worth it for small ones.
std::expected<void, Error> read_document_events_ahead(std::string_view text,
                                                      EventHandler& handler,
                                                      const ParseOptions& options = {});

// What a handler of read_document_events_split may make of a piece of the
// list on the thread that parsed it: the piece's events (whole items, one
// after another) go to a builder of its own there, and the handler takes
// the builder back in document order where those events would have come.
class PieceBuilder : public EventHandler {};

class SplitHandler : public EventHandler {
 public:
  // A builder for one piece; called on the helper threads, several at once.
  virtual std::unique_ptr<PieceBuilder> piece_builder() const = 0;
  // On the caller's thread, in document order, in place of the piece's
  // events: true when it took what the builder made; false and the events
  // come as usual. Only pieces without anchors and aliases are built so.
  virtual bool built_piece(PieceBuilder& built) = 0;
};

enum class SplitRead {
  Read,      // read without failure: the handler got what read_document_events gives
  NotSplit,  // the text has no such list to split safely; the handler saw nothing
  Failed,    // something failed; the handler may have seen part of the document
};

// read_document_events for a text whose bulk is one block sequence, the
// value of the root key `key` written as "key:" alone on its line: the
// sequence is cut at the lines that start its items, the pieces are parsed
// on a few threads beside the rest of the text, and their events are
// spliced back in order, their marks moved to where they stand in the
// whole text. A text that a cheap scan cannot show safe to cut is not cut
// (NotSplit). After Failed (a piece or the rest failed to read, or the
// handler's events would not be the single pass's), read the text again
// with read_document_events and a fresh handler: that pass reports the
// failure as it always does. A SplitHandler may take pieces built on the
// helper threads instead of their events.
SplitRead read_document_events_split(std::string_view text, std::string_view key,
                                     EventHandler& handler, const ParseOptions& options = {});

// Builds nodes from events as parse_document builds them: styles, tags,
// anchors and marks kept. Give it the events of whole nodes; after each
// one, take() hands it over.
class NodeBuilder final : public EventHandler {
 public:
  void scalar(const ScalarEvent& event) override;
  void sequence_start(const CollectionEvent& event) override;
  void mapping_start(const CollectionEvent& event) override;
  void collection_end() override;

  // Collections started and not yet ended.
  std::size_t open() const noexcept { return stack_.size(); }
  // The node completed last (an empty scalar when there is none).
  Node take() { return std::move(done_); }
  // A node taken and no longer needed: the room of its entries or items is
  // kept for the next collection of its kind (one each), so that building
  // many small nodes one after another does not allocate it each time.
  void recycle(Node node);

 private:
  struct Frame {
    Node node;
    std::optional<Node> key;
  };
  void start(Node node, const CollectionEvent& event);
  void attach(Node node);

  std::vector<Frame> stack_;
  Node done_;
  std::vector<Node::Entry> spare_entries_;
  std::vector<Node> spare_items_;
};

// The events of a node already built, in the order read_document_events
// would give them.
void replay_events(const Node& node, EventHandler& handler);

}  // namespace px::yaml
