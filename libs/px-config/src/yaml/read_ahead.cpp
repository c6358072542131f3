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
#include "yaml/raw_events.h"

namespace px::yaml {
namespace {

using detail::RawEvent;
using EventBatch = detail::RecordedEvents;

// Events per batch and batches in flight: the reader stays within some
// thousands of events of the handler, whatever the text's size.
constexpr std::size_t kEventsPerBatch = 2048;
constexpr std::size_t kBatchesAhead = 8;

// Thrown inside the reader's thread when the caller gave up on it.
struct ReaderAbandoned {};

class Channel {
 public:
  // The reader's side: blocks while the handler is far behind.
  void put(std::unique_ptr<EventBatch> batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return full_.size() < kBatchesAhead || abandoned_; });
    if (abandoned_) throw ReaderAbandoned{};
    full_.push_back(std::move(batch));
    ready_.notify_one();
  }
  // An emptied batch to fill again, or a new one.
  std::unique_ptr<EventBatch> spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<EventBatch>();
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
  std::unique_ptr<EventBatch> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !full_.empty() || result_; });
    if (full_.empty()) return nullptr;
    auto batch = std::move(full_.front());
    full_.pop_front();
    room_.notify_one();
    return batch;
  }
  void give_back(std::unique_ptr<EventBatch> batch) {
    batch->clear();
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
  std::deque<std::unique_ptr<EventBatch>> full_;
  std::vector<std::unique_ptr<EventBatch>> spare_;
  std::optional<std::expected<void, Error>> result_;
  std::exception_ptr failure_;
  bool abandoned_ = false;
};

class Recorder final : public EventHandler {
 public:
  explicit Recorder(Channel& channel) : channel_(channel) { take_batch(); }

  void scalar(const ScalarEvent& e) override {
    RawEvent r = event(RawEvent::Kind::Scalar, e.tag, e.anchor, e.mark);
    r.text = e.text;
    r.style = e.style;
    add(r);
  }
  void sequence_start(const CollectionEvent& e) override {
    add(event(RawEvent::Kind::SequenceStart, e.tag, e.anchor, e.mark));
  }
  void mapping_start(const CollectionEvent& e) override {
    add(event(RawEvent::Kind::MappingStart, e.tag, e.anchor, e.mark));
  }
  void collection_end() override { add(event(RawEvent::Kind::SequenceEnd, {}, {}, Mark{})); }

  void flush() {
    if (batch_->empty()) return;
    channel_.put(std::move(batch_));
    take_batch();
  }

 private:
  void take_batch() {
    batch_ = channel_.spare();
    batch_->reserve(kEventsPerBatch, 0);
  }
  static RawEvent event(RawEvent::Kind kind, std::string_view tag, std::string_view anchor,
                        Mark mark) {
    RawEvent r;
    r.kind = kind;
    r.tag = tag;
    r.anchor = anchor;
    r.mark = mark;
    return r;
  }
  void add(const RawEvent& e) {
    if (batch_->size() >= kEventsPerBatch) flush();
    batch_->add(e, e.mark);
  }

  Channel& channel_;
  std::unique_ptr<EventBatch> batch_;
};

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
    } catch (const ReaderAbandoned&) {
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
    detail::replay(*batch, handler);
    channel.give_back(std::move(batch));
  }
  return channel.result();
}

}  // namespace px::yaml
