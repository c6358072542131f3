// The desktop shell's portable parts: the embedded asset table, deep links,
// the capability check, the single-instance socket, the URL-scheme
// registration and the window and tray handlers.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/app_handle.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/single_instance.h"
#include "platform/process.h"
#include "shell/fake_shell.h"
#include "shell/gtk/asset_table.h"
#include "shell/gtk/deep_link.h"
#include "shell/gtk/gtk_shell.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "support/test_paths.h"
#include "tray/handlers.h"

namespace pexora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Packs text as one brotli stream, the form in which the table's entries hold their data. The size
// variable goes in as the buffer's capacity and comes out as the compressed length, so the vector
// is cut to it afterwards.
std::vector<unsigned char> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// --- asset table ------------------------------------------------------------

TEST(AssetTable, ServesDecompressedBytesWithTheTypeOfTheExtension) {
  // The PNG body is given an explicit length of 8 because it is binary data, and the empty file
  // checks that an asset of zero bytes is still found and not taken for a missing one.
  const std::vector<std::pair<std::string, std::string>> files{
      {"/index.html", "<!doctype html><div id=root></div>"},
      {"/assets/index-1a2b3c4d.js", "export const x = 1;"},
      {"/assets/index-1a2b3c4d.css", "body{margin:0}"},
      {"/flags/de.svg", "<svg/>"},
      {"/geo/countries-110m.json", "{\"type\":\"Topology\"}"},
      {"/app-icon.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"/empty.txt", ""},
  };
  std::vector<std::vector<unsigned char>> packed;
  for (const auto& f : files) packed.push_back(brotli(f.second));
  // An entry holds a raw pointer into the packed data, its compressed size and its decompressed
  // size. The packed vectors therefore have to outlive the table.
  std::vector<shell::AssetEntry> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    entries.push_back({files[i].first, packed[i].data(), packed[i].size(), files[i].second.size()});
  }
  shell::AssetTable table(entries);

  // Two liberties are allowed in a lookup: a missing leading slash is supplied, and a query such
  // as "?v=2" is dropped before the key is compared.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"index.html", "text/html", files[0].second},  // the window's start address
      {"/index.html", "text/html", files[0].second},
      {"/assets/index-1a2b3c4d.js", "text/javascript", files[1].second},
      {"/assets/index-1a2b3c4d.js?v=2", "text/javascript", files[1].second},
      {"/assets/index-1a2b3c4d.css", "text/css", files[2].second},
      {"/flags/de.svg", "image/svg+xml", files[3].second},
      {"/geo/countries-110m.json", "application/json", files[4].second},
      {"/app-icon.png", "image/png", files[5].second},
      {"/empty.txt", "text/plain", ""},
  };
  for (const auto& [path, type, body] : cases) {
    auto asset = table.load(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->mime_type, type) << path;
    EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), body) << path;
  }
}

TEST(AssetTable, PathsThatAreNotKeysAreNotFound) {
  auto packed = brotli("x");
  std::vector<shell::AssetEntry> entries{{"/flags/de.svg", packed.data(), packed.size(), 1}};
  shell::AssetTable table(entries);
  // Nothing else is normalised. "/" does not stand for the index page, case counts, a trailing
  // slash is not dropped, ".." is not resolved and "%2e" is not decoded to a dot, although several
  // of these would otherwise lead to the one key that exists.
  for (std::string_view path : {"/", "", "/flags/zz.svg", "/FLAGS/de.svg", "/flags/de.svg/",
                                "/flags/../flags/de.svg", "/flags/de%2esvg"}) {
    EXPECT_FALSE(table.load(path)) << path;
  }
}

TEST(AssetTable, AValueThatDoesNotDecompressToItsSizeIsNotServed) {
  auto packed = brotli("hello");
  // "hello" unpacks to 5 bytes but the first entry says 4; the second entry is 8 bytes that are no
  // brotli stream. Both must give no asset at all, not a cut or partly filled one.
  std::vector<shell::AssetEntry> entries{
      {"/short", packed.data(), packed.size(), 4},
      {"/garbage", reinterpret_cast<const unsigned char*>("nonsense"), 8, 5},
  };
  shell::AssetTable table(entries);
  EXPECT_FALSE(table.load("/short"));
  EXPECT_FALSE(table.load("/garbage"));
}

TEST(AssetTable, TheEmbeddedTableHoldsTheFrontEndBuild) {
  const auto& table = shell::AssetTable::embedded();
  auto index = table.load("index.html");
  ASSERT_TRUE(index);
  std::string html(index->bytes.begin(), index->bytes.end());
  EXPECT_THAT(html, HasSubstr("id=\"root\""));
  EXPECT_TRUE(table.load("/app-icon.png"));
  // Every script the start page names is in the table.
  std::size_t at = 0;
  int scripts = 0;
  // Each reference runs from "/assets/" to the next double quote, and that text is the table key.
  // The search resumes at the quote, so one reference is not counted twice.
  while ((at = html.find("/assets/", at)) != std::string::npos) {
    std::size_t end = html.find('"', at);
    std::string key = html.substr(at, end - at);
    EXPECT_TRUE(table.contains(key)) << key;
    at = end;
    ++scripts;
  }
  // Without this the loop above would pass on a page that names no assets.
  EXPECT_GT(scripts, 0);
}

// --- deep links -------------------------------------------------------------

TEST(DeepLink, ImportsFollowTheFormRules) {
  using shell::DeepLinkImport;
  // The query is read as form data: "%3A" becomes ":", "+" becomes a space, the first of two equal
  // keys wins and a key without "=" has an empty value. So
  // "url=https%3A%2F%2Fsub.test%2Fs%3Ftoken%3Dabc" yields one URL with its own "?" and "=" intact.
  // The scheme is matched without regard to case. A link with an empty url is still an import,
  // while one with no url key gives nothing.
  const std::vector<std::pair<std::string, std::optional<DeepLinkImport>>> cases{
      {"pexoraapp://import?url=https%3A%2F%2Fsub.test%2Fs%3Ftoken%3Dabc&name=My+Sub",
       DeepLinkImport{"My Sub", "https://sub.test/s?token=abc"}},
      {"pexoraapp://import?name=a&url=b&url=c", DeepLinkImport{"a", "b"}},
      {"PEXORAAPP://x?url=u", DeepLinkImport{std::nullopt, "u"}},
      {"pexoraapp://x?url=", DeepLinkImport{std::nullopt, ""}},
      {"pexoraapp://x?&&url&name=n", DeepLinkImport{"n", ""}},
      {"pexoraapp://x?url=a#url=b", DeepLinkImport{std::nullopt, "a"}},
      // A "?" inside the fragment starts no query (the earlier copy read one).
      {"pexoraapp://x#frag?url=a", std::nullopt},
      {"pexoraapp:import?url=a", DeepLinkImport{std::nullopt, "a"}},
      {"pexoraapp://x?name=only", std::nullopt},
      {"https://example.test/?url=u", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& [link, expected] : cases) {
    EXPECT_EQ(shell::deep_link_import(link), expected) << link;
  }
}

TEST(DeepLink, EventPayloadHasNameThenUrl) {
  // A link without a name yields null for that key; the key is not left out. Comparing the dumped
  // text also fixes the order of the keys.
  EXPECT_EQ(shell::to_json({std::nullopt, "u"}).dump(), R"({"name":null,"url":"u"})");
  EXPECT_EQ(shell::to_json({"n", "u"}).dump(), R"({"name":"n","url":"u"})");
}

TEST(DeepLink, ArgumentsThatAreLinks) {
  // The application's own scheme needs only a colon after it and may be in any case, so
  // "pexoraapp:import?url=y" counts while "x:y" does not. The links keep the order of the
  // arguments.
  EXPECT_THAT(
      shell::links_among({"--minimized", "pexoraapp://import?url=x", "file.txt", "x:y",
                          "https://a.test/", "pexoraapp:import?url=y", "PexoraApp:i?url=z"}),
      ElementsAre("pexoraapp://import?url=x", "https://a.test/", "pexoraapp:import?url=y",
                  "PexoraApp:i?url=z"));
  // Another scheme's link has "//" right after its scheme.
  EXPECT_THAT(shell::links_among({"x:y://z", "a b://c", "c:notes.txt", "pexoraapp"}), IsEmpty());
}

// The handler emits through the process's application handle, set once here.
class DeepLinkHandler : public ::testing::Test {
 protected:
  static std::shared_ptr<shell::FakeShell> fake() {
    // A function-local static is initialised once, by whichever test gets here first, so the
    // handle is set a single time. All tests of this fixture share the fake, and its events pile
    // up from one to the next.
    static std::shared_ptr<shell::FakeShell> shell = [] {
      auto s = std::make_shared<shell::FakeShell>();
      app::set_app_handle(s);
      return s;
    }();
    return shell;
  }
  // Because the fake is shared, the total means little by itself: a test takes it before acting
  // and compares against it afterwards. Each comparison adds 0 or 1.
  std::size_t imports() const {
    std::size_t n = 0;
    for (const auto& e : fake()->events()) n += e.name == "deep-link-import";
    return n;
  }
};

TEST_F(DeepLinkHandler, EmitsImportsAndMasksQueryValuesInTheLog) {
  test_support::LogCapture log;
  std::size_t before = imports();
  // Three kinds of link: a full import, a link of another scheme and an import without a url. All
  // are well formed, so the array is handled, but only the first one may raise an event.
  shell::handle_deep_link(nlohmann::json::array(
      {"pexoraapp://import?url=https%3A%2F%2Fsub.test%2Fs%3Ftoken%3Dsecret123&name=A",
       "https://other.test/?token=secret456", "pexoraapp://import?name=x"}));
  ASSERT_EQ(imports(), before + 1);
  auto events = fake()->events();
  // The event must carry the token unmasked, since the page needs the real address; only the log
  // hides it.
  EXPECT_EQ(events.back().payload.dump(),
            R"({"name":"A","url":"https://sub.test/s?token=secret123"})");
  auto messages = log.messages();
  // Both tokens contain "secret", including the one that is percent-encoded inside the url value,
  // so this one search covers every way they could reach the log.
  for (const auto& m : messages) EXPECT_THAT(m, Not(HasSubstr("secret"))) << m;
  EXPECT_THAT(messages, ::testing::Contains(HasSubstr("Received deep link: https://other.test/")));
  EXPECT_THAT(messages, ::testing::Contains(HasSubstr("Deep link missing 'url' parameter: ")));
  EXPECT_THAT(messages, ::testing::Contains(HasSubstr("name=Some(\"A\")")));
}

TEST_F(DeepLinkHandler, APayloadWithOneBadElementIsIgnoredWhole) {
  std::size_t before = imports();
  shell::handle_deep_link(nlohmann::json::array({"pexoraapp://i?url=a", "no url here"}));
  shell::handle_deep_link(nlohmann::json::array({"pexoraapp://i?url=a", 5}));
  shell::handle_deep_link(nlohmann::json("pexoraapp://i?url=a"));
  EXPECT_EQ(imports(), before);
}

// --- capability -------------------------------------------------------------

TEST(FrontendCapability, GrantsExactlyTheListedCommandsToTheLocalMainWindow) {
  app::FrontendCapability capability;
  // The exact count catches a grant added by accident, which the name lists below would miss. The
  // context test further down expects the same number, so the two change together.
  EXPECT_EQ(capability.granted().size(), 177u);
  for (std::string_view granted :
       {"plugin:vpn|startVpn", "plugin:window|start_dragging", "plugin:window|toggle_maximize",
        "plugin:window|minimize", "plugin:window|close", "plugin:webview|set_webview_zoom",
        "plugin:window|internal_toggle_maximize", "plugin:opener|open_url",
        "plugin:window|current_monitor", "plugin:window|scale_factor", "plugin:window|set_size"}) {
    // check() returns no value when the command is allowed and the refusal text otherwise. The
    // same command is refused when the last argument is false, and also for any window label but
    // "main" tried here.
    EXPECT_EQ(capability.check(granted, "main", true), std::nullopt) << granted;
    EXPECT_EQ(capability.check(granted, "main", false),
              fmt::format("Command {} not allowed by ACL", granted));
    EXPECT_TRUE(capability.check(granted, "isolated_browser_1", true)) << granted;
  }
  // Names are compared whole, with no link between similar ones: "startVpn" is granted but
  // "start_vpn" is not, and "toggle_maximize" is granted but "maximize" is not. A name without a
  // plugin prefix, such as "get_version", is refused as well.
  for (std::string_view refused :
       {"plugin:vpn|start_vpn", "plugin:window|maximize", "plugin:window|hide",
        "plugin:window|set_always_on_top", "plugin:webview|set_webview_size",
        "plugin:opener|open_path", "plugin:shell|open", "plugin:os|platform",
        "plugin:global-shortcut|register", "plugin:clipboard-manager|write_text",
        "plugin:window-state|save_window_state", "plugin:clipboard|write_text",
        "plugin:", "get_version"}) {
    EXPECT_EQ(capability.check(refused, "main", true),
              fmt::format("Command {} not allowed by ACL", refused));
  }
}

TEST(FrontendCapability, OpenerScope) {
  for (std::string_view ok : {"https://a.test", "http://a", "mailto:x@y", "tel:123"}) {
    EXPECT_TRUE(app::FrontendCapability::opener_url_allowed(ok)) << ok;
  }
  for (std::string_view no : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://a", ""}) {
    EXPECT_FALSE(app::FrontendCapability::opener_url_allowed(no)) << no;
  }
}

TEST(AppContext, MainWindowAndIdentity) {
  app::AppContext context = app::app_context();
  EXPECT_EQ(context.identifier, "com.core.Trovadex");
  EXPECT_EQ(context.main_window.label, "main");
  EXPECT_EQ(context.main_window.title, "Qelvolink");
  EXPECT_EQ(context.main_window.width, 800);
  EXPECT_EQ(context.main_window.height, 600);
  EXPECT_FALSE(context.main_window.decorations);
  EXPECT_EQ(context.package.version, "0.2.2");
  EXPECT_EQ(context.dev_url, "http://127.0.0.1:1420/");
  // The origin leaves out the path, so the trailing slash of the development address is gone.
  EXPECT_EQ(app::url_origin(context.dev_url), "http://127.0.0.1:1420");
  EXPECT_EQ(context.frontend_dist, "../dist");
  EXPECT_THAT(context.deep_link_schemes, ElementsAre("pexoraapp"));
  // Building the context on another thread has to give the same grants as the direct path.
  EXPECT_EQ(app::build_app_context_on_thread().capability.granted().size(), 177u);
}

TEST(AppContext, Origins) {
  // An origin is the scheme in lower case, "://" and the authority up to the first "/", "?" or
  // "#". An address with no authority, such as "about:blank", has an empty origin.
  EXPECT_EQ(app::url_origin("trovadex://app/index.html"), "trovadex://app");
  EXPECT_EQ(app::url_origin("TROVADEX://app"), "trovadex://app");
  EXPECT_EQ(app::url_origin("http://127.0.0.1:8080/x?y"), "http://127.0.0.1:8080");
  EXPECT_EQ(app::url_origin("trovadex://app.evil/index.html"), "trovadex://app.evil");
  EXPECT_EQ(app::url_origin("about:blank"), "");
  // No origin without a well-formed scheme (the earlier copy took any text
  // before "://"); the authority is kept as written, user part included.
  EXPECT_EQ(app::url_origin("1trovadex://app/index.html"), "");
  // A scheme starts with a letter and holds no blank or slash, so these two are rejected as the
  // leading digit was above.
  EXPECT_EQ(app::url_origin("tro vadex://app"), "");
  EXPECT_EQ(app::url_origin("x/y://app"), "");
  EXPECT_EQ(app::url_origin("trovadex://u@app#f"), "trovadex://u@app");
}

// --- page encoding ----------------------------------------------------------

TEST(PageEncoding, RepliesAndEventsAreJsonTexts) {
  // The body travels as a string that holds JSON text, so it is encoded twice: the reply "1.0.0"
  // keeps its own quotes, and they appear escaped inside the outer object.
  EXPECT_EQ(shell::page_reply_json(true, R"("1.0.0")"), R"({"ok":true,"body":"\"1.0.0\""})");
  EXPECT_EQ(shell::page_reply_json(false, R"("Command x not found")"),
            R"({"ok":false,"body":"\"Command x not found\""})");
  // A payload that tries to close the call stays inside its string literal.
  EXPECT_EQ(
      shell::event_script("deep-link-import", {{"url", "\"); alert(1); (\""}}),
      R"(window.__TROVADEX_SHELL__?.dispatch("deep-link-import", "{\"url\":\"\\\"); alert(1); (\\\"\"}");)");
}

// --- the window's background -------------------------------------------------

TEST(PageBackground, ReadsTheThemesTriplesAndHexColours) {
  using shell::PageBackground;
  struct Case {
    std::string_view text;
    std::optional<PageBackground> colour;
  };
  // A triple is hue, saturation and lightness. For "260 18% 96%" the spread between the channels
  // is (1 - 0.92) * 0.18 = 0.0144 around 0.96, so blue is 0.9672 * 255 = 247, green 0.9528 * 255 =
  // 243 and red lies between them at 244. The bounds are inclusive: hue 360 is taken and 361 is
  // not. Blanks around the triple are allowed, but both percent signs are required. Hex text has
  // exactly six digits, in either case.
  const Case cases[] = {
      // the default light theme, a dark one, the extremes and a pure hue
      {"260 18% 96%", PageBackground{244, 243, 247}},
      {" 222 25% 11%", PageBackground{21, 25, 35}},
      {"270 30% 8%\n", PageBackground{20, 14, 27}},
      {"222.5 25% 11%", PageBackground{21, 25, 35}},
      {"0 0% 100%", PageBackground{255, 255, 255}},
      {"360 0% 0%", PageBackground{0, 0, 0}},
      {"120 100% 50%", PageBackground{0, 255, 0}},
      {"#181621", PageBackground{0x18, 0x16, 0x21}},
      {"#F4f3F7", PageBackground{244, 243, 247}},
      // anything else is no colour
      {"", std::nullopt},
      {"260 18%", std::nullopt},
      {"260 18 96", std::nullopt},
      {"260 18% 96% 1", std::nullopt},
      {"361 0% 0%", std::nullopt},
      {"-1 0% 0%", std::nullopt},
      {"0 101% 0%", std::nullopt},
      {"nan 0% 0%", std::nullopt},
      {"inf 0% 0%", std::nullopt},
      {"hsl(260 18% 96%)", std::nullopt},
      {"#18162", std::nullopt},
      {"#18162g", std::nullopt},
      {"#1816210", std::nullopt},
      {std::string_view("260 18% 96%\0", 12), std::nullopt},
  };
  // The last case is 12 characters long: 11 of a valid colour and a zero byte. A parser that
  // treated the text as a C string would stop early and accept it.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::parse_page_background(c.text), c.colour) << "text: " << c.text;
  }
  // One leading blank was accepted above, but 60 of them are too many, so the length of the text
  // is limited.
  EXPECT_EQ(shell::parse_page_background(std::string(60, ' ') + "0 0% 0%"), std::nullopt);
  // Each channel takes two lower-case digits, so 3 is written as "03".
  EXPECT_EQ(shell::page_background_hex({244, 3, 255}), "#f403ff");
}

TEST(PageBackground, TheKeptColourOrTheDefaultTheme) {
  test_support::TempDir dir("px-background");
  auto file = dir.path() / ".window-background";
  // No file exists yet at this point, so this covers the first start.
  EXPECT_EQ(shell::load_page_background(file), shell::kDefaultPageBackground);
  // The constant and the light theme's triple describe the same colour; this fails if one is
  // changed without the other.
  EXPECT_EQ(shell::kDefaultPageBackground, shell::parse_page_background("260 18% 96%"));
  for (auto [text, want] : {std::pair{"#141b23\n", shell::PageBackground{0x14, 0x1b, 0x23}},
                            std::pair{"not a colour", shell::kDefaultPageBackground},
                            std::pair{"", shell::kDefaultPageBackground}}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded. Truncating removes what the previous round wrote.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(shell::load_page_background(file), want) << text;
  }
  // A file far too large to be a colour is not read as one.
  std::ofstream(file, std::ios::trunc) << "#141b23" << std::string(1 << 20, ' ');
  EXPECT_EQ(shell::load_page_background(file), shell::kDefaultPageBackground);
}

// --- single instance --------------------------------------------------------

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndEnds) {
  test_support::TempDir dir("px-desktop");
  // The result is either the running instance or a Forwarded marker. Nobody is listening in the
  // fresh directory, so this call becomes the instance.
  auto first = platform::acquire_single_instance_in(dir.path(), {{"first"}, "/"}, ::geteuid());
  ASSERT_TRUE(first) << first.error();
  auto& primary = std::get<std::unique_ptr<platform::SingleInstance>>(*first);
  // The arguments arrive through a callback, and waiting on the future makes the test hold until
  // they have come.
  std::promise<platform::SecondStart> got;
  primary->serve([&](platform::SecondStart s) { got.set_value(std::move(s)); });

  auto second = platform::acquire_single_instance_in(
      dir.path(), {{"pexoraapp://import?url=x", "--minimized"}, "/tmp"}, ::geteuid());
  ASSERT_TRUE(second) << second.error();
  // Forwarded tells the caller that its arguments were handed over and that it is not the
  // instance.
  EXPECT_TRUE(std::holds_alternative<platform::SingleInstance::Forwarded>(*second));
  auto start = got.get_future().get();
  EXPECT_THAT(start.args, ElementsAre("pexoraapp://import?url=x", "--minimized"));
  EXPECT_EQ(start.cwd, "/tmp");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "instance.sock").c_str(), &st), 0);
  // The mask drops the file-type bits; what is left must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
  test_support::TempDir dir("px-desktop");
  // The instance expects another user, so this process's own connection is
  // refused by the SO_PEERCRED check and its arguments never arrive.
  auto first = platform::acquire_single_instance_in(dir.path(), {{}, "/"}, ::geteuid() + 1);
  ASSERT_TRUE(first);
  auto& primary = std::get<std::unique_ptr<platform::SingleInstance>>(*first);
  bool called = false;
  primary->serve([&](platform::SecondStart) { called = true; });
  // The client is told to expect the real owner, so its own check passes and the failure comes
  // from the instance's side.
  auto sent =
      platform::forward_to_instance(dir.path() / "instance.sock", {{"x"}, "/"}, ::geteuid());
  EXPECT_FALSE(sent);
  EXPECT_EQ(primary->refused_peers(), 1);
  EXPECT_FALSE(called);
  // And a client refuses an instance socket that belongs to another user.
  auto wrong =
      platform::forward_to_instance(dir.path() / "instance.sock", {{"x"}, "/"}, ::geteuid() + 1);
  // Now the expectation is wrong on the client's side: the socket belongs to this user, not to the
  // next user id.
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), HasSubstr("belongs to user"));
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
  test_support::TempDir dir("px-desktop");
  // An ordinary file under the socket's name has nobody answering behind it, so the start has to
  // clear it away and become the instance instead of giving up.
  std::ofstream(dir.path() / "instance.sock") << "left over";
  auto first = platform::acquire_single_instance_in(dir.path(), {{}, "/"}, ::geteuid());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::SingleInstance>>(*first));
}

TEST(SingleInstance, TheRuntimeDirectoryMustBePrivate) {
  test_support::TempDir dir("px-desktop");
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because changing the environment may invalidate the pointer. After that
  // the pointer only tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto made = platform::private_runtime_dir("app");
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The directory did not exist before the call, so this mode is the one it was created with.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0755);
  // An existing directory that others can read is reported as an error and is not quietly
  // tightened.
  EXPECT_FALSE(platform::private_runtime_dir("app"));
  // The target itself is private, mode 0700, so the refusal can only come from the name being a
  // symbolic link. Following the link and checking the target would let it through.
  std::filesystem::create_directory(dir.path() / "target");
  std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  ::chmod((dir.path() / "target").c_str(), 0700);
  EXPECT_FALSE(platform::private_runtime_dir("link"));
  // A variable that was unset has to be unset again, which differs from setting it to an empty
  // string.
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, TheProgramsNameChoosesItsRuntimeDirectory) {
  test_support::TempDir dir("px-desktop");
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto first = platform::acquire_single_instance("app", {{}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto& primary = std::get<std::unique_ptr<platform::SingleInstance>>(*first);
  std::promise<platform::SecondStart> got;
  primary->serve([&](platform::SecondStart s) { got.set_value(std::move(s)); });
  // The name becomes a subdirectory of the runtime directory, and the socket lies inside it.
  // Programs with different names therefore do not meet on one socket.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app" / "instance.sock"));

  auto second = platform::acquire_single_instance("app", {{"--minimized"}, "/tmp"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<platform::SingleInstance::Forwarded>(*second));
  EXPECT_THAT(got.get_future().get().args, ElementsAre("--minimized"));
  // This form takes no user id; zero refusals show that it expects the current user.
  EXPECT_EQ(primary->refused_peers(), 0);
}

// --- URL scheme registration ------------------------------------------------

TEST(DesktopEntry, ExecQuotesThePathAndRegistersTheScheme) {
  test_support::TempDir dir("px-desktop");
  // The path has one character for each quoting rule: a space, a percent sign, a double quote and
  // a dollar sign.
  platform::SchemeRegistration r{"pexoraapp", "com.core.Trovadex", "/opt/My App/100%/Tro\"va$dex",
                                 dir.path() / "data", dir.path() / "config"};
  std::string text = platform::desktop_entry_text(r);
  // The percent sign is doubled because a single one starts a field code such as %u. The quote and
  // the dollar sign get a backslash for the quoted argument, and that backslash is doubled because
  // the entry's string values use it as an escape too. The %u stays outside the quotes so that it
  // is still replaced by the link.
  EXPECT_THAT(text, HasSubstr(R"(Exec="/opt/My App/100%%/Tro\\"va\\$dex" %u)"));
  EXPECT_THAT(text, HasSubstr("MimeType=x-scheme-handler/pexoraapp;\n"));
  EXPECT_THAT(text, HasSubstr("Name=URL:com.core.Trovadex protocol\n"));

  std::filesystem::create_directories(r.config_home);
  // The scheme already has a default here, between other entries. Only that line may change, in
  // place, with the other group and the text/plain line kept as they are.
  std::ofstream(r.config_home / "mimeapps.list")
      << "[Added Associations]\ntext/html=a.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/pexoraapp=old.desktop\ntext/plain=b.desktop\n";
  ASSERT_TRUE(platform::register_url_scheme(r));
  ASSERT_TRUE(platform::register_url_scheme(r));  // every start rewrites the same entries
  const std::string list = pexora::test_support::read_text(r.config_home / "mimeapps.list");
  EXPECT_EQ(
      list,
      "[Added Associations]\ntext/html=a.desktop;\n\n[Default Applications]\n"
      "x-scheme-handler/pexoraapp=com.core.Trovadex-pexoraapp.desktop\ntext/plain=b.desktop\n");
  // The data folder was not created by the test, so registering has to make it.
  EXPECT_TRUE(std::filesystem::exists(r.data_home / "applications" /
                                      "com.core.Trovadex-pexoraapp.desktop"));
}

TEST(DesktopEntry, TheRunningProgramRegistersInTheUsersFolders) {
  test_support::TempDir dir("px-desktop");
  test_support::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // The short form takes both folders from these variables and the path from the running
  // executable. Neither folder exists yet.
  ASSERT_TRUE(platform::register_url_scheme("pexoraapp", "com.core.Trovadex"));

  const std::string text = pexora::test_support::read_text(dir.path() / "data" / "applications" /
                                                           "com.core.Trovadex-pexoraapp.desktop");
  const auto self = platform::current_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_THAT(text, HasSubstr("Exec=\"" + self->string() + "\" %u\n"));
  const std::string list = pexora::test_support::read_text(dir.path() / "config" / "mimeapps.list");
  EXPECT_EQ(list,
            "[Default Applications]\n"
            "x-scheme-handler/pexoraapp=com.core.Trovadex-pexoraapp.desktop\n");
}

TEST(DesktopEntry, MimeappsWithoutTheGroupGetsIt) {
  // This works on text alone. The group is created when it is absent, after a blank line if other
  // text comes before it.
  EXPECT_EQ(platform::with_scheme_default("", "s", "f.desktop"),
            "[Default Applications]\nx-scheme-handler/s=f.desktop\n");
  EXPECT_EQ(platform::with_scheme_default("[Added Associations]\na=b\n", "s", "f.desktop"),
            "[Added Associations]\na=b\n\n[Default Applications]\nx-scheme-handler/s=f.desktop\n");
  // The new line goes inside its group, before the next header. Appending it at the end of the
  // text would put it under [Other], where it would not count as a default.
  EXPECT_EQ(platform::with_scheme_default("[Default Applications]\n[Other]\n", "s", "f.desktop"),
            "[Default Applications]\nx-scheme-handler/s=f.desktop\n[Other]\n");
}

// --- window and tray handlers -------------------------------------------------

TEST(TrayHandlers, CloseHidesTheMainWindowAndTheTrayBringsItBack) {
  shell::FakeShell shell;
  shell.add_window("main", true);
  shell.add_window("isolated_browser_1", true);
  test_support::LogCapture log;
  // The result says whether the close may go ahead. The main window gets false because it is
  // hidden instead, while the browser window below gets true and closes.
  EXPECT_FALSE(tray::on_window_event(shell, "main", tray::WindowEvent::CloseRequested));
  EXPECT_FALSE(shell.is_window_visible("main"));
  EXPECT_TRUE(
      tray::on_window_event(shell, "isolated_browser_1", tray::WindowEvent::CloseRequested));
  EXPECT_THAT(log.messages(), ::testing::Contains("Non-main window closing: isolated_browser_1"));

  // Only the release of a left click acts.
  tray::on_tray_icon_event(
      shell, {tray::TrayIconEvent::Kind::Click, tray::MouseButton::Left, tray::ButtonState::Down});
  tray::on_tray_icon_event(
      shell, {tray::TrayIconEvent::Kind::Click, tray::MouseButton::Right, tray::ButtonState::Up});
  EXPECT_FALSE(shell.is_window_visible("main"));
  tray::on_tray_icon_event(
      shell, {tray::TrayIconEvent::Kind::Click, tray::MouseButton::Left, tray::ButtonState::Up});
  EXPECT_TRUE(shell.is_window_visible("main"));
  // An unknown id is only logged. It leaves no trace in the events or window requests checked
  // below.
  tray::on_tray_menu_event(shell, "nonsense");
  tray::on_tray_menu_event(shell, "show_window");

  std::vector<std::string> visibility;
  for (const auto& e : shell.events()) visibility.push_back(e.name + " " + e.payload.dump());
  // One hide and two shows: the left click and the "show_window" entry each raise an event, even
  // though the window was already visible the second time.
  EXPECT_THAT(visibility, ElementsAre("window-visibility {\"visible\":false}",
                                      "window-visibility {\"visible\":true}",
                                      "window-visibility {\"visible\":true}"));
  // Showing is always followed by focusing here, so a window brought back does not stay behind
  // others.
  EXPECT_THAT(shell.window_requests(),
              ElementsAre("hide main", "show main", "focus main", "show main", "focus main"));
  EXPECT_THAT(log.messages("pexora_lib::tray"), ElementsAre("Tray: Unknown menu event: nonsense"));

  tray::on_tray_menu_event(shell, "quit");
  // Quitting from the menu ends the run with exit code 0.
  EXPECT_EQ(shell.run(), 0);
}

TEST(TrayHandlers, FocusChangesReportVisibility) {
  using tray::WindowEvent;
  struct Case {
    const char* what;
    std::string label;
    bool minimized;
    WindowEvent event;
    std::vector<std::string> emitted;  // "window-visibility" payloads
  };
  const std::string browser = "isolated_browser_0";
  // Losing the focus says nothing about visibility unless the window is minimised, since it may
  // just lie beside the active one. The minimised state alone is not enough either: the last case
  // has it with an unrelated event and emits nothing. Browser windows follow the same rules as the
  // main one.
  const std::vector<Case> cases{
      {"gaining the focus", "main", false, WindowEvent::Focused, {R"({"visible":true})"}},
      {"losing it while shown", "main", false, WindowEvent::Unfocused, {}},
      {"losing it while minimised", "main", true, WindowEvent::Unfocused, {R"({"visible":false})"}},
      {"a browser window gaining it",
       browser,
       false,
       WindowEvent::Focused,
       {R"({"visible":true})"}},
      {"a browser window losing it while minimised",
       browser,
       true,
       WindowEvent::Unfocused,
       {R"({"visible":false})"}},
      {"another event while minimised", "main", true, WindowEvent::Other, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shell::FakeShell shell;
    shell.add_window(browser, true);
    shell.set_minimized(c.label, c.minimized);
    // None of these events asks for a close, so the result is true for each of them.
    EXPECT_TRUE(tray::on_window_event(shell, c.label, c.event));
    std::vector<std::string> emitted;
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.name, "window-visibility");
      emitted.push_back(e.payload.dump());
    }
    EXPECT_EQ(emitted, c.emitted);
    EXPECT_TRUE(shell.window_requests().empty()) << "a focus change moves no window";
  }
}

TEST(TrayHandlers, MenuAndIcon) {
  auto menu = tray::tray_menu();
  ASSERT_EQ(menu.size(), 3u);
  // These ids are what the menu handler is called with, so they must match the strings it acts on;
  // the texts are only for display.
  EXPECT_EQ(menu[0].id, "show_window");
  EXPECT_EQ(menu[0].text, "显示窗口");
  EXPECT_TRUE(menu[1].id.empty());
  EXPECT_EQ(menu[2].id, "quit");
  EXPECT_EQ(menu[2].text, "退出");
  auto png = tray::tray_icon_png();
  // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the
  // fixed offsets read below are all in range.
  ASSERT_GT(png.size(), 33u);
  // The first byte of the signature is 0x89, so the letters start at offset 1.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
  // PNG stores its numbers with the highest byte first: 512 is 00 00 02 00, and 2 << 8 gives 512.
  auto be32 = [&](std::size_t at) {
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 512);  // IHDR width and height
  EXPECT_EQ(be32(20), 512);
  // The IHDR data starts at 16 with two 4-byte sizes, then the bit depth at 24 and the colour type
  // at 25.
  EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
}  // namespace pexora
