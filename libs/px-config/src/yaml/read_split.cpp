// One large block sequence of a document parsed in pieces on a few threads,
// the rest of the text on one more, the events spliced back in order for
// the one event reader on the caller's thread.
//
// Why cutting is sound: the sequence is the value of a root key on a line of
// its own ("proxies:"), and it is cut only at lines that start one of its
// items ("- " at the items' indentation). At such a line the single pass has
// nothing open but the root mapping and the sequence (no flow collection,
// no quoted scalar: a piece that ended inside one would not parse alone),
// so each piece, read alone as a sequence at the same indentation, gives
// the events of its items with the same columns and lines counted from its
// own start. The rest (the text before the first item and after the last)
// reads as the document with the key's value left empty; that empty scalar
// is where the pieces go. Only marks that libyaml takes from the token
// after a node (an empty value ending an item) point past a piece: there the
// next item's "-" stands, at the items' column.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "px/config/yaml/events.h"
#include "yaml/raw_events.h"

namespace px::yaml {
namespace {

using detail::RawEvent;
using Kind = RawEvent::Kind;

// Items are grouped into pieces of about this much text.
constexpr std::size_t kPieceBytes = 32 * 1024;
// A shorter sequence is not worth the threads.
constexpr std::size_t kMinSplitBytes = 128 * 1024;
// Parsers of pieces, beside the reader of the rest and the caller's thread.
constexpr unsigned kMaxWorkers = 6;
// Pieces parsed ahead of the reader, per worker: bounds what is held.
constexpr std::size_t kPiecesAheadPerWorker = 3;
// Events per batch of the rest, and batches in flight.
constexpr std::size_t kBatchEvents = 2048;
constexpr std::size_t kBatchesInFlight = 8;

struct Piece {
  std::string_view text;
  std::size_t first_line = 0;  // counted from 1 in the whole text
  std::size_t lines = 0;       // line feeds in it
};

struct Plan {
  std::string_view head;  // up to the first item
  std::string_view tail;  // from the line after the last item
  std::size_t key_line = 0;
  std::size_t first_line = 0;    // of the first item
  std::size_t region_lines = 0;  // line feeds from the first item to the tail
  std::size_t indent = 0;        // of the items' "-"
  std::vector<Piece> pieces;
};

// Line breaks that libyaml counts beside LF (a CR alone, NEL, LS, PS) would
// make our line count differ from its.
bool has_other_line_breaks(std::string_view text) {
  for (std::size_t at = text.find('\r'); at != std::string_view::npos;
       at = text.find('\r', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '\n') return true;
  }
  return text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

struct Line {
  std::string_view text;  // without its line break
  std::size_t begin = 0;
  std::size_t next = 0;  // where the next line begins
};

Line line_at(std::string_view text, std::size_t begin) {
  std::size_t end = text.find('\n', begin);
  const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view body = text.substr(begin, end - begin);
  if (body.ends_with('\r')) body.remove_suffix(1);
  return Line{body, begin, next};
}

enum class LineKind { Blank, Comment, Content, Unsure };

// Leading spaces in *indent; a tab among them makes the line Unsure.
LineKind classify(std::string_view line, std::size_t* indent) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  *indent = i;
  if (i == line.size()) return LineKind::Blank;
  if (line[i] == '\t') return LineKind::Unsure;
  if (line[i] == '#') return LineKind::Comment;
  return LineKind::Content;
}

bool starts_item(std::string_view line, std::size_t indent) {
  return line.size() > indent && line[indent] == '-' &&
         (line.size() == indent + 1 || line[indent + 1] == ' ' || line[indent + 1] == '\t');
}

// "key:" alone on its line, a comment after it allowed.
bool is_key_line(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return false;
  const std::string_view rest = line.substr(key.size() + 1);
  const std::size_t text = rest.find_first_not_of(' ');
  return text == std::string_view::npos || (text > 0 && rest[text] == '#');
}

std::optional<Plan> plan_split(std::string_view text, std::string_view key) {
  if (key.empty() || text.size() < kMinSplitBytes || text.size() > UINT32_MAX) return std::nullopt;
  // A directive may name the tag handles the pieces would read without it.
  if (text.starts_with('%') || text.find("\n%") != std::string_view::npos) return std::nullopt;
  if (has_other_line_breaks(text)) return std::nullopt;

  Plan plan;
  std::size_t at = 0;
  std::size_t line_no = 1;
  // The key's line at the start of a line, the first such.
  for (;;) {
    if (at >= text.size()) return std::nullopt;
    const Line line = line_at(text, at);
    at = line.next;
    if (is_key_line(line.text, key)) {
      plan.key_line = line_no;
      ++line_no;
      break;
    }
    ++line_no;
  }
  // Its value must start with an item on a line of its own.
  for (;;) {
    if (at >= text.size()) return std::nullopt;
    const Line line = line_at(text, at);
    std::size_t indent = 0;
    const LineKind kind = classify(line.text, &indent);
    if (kind == LineKind::Blank || kind == LineKind::Comment) {
      at = line.next;
      ++line_no;
      continue;
    }
    if (kind != LineKind::Content || !starts_item(line.text, indent)) return std::nullopt;
    plan.indent = indent;
    break;
  }
  const std::size_t region_begin = at;
  plan.first_line = line_no;
  plan.head = text.substr(0, region_begin);

  // The items, up to the first line back at the root's indentation.
  std::vector<std::pair<std::size_t, std::size_t>> items;  // (offset, line)
  std::size_t region_end = text.size();
  while (at < text.size()) {
    const Line line = line_at(text, at);
    std::size_t indent = 0;
    const LineKind kind = classify(line.text, &indent);
    if (kind == LineKind::Unsure) return std::nullopt;
    if (kind == LineKind::Content && indent <= plan.indent) {
      if (indent == plan.indent && starts_item(line.text, indent)) {
        items.emplace_back(at, line_no);
      } else if (indent == 0) {
        region_end = at;
        break;
      } else {
        return std::nullopt;  // a line between the root's and the items' indentation
      }
    }
    at = line.next;
    ++line_no;
  }
  if (region_end == text.size()) {
    // Lines as libyaml counts them up to the end of the text.
    line_no = plan.first_line;
    for (std::size_t i = region_begin; i < text.size(); ++i) line_no += text[i] == '\n';
  }
  if (region_end - region_begin < kMinSplitBytes) return std::nullopt;
  plan.region_lines = line_no - plan.first_line;
  plan.tail = text.substr(region_end);

  // Items grouped into pieces of some size each.
  for (std::size_t i = 0; i < items.size();) {
    const std::size_t begin = items[i].first;
    const std::size_t first_line = items[i].second;
    std::size_t j = i + 1;
    while (j < items.size() && items[j].first - begin < kPieceBytes) ++j;
    const std::size_t end = j < items.size() ? items[j].first : region_end;
    const std::size_t end_line = j < items.size() ? items[j].second : line_no;
    plan.pieces.push_back(Piece{text.substr(begin, end - begin), first_line, end_line - first_line});
    i = j;
  }
  if (plan.pieces.size() < 2) return std::nullopt;
  return plan;
}

// Events kept for the reader.
struct Batch {
  detail::RecordedEvents events;
  bool failed = false;  // the reading failed after these events
  // A piece's items as the handler's builder made them, and how deep its
  // collections go below the list (1: an item's own).
  std::unique_ptr<PieceBuilder> built;
  std::size_t depth = 0;

  void add(const RawEvent& e, Mark mark) { events.add(e, mark); }
  RawEvent get(std::size_t i) const { return events.get(i); }
};

// The events of one piece's items, placed in the whole text; a failed batch
// when the piece does not read alone as one sequence at the items' column.
// *plain tells whether it holds no anchor and no alias.
std::unique_ptr<Batch> read_piece(const Plan& plan, std::size_t index, bool* plain) {
  const Piece& piece = plan.pieces[index];
  const bool last = index + 1 == plan.pieces.size();
  *plain = true;
  auto batch = std::make_unique<Batch>();
  batch->events.reserve(piece.text.size() / 12, piece.text.size() / 2);
  auto failed = [&] {
    batch->events = {};
    batch->failed = true;
    return std::move(batch);
  };
  detail::LibyamlSource source(piece.text);
  RawEvent e;
  for (const Kind expected : {Kind::StreamStart, Kind::DocumentStart}) {
    if (!source.next(e) || e.kind != expected) return failed();
  }
  if (!source.next(e) || e.kind != Kind::SequenceStart || !e.tag.empty() || !e.anchor.empty() ||
      e.mark.line != 1 || e.mark.column != plan.indent + 1) {
    return failed();
  }
  // Where the piece's end of text stands: the next item's "-" in the whole.
  const std::size_t end_line = piece.lines + 1;
  std::size_t depth = 1;
  for (;;) {
    if (!source.next(e)) return failed();
    if (!e.anchor.empty() || e.kind == Kind::Alias) *plain = false;
    switch (e.kind) {
      case Kind::SequenceStart:
      case Kind::MappingStart:
        ++depth;
        batch->depth = std::max(batch->depth, depth - 1);
        break;
      case Kind::SequenceEnd:
      case Kind::MappingEnd:
        --depth;
        break;
      case Kind::Scalar:
      case Kind::Alias:
        break;
      default:
        return failed();
    }
    if (depth == 0) break;
    Mark mark = e.mark;
    if (!last && mark.line == end_line && mark.column == 1) mark.column = plan.indent + 1;
    mark.line += piece.first_line - 1;
    batch->add(e, mark);
  }
  for (const Kind expected : {Kind::DocumentEnd, Kind::StreamEnd}) {
    if (!source.next(e) || e.kind != expected) return failed();
  }
  return batch;
}

// Thrown inside a helper thread when the reader gave up.
struct Abandoned {};

// What the threads share, under one lock: the rest's batches in order and
// the pieces by their index.
class Shared {
 public:
  explicit Shared(std::size_t pieces, std::size_t ahead)
      : pieces_(pieces), ready_(pieces, false), ahead_(ahead) {}

  void put_rest(std::unique_ptr<Batch> batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rest_.size() < kBatchesInFlight || abandoned_; });
    if (abandoned_) throw Abandoned{};
    rest_.push_back(std::move(batch));
    changed_.notify_all();
  }
  void rest_gone() {
    std::lock_guard lock(mutex_);
    rest_gone_ = true;
    changed_.notify_all();
  }
  std::unique_ptr<Batch> take_rest() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !rest_.empty() || rest_gone_; });
    if (rest_.empty()) return nullptr;
    auto batch = std::move(rest_.front());
    rest_.pop_front();
    changed_.notify_all();
    return batch;
  }

  // The next piece to parse, once it is near enough the reader; none when
  // all are taken or the reader gave up.
  std::optional<std::size_t> claim_piece() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return abandoned_ || next_ >= pieces_.size() || next_ < consumed_ + ahead_;
    });
    if (abandoned_ || next_ >= pieces_.size()) return std::nullopt;
    return next_++;
  }
  // A piece parsed; none when it could not be (out of memory).
  void put_piece(std::size_t index, std::unique_ptr<Batch> batch) {
    std::lock_guard lock(mutex_);
    pieces_[index] = std::move(batch);
    ready_[index] = true;
    changed_.notify_all();
  }
  void worker_gone() {
    std::lock_guard lock(mutex_);
    ++workers_gone_;
    changed_.notify_all();
  }
  // Piece index, once parsed; none when no worker is left to parse it.
  std::unique_ptr<Batch> take_piece(std::size_t index, std::size_t workers) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_[index] || workers_gone_ == workers; });
    auto batch = std::move(pieces_[index]);
    consumed_ = index + 1;
    changed_.notify_all();
    return batch;
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> rest_;
  bool rest_gone_ = false;
  std::vector<std::unique_ptr<Batch>> pieces_;
  std::vector<bool> ready_;
  std::size_t ahead_;
  std::size_t next_ = 0;
  std::size_t consumed_ = 0;
  std::size_t workers_gone_ = 0;
  bool abandoned_ = false;
};

// The rest of the text, read as one document with the cut-out lines
// gone; marks after the cut moved down by the lines cut out.
void read_rest(const Plan& plan, Shared& shared) {
  detail::LibyamlSource source(plan.head, plan.tail);
  auto batch = std::make_unique<Batch>();
  batch->events.reserve(kBatchEvents, 0);
  RawEvent e;
  for (;;) {
    if (!source.next(e)) {
      batch->failed = true;
      break;
    }
    Mark mark = e.mark;
    if (mark.line >= plan.first_line) mark.line += plan.region_lines;
    batch->add(e, mark);
    if (e.kind == Kind::StreamEnd) break;
    if (batch->events.size() >= kBatchEvents) {
      shared.put_rest(std::move(batch));
      batch = std::make_unique<Batch>();
      batch->events.reserve(kBatchEvents, 0);
    }
  }
  shared.put_rest(std::move(batch));
}

// The spliced stream: the rest's events up to the key's empty value, the
// sequence of the pieces' items in its place, then the rest's events on.
class Spliced final : public detail::RawSource {
 public:
  Spliced(const Plan& plan, std::string_view key, Shared& shared, std::size_t workers,
          SplitHandler* builds, const ParseOptions& options)
      : plan_(plan),
        key_(key),
        shared_(shared),
        workers_(workers),
        builds_(builds),
        options_(options) {}

  bool failed() const { return failed_; }

  bool next(RawEvent& out) override {
    if (stage_ == Stage::Pieces) return piece_event(out);
    if (!rest_event(out)) return fail();
    if (stage_ == Stage::Before) return before_cut(out);
    return true;
  }

  Error error() const override { return Error{"the pieces did not read alone", std::nullopt}; }

 private:
  enum class Stage { Before, Pieces, After };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool rest_event(RawEvent& out) {
    while (!rest_ || rest_at_ == rest_->events.size()) {
      rest_ = shared_.take_rest();
      if (!rest_ || rest_->failed) return false;
      rest_at_ = 0;
    }
    out = rest_->get(rest_at_++);
    return true;
  }

  // Follows the root mapping to the key's line and its empty value there.
  bool before_cut(RawEvent& out) {
    if (at_value_) {
      if (out.kind != Kind::Scalar || !out.text.empty() || out.style != ScalarStyle::Plain ||
          !out.tag.empty() || !out.anchor.empty()) {
        return fail();
      }
      stage_ = Stage::Pieces;
      out = RawEvent{};
      out.kind = Kind::SequenceStart;
      out.mark = Mark{plan_.first_line, plan_.indent + 1};
      return true;
    }
    switch (out.kind) {
      case Kind::MappingStart:
      case Kind::SequenceStart:
        // The key's line is read as a key of the root only in a block mapping.
        // An anchored root would be built as a node around the list.
        if (depth_ == 0 && (out.kind != Kind::MappingStart || out.flow || !out.anchor.empty())) {
          return fail();
        }
        ++depth_;
        break;
      case Kind::MappingEnd:
      case Kind::SequenceEnd:
        if (--depth_ == 0) return fail();  // the root ended without the key
        if (depth_ == 1) ++root_nodes_;
        break;
      case Kind::Scalar:
      case Kind::Alias:
        if (depth_ == 0) return fail();
        if (depth_ == 1) {
          at_value_ = out.kind == Kind::Scalar && root_nodes_ % 2 == 0 && out.text == key_ &&
                      out.style == ScalarStyle::Plain && out.tag.empty() && out.anchor.empty() &&
                      out.mark.line == plan_.key_line && out.mark.column == 1;
          ++root_nodes_;
        }
        break;
      case Kind::DocumentEnd:
      case Kind::StreamEnd:
        return fail();
      default:
        break;
    }
    return true;
  }

  bool piece_event(RawEvent& out) {
    while (!piece_ || piece_at_ == piece_->events.size()) {
      piece_.reset();  // the reader is done with its events
      if (piece_index_ == plan_.pieces.size()) {
        stage_ = Stage::After;
        out = RawEvent{};
        out.kind = Kind::SequenceEnd;
        return true;
      }
      piece_ = shared_.take_piece(piece_index_++, workers_);
      if (!piece_ || piece_->failed) return fail();
      piece_at_ = 0;
      if (piece_->built) {
        // The event reader would refuse the piece's deepest collection:
        // the root and the list are open around its items.
        if (2 + piece_->depth > options_.max_depth) return fail();
        // Its items hold no anchor and the list and the root have none:
        // the reader would only have handed their events on.
        if (builds_->built_piece(*piece_->built)) piece_at_ = piece_->events.size();
      }
    }
    out = piece_->get(piece_at_++);
    return true;
  }

  const Plan& plan_;
  std::string_view key_;
  Shared& shared_;
  std::size_t workers_;
  SplitHandler* builds_;
  const ParseOptions& options_;
  Stage stage_ = Stage::Before;
  bool failed_ = false;

  std::unique_ptr<Batch> rest_;
  std::size_t rest_at_ = 0;
  std::size_t depth_ = 0;
  std::size_t root_nodes_ = 0;  // complete nodes in the root mapping so far
  bool at_value_ = false;

  std::unique_ptr<Batch> piece_;
  std::size_t piece_at_ = 0;
  std::size_t piece_index_ = 0;
};

}  // namespace

SplitRead read_document_events_split(std::string_view text, std::string_view key,
                                     EventHandler& handler, const ParseOptions& options) {
  const std::optional<Plan> plan = plan_split(text, key);
  if (!plan) return SplitRead::NotSplit;
  const unsigned cores = std::max(3u, std::thread::hardware_concurrency());
  const std::size_t wanted =
      std::min<std::size_t>({std::size_t{kMaxWorkers}, std::size_t{cores} - 2, plan->pieces.size()});
  Shared shared(plan->pieces.size(), wanted * kPiecesAheadPerWorker);

  const SplitHandler* builds = dynamic_cast<const SplitHandler*>(&handler);
  std::vector<std::thread> threads;
  // Whatever way this ends, the helpers end first.
  struct Join {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Join() {
      shared.abandon();
      for (std::thread& t : threads) t.join();
    }
  } join{shared, threads};

  try {
    threads.emplace_back([&] {
      try {
        read_rest(*plan, shared);
      } catch (...) {
        // Abandoned, or out of memory: either way the reader sees no more.
      }
      shared.rest_gone();
    });
  } catch (const std::system_error&) {
    return SplitRead::NotSplit;
  }
  std::size_t workers = 0;
  for (; workers < wanted; ++workers) {
    try {
      threads.emplace_back([&] {
        while (const auto index = shared.claim_piece()) {
          std::unique_ptr<Batch> batch;
          try {
            bool plain = false;
            batch = read_piece(*plan, *index, &plain);
            // Without anchors and aliases a piece's items depend on nothing
            // before them: the handler may make them into its output here.
            if (builds != nullptr && plain && !batch->failed) {
              try {
                auto built = builds->piece_builder();
                detail::replay(batch->events, *built);
                batch->built = std::move(built);
              } catch (...) {
                // Out of memory: the reader gets the events.
              }
            }
          } catch (...) {
            // Out of memory: the reader finds the piece missing.
          }
          shared.put_piece(*index, std::move(batch));
        }
        shared.worker_gone();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (workers == 0) return SplitRead::NotSplit;

  Spliced source(*plan, key, shared, workers, dynamic_cast<SplitHandler*>(&handler), options);
  const auto read = detail::read_events(source, handler, options);
  return read && !source.failed() ? SplitRead::Read : SplitRead::Failed;
}

}  // namespace px::yaml
