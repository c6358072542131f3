// The menu commands: menus and their items as resources by id, the menus
// the toolkit is handed to draw, and a chosen entry's way back to the page.
#include "shell/gtk/menu_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/gtk_menus.h"
#include "shell/gtk/plugin_fixture.h"

namespace pexora::shell {
namespace {

using Json = PluginJson;
using test::ShellPluginsTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a drawn menu shows: "text" per entry, "[x] text" for a checked one,
// "text{...}" for a submenu, "-" for a separator.
std::string shown(const std::vector<MenuEntry>& entries) {
  // Entries are joined by ", " and submenus are written by recursion, so one string compares a
  // whole tree: a submenu Recent with a checked Wrap gives "Recent{[x] Wrap}".
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ", ";
    if (e.kind == MenuEntry::Kind::Separator) {
      out += "-";
      continue;
    }
    if (e.kind == MenuEntry::Kind::Check) out += e.checked ? "[x] " : "[ ] ";
    out += e.text;
    if (!e.enabled) out += " (off)";
    if (e.kind == MenuEntry::Kind::Submenu) out += "{" + shown(e.items) + "}";
  }
  return out;
}

// Tests of the menu commands. The helpers pass menus around as the [rid, id] pair the page gets,
// so menu[0] is what later calls name the resource by.
class MenuPluginTest : public ShellPluginsTest {
 protected:
  // [rid, id] of a new resource.
  Json made(std::string_view kind, const Json& options) {
    // The check is an EXPECT because an ASSERT returns without a value and cannot stand in a
    // function that returns one.
    Json got =
        ok("plugin:menu|new", {{"kind", kind}, {"options", options}, {"handler", "__CHANNEL__:1"}});
    EXPECT_TRUE(got.is_array() && got.size() == 2) << got.dump();
    return got;
  }

  // One entry of each sort the tests need, described inline instead of by resource id. The keys
  // decide the kind: "item" makes a predefined entry, "items" a submenu, "checked" a check item,
  // and plain text a MenuItem.
  Json file_menu() {
    return made(
        "Menu",
        {{"items",
          {{{"id", "open"}, {"text", "&Open"}, {"accelerator", "CmdOrCtrl+O"}},
           {{"item", "Separator"}},
           {{"text", "Recent"}, {"items", {{{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}}}}},
           {{"item", "Quit"}}}}});
  }

  // The ids of a menu's items, through the page's own calls.
  std::vector<std::string> ids(const Json& menu, std::string_view kind = "Menu") {
    std::vector<std::string> out;
    // Each item comes back as [rid, id, kind], so item[1] is the id the page chose.
    for (const auto& item : ok("plugin:menu|items", {{"rid", menu[0]}, {"kind", kind}})) {
      out.push_back(item[1]);
    }
    return out;
  }
};

TEST_F(MenuPluginTest, MenusAreBuiltFromThePagesOptionsAndReadBackById) {
  Json menu = file_menu();
  const Json items = ok("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0][1], "open");
  EXPECT_EQ(items[0][2], "MenuItem");
  EXPECT_EQ(items[1][2], "Predefined");
  EXPECT_EQ(items[2][2], "Submenu");
  // Asked again, an item keeps its resource id.
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "open"}}), items[0]);
  // The lookup covers a menu's direct items only: "wrap" sits inside Recent, so the top menu
  // answers null and not an error.
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "wrap"}}), Json());

  const Json open = items[0][0];
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", open}, {"kind", "MenuItem"}}), "&Open");
  ok("plugin:menu|set_text", {{"rid", open}, {"kind", "MenuItem"}, {"text", "Open…"}});
  ok("plugin:menu|set_enabled", {{"rid", open}, {"kind", "MenuItem"}, {"enabled", false}});
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", open}, {"kind", "MenuItem"}}), false);
  // A null accelerator takes the shortcut away, where text that cannot be parsed is refused, as
  // the cases below show.
  ok("plugin:menu|set_accelerator",
     {{"rid", open}, {"kind", "MenuItem"}, {"accelerator", nullptr}});

  Json recent = items[2];
  // Asked of the submenu that holds it directly, the same id is found.
  Json wrap = ok("plugin:menu|get", {{"rid", recent[0]}, {"kind", "Submenu"}, {"id", "wrap"}});
  EXPECT_EQ(wrap[2], "Check");
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap[0]}}), true);
  ok("plugin:menu|set_checked", {{"rid", wrap[0]}, {"checked", false}});
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap[0]}}), false);

  // A command for what the item is not, or named for another kind.
  struct Case {
    std::string key;
    Json args;
    std::string reason;
  };
  // "kind" may be left out, but when given it must match the resource. Several cases use ids made
  // above, so the refusal comes from the kind of item and not from a missing resource.
  const std::vector<Case> cases{
      {"plugin:menu|is_checked", {{"rid", open}}, "a MenuItem has no check mark"},
      {"plugin:menu|text", {{"rid", open}, {"kind", "Check"}}, "is not a \"Check\""},
      {"plugin:menu|text", {{"rid", menu[0]}, {"kind", "Menu"}}, "a Menu has no text"},
      {"plugin:menu|set_enabled",
       {{"rid", items[1][0]}, {"enabled", true}},
       "a Predefined has no enabled"},
      {"plugin:menu|set_accelerator",
       {{"rid", open}, {"accelerator", "Hyper+O"}},
       "invalid accelerator"},
      {"plugin:menu|items", {{"rid", open}}, "a MenuItem has no items"},
      {"plugin:menu|text", {{"rid", 999}}, "resource id 999 is invalid"},
      {"plugin:menu|new", {{"kind", "Window"}}, "kind"},
      {"plugin:menu|new",
       {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}},
       "missing required key text"},
      {"plugin:menu|new",
       {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
       "unknown predefined"},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{1, 2, 3}}}}}}, "[rid, kind]"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(refused(c.key, c.args), HasSubstr(c.reason)) << c.key << " " << c.args.dump();
  }
}

TEST_F(MenuPluginTest, ItemsGoInAndOutAtTheirPlacesAndAMenuNeverHoldsItself) {
  Json menu = made("Menu", Json::object());
  Json a = made("MenuItem", {{"id", "a"}, {"text", "A"}});
  Json sub = made("Submenu",
                  {{"id", "sub"}, {"text", "Sub"}, {"items", {{{"id", "inner"}, {"text", "I"}}}}});
  // Takes the arguments by value and aims them at the menu under test, so each call below spells
  // out only what differs.
  auto args = [&](Json extra) {
    extra["rid"] = menu[0];
    extra["kind"] = "Menu";
    return extra;
  };
  // An item is given either as [rid, kind] of an existing resource or as an inline description,
  // and one list may mix both. The menu is now a, b.
  ok("plugin:menu|append", args({{"items", {{a[0], "MenuItem"}, {{"id", "b"}, {"text", "B"}}}}}));
  ok("plugin:menu|prepend", args({{"items", {{sub[0], "Submenu"}}}}));
  // The prepend gave sub, a, b; position 2 counts from zero, so c lands between a and b.
  ok("plugin:menu|insert", args({{"items", {{{"id", "c"}, {"text", "C"}}}}, {"position", 2}}));
  EXPECT_THAT(ids(menu), ElementsAre("sub", "a", "c", "b"));

  // A list with one bad item changes nothing.
  refused("plugin:menu|append", args({{"items", {{{"id", "d"}, {"text", "D"}}, {{"id", "e"}}}}}));
  // The menu holds four items, so position 5 lies past its end and is refused. In the append
  // above, "e" lacks its text, and "d" must not stay behind although it was valid.
  refused("plugin:menu|insert", args({{"items", {{{"id", "f"}, {"text", "F"}}}}, {"position", 5}}));
  EXPECT_THAT(ids(menu), ElementsAre("sub", "a", "c", "b"));

  // Removing takes the item out of the menu but leaves its resource: the second call still
  // resolves a[0] and fails only because the menu no longer holds it.
  ok("plugin:menu|remove", args({{"item", {a[0], "MenuItem"}}}));
  EXPECT_THAT(refused("plugin:menu|remove", args({{"item", {a[0], "MenuItem"}}})),
              HasSubstr("not in this menu"));
  // With a gone the order is sub, c, b, so position 1 is c.
  Json removed = ok("plugin:menu|remove_at", args({{"position", 1}}));
  EXPECT_EQ(removed[1], "c");
  // A position past the end is answered with null here, unlike insert, which refuses one.
  EXPECT_EQ(ok("plugin:menu|remove_at", args({{"position", 9}})), Json());
  EXPECT_THAT(ids(menu), ElementsAre("sub", "b"));

  // A submenu inside itself, or inside what it holds, would never end.
  Json inner = ok("plugin:menu|get", {{"rid", sub[0]}, {"kind", "Submenu"}, {"id", "inner"}});
  Json deeper = made("Submenu", {{"text", "Deeper"}});
  ok("plugin:menu|append",
     {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {{deeper[0], "Submenu"}}}});
  // The first round puts sub straight into itself. The second puts it into deeper, which sub
  // already holds, so the check has to follow the whole chain and not just compare the two ids.
  for (const Json& target : {sub, deeper}) {
    EXPECT_THAT(
        refused("plugin:menu|append",
                {{"rid", target[0]}, {"kind", "Submenu"}, {"items", {{sub[0], "Submenu"}}}}),
        HasSubstr("inside itself"));
  }
  EXPECT_THAT(refused("plugin:menu|append",
                      {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {{menu[0], "Menu"}}}}),
              HasSubstr("cannot be an item"));
  EXPECT_THAT(refused("plugin:menu|append",
                      {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {{inner[0], "Check"}}}}),
              HasSubstr("is not a"));

  // The page may let go of an item a menu still holds; handed it again, it
  // gets a new id.
  ok("plugin:resources|close", {{"rid", inner[0]}});
  // Closing the id dropped only the page's hold on the item. The submenu still keeps it, so the
  // lookup registers it afresh and its text is intact.
  Json again = ok("plugin:menu|get", {{"rid", sub[0]}, {"kind", "Submenu"}, {"id", "inner"}});
  EXPECT_NE(again[0], inner[0]);
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", again[0]}}), "I");
}

TEST_F(MenuPluginTest, APopupIsDrawnWhereAskedAndItsChoiceReachesThePage) {
  Json menu = file_menu();
  // The window may be null, missing or "main", and a missing or null position reaches the facility
  // as no position at all.
  ok("plugin:menu|popup",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"window", nullptr}, {"at", nullptr}});
  ok("plugin:menu|popup",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}});
  ok("plugin:menu|popup", {{"rid", menu[0]},
                           {"kind", "Menu"},
                           {"window", "main"},
                           {"at", {{"Physical", {{"x", 10}, {"y", 20}}}}}});
  // The fixture's window_exists() knows this label, so a window that exists is not enough for a
  // popup.
  EXPECT_EQ(refused("plugin:menu|popup", {{"rid", menu[0]}, {"window", "isolated_browser_1"}}),
            "window not found");
  EXPECT_THAT(refused("plugin:menu|popup", {{"rid", menu[0]}, {"at", {{"x", 1}}}}),
              HasSubstr("Logical"));
  // The two refused calls must not have reached the facility, so three popups are recorded and not
  // five.
  ASSERT_EQ(facilities.popups.size(), 3u);
  EXPECT_EQ(facilities.popups[0].second, std::nullopt);
  EXPECT_EQ(facilities.popups[1].second, std::pair(10.0, 20.0));
  EXPECT_EQ(facilities.popups[2].second, std::pair(5.0, 10.0));  // the window's scale is 2

  // Quit does nothing on this desktop and is not drawn.
  const std::vector<MenuEntry>& drawn = facilities.popups[0].first;
  EXPECT_EQ(shown(drawn), "&Open, -, Recent{[x] Wrap}");
  ASSERT_TRUE(drawn[0].accelerator.has_value());
  // The fields are the key, then ctrl, alt, shift and super. CmdOrCtrl turns into ctrl, and the
  // letter is stored in lower case.
  EXPECT_EQ(*drawn[0].accelerator, (MenuAccelerator{"o", true, false, false, false}));

  // The toolkit reports a choice by the entry's key, which leads back to the item and so to the id
  // the page knows. The third key matches nothing and must emit nothing, which leaves two events.
  plugins.menu_item_activated(drawn[0].key);
  plugins.menu_item_activated(drawn[2].items[0].key);
  plugins.menu_item_activated(987654);  // an entry of no menu
  ASSERT_EQ(facilities.emitted.size(), 2u);
  EXPECT_EQ(facilities.emitted[0].first, ShellPlugins::kMenuEvent);
  EXPECT_EQ(facilities.emitted[0].second, Json({{"id", "open"}}));
  EXPECT_EQ(facilities.emitted[1].second, Json({{"id", "wrap"}}));
  // The toolkit flipped the drawn mark; the item follows.
  Json wrap = ok("plugin:menu|get",
                 {{"rid", ok("plugin:menu|items", {{"rid", menu[0]}})[2][0]}, {"id", "wrap"}});
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap[0]}}), false);
}

TEST_F(MenuPluginTest, TheWindowsMenuBarIsItsOwnMenuElseTheApplications) {
  // An empty "items" array is enough to make the entry a submenu, drawn as "App{}".
  Json app = made("Menu", {{"items", {{{"text", "App"}, {"items", Json::array()}}}}});
  Json own = file_menu();
  // Setting a menu answers with the one it replaces, as [rid, id]. Nothing was set before, so the
  // answer is null.
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", app[0]}}), Json());
  ASSERT_EQ(facilities.bars.size(), 1u);
  EXPECT_EQ(shown(*facilities.bars.back()), "App{}");
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", own[0]}, {"window", nullptr}}), Json());
  EXPECT_EQ(shown(*facilities.bars.back()), "&Open, -, Recent{[x] Wrap}");
  // Setting the same menu again answers with that menu itself, since it is the one being replaced.
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", own[0]}}), own);
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", app[0]}}), app);
  // The application's menu was set last, yet the window's own menu still fills the bar.
  EXPECT_EQ(shown(*facilities.bars.back()), "&Open, -, Recent{[x] Wrap}");
  EXPECT_EQ(refused("plugin:menu|set_as_window_menu", {{"rid", own[0]}, {"window", "other"}}),
            "window not found");

  // A change to what the bar shows draws it again; one elsewhere does not.
  const auto drawn = facilities.bars.size();
  Json open = ok("plugin:menu|get", {{"rid", own[0]}, {"kind", "Menu"}, {"id", "open"}});
  ok("plugin:menu|set_enabled", {{"rid", open[0]}, {"enabled", false}});
  EXPECT_EQ(facilities.bars.size(), drawn + 1);
  EXPECT_EQ(shown(*facilities.bars.back()), "&Open (off), -, Recent{[x] Wrap}");
  Json loose = made("MenuItem", {{"text", "Loose"}});
  ok("plugin:menu|set_text", {{"rid", loose[0]}, {"text", "Still loose"}});
  EXPECT_EQ(facilities.bars.size(), drawn + 1);

  // Only a menu is a bar; the macOS forms do nothing here, whatever they name.
  EXPECT_THAT(refused("plugin:menu|set_as_window_menu", {{"rid", open[0]}}),
              HasSubstr("has no place"));
  // No resource has this id, and the answer is still null: the id is not looked up.
  EXPECT_EQ(ok("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", 12345}}), Json());
  EXPECT_EQ(ok("plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", app[0]}}), Json());
  EXPECT_EQ(facilities.bars.size(), drawn + 1);
}

TEST_F(MenuPluginTest, TheDefaultMenuHasEditWindowAndHelp) {
  Json menu = ok("plugin:menu|create_default");
  ASSERT_TRUE(menu.is_array());
  ok("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
  // This refers into the recorder's list, so it holds only until another popup is recorded and the
  // list may move its storage.
  const auto& drawn = facilities.popups.back().first;
  // Undo, redo and the window commands are other desktops'.
  EXPECT_EQ(shown(drawn),
            "Edit{-, Cu&t, &Copy, &Paste, Select &All}, Window{}, Help{&About Qelvolink}");
  ASSERT_EQ(drawn[2].items.size(), 1u);
  const MenuEntry& about = drawn[2].items[0];
  EXPECT_EQ(about.kind, MenuEntry::Kind::About);
  ASSERT_TRUE(about.about.has_value());
  // The fixture's shell_version() answers 2.40.5, so the version shown here comes from somewhere
  // else.
  EXPECT_EQ(about.about->version, "0.2.2");
  EXPECT_THAT(about.about->authors, ElementsAre("Pexora Team"));
  // Index 2 in the drawn list, after the separator and Cut. Copy has a kind of its own and is not
  // a plain text entry.
  EXPECT_EQ(drawn[0].items[2].kind, MenuEntry::Kind::Copy);
  // The help menu has a fixed id, by which the page can find it without knowing the order of the
  // menus.
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "__help_menu__"}})[2],
            "Submenu");
}

TEST_F(MenuPluginTest, IconsAreThemedNamesOrPictures) {
  // A picture from the image commands is handed to a menu item by its resource id, so both plugins
  // must use the same table.
  Json picture = ok("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // The icon name is matched to the theme's own spelling, so "Folder" is drawn as "folder".
  Json themed = made("Icon", {{"text", "Folder"}, {"icon", "Folder"}});
  Json pixels = made("Icon", {{"text", "Pic"}, {"icon", picture}});
  Json menu = made("Menu", {{"items", {{themed[0], "Icon"}, {pixels[0], "Icon"}}}});
  ok("plugin:menu|popup", {{"rid", menu[0]}});
  const auto& drawn = facilities.popups.back().first;
  ASSERT_TRUE(drawn[0].icon && drawn[1].icon);
  EXPECT_EQ(drawn[0].icon->themed, "folder");
  EXPECT_EQ(drawn[1].icon->rgba, (std::vector<unsigned char>{1, 2, 3, 4}));
  // A path is read within the file system's scope only.
  EXPECT_THAT(refused("plugin:menu|set_icon",
                      {{"rid", pixels[0]}, {"kind", "Icon"}, {"icon", "/etc/passwd"}}),
              HasSubstr("forbidden path"));
  ok("plugin:menu|set_icon", {{"rid", pixels[0]}, {"kind", "Icon"}, {"icon", nullptr}});
  ok("plugin:menu|popup", {{"rid", menu[0]}});
  // Read afresh from the recorder: the popup just recorded may have moved the list, so the earlier
  // reference must not be used here.
  EXPECT_FALSE(facilities.popups.back().first[1].icon.has_value());
  EXPECT_THAT(refused("plugin:menu|set_icon",
                      {{"rid", themed[0]}, {"kind", "MenuItem"}, {"icon", nullptr}}),
              HasSubstr("is not a"));
}

// Runs the parser on its own, without the fixture or a menu. A result is either the key with its
// four modifiers or a refusal, which std::nullopt stands for in the table.
TEST(MenuAccelerators, ReadTheFacilitysForm) {
  struct Case {
    std::string text;
    std::optional<MenuAccelerator> expected;  // none: refused
  };
  auto key = [](std::string k, bool ctrl, bool alt, bool shift, bool super) {
    return std::optional(MenuAccelerator{std::move(k), ctrl, alt, shift, super});
  };
  // Key names come out as the toolkit spells them: "Plus" is "plus", "ArrowUp" is "Up", "Digit1"
  // is "1". Case and blanks around the "+" do not matter, function keys run from F1 to F24, and
  // there must be exactly one key, in last place after the modifiers.
  const std::vector<Case> cases{
      {"CmdOrCtrl+O", key("o", true, false, false, false)},
      {"CommandOrControl+Shift+S", key("s", true, false, true, false)},
      {"Alt+F4", key("F4", false, true, false, false)},
      {"Super+Space", key("space", false, false, false, true)},
      {"ctrl + alt + delete", key("Delete", true, true, false, false)},
      {"Shift+ArrowUp", key("Up", false, false, true, false)},
      {"CmdOrCtrl+Plus", key("plus", true, false, false, false)},
      {"Ctrl+=", key("equal", true, false, false, false)},
      {"KeyQ", key("q", false, false, false, false)},
      {"Option+Digit1", key("1", false, true, false, false)},
      {"F24", key("F24", false, false, false, false)},
      {"F25", std::nullopt},
      {"F0", std::nullopt},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+A", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
      {"Ctrl+Oops", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    if (c.expected) {
      // An ASSERT, since the next line reads the value, which a refusal does not have.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// A single "&" before a letter becomes the toolkit's "_", a doubled one stands for a literal "&",
// and an underscore in the text is doubled so that it does not turn into a mark. An "&" with
// nothing after it stays as it is.
TEST(MenuMnemonics, BecomeTheToolkitsMarks) {
  EXPECT_EQ(toolkit_mnemonic("&File"), "_File");
  EXPECT_EQ(toolkit_mnemonic("Save && Quit"), "Save & Quit");
  EXPECT_EQ(toolkit_mnemonic("snake_case"), "snake__case");
  EXPECT_EQ(toolkit_mnemonic("Trailing&"), "Trailing&");
}

}  // namespace
}  // namespace pexora::shell
