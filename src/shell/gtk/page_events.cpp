/*
 * Decides for each emitted event whether the page gets it at once or it waits in kept_. While an
 * event of some name waits, later ones of that name queue behind it; listen hands the waiting ones
 * over in order and so reopens the direct way. page_gone and page_loaded switch that way for names
 * without a listener.
 */
#include "shell/gtk/page_events.h"

#include <algorithm>

namespace pexora::shell {

void PageEvents::page_gone() {
  loaded_ = false;
  listeners_.clear();
}

void PageEvents::page_loaded() {
  loaded_ = true;
}

bool PageEvents::has_kept(std::string_view name) const {
  return std::any_of(kept_.begin(), kept_.end(),
                     [&](const PageEvent& e) { return e.name == name; });
}

PageEvents::Emitted PageEvents::emit(std::string_view name, std::string payload_json) {
  Emitted out;
  const bool listened = listeners_.contains(name);
  if ((loaded_ || listened) && !has_kept(name)) {
    out.deliver = true;
    return out;
  }
  const auto same = static_cast<std::size_t>(std::count_if(
      kept_.begin(), kept_.end(), [&](const PageEvent& e) { return e.name == name; }));
  // One removal makes enough room, so the total is checked only when this name is below its own
  // bound: with per_name at 16, a seventeenth "a" pushes out the oldest "a".
  if (same >= limits_.per_name) {
    kept_.erase(std::find_if(kept_.begin(), kept_.end(),
                             [&](const PageEvent& e) { return e.name == name; }));
    ++out.dropped;
  } else if (kept_.size() >= limits_.total) {
    kept_.pop_front();
    ++out.dropped;
  }
  kept_.push_back(PageEvent{std::string(name), std::move(payload_json)});
  return out;
}

std::vector<PageEvent> PageEvents::listen(std::string_view name) {
  auto it = listeners_.find(name);
  if (it == listeners_.end()) it = listeners_.emplace(std::string(name), 0).first;
  ++it->second;
  std::vector<PageEvent> due;
  for (auto e = kept_.begin(); e != kept_.end();) {
    if (e->name == name) {
      due.push_back(std::move(*e));
      e = kept_.erase(e);
    } else {
      ++e;
    }
  }
  return due;
}

void PageEvents::unlisten(std::string_view name) {
  auto it = listeners_.find(name);
  if (it == listeners_.end()) return;
  if (--it->second <= 0) listeners_.erase(it);
}

}  // namespace pexora::shell
