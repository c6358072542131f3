// The events on their way to the main window's page. The page is not always
// there to take them: its web process is ended while the window hides in the
// tray, and a page that loads has not yet installed its listeners. What the
// program emits meanwhile is kept, in order, and handed to the page when it
// listens to the event's name ("plugin:event|listen"); only then does an
// event of that name go straight through again, so a late listener never
// sees a newer event before an older one.
//
// Not thread-safe: the shell uses it on its main loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::shell {

struct PageEvent {
  std::string name;
  std::string payload_json;
  bool operator==(const PageEvent&) const = default;
};

struct PageEventLimits {
  // Past either bound the oldest kept event goes (of that name, or of all).
  std::size_t per_name = 16;
  std::size_t total = 256;
};

class PageEvents {
 public:
  explicit PageEvents(PageEventLimits limits = {})
      : limits_{std::max<std::size_t>(limits.per_name, 1), std::max<std::size_t>(limits.total, 1)} {}

  // No page runs from now on (released, loading anew, its process gone); the
  // listeners of the page before are gone with it.
  void page_gone();
  // The page has loaded: events of names it does not listen to go to it as
  // they come (its own dispatcher drops what nobody handles).
  void page_loaded();

  struct Emitted {
    bool deliver = false;     // hand it to the page now
    std::size_t dropped = 0;  // kept events that made room for it
  };
  Emitted emit(std::string_view name, std::string payload_json);

  // The page listens to the name: the kept events of that name, oldest
  // first, to be handed to it now.
  std::vector<PageEvent> listen(std::string_view name);
  void unlisten(std::string_view name);

  std::size_t kept() const { return kept_.size(); }

 private:
  bool has_kept(std::string_view name) const;

  PageEventLimits limits_;
  bool loaded_ = false;
  std::map<std::string, int, std::less<>> listeners_;
  std::deque<PageEvent> kept_;
};

}  // namespace pexora::shell
