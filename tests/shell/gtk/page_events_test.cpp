// The events on their way to a page that is not always there: kept while no
// page runs, handed over in order once the page listens.
#include "shell/gtk/page_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexora::shell {
namespace {

// What reached the page, in order: the events emit() let through and those
// listen() handed over.
struct Page {
  PageEvents events;
  std::vector<std::string> seen;

  explicit Page(PageEventLimits limits = {}) : events(limits) {}

  void emit(const std::string& name, const std::string& payload) {
    if (events.emit(name, payload).deliver) seen.push_back(name + " " + payload);
  }
  void listen(const std::string& name) {
    for (const auto& e : events.listen(name)) seen.push_back(e.name + " " + e.payload_json);
  }
};

TEST(PageEvents, WhatCameWhileNoPageRanReachesTheNextPageWhenItListens) {
  Page page;
  page.events.page_loaded();
  page.listen("window-visibility");
  page.emit("window-visibility", "{\"visible\":false}");
  // The hidden window's page is released; a second start shows the window
  // again and hands over a link while the new page loads.
  page.events.page_gone();
  page.emit("deep-link-import", "{\"url\":\"a\"}");
  page.emit("window-visibility", "{\"visible\":true}");
  page.emit("deep-link-import", "{\"url\":\"b\"}");
  EXPECT_EQ(page.seen, std::vector<std::string>{"window-visibility {\"visible\":false}"});

  page.events.page_loaded();
  page.listen("window-visibility");
  page.listen("deep-link-import");
  EXPECT_EQ(page.seen, (std::vector<std::string>{
                           "window-visibility {\"visible\":false}",
                           "window-visibility {\"visible\":true}",
                           "deep-link-import {\"url\":\"a\"}",
                           "deep-link-import {\"url\":\"b\"}",
                       }));
  EXPECT_EQ(page.events.kept(), 0u);
  // Once handed over, the name goes straight through again.
  page.emit("deep-link-import", "{\"url\":\"c\"}");
  EXPECT_EQ(page.seen.back(), "deep-link-import {\"url\":\"c\"}");
}

TEST(PageEvents, ANewerEventNeverOvertakesAKeptOneOfItsName) {
  Page page;
  page.emit("core-status-change", "1");  // before the first load
  page.events.page_loaded();
  // The page runs but has no listener for it yet: the newer one waits behind.
  page.emit("core-status-change", "2");
  page.emit("traffic-update", "x");  // nothing of its name is kept: at once
  EXPECT_EQ(page.seen, std::vector<std::string>{"traffic-update x"});
  page.listen("core-status-change");
  EXPECT_EQ(page.seen, (std::vector<std::string>{"traffic-update x", "core-status-change 1",
                                                 "core-status-change 2"}));
}

TEST(PageEvents, APageListeningBeforeItHasLoadedGetsItsEventsAtOnce) {
  Page page;
  page.listen("window-visibility");
  page.emit("window-visibility", "t");
  page.emit("user_info_updated", "u");  // not listened to, not loaded: kept
  EXPECT_EQ(page.seen, std::vector<std::string>{"window-visibility t"});
  EXPECT_EQ(page.events.kept(), 1u);
}

TEST(PageEvents, APageThatGoesTakesItsListenersWithIt) {
  Page page;
  page.events.page_loaded();
  page.listen("session_expired");
  page.events.page_gone();
  page.emit("session_expired", "null");
  EXPECT_TRUE(page.seen.empty());
  // A listener that went away before the page did counts no more either.
  page.events.page_loaded();
  page.listen("session_expired");
  page.events.unlisten("session_expired");
  page.events.page_gone();
  page.emit("session_expired", "again");
  EXPECT_EQ(page.seen, std::vector<std::string>{"session_expired null"});
}

TEST(PageEvents, TheOldestKeptEventsGoPastTheBounds) {
  Page page(PageEventLimits{3, 5});
  std::size_t dropped = 0;
  for (int i = 1; i <= 5; ++i) dropped += page.events.emit("a", std::to_string(i)).dropped;
  EXPECT_EQ(dropped, 2u);  // a1 and a2: three of one name at most
  for (int i = 1; i <= 3; ++i) dropped += page.events.emit(std::string(1, 'b' + i), "x").dropped;
  EXPECT_EQ(dropped, 3u);  // a3: five in all at most
  EXPECT_EQ(page.events.kept(), 5u);
  page.listen("a");
  page.listen("c");
  EXPECT_EQ(page.seen, (std::vector<std::string>{"a 4", "a 5", "c x"}));
}

}  // namespace
}  // namespace pexora::shell
