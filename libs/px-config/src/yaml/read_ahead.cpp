// The event reader on a thread of its own, its events handed to the caller's
// thread in batches.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "px/config/yaml/events.h"

namespace px::yaml {
namespace {

// One event, its texts as places in the batch's arena.
struct Recorded {
  enum class Kind : std::uint8_t { Scalar, SequenceStart, MappingStart, End };
  Kind kind = Kind::End;
  ScalarStyle style = ScalarStyle::Plain;
  std::uint32_t text_size = 0;
  std::uint32_t tag_size = 0;
  std::uint32_t anchor_size = 0;
  std::size_t at = 0;  // text, tag and anchor one after the other
  Mark mark;
};

struct Batch {
  std::vector<Recorded> events;
  std::string arena;
};

// Events per batch and batches in flight: the reader stays within some
// thousands of events of the handler, whatever the text's size.
constexpr std::size_t kBatchEvents = 2048;
constexpr std::size_t kBatchesInFlight = 8;

// Thrown inside the reader's thread when the caller gave up on it.
struct Abandoned {};

class Channel {
 public:
  // The reader's side: blocks while the handler is far behind.
  void put(std::unique_ptr<Batch> batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return full_.size() < kBatchesInFlight || abandoned_; });
    if (abandoned_) throw Abandoned{};
    full_.push_back(std::move(batch));
    ready_.notify_one();
  }
  // An emptied batch to fill again, or a new one.
  std::unique_ptr<Batch> spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<Batch>();
    auto batch = std::move(spare_.back());
    spare_.pop_back();
    return batch;
  }
  void close(std::expected<void, Error> result, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    failure_ = std::move(failure);
    ready_.notify_one();
  }

  // The handler's side: the next batch, or none once the reader is done.
  std::unique_ptr<Batch> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !full_.empty() || result_; });
    if (full_.empty()) return nullptr;
    auto batch = std::move(full_.front());
    full_.pop_front();
    room_.notify_one();
    return batch;
  }
  void give_back(std::unique_ptr<Batch> batch) {
    batch->events.clear();
    batch->arena.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(batch));
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_all();
  }
  std::expected<void, Error> result() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Batch>> full_;
  std::vector<std::unique_ptr<Batch>> spare_;
  std::optional<std::expected<void, Error>> result_;
  std::exception_ptr failure_;
  bool abandoned_ = false;
};

class Recorder final : public EventHandler {
 public:
  explicit Recorder(Channel& channel) : channel_(channel), batch_(channel.spare()) {}

  void scalar(const ScalarEvent& e) override {
    Recorded& r = record(Recorded::Kind::Scalar, e.tag, e.anchor, e.mark, e.text);
    r.style = e.style;
  }
  void sequence_start(const CollectionEvent& e) override {
    record(Recorded::Kind::SequenceStart, e.tag, e.anchor, e.mark, {});
  }
  void mapping_start(const CollectionEvent& e) override {
    record(Recorded::Kind::MappingStart, e.tag, e.anchor, e.mark, {});
  }
  void collection_end() override { record(Recorded::Kind::End, {}, {}, Mark{}, {}); }

  void flush() {
    if (batch_->events.empty()) return;
    channel_.put(std::move(batch_));
    batch_ = channel_.spare();
  }

 private:
  Recorded& record(Recorded::Kind kind, std::string_view tag, std::string_view anchor, Mark mark,
                   std::string_view text) {
    if (batch_->events.size() >= kBatchEvents) flush();
    if (batch_->events.capacity() < kBatchEvents) batch_->events.reserve(kBatchEvents);
    Recorded& r = batch_->events.emplace_back();
    r.kind = kind;
    r.mark = mark;
    r.at = batch_->arena.size();
    r.text_size = static_cast<std::uint32_t>(text.size());
    r.tag_size = static_cast<std::uint32_t>(tag.size());
    r.anchor_size = static_cast<std::uint32_t>(anchor.size());
    batch_->arena.append(text).append(tag).append(anchor);
    return r;
  }

  Channel& channel_;
  std::unique_ptr<Batch> batch_;
};

void replay(const Batch& batch, EventHandler& handler) {
  const std::string_view arena = batch.arena;
  for (const Recorded& r : batch.events) {
    const std::string_view text = arena.substr(r.at, r.text_size);
    const std::string_view tag = arena.substr(r.at + r.text_size, r.tag_size);
    const std::string_view anchor = arena.substr(r.at + r.text_size + r.tag_size, r.anchor_size);
    switch (r.kind) {
      case Recorded::Kind::Scalar:
        handler.scalar(ScalarEvent{text, r.style, tag, anchor, r.mark});
        break;
      case Recorded::Kind::SequenceStart:
        handler.sequence_start(CollectionEvent{tag, anchor, r.mark});
        break;
      case Recorded::Kind::MappingStart:
        handler.mapping_start(CollectionEvent{tag, anchor, r.mark});
        break;
      case Recorded::Kind::End:
        handler.collection_end();
        break;
    }
  }
}

}  // namespace

std::expected<void, Error> read_document_events_ahead(std::string_view text, EventHandler& handler,
                                                      const ParseOptions& options) {
  // A scalar's text is counted in 32 bits: larger texts are read in place.
  if (text.size() > UINT32_MAX) return read_document_events(text, handler, options);
  Channel channel;
  std::thread reader([&] {
    std::expected<void, Error> result;
    std::exception_ptr failure;
    try {
      Recorder recorder(channel);
      result = read_document_events(text, recorder, options);
      recorder.flush();
    } catch (const Abandoned&) {
      // The caller is gone; nobody reads the result.
    } catch (...) {
      failure = std::current_exception();
    }
    channel.close(std::move(result), std::move(failure));
  });
  // A handler that throws leaves the reader to end at its next batch.
  struct Join {
    Channel& channel;
    std::thread& thread;
    ~Join() {
      channel.abandon();
      thread.join();
    }
  } join{channel, reader};
  while (auto batch = channel.take()) {
    replay(*batch, handler);
    channel.give_back(std::move(batch));
  }
  return channel.result();
}

}  // namespace px::yaml
