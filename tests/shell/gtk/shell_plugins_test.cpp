// The shell's own plugin commands against facilities of the test's own: that
// every command the page is granted is served, each within its scope.
#include "shell/gtk/shell_plugins.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "shell/gtk/plugin_fixture.h"
#include "support/temp_files.h"
#include "vpn-plugin/vpn_plugin.h"

namespace pexora::shell {
namespace {

namespace fs = std::filesystem;
using Json = PluginJson;
using test::ShellPluginsTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The granted list comes from the capability itself: a grant that no row
// (nor the program's own plugin) serves would reach the page as "not found".
TEST(ShellPluginsTable, ServesEveryCommandTheCapabilityGrants) {
  // The lookups below use a binary search, so commands() has to return its keys in sorted order.
  // In an unsorted list, a command that is served could be reported as missing.
  const std::vector<std::string> served = ShellPlugins::commands();
  const app::FrontendCapability capability;
  // The count is pinned here and again after the loop. Granting a new command means changing both
  // numbers as well as adding whatever serves it.
  ASSERT_EQ(capability.granted().size(), 177u);
  for (std::string_view key : capability.granted()) {
    const auto bar = key.find('|');
    // A key has the form "plugin:NAME|COMMAND", and 7 is the length of "plugin:". For
    // "plugin:fs|stat" the bar is at 9, so the plugin is the two characters from 7, "fs", and the
    // command is "stat".
    const std::string_view plugin = key.substr(7, bar - 7);
    const std::string_view command = key.substr(bar + 1);
    // Commands of the program's own plugin are not in the shell's table. They count as served when
    // their name is in that plugin's own list.
    const bool own = plugin == vpn_plugin::kPluginName &&
                     std::find(vpn_plugin::kCommandNames.begin(), vpn_plugin::kCommandNames.end(),
                               command) != vpn_plugin::kCommandNames.end();
    EXPECT_TRUE(own || std::binary_search(served.begin(), served.end(), std::string(key))) << key;
  }
  // The loop shows that each grant is covered; the sum shows that the two lists do not overlap. A
  // command listed in both would push the total past the number of grants.
  EXPECT_EQ(served.size() + vpn_plugin::kCommandNames.size(), 177u);
  // Nothing is served that the page is not granted.
  for (const auto& key : served) EXPECT_TRUE(capability.grants(key)) << key;
}

// The scope is the download folder and its direct entries. The files set up here lie one level too
// deep, beside the folder, behind a link and directly inside, so each refusal concerns a file that
// really exists.
TEST_F(ShellPluginsTest, FileCommandsReachTheDownloadFolderAndTheEntriesDirectlyInIt) {
  fs::create_directories(downloads() / "sub");
  // Each stream is a temporary, so its file is flushed and closed at the end of the statement,
  // before a command reads it.
  std::ofstream(downloads() / "sub" / "deep.txt") << "deep";
  std::ofstream(temp.path() / "outside.txt") << "secret";
  // The link's own path is directly in the folder and would pass a check on names alone. Only
  // resolving it shows that the content lies outside.
  fs::create_symlink(temp.path() / "outside.txt", downloads() / "link.txt");
  std::ofstream(downloads() / "plain.txt") << "plain";
  const std::string d = downloads().string();
  struct Case {
    Json args;
    bool allowed;
  };
  // Base 7 resolves to the download folder and base 21 to its parent, which is why the same file
  // is "plain.txt" under one and "Downloads/plain.txt" under the other. In
  // "/sub/../../outside.txt" the first ".." cancels "sub" and the second leaves the folder, so the
  // path has to be judged after its dots are worked out.
  const std::vector<Case> cases{
      {{{"path", d + "/plain.txt"}}, true},
      {{{"path", "plain.txt"}, {"options", {{"baseDir", 7}}}}, true},
      {{{"path", "Downloads/plain.txt"}, {"options", {{"baseDir", 21}}}}, true},
      {{{"path", d + "/./plain.txt"}}, true},
      {{{"path", d + "/sub/deep.txt"}}, false},
      {{{"path", d + "/sub/../../outside.txt"}}, false},
      {{{"path", d + "/../outside.txt"}}, false},
      {{{"path", "plain.txt"}}, false},  // relative without a base
      {{{"path", "/etc/hostname"}}, false},
      {{{"path", d + "/link.txt"}}, false},  // a link out of the folder is not followed
      {{{"path", "x"}, {"options", {{"baseDir", 2}}}}, false},  // a base this desktop lacks
  };
  for (const auto& c : cases) {
    // The fixture's call() is used here because it hands back either outcome. The ok() and
    // refused() used further on each expect one outcome and return its value or its error text.
    auto got = call("plugin:fs|read_text_file", c.args);
    EXPECT_EQ(got.has_value(), c.allowed) << c.args.dump() << " -> "
                                          << (got ? got->dump() : got.error());
    // The error text is checked too, so that a read failing for another reason, such as a missing
    // file, does not pass as a scope refusal. The second condition keeps error() from being read
    // when the call wrongly succeeded, since the EXPECT above does not stop the test.
    if (!c.allowed && !got) {
      EXPECT_THAT(got.error(), ::testing::AnyOf(HasSubstr("forbidden path"),
                                                HasSubstr("unknown path")));
    }
  }
  // The three entries are sub, link.txt and plain.txt. The link is listed even though reading
  // through it is refused.
  EXPECT_EQ(ok("plugin:fs|read_dir", {{"path", d}}).size(), 3u);
  // An entry of the folder is in scope, so its listing is too; what it lists
  // is not (the case of sub/deep.txt above).
  EXPECT_EQ(ok("plugin:fs|read_dir", {{"path", d + "/sub"}}).size(), 1u);
  // The link itself may be looked at and removed; its target stays.
  EXPECT_EQ(ok("plugin:fs|lstat", {{"path", d + "/link.txt"}})["isSymlink"], true);
  // Unlike lstat, stat follows the link and would describe the file outside, so it is refused.
  refused("plugin:fs|stat", {{"path", d + "/link.txt"}});
  ok("plugin:fs|remove", {{"path", d + "/link.txt"}});
  // Removing has to act on the link itself. If the path were resolved first, the file outside the
  // folder would be deleted instead.
  EXPECT_TRUE(fs::exists(temp.path() / "outside.txt"));
  // Writing follows the same rule.
  refused("plugin:fs|write_text_file", {{"path", d + "/sub/new.txt"}, {"data", "x"}});
  refused("plugin:fs|mkdir", {{"path", d + "/sub/deeper"}});
  // Both ends of a move or copy have to be in scope. Here the source is allowed and the target is
  // too deep; in the copy below, the target is allowed and the source is outside.
  refused("plugin:fs|rename", {{"oldPath", d + "/plain.txt"}, {"newPath", d + "/sub/plain.txt"}});
  refused("plugin:fs|copy_file", {{"fromPath", temp.path().string() + "/outside.txt"},
                                  {"toPath", d + "/copy.txt"}});
  // A refused copy must not leave even an empty target behind, so the check has to come before the
  // target is created.
  EXPECT_FALSE(fs::exists(downloads() / "copy.txt"));
}

TEST_F(ShellPluginsTest, FileCommandsDoWhatTheySayInsideTheScope) {
  const std::string d = downloads().string();
  // The text mixes "\r\n" with "\n" and has no final line end, which the exact read, the size and
  // the line reader below all depend on.
  ok("plugin:fs|write_text_file", {{"path", d + "/note.txt"}, {"data", "one\r\ntwo\nthree"}});
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", d + "/note.txt"}}), "one\r\ntwo\nthree");
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", d + "/note.txt"}}), true);
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", d + "/none.txt"}}), false);
  // The size counts bytes with line ends kept as written: 5 for "one\r\n", 4 for "two\n" and 5 for
  // "three" make 14.
  EXPECT_EQ(ok("plugin:fs|stat", {{"path", d + "/note.txt"}})["size"], 14);

  // The answer is a resource id, not text. The reader keeps its position between calls until the
  // id is closed.
  Json lines = ok("plugin:fs|read_text_file_lines", {{"path", d + "/note.txt"}});
  std::vector<Json> read;
  // Four reads for three lines: the last one shows that the end is answered with null rather than
  // an error. Both kinds of line end are stripped, and the last line counts without one.
  for (int i = 0; i < 4; ++i) read.push_back(ok("plugin:fs|read_text_file_lines_next", {{"rid", lines}}));
  EXPECT_THAT(read, ElementsAre("one", "two", "three", Json()));
  ok("plugin:resources|close", {{"rid", lines}});
  // A closed id must stop working, so a late read from the page gets an error instead of a stale
  // reader.
  EXPECT_THAT(refused("plugin:fs|read_text_file_lines_next", {{"rid", lines}}), HasSubstr("invalid"));

  // Binary data crosses as a JSON array with one number per byte, so 255 is the largest value
  // accepted and 256 is refused.
  ok("plugin:fs|write_file", {{"path", d + "/bin"}, {"data", {0, 1, 255}}});
  EXPECT_EQ(ok("plugin:fs|read_file", {{"path", d + "/bin"}}), Json({0, 1, 255}));
  EXPECT_THAT(refused("plugin:fs|write_file", {{"path", d + "/bin"}, {"data", {256}}}),
              HasSubstr("bytes"));
  // With append set, the new text goes after the old instead of replacing it, so "three" becomes
  // "three!".
  ok("plugin:fs|write_text_file",
     {{"path", d + "/note.txt"}, {"data", "!"}, {"options", {{"append", true}}}});
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", d + "/note.txt"}}), "one\r\ntwo\nthree!");

  // Opening for reading and writing without truncating keeps the content. The read below still
  // finds the original bytes, so the refused write of 256 did not empty the file either.
  Json rid = ok("plugin:fs|open", {{"path", d + "/bin"}, {"options", {{"read", true}, {"write", true}}}});
  EXPECT_EQ(ok("plugin:fs|seek", {{"rid", rid}, {"offset", 1}, {"whence", 0}}), 1);
  // Ten bytes are asked for from position 1 of a three-byte file. The answer holds the two that
  // remain, and nread gives the real count.
  EXPECT_EQ(ok("plugin:fs|read", {{"rid", rid}, {"len", 10}}), Json({{"data", {1, 255}}, {"nread", 2}}));
  // The read left the position at 3, so this byte lands at the end and the file grows to four.
  // That is why cutting it to 2 next has a visible effect.
  EXPECT_EQ(ok("plugin:fs|write", {{"rid", rid}, {"data", {7}}}), 1);
  ok("plugin:fs|ftruncate", {{"rid", rid}, {"len", 2}});
  EXPECT_EQ(ok("plugin:fs|fstat", {{"rid", rid}})["size"], 2);
  ok("plugin:resources|close", {{"rid", rid}});
  // Truncating without asking for write access is refused.
  refused("plugin:fs|open", {{"path", d + "/bin"}, {"options", {{"truncate", true}}}});

  Json created = ok("plugin:fs|create", {{"path", d + "/made"}});
  // The bytes 65 and 66 are "AB". The copy is then cut to one byte, which leaves the "A" read back
  // below.
  ok("plugin:fs|write", {{"rid", created}, {"data", {65, 66}}});
  ok("plugin:resources|close", {{"rid", created}});
  ok("plugin:fs|copy_file", {{"fromPath", d + "/made"}, {"toPath", d + "/made2"}});
  ok("plugin:fs|truncate", {{"path", d + "/made2"}, {"len", 1}});
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", d + "/made2"}}), "A");
  ok("plugin:fs|rename", {{"oldPath", d + "/made2"}, {"newPath", d + "/moved"}});
  ok("plugin:fs|mkdir", {{"path", d + "/dir"}});
  refused("plugin:fs|mkdir", {{"path", d + "/dir"}});  // exists
  ok("plugin:fs|remove", {{"path", d + "/moved"}});
  // The recursive option is accepted for an empty folder as well.
  ok("plugin:fs|remove", {{"path", d + "/dir"}, {"options", {{"recursive", true}}}});
  std::vector<std::string> names;
  // A directory listing has no promised order, so the names are sorted before they are compared.
  // The file made2 is gone because it was renamed to "moved" and then removed.
  for (const auto& e : ok("plugin:fs|read_dir", {{"path", d}})) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("bin", "made", "note.txt"));
}

TEST_F(ShellPluginsTest, AWatchReportsChangesInTheFolderAsEvents) {
  const std::string d = downloads().string();
  // A recursive watch is turned down with an error that names the option, not quietly treated as a
  // plain one.
  EXPECT_THAT(refused("plugin:fs|watch", {{"paths", {d}}, {"options", {{"recursive", true}}}}),
              HasSubstr("recursive"));
  // The parent of the download folder is out of scope for watching, as it is for reading.
  refused("plugin:fs|watch", {{"paths", {temp.path().string()}}});
  // The watch has to be in place before the file is written, or the creation would go unseen.
  Json rid = ok("plugin:fs|watch", {{"paths", {d}}});
  std::ofstream(downloads() / "arrived.txt") << "x";
  // The wait ends as soon as the event is seen; the 30 seconds only bound a failing run. The
  // steady clock keeps a change of the system time from shortening or stretching it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // All the events are searched because one write can produce several, and the creation need not
  // be the only one.
  auto seen = [&] {
    for (const auto& [name, payload] : facilities.emitted) {
      if (name == ShellPlugins::kWatchEvent && payload["kind"] == "create") return true;
    }
    return false;
  };
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    // Change notices are delivered through GLib's default main context, which nothing else runs in
    // this test, so it is turned by hand. FALSE makes the call return at once when nothing is
    // pending, so the deadline is still checked.
    g_main_context_iteration(nullptr, FALSE);
    ::usleep(5000);
  }
  // This has to be an ASSERT: the next line takes the first element, which an empty list does not
  // have.
  ASSERT_TRUE(seen());
  const auto& payload = facilities.emitted.front().second;
  EXPECT_EQ(payload["rid"], rid);
  EXPECT_EQ(payload["paths"][0], d + "/arrived.txt");
  ok("plugin:fs|unwatch", {{"rid", rid}});
  // The first unwatch released the id, so using it again is an error.
  refused("plugin:fs|unwatch", {{"rid", rid}});
}

TEST_F(ShellPluginsTest, TheOpenerOpensOnlyTheGrantedSchemesAndShowsExistingItems) {
  // Schemes are compared exactly, so "HTTPS" in capitals is refused while "https" is opened.
  const std::vector<std::pair<std::string, bool>> urls{
      {"https://pay.test/o?id=1", true}, {"http://x.test/", true},
      {"mailto:help@x.test", true},      {"tel:+100", true},
      {"file:///etc/passwd", false},     {"javascript:alert(1)", false},
      {"ftp://x.test/", false},          {"HTTPS://x.test/", false},
  };
  for (const auto& [url, allowed] : urls) {
    auto got = call("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(got.has_value(), allowed) << url;
    if (!allowed) {
      EXPECT_EQ(got.error(), "Not allowed to open url " + url);
    }
  }
  // Only the four allowed addresses reached the desktop, unchanged and in the order of the calls.
  EXPECT_EQ(facilities.opened, (std::vector<std::string>{"https://pay.test/o?id=1", "http://x.test/",
                                                         "mailto:help@x.test", "tel:+100"}));
  // Naming a program to open with is refused even though the address itself is allowed. The count
  // of four shows that the option is not just ignored.
  refused("plugin:opener|open_url", {{"url", "https://x.test/"}, {"with", "/bin/sh"}});
  EXPECT_EQ(facilities.opened.size(), 4u);

  // Items may come as a list in "paths" or singly in "path". Each has to be absolute and exist, so
  // the relative and the missing one below are refused and only this folder is revealed.
  ok("plugin:opener|reveal_item_in_dir", {{"paths", {downloads().string()}}});
  refused("plugin:opener|reveal_item_in_dir", {{"path", "Downloads"}});
  refused("plugin:opener|reveal_item_in_dir", {{"path", (temp.path() / "missing").string()}});
  EXPECT_THAT(facilities.revealed, ElementsAre(downloads()));
}

TEST_F(ShellPluginsTest, PathCommandsAnswerAsThePagesPathApiExpects) {
  struct Case {
    std::string key;
    Json args;
    Json expected;  // null: refused
  };
  const std::string home = temp.path().string();
  // The path work is done on the text: "/a", "b/" and "../c" join to "/a/c". An absolute part is
  // simply appended by join, giving "a/b", whereas resolve starts over from it, giving "/z/w".
  // Only the last extension counts, so "b.tar.gz" has "gz".
  const std::vector<Case> cases{
      {"plugin:path|resolve_directory", {{"directory", 7}}, home + "/Downloads"},
      {"plugin:path|resolve_directory", {{"directory", 21}, {"path", "a/../b"}}, home + "/b"},
      {"plugin:path|resolve_directory", {{"directory", 99}}, nullptr},
      {"plugin:path|resolve_directory", {{"directory", 2}}, nullptr},
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"plugin:path|join", {{"paths", {"/a", "b/", "../c"}}}, "/a/c"},
      {"plugin:path|join", {{"paths", {"a", "/b"}}}, "a/b"},
      {"plugin:path|resolve", {{"paths", {"/x", "y", "/z", "w"}}}, "/z/w"},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"plugin:path|dirname", {{"path", "/"}}, nullptr},
      {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"plugin:path|extname", {{"path", "/a/b"}}, nullptr},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"plugin:path|basename", {{"path", "/"}}, nullptr},
      {"plugin:path|is_absolute", {{"path", "/a"}}, true},
      {"plugin:path|is_absolute", {{"path", "a"}}, false},
  };
  for (const auto& c : cases) {
    auto got = call(c.key, c.args);
    if (c.expected.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.key << " " << c.args.dump();
    } else {
      // The placeholder turns a refusal into an ordinary mismatch, so the failure prints the key
      // and arguments and the loop goes on.
      EXPECT_EQ(got.value_or(Json("<failed>")), c.expected) << c.key << " " << c.args.dump();
    }
  }
}

TEST_F(ShellPluginsTest, EventsGoToTheMainWindowsPageAndItsListeners) {
  // Each listener gets its own id, counting up from 1, and the page passes that id back to
  // unlisten. The handler may be left out, as in the next call.
  EXPECT_EQ(ok("plugin:event|listen", {{"event", "deep-link-import"}, {"handler", 3}}), 1);
  EXPECT_EQ(ok("plugin:event|listen", {{"event", "fs-watch"}}), 2);
  ok("plugin:event|unlisten", {{"event", "fs-watch"}, {"eventId", 2}});
  EXPECT_THAT(facilities.listened, ElementsAre("deep-link-import", "fs-watch"));
  EXPECT_THAT(facilities.unlistened, ElementsAre("fs-watch"));
  // Event names are limited to a set of characters; the space and the exclamation mark fall
  // outside it.
  EXPECT_THAT(refused("plugin:event|listen", {{"event", "bad name!"}}), HasSubstr("alphanumeric"));

  // A target may be a plain window label or an object with a kind. Sending to a window that takes
  // no events or does not exist still succeeds; the event is just dropped, so only three of the
  // five names are found below.
  ok("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}});
  ok("plugin:event|emit_to", {{"target", "main"}, {"event", "to-main"}});
  ok("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "to-any"}});
  // A browser window's page takes no events; nor does a window that is not.
  ok("plugin:event|emit_to", {{"target", "isolated_browser_1"}, {"event", "to-browser"}});
  ok("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "nope"}}}, {"event", "x"}});
  std::vector<std::string> names;
  for (const auto& [name, payload] : facilities.emitted) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("page-said", "to-main", "to-any"));
  EXPECT_EQ(facilities.emitted[0].second, Json({{"n", 1}}));
}

TEST_F(ShellPluginsTest, DialogsAnswerWhenTheUserDoes) {
  // Dialogs answer later through a callback, so the result is kept here and stays empty until the
  // test plays the user. The callback refers to this variable, which therefore has to outlive each
  // dialog.
  std::optional<PluginResult> answer;
  auto keep = [&](PluginResult r) { answer = std::move(r); };
  // A true return only says that the command is served and the call was taken. The answer comes
  // separately.
  ASSERT_TRUE(plugins.invoke("dialog", "ask",
                             {{"message", "Delete?"}, {"kind", "Warning"}, {"yesButtonLabel", "Delete"}},
                             keep));
  EXPECT_FALSE(answer);  // the user has not answered yet
  // The page's "Warning" arrives in lower case. The label that was not given falls back to "No".
  EXPECT_EQ(facilities.messages.back().kind, "warning");
  EXPECT_EQ(facilities.messages.back().ok_label, "Delete");
  EXPECT_EQ(facilities.messages.back().cancel_label, "No");
  facilities.message_answer(false);
  EXPECT_EQ(answer->value(), false);

  ASSERT_TRUE(plugins.invoke("dialog", "message", {{"message", "Done"}}, keep));
  // A plain message has no second button. Its answer is null, which also shows that it replaced
  // the false left by the question before.
  EXPECT_FALSE(facilities.messages.back().cancel_label);
  facilities.message_answer(true);
  EXPECT_EQ(answer->value(), Json());

  const std::string d = downloads().string();
  ASSERT_TRUE(plugins.invoke(
      "dialog", "open",
      {{"options", {{"multiple", true}, {"filters", {{{"name", "Logs"}, {"extensions", {"log"}}}}}}}},
      keep));
  EXPECT_TRUE(facilities.files.back().multiple);
  EXPECT_EQ(facilities.files.back().filters.at(0).extensions, std::vector<std::string>{"log"});
  // With multiple set, the answer is an array holding all the chosen paths.
  facilities.file_answer({d + "/a.log", d + "/b.log"});
  EXPECT_EQ(answer->value(), Json({d + "/a.log", d + "/b.log"}));

  ASSERT_TRUE(plugins.invoke("dialog", "save", {{"options", {{"defaultPath", d + "/x.zip"}}}}, keep));
  EXPECT_TRUE(facilities.files.back().save);
  // An empty choice stands for a dialog the user cancelled. The page gets null, not an error or an
  // empty list.
  facilities.file_answer({});
  EXPECT_EQ(answer->value(), Json());
}

TEST_F(ShellPluginsTest, NotificationsGoToTheDesktopsServiceAndAreKeptWhileShown) {
  EXPECT_EQ(ok("plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(ok("plugin:notification|request_permission"), "granted");
  ok("plugin:notification|notify", {{"options", {{"id", 5}, {"title", "Connected"}, {"body", "JP"}}}});
  // A title or a body alone is enough, as these two show; the call further down with neither is
  // refused.
  ok("plugin:notification|batch", {{"notifications", {{{"title", "a"}}, {{"body", "b"}}}}});
  ASSERT_EQ(facilities.notified.size(), 3u);
  EXPECT_EQ(facilities.notified[0].title, "Connected");
  EXPECT_EQ(ok("plugin:notification|get_active").size(), 3u);
  // The page knows the notification by its own id, 5, while the desktop's service knows it by
  // another, 101. The shell has to keep the pairing for as long as the notification is shown, or
  // it could not close it.
  ok("plugin:notification|remove_active", {{"notifications", {{{"id", 5}}}}});
  EXPECT_THAT(facilities.closed, ElementsAre(101u));
  EXPECT_EQ(ok("plugin:notification|get_active").size(), 2u);

  // A schedule is refused outright, so the page is not led to think that a later notification has
  // been arranged.
  EXPECT_THAT(refused("plugin:notification|notify", {{"options", {{"title", "t"}, {"schedule", {{"at", 1}}}}}}),
              HasSubstr("scheduled"));
  refused("plugin:notification|notify", {{"options", Json::object()}});
  // The service's own error text has to reach the page word for word.
  facilities.notify_error = "Failed to show the notification: no service";
  EXPECT_EQ(refused("plugin:notification|notify", {{"options", {{"title", "t"}}}}),
            "Failed to show the notification: no service");

  ok("plugin:notification|create_channel", {{"id", "vpn"}, {"name", "VPN"}});
  // Creating a channel under an id already in use replaces it, so the list keeps one entry with
  // the newer name.
  ok("plugin:notification|create_channel", {{"id", "vpn"}, {"name", "VPN 2"}});
  EXPECT_EQ(ok("plugin:notification|list_channels"), Json({{{"id", "vpn"}, {"name", "VPN 2"}}}));
  ok("plugin:notification|delete_channel", {{"id", "vpn"}});
  EXPECT_EQ(ok("plugin:notification|list_channels"), Json::array());
  EXPECT_EQ(ok("plugin:notification|get_pending"), Json::array());
}

TEST_F(ShellPluginsTest, TrayCommandsActOnTheIconTheyName) {
  Json main = ok("plugin:tray|get_by_id", {{"id", "main"}});
  ASSERT_TRUE(main.is_number_integer());
  // Asking again must give the same id, or repeated lookups would pile up resources for a single
  // icon.
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "main"}}), main);  // one resource per icon
  // An unknown icon is answered with null, while an unknown resource id, such as 999 below, is an
  // error.
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "none"}}), Json());
  ok("plugin:tray|set_tooltip", {{"rid", main}, {"tooltip", "Connected"}});
  ok("plugin:tray|set_visible", {{"rid", main}, {"visible", false}});
  ok("plugin:tray|set_icon", {{"rid", main}, {"icon", {137, 80}}});
  // Null restores the default icon; for the menu, null means none.
  ok("plugin:tray|set_icon", {{"rid", main}, {"icon", nullptr}});
  ok("plugin:tray|set_menu", {{"rid", main}, {"menu", nullptr}});
  EXPECT_THAT(refused("plugin:tray|set_menu", {{"rid", main}, {"menu", {4, "Menu"}}}),
              HasSubstr("menu"));
  // An icon is accepted as bytes, not as a path, so the page cannot use this command to have a
  // file opened.
  refused("plugin:tray|set_icon", {{"rid", main}, {"icon", "/etc/passwd"}});
  refused("plugin:tray|set_tooltip", {{"rid", 999}, {"tooltip", "x"}});
  // The list is exact, so it also shows that none of the refused calls reached the icon.
  EXPECT_THAT(facilities.tray_calls,
              ElementsAre("tooltip main Connected", "visible main false", "icon main 2",
                          "icon main default", "menu main false"));

  // The answer is a pair of resource id and icon id. No id was given, so one was made up:
  // "tray-1".
  Json made = ok("plugin:tray|new", {{"options", {{"tooltip", "Extra"}}}});
  ASSERT_TRUE(made.is_array());
  EXPECT_EQ(made[1], "tray-1");
  EXPECT_EQ(facilities.last_tray->tooltip, "Extra");
  ok("plugin:tray|remove_by_id", {{"id", "tray-1"}});
  // Removing an icon by its name also ends the resource id handed out for it.
  EXPECT_THAT(refused("plugin:tray|set_title", {{"rid", made[0]}, {"title", "x"}}), HasSubstr("invalid"));
}

TEST_F(ShellPluginsTest, ProcessShareAndAppCommands) {
  ok("plugin:process|exit", {{"code", 3}});
  ok("plugin:process|restart");
  EXPECT_THAT(facilities.exits, ElementsAre(3));
  EXPECT_EQ(facilities.restarts, 1);

  std::ofstream(downloads() / "report.zip") << "zip";
  ok("plugin:share|share_file", {{"path", (downloads() / "report.zip").string()}});
  // Sharing works by revealing the item in its folder, and it takes files only: the folder itself
  // is refused although it exists.
  refused("plugin:share|share_file", {{"path", downloads().string()}});  // not a file
  EXPECT_THAT(facilities.revealed, ElementsAre(downloads() / "report.zip"));
  EXPECT_EQ(ok("plugin:share|get_shared_files"), Json::array());
  EXPECT_EQ(ok("plugin:share|get_shared_files_path"), Json());

  EXPECT_EQ(ok("plugin:app|bundle_type"), Json());
  EXPECT_EQ(ok("plugin:app|shell_version"), "2.40.5");
}

TEST_F(ShellPluginsTest, WindowCommandsReadTheMainWindowInDevicePixels) {
  struct Case {
    std::string key;
    Json expected;
  };
  // Number kinds matter because texts are compared: the scale_factor command answers 2.0, while a
  // monitor's scaleFactor is written as 2. Positions may be negative, as the window's y of -40
  // shows.
  const std::vector<Case> cases{
      {"plugin:window|scale_factor", 2.0},
      {"plugin:window|inner_size", {{"width", 1100}, {"height", 720}}},
      {"plugin:window|outer_size", {{"width", 1100}, {"height", 720}}},
      {"plugin:window|inner_position", {{"x", 20}, {"y", -40}}},
      {"plugin:window|outer_position", {{"x", 20}, {"y", -40}}},
      {"plugin:window|title", "Qelvolink"},
      {"plugin:window|is_visible", true},
      {"plugin:window|is_focused", true},
      {"plugin:window|is_decorated", false},
      {"plugin:window|is_maximized", false},
      {"plugin:window|is_minimized", false},
      {"plugin:window|current_monitor",
       {{"name", "Virtual-1"},
        {"size", {{"width", 2560}, {"height", 1440}}},
        {"position", {{"x", 2560}, {"y", 0}}},
        {"workArea",
         {{"position", {{"x", 2560}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
        {"scaleFactor", 2}}},
      {"plugin:window|primary_monitor",
       {{"name", nullptr},
        {"size", {{"width", 1280}, {"height", 720}}},
        {"position", {{"x", 0}, {"y", 0}}},
        {"workArea",
         {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1280}, {"height", 720}}}}},
        {"scaleFactor", 1}}},
      {"plugin:window|cursor_position", {{"x", 201.0}, {"y", 80.0}}},
      {"plugin:window|get_all_windows", {"main", "isolated_browser_1"}},
      {"plugin:window|is_always_on_top", false},
      {"plugin:window|is_closable", true},
      {"plugin:window|is_enabled", true},
      {"plugin:window|is_fullscreen", false},
      {"plugin:window|is_maximizable", true},
      {"plugin:window|is_minimizable", true},
      {"plugin:window|is_resizable", true},
      {"plugin:window|theme", "light"},
  };
  // The texts, so that the order of the keys and a number's kind count too.
  for (const Case& c : cases) EXPECT_EQ(ok(c.key, {{"label", "main"}}).dump(), c.expected.dump());
  // Without a known monitor the answer is null, whereas an unknown cursor position, tried below,
  // is refused.
  facilities.current_monitor.reset();
  facilities.primary_monitor.reset();
  EXPECT_EQ(ok("plugin:window|current_monitor"), Json());
  facilities.dark = true;
  EXPECT_EQ(ok("plugin:window|theme"), "dark");
  facilities.cursor.reset();
  refused("plugin:window|cursor_position", Json::object());
}

TEST_F(ShellPluginsTest, EveryMonitorIsListedAndFoundByAPointInDevicePixels) {
  const Json monitors = ok("plugin:window|available_monitors");
  ASSERT_EQ(monitors.size(), 2u);
  // Its work area leaves the panel out.
  EXPECT_EQ(monitors[0]["workArea"].dump(),
            R"({"position":{"x":0,"y":32},"size":{"width":1280,"height":688}})");
  EXPECT_EQ(monitors[1]["name"], "Virtual-1");
  struct Case {
    Json x, y;
    Json name;  // the monitor's, or null for none; "refused" when refused
  };
  // Here null is the name of the first monitor, which has none, and "none" means that no monitor
  // was found. The left and top edges belong to a monitor and the right and bottom do not: 1279.5
  // is inside a width of 1280, but 1280 is not. The second spans 2560 up to 5120, so the points
  // between the two hit nothing.
  const std::vector<Case> cases{
      {0, 0, nullptr},   {1279.5, 719, nullptr}, {2560, 0, "Virtual-1"}, {5119, 1439, "Virtual-1"},
      {1280, 0, "none"}, {5120, 0, "none"},      {-1, 0, "none"},        {"1", 0, "refused"},
  };
  for (const auto& c : cases) {
    auto got = call("plugin:window|monitor_from_point", {{"x", c.x}, {"y", c.y}});
    if (c.name == "refused") {
      EXPECT_FALSE(got.has_value()) << c.x << "," << c.y;
    } else if (c.name == "none") {
      // A point outside all monitors is a valid question answered with null; only a coordinate
      // that is no number is refused.
      EXPECT_EQ(got.value_or(Json("<failed>")), Json()) << c.x << "," << c.y;
    } else {
      // This has to be an ASSERT, since the next line reads a member of the result.
      ASSERT_TRUE(got.has_value() && got->is_object()) << c.x << "," << c.y;
      EXPECT_EQ((*got)["name"], c.name) << c.x << "," << c.y;
    }
  }
}

TEST_F(ShellPluginsTest, WebviewCommandsAnswerForEachWindowsView) {
  EXPECT_EQ(ok("plugin:webview|get_all_webviews").dump(),
            R"([{"windowLabel":"main","label":"main"},)"
            R"({"windowLabel":"isolated_browser_1","label":"isolated_browser_1"}])");
  // The view starts 48 pixels down inside the window, so its height below is 720 - 48 = 672 while
  // its width stays the full 1100.
  EXPECT_EQ(ok("plugin:webview|webview_position", {{"label", "main"}}).dump(), R"({"x":0,"y":48})");
  EXPECT_EQ(ok("plugin:webview|webview_size").dump(), R"({"width":1100,"height":672})");
  EXPECT_EQ(ok("plugin:webview|webview_size", {{"label", "isolated_browser_1"}}).dump(),
            R"({"width":800,"height":600})");
  // A label that matches no view is an error here, whereas leaving the label out means the main
  // view.
  EXPECT_EQ(refused("plugin:webview|webview_size", {{"label", "gone"}}), "webview not found");
  ok("plugin:webview|internal_toggle_devtools");
  ok("plugin:webview|internal_toggle_devtools");
  EXPECT_EQ(facilities.inspector_toggles, 2);
}

TEST_F(ShellPluginsTest, AppListenersTakeTheApplicationsOwnEvents) {
  // The handler is a text made of a fixed prefix and the channel's number. Removing the listener
  // later takes that number alone, 7, as channelId.
  ok("plugin:app|register_listener", {{"event", "back-button"}, {"handler", "__CHANNEL__:7"}});
  EXPECT_THAT(
      refused("plugin:app|register_listener", {{"event", "resumed"}, {"handler", "__CHANNEL__:8"}}),
      HasSubstr("unknown app event"));
  // These fail in turn for a missing prefix, a missing number, a number that is none, a bare
  // number and null. All get the same error.
  for (const Json& bad :
       {Json("7"), Json("__CHANNEL__:"), Json("__CHANNEL__:x"), Json(7), Json()}) {
    EXPECT_EQ(refused("plugin:app|register_listener", {{"event", "back-button"}, {"handler", bad}}),
              "handler must be a channel")
        << bad.dump();
  }
  ok("plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}});
  refused("plugin:app|remove_listener", {{"event", "back-button"}});
}

TEST_F(ShellPluginsTest, WindowCommandsActOnTheMainWindowAndNoOther) {
  ok("plugin:window|close");
  ok("plugin:window|minimize", {{"label", "main"}});
  ok("plugin:window|start_dragging");
  ok("plugin:window|toggle_maximize");
  // A toggle picks its direction from the window's current state. The flag is set by hand so that
  // the second toggle asks for the opposite, and under its other command name.
  facilities.window.maximized = true;
  ok("plugin:window|internal_toggle_maximize");
  EXPECT_THAT(facilities.window_calls,
              ElementsAre("close", "minimize", "drag", "maximize", "unmaximize"));

  // Another window's label is refused by every window command, served or not.
  facilities.window_calls.clear();
  // No row serves maximize, yet a foreign label is still refused for it, so the label has to be
  // checked before the command is looked up.
  for (std::string_view key : {"plugin:window|minimize", "plugin:window|maximize"}) {
    EXPECT_EQ(refused(key, {{"label", "isolated_browser_1"}}), "window not found") << key;
  }
  EXPECT_TRUE(facilities.window_calls.empty());
  // With the main label the same command returns false, which leaves it for someone else to
  // answer.
  EXPECT_FALSE(plugins.invoke("window", "maximize", {{"label", "main"}}, [](PluginResult) {}));
}

TEST_F(ShellPluginsTest, SetSizeTakesLogicalOrPhysicalSidesWithinBounds) {
  struct Case {
    Json args;
    std::optional<std::string> resized;  // none: "invalid size"
  };
  auto logical = [](Json width, Json height) {
    return Json{{"value", {{"Logical", {{"width", width}, {"height", height}}}}}};
  };
  // Sides are cut down to whole logical pixels: 900.9 becomes 900, and at a scale of 2 the
  // physical 1801 becomes 900.5 and then 900. Each side may run from 1 to 100000, both included.
  const std::vector<Case> cases{
      {logical(900, 650), "resize 900x650"},
      {logical(900.9, 650), "resize 900x650"},
      {{{"value", {{"Physical", {{"width", 1801}, {"height", 1300}}}}}}, "resize 900x650"},
      {logical(100000, 1), "resize 100000x1"},
      {logical(100001, 650), std::nullopt},
      {logical(0, 650), std::nullopt},
      {logical(-900, 650), std::nullopt},
      // A side that is no number, or one past an int's range (2^32 + 900),
      // is refused rather than read as something else.
      {logical("900", 650), std::nullopt},
      {logical(nullptr, 650), std::nullopt},
      {logical(4294968196ULL, 650), std::nullopt},
      {{{"value", {{"Logical", 3}}}}, std::nullopt},
      {{{"value", {{"width", 900}, {"height", 650}}}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    // The record is emptied for each case, so a resize left from an earlier one can neither
    // satisfy nor spoil the check.
    facilities.window_calls.clear();
    if (c.resized) {
      ok("plugin:window|set_size", c.args);
      EXPECT_THAT(facilities.window_calls, ElementsAre(*c.resized)) << c.args.dump();
    } else {
      EXPECT_EQ(refused("plugin:window|set_size", c.args), "invalid size");
      EXPECT_TRUE(facilities.window_calls.empty()) << c.args.dump();
    }
  }
}

TEST_F(ShellPluginsTest, ZoomAppAndDeepLinkCommands) {
  // The factor has to be a number above 0 and at most 10: 10 itself is accepted below, 10.5 is
  // not.
  for (const Json& bad : {Json(0), Json(-1), Json(10.5), Json("2"), Json()}) {
    EXPECT_EQ(refused("plugin:webview|set_webview_zoom", {{"value", bad}}), "invalid zoom factor");
  }
  // A refused factor must not reach the view at all, so nothing has been set by this point.
  EXPECT_FALSE(facilities.zoom.has_value());
  // The webview plugin takes no label.
  ok("plugin:webview|set_webview_zoom", {{"label", "other"}, {"value", 10}});
  EXPECT_EQ(facilities.zoom, 10);

  EXPECT_EQ(ok("plugin:app|version"), "0.2.2");
  EXPECT_EQ(ok("plugin:app|name"), "Qelvolink");
  EXPECT_EQ(ok("plugin:app|identifier"), "com.core.Trovadex");
  EXPECT_EQ(ok("plugin:deep-link|get_current"), Json());
  // The links a program was started with are fixed when the plugins are built, so this case needs
  // an instance of its own. With none the answer is null, as above; otherwise it is an array.
  ShellPlugins started(facilities, ProgramFacts{"9.9", "N", "id", {"pexoraapp://import?url=a"}});
  std::optional<PluginResult> links;
  ASSERT_TRUE(started.invoke("deep-link", "get_current", Json::object(),
                             [&](PluginResult r) { links = std::move(r); }));
  // Two things can be missing: the answer itself, and a value in it if the call was refused. Both
  // are checked before the double dereference below.
  ASSERT_TRUE(links && links->has_value());
  EXPECT_EQ(**links, Json::array({"pexoraapp://import?url=a"}));
}

TEST_F(ShellPluginsTest, APagesCallIsAnsweredThroughItsResolver) {
  std::vector<std::string> replies;
  std::vector<Json> rejections;
  // This builds a call as a page would make it. A success comes back through the resolver as JSON
  // text and a refusal as a JSON value, so the two are collected separately.
  auto page_call = [&](Json args) {
    app::Call call;
    call.payload = std::move(args);
    call.resolver = app::Resolver([&](std::string text) { replies.push_back(std::move(text)); },
                                  [&](Json value) { rejections.push_back(std::move(value)); });
    return call;
  };
  // Going through the interface picks the form of invoke that takes a whole page call, not the one
  // with a callback used in the other tests.
  app::ShellCommands& commands = plugins;
  auto call = page_call(Json::object());
  EXPECT_TRUE(commands.invoke("window", "inner_size", call));
  call = page_call({{"value", 0}});
  // The return is true although the value is refused: it tells whether the command is served, not
  // whether it succeeded. The refusal goes to the resolver.
  EXPECT_TRUE(commands.invoke("webview", "set_webview_zoom", call));
  EXPECT_THAT(replies, ElementsAre(R"({"width":1100,"height":720})"));
  EXPECT_THAT(rejections, ElementsAre(Json("invalid zoom factor")));
  // One no row serves keeps its resolver for whoever answers it.
  call = page_call(Json::object());
  EXPECT_FALSE(commands.invoke("window", "maximize", call));
  // If the resolver had been used up here, the page's call could no longer be answered by whoever
  // takes it next.
  EXPECT_FALSE(call.resolver.answered());
}

// The download folder may itself be a link. Both the link's path and the real one have to count as
// the same folder, so the two sides are compared after links are resolved.
TEST(DownloadScope, TakesTheFolderThroughItsLinks) {
  test_support::TempDir temp("px-download-scope");
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "Downloads");
  const fs::path d = temp.path() / "Downloads";
  EXPECT_TRUE(in_download_scope(d, d));
  EXPECT_TRUE(in_download_scope(d, temp.path() / "real"));
  // The file does not exist, and still it is in scope; otherwise a new file could not be created
  // in the folder.
  EXPECT_TRUE(in_download_scope(d, d / "file"));
  EXPECT_TRUE(in_download_scope(d, temp.path() / "real" / "file"));
  // Two levels down is out of scope, and so is the parent on the next line.
  EXPECT_FALSE(in_download_scope(d, d / "a" / "file"));
  EXPECT_FALSE(in_download_scope(d, temp.path()));
  // Without a known download folder, nothing is in scope.
  EXPECT_FALSE(in_download_scope(fs::path(), d));
}

}  // namespace
}  // namespace pexora::shell
