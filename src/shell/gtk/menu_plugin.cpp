/*
 * Turns the page's menu commands into changes on a graph of shared MenuNode objects, and hands the
 * toolkit a flattened MenuEntry copy of what is to be drawn. Each command finds its node by
 * resource id, checks its kind, changes it and then calls changed, which sends the whole menu bar
 * again if the node is part of it. New nodes come from node_from, item_argument and
 * items_argument, which call each other for nested menus. Clicks come back through menu_activated
 * by a numeric key that is separate from the page's text id and from the resource id. The
 * counters, the key table and the current application and window menus live in PluginState's
 * menus.
 */
#include "shell/gtk/menu_plugin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "px/utils/text.h"
#include "shell/gtk/image_plugin.h"
#include "shell/gtk/plugin_support.h"
#include "shell/shell.h"

namespace pexora::shell {

using Json = PluginJson;
using namespace plugin_args;

namespace menus {

using Node = std::shared_ptr<MenuNode>;

// Menus the page describes inline may nest this deep.
constexpr int kMaxDepth = 32;

// These names go both ways: kind_of reads them from the page and kind_name writes them into
// replies and error texts. They are matched exactly, case included.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames{{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
}};

// A kind missing from the table is reported as "MenuItem", so a new kind needs its row in
// kKindNames to be named properly and to be accepted by kind_of.
std::string_view kind_name(MenuKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "MenuItem";
}

// A value that is not a string and an unknown name both give nullopt, so callers cannot tell the
// two apart and refuse them with one message.
std::optional<MenuKind> kind_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  for (const auto& [k, name] : kKindNames) {
    if (value.get<std::string>() == name) return k;
  }
  return std::nullopt;
}

// The predefined items and the text each has when the page gives none;
// drawn says whether this desktop has the item.
struct Predefined {
  std::string_view name;
  std::string_view text;
  bool drawn;
};
// About has no row here because it may carry metadata, so node_from handles it before looking in
// this table. An item the page may name but menu_view does not map, such as Undo, is still
// accepted and listed; it is just left out of the drawing.
constexpr std::array<Predefined, 28> kPredefined{{
    {"Separator", "", true},
    {"SectionHeader", "", true},
    {"Copy", "&Copy", true},
    {"Cut", "Cu&t", true},
    {"Paste", "&Paste", true},
    {"SelectAll", "Select &All", true},
    {"PasteAndMatchStyle", "Paste and Match Style", false},
    {"Delete", "Delete", false},
    {"Undo", "Undo", false},
    {"Redo", "Redo", false},
    {"Minimize", "&Minimize", false},
    {"Maximize", "Ma&ximize", false},
    {"Zoom", "Zoom", false},
    {"ActualSize", "Actual Size", false},
    {"ZoomIn", "Zoom In", false},
    {"ZoomOut", "Zoom Out", false},
    {"Fullscreen", "Toggle Full Screen", false},
    {"Hide", "Hide", false},
    {"HideOthers", "Hide Others", false},
    {"ShowAll", "Show All", false},
    {"CloseWindow", "C&lose Window", false},
    {"Quit", "&Quit", false},
    {"Services", "Services", false},
    {"BringAllToFront", "Bring All to Front", false},
    {"StartSpeaking", "Start Speaking", false},
    {"StopSpeaking", "Stop Speaking", false},
    {"StartDictation", "Start Dictation", false},
    {"EmojiAndSymbols", "Emoji & Symbols", false},
}};

// The pointer is into the static table, so it stays valid for the whole run; null means the name
// is unknown.
const Predefined* predefined(std::string_view name) {
  for (const auto& p : kPredefined) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The page's native icon names, with the themed icon each is drawn with
// here (empty: drawn without one).
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> kNativeIcons{{
    {"Add", "list-add"},
    {"Advanced", "preferences-system"},
    {"Bluetooth", "bluetooth"},
    {"Bookmarks", "user-bookmarks"},
    {"Caution", "dialog-warning"},
    {"ColorPanel", "preferences-color"},
    {"ColumnView", "view-list-column"},
    {"Computer", "computer"},
    {"EnterFullScreen", "view-fullscreen"},
    {"Everyone", "system-users"},
    {"ExitFullScreen", "view-restore"},
    {"FlowView", "view-grid"},
    {"Folder", "folder"},
    {"FolderBurnable", "folder"},
    {"FolderSmart", "folder-saved-search"},
    {"FollowLinkFreestanding", "go-jump"},
    {"FontPanel", "preferences-desktop-font"},
    {"GoLeft", "go-previous"},
    {"GoRight", "go-next"},
    {"Home", "go-home"},
    {"IChatTheater", ""},
    {"IconView", "view-grid"},
    {"Info", "dialog-information"},
    {"InvalidDataFreestanding", "dialog-error"},
    {"LeftFacingTriangle", "pan-start"},
    {"ListView", "view-list"},
    {"LockLocked", "changes-prevent"},
    {"LockUnlocked", "changes-allow"},
    {"MenuMixedState", "list-remove"},
    {"MenuOnState", "object-select"},
    {"MobileMe", ""},
    {"MultipleDocuments", "edit-copy"},
    {"Network", "network-workgroup"},
    {"Path", "folder-open"},
    {"PreferencesGeneral", "preferences-system"},
    {"QuickLook", "edit-find"},
    {"RefreshFreestanding", "view-refresh"},
    {"Refresh", "view-refresh"},
    {"Remove", "list-remove"},
    {"RevealFreestanding", "edit-find"},
    {"RightFacingTriangle", "pan-end"},
    {"Share", "emblem-shared"},
    {"Slideshow", "media-playback-start"},
    {"SmartBadge", ""},
    {"StatusAvailable", "user-available"},
    {"StatusNone", "user-offline"},
    {"StatusPartiallyAvailable", "user-away"},
    {"StatusUnavailable", "user-busy"},
    {"StopProgressFreestanding", "process-stop"},
    {"StopProgress", "process-stop"},
    {"TrashEmpty", "user-trash"},
    {"TrashFull", "user-trash-full"},
    {"User", "avatar-default"},
    {"UserAccounts", "system-users"},
    {"UserGroup", "system-users"},
    {"UserGuest", "avatar-default"},
}};

// An icon as the page gives one: null, a native icon's name, or an image
// in any of its forms.
std::expected<std::optional<MenuIconImage>, std::string> icon_argument(PluginState& s,
                                                                       const Json& value) {
  // Null means no icon, which is a success with an empty optional, while the unexpected branch is
  // kept for icons that are refused.
  if (value.is_null()) return std::optional<MenuIconImage>();
  if (value.is_string()) {
    // Native names are tried before any other reading of a string, so "Folder" gives the themed
    // icon "folder" even if a file has that name. A string that matches no row falls through to
    // image_argument, which may take it as a path.
    for (const auto& [name, themed] : kNativeIcons) {
      if (value.get<std::string>() == name) {
        MenuIconImage icon;
        // For a name with an empty second column, such as "MobileMe", the result is an icon with
        // no theme name and no pixels, not an absent icon.
        icon.themed = themed;
        return std::optional(std::move(icon));
      }
    }
  }
  auto image = image_argument(s, value);
  if (!image) return std::unexpected(image.error());
  MenuIconImage icon;
  icon.width = (*image)->width;
  icon.height = (*image)->height;
  icon.rgba = (*image)->rgba;
  return std::optional(std::move(icon));
}

// The about dialog's facts: the page's, or the program's own for null.
std::expected<AboutFacts, std::string> about_of(PluginState& s, const Json& meta) {
  AboutFacts about;
  if (meta.is_null()) {
    about.name = s.program.name;
    about.version = s.program.version;
    about.authors.emplace_back(s.program.authors);
    about.comments = s.program.description;
    return about;
  }
  if (!meta.is_object()) return failure("the about item's metadata must be a record or null");
  // Missing texts become empty strings, so a record from the page never mixes in the program's own
  // facts; those are used just when the whole metadata is null.
  about.name = text_of(meta, "name").value_or("");
  about.version = text_of(meta, "version").value_or("");
  // This desktop shows the short version after the version.
  if (auto short_version = text_of(meta, "shortVersion")) {
    // Version "2.1" with short version "7" becomes "2.1 (7)"; with no version the short one stands
    // alone as "7".
    about.version += about.version.empty() ? *short_version : " (" + *short_version + ")";
  }
  // Entries that are not strings are passed over, without refusing the item.
  for (const auto& a : member(meta, "authors")) {
    if (a.is_string()) about.authors.push_back(a.get<std::string>());
  }
  about.comments = text_of(meta, "comments").value_or("");
  about.copyright = text_of(meta, "copyright").value_or("");
  about.license = text_of(meta, "license").value_or("");
  about.website = text_of(meta, "website").value_or("");
  about.website_label = text_of(meta, "websiteLabel").value_or("");
  // An icon that cannot be read refuses the whole about item, not just its picture.
  auto icon = icon_argument(s, member(meta, "icon"));
  if (!icon) return std::unexpected(icon.error());
  about.icon = *icon;
  return about;
}

// Every node made here gets a fresh key and an entry in by_key, through which a click finds it
// again. The table holds weak pointers, so it does not keep a node alive; what owns nodes is the
// page's resources, the item lists of other menus and the two menu slots.
Node make(PluginState& s, MenuKind kind) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->key = s.menus.next_key++;
  // Entries of dead nodes are swept each time a node is made, which keeps the table from growing
  // with menus long gone. The keys themselves are not reused, as next_key only counts up, so a
  // late click cannot reach a newer node.
  std::erase_if(s.menus.by_key, [](const auto& entry) { return entry.second.expired(); });
  s.menus.by_key.emplace(node->key, node);
  return node;
}

// Declared ahead because nested menus make these functions call in a ring: items_argument,
// item_argument, node_from and items_argument again, with the depth carried along to end it.
std::expected<Node, std::string> item_argument(PluginState& s, const Json& value, int depth);

// Reads the list in order and stops at the first bad item, so the caller gets either all the nodes
// or an error. Null counts as an empty list. Nodes already built when a later one fails are simply
// released, since none has been given a resource id yet.
std::expected<std::vector<Node>, std::string> items_argument(PluginState& s, const Json& items,
                                                             int depth) {
  std::vector<Node> out;
  if (items.is_null()) return out;
  if (!items.is_array()) return failure("items must be a list");
  for (const auto& item : items) {
    auto node = item_argument(s, item, depth);
    if (!node) return std::unexpected(node.error());
    out.push_back(std::move(*node));
  }
  return out;
}

// A new node of the kind from the page's options.
std::expected<Node, std::string> node_from(PluginState& s, MenuKind kind, const Json& options,
                                           int depth) {
  // The check comes before the node is made and before its items are read, so a description nested
  // too deep ends here rather than using up the stack. The outermost node has depth 0 and its
  // items depth 1, so depth 32 is accepted and 33 refused.
  if (depth > kMaxDepth) return failure("menus nest too deep");
  if (!options.is_null() && !options.is_object()) return failure("options must be a record");
  Node node = make(s, kind);
  // The argument of value_or is computed even when the page gives an id, so the counter moves on
  // for every node and generated ids may have gaps. An id from the page is not checked against
  // those of other nodes.
  node->id = text_of(options, "id").value_or(std::to_string(s.menus.next_id++));
  node->enabled = flag_of(options, "enabled", true);
  if (kind == MenuKind::Predefined) {
    const Json& item = member(options, "item");
    const Json& about = member(item, "About");
    // The key's presence is tested, not its value, because {"About": null} is a valid request for
    // the about item with the program's own facts.
    if (item.is_object() && item.contains("About")) {
      auto facts = about_of(s, about);
      if (!facts) return std::unexpected(facts.error());
      node->predefined = "About";
      node->about = std::move(*facts);
      // With a name of "Demo" the default text is "&About Demo"; without a name it is "&About". A
      // text among the options replaces either one below.
      node->text = node->about->name.empty() ? "&About" : "&About " + node->about->name;
    } else if (const Predefined* p =
                   item.is_string() ? predefined(item.get<std::string>()) : nullptr) {
      node->predefined = std::string(p->name);
      node->text = std::string(p->text);
    } else {
      return failure(fmt::format("unknown predefined menu item {}", item.dump()));
    }
    // For predefined items the text is optional, unlike the other items, because each has a
    // default. The return right after means that an accelerator or icon among the options is not
    // read.
    if (auto text = text_of(options, "text")) node->text = *text;
    return node;
  }
  // A top-level menu has no text of its own, so any given is ignored; the remaining kinds must
  // have one.
  if (kind != MenuKind::Menu) {
    auto text = required_text(options, "text");
    if (!text) return std::unexpected(text.error());
    node->text = *text;
  }
  // The kinds here are the same as in kShortcuts, so an accelerator can be changed later on just
  // those nodes that may be created with one. On a submenu the key is ignored.
  if (kind == MenuKind::MenuItem || kind == MenuKind::Check || kind == MenuKind::Icon) {
    if (auto accelerator = text_of(options, "accelerator")) {
      auto parsed = parse_accelerator(*accelerator);
      if (!parsed) return std::unexpected(parsed.error());
      node->accelerator = *parsed;
    }
  }
  if (kind == MenuKind::Check) node->checked = flag_of(options, "checked");
  if (kind == MenuKind::Icon) {
    auto icon = icon_argument(s, member(options, "icon"));
    if (!icon) return std::unexpected(icon.error());
    node->icon = *icon;
  }
  if (kind == MenuKind::Menu || kind == MenuKind::Submenu) {
    // Each level adds one to the depth, which is what the limit at the top of the function counts.
    auto items = items_argument(s, member(options, "items"), depth + 1);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      // An inline description never yields the Menu kind, but a [rid, "Menu"] pair can bring in an
      // existing one. add_items has the same check for items added later.
      if (item->kind == MenuKind::Menu) return failure("a menu cannot be an item of another");
    }
    node->items = std::move(*items);
  }
  return node;
}

// An item in a list: [rid, kind] of one the page holds, or the options of a
// new one, whose kind its keys tell.
std::expected<Node, std::string> item_argument(PluginState& s, const Json& value, int depth) {
  if (value.is_array()) {
    // The pair names a node that already exists, so the result shares that node: the same item can
    // stand in several menus, and a change to it shows in each.
    if (value.size() != 2) return failure("an existing item is [rid, kind]");
    auto node = s.resource<PluginState::Menu>(Json{{"rid", value[0]}});
    if (!node) return std::unexpected(node.error());
    auto kind = kind_of(value[1]);
    // The kind sent along must agree with the node's real one, which catches a page that mixes up
    // its ids.
    if (!kind || *kind != (**node)->kind) {
      return failure(fmt::format("resource id {} is not a {}", value[0].dump(), value[1].dump()));
    }
    return **node;
  }
  if (!value.is_object()) return failure("an item is [rid, kind] or its options");
  // The first key found decides, in this order: options with both "checked" and "icon" make a
  // Check item, and the icon is then not read. Presence is enough, so "items" set to null still
  // makes a submenu, an empty one.
  MenuKind kind = value.contains("item")      ? MenuKind::Predefined
                  : value.contains("checked") ? MenuKind::Check
                  : value.contains("items")   ? MenuKind::Submenu
                  : value.contains("icon")    ? MenuKind::Icon
                                              : MenuKind::MenuItem;
  return node_from(s, kind, value, depth);
}

// Searches at every depth below the menu but does not test the menu itself, so callers compare
// that separately. The recursion ends because add_items refuses to close a loop and node_from puts
// items just into a node that nothing else holds yet.
bool contains(const MenuNode& menu, const MenuNode* wanted) {
  for (const auto& item : menu.items) {
    if (item.get() == wanted || contains(*item, wanted)) return true;
  }
  return false;
}

// The page's resource id for the node, giving it a new one when the page
// closed the last.
std::int64_t rid_of(PluginState& s, const Node& node) {
  // A rid of 0 stands for a node not yet given to the page, as with items described inline within
  // a menu.
  if (node->rid != 0 && s.resources.contains(node->rid)) return node->rid;
  return s.add(node);
}

// Not just a reading: a node without a live resource id gets one here, so listing a menu's items
// gives the page handles to items it had described inline.
Json item_reply(PluginState& s, const Node& node) {
  return Json::array({rid_of(s, node), node->id, kind_name(node->kind)});
}

// The node "rid" names, which must be of the "kind" named when one is and
// of one of the kinds the command serves.
std::expected<Node, std::string> node_of(PluginState& s, const Json& args,
                                         std::initializer_list<MenuKind> serves,
                                         std::string_view what) {
  // The checks run from the general to the particular: the resource must exist, then match the
  // kind the page claims, then be a kind this command serves. A kind left out is not held against
  // the call, but an unknown kind name never equals the node's and is refused.
  auto found = s.resource<PluginState::Menu>(args);
  if (!found) return std::unexpected(found.error());
  const Node& node = **found;
  const Json& kind = member(args, "kind");
  if (!kind.is_null() && kind_of(kind) != node->kind) {
    return failure(
        fmt::format("resource id {} is not a {}", member(args, "rid").dump(), kind.dump()));
  }
  if (std::find(serves.begin(), serves.end(), node->kind) == serves.end()) {
    return failure(fmt::format("a {} has no {}", kind_name(node->kind), what));
  }
  return node;
}

// These are initializer lists with static storage, so passing them by value to node_of hands over
// just a view of arrays that live for the whole run.
constexpr auto kContainers = {MenuKind::Menu, MenuKind::Submenu};
constexpr auto kTexts = {MenuKind::Submenu, MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon,
                         MenuKind::Predefined};
// Predefined is in kTexts but not here: its text may be read and changed, its enabled state may
// not.
constexpr auto kSwitches = {MenuKind::Submenu, MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon};
constexpr auto kShortcuts = {MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon};

// The menu bar of the main window: its own menu, else the application's.
void show_bar(PluginState& s) {
  // A window menu hides the application's menu completely; the two are not merged.
  const Node& bar = s.menus.window_menu ? s.menus.window_menu : s.menus.app_menu;
  if (bar) {
    // The bar is sent whole as a fresh view of the menu's children. The top-level node's own id
    // and text are not part of it.
    s.facilities.set_window_menu(menu_view(*bar));
    s.menus.bar_shown = true;
  } else if (s.menus.bar_shown) {
    // Cleared just when a bar had been shown before, so a shell that never had a menu makes no
    // call to the toolkit.
    s.facilities.set_window_menu(std::nullopt);
    s.menus.bar_shown = false;
  }
}

// After a change of the node: the bar is drawn again when it shows it.
void changed(PluginState& s, const Node& node) {
  // Works out the bar by the same rule as show_bar, so changes to an application menu hidden
  // behind a window menu cause no drawing; they appear when that menu is next shown. Call this
  // after the node is changed, as the view is taken at once.
  const Node& bar = s.menus.window_menu ? s.menus.window_menu : s.menus.app_menu;
  if (bar && (bar == node || contains(*bar, node.get()))) show_bar(s);
}

// Puts the new items into the menu at the position, or changes nothing.
PluginResult add_items(PluginState& s, const Json& args, std::optional<std::int64_t> position) {
  auto menu = node_of(s, args, kContainers, "items");
  if (!menu) return std::unexpected(menu.error());
  const Json& list = member(args, "items");
  if (!list.is_array()) return failure("missing required key items");
  auto items = items_argument(s, list, 0);
  if (!items) return std::unexpected(items.error());
  // All the items are checked before the list is touched, so one bad item leaves the menu as it
  // was.
  for (const auto& item : *items) {
    if (item->kind == MenuKind::Menu) return failure("a menu cannot be an item of another");
    // Without this test a menu could hold itself, directly or through a submenu, and the recursion
    // in contains and menu_view would never end. Shared ownership in a ring would also keep the
    // nodes alive for good.
    if (item == *menu || contains(*item, menu->get())) {
      return failure("a menu cannot be put inside itself");
    }
  }
  auto& into = (*menu)->items;
  // No position means the end of the list. The size itself is a valid position, so a menu of three
  // items takes 0 to 3.
  const auto at = position.value_or(static_cast<std::int64_t>(into.size()));
  if (at < 0 || at > static_cast<std::int64_t>(into.size()))
    return failure("position is out of range");
  // The new items keep their own order: putting X and Y at 1 into A, B, C gives A, X, Y, B, C.
  // This holds for prepending as well.
  into.insert(into.begin() + at, items->begin(), items->end());
  changed(s, *menu);
  return Json();
}

// Null gives an empty point and success, leaving the place to the facility. Logical is tried
// first, so it wins if both forms are given.
std::expected<std::optional<std::pair<double, double>>, std::string> popup_point(PluginState& s,
                                                                                 const Json& at) {
  if (at.is_null()) return std::optional<std::pair<double, double>>();
  auto point = [](const Json& p) -> std::optional<std::pair<double, double>> {
    const Json& x = member(p, "x");
    const Json& y = member(p, "y");
    if (!x.is_number() || !y.is_number()) return std::nullopt;
    return std::pair(x.get<double>(), y.get<double>());
  };
  if (auto logical = point(member(at, "Logical"))) return std::optional(*logical);
  if (auto physical = point(member(at, "Physical"))) {
    const double scale = s.facilities.main_window().scale;
    // Physical pixels are divided by the window's scale: at a scale of 2, the point 300, 200
    // becomes 150, 100.
    return std::optional(std::pair(physical->first / scale, physical->second / scale));
  }
  return failure("at must be {Logical: {x, y}} or {Physical: {x, y}}");
}

// The windows menus go to: the calling one, which is the main window.
bool main_window_named(const Json& window) {
  return window.is_null() || window == Json(std::string(kMainWindow));
}

// Replies with [rid, id] and no kind, since the menu commands that place a menu accept just the
// Menu kind. The slot kept the old node alive even if the page had closed its handle, in which
// case rid_of makes a new one.
Json previous_reply(PluginState& s, const Node& previous) {
  if (!previous) return Json();
  return Json::array({rid_of(s, previous), previous->id});
}

}  // namespace menus

// Splits the text at each plus sign; the last part is the key and the ones before it are
// modifiers, in any letter case and order. "CmdOrCtrl+Shift+KeyA" gives ctrl, shift and the key
// "a". The text is refused as a whole if one part is unknown.
std::expected<MenuAccelerator, std::string> parse_accelerator(std::string_view text) {
  const auto invalid = failure(fmt::format("invalid accelerator \"{}\"", text));
  MenuAccelerator out;
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '+') {
      parts.push_back(std::move(part));
      // Spaces are dropped wherever they stand, so "Ctrl + Page Up" reads the same as
      // "Ctrl+PageUp".
      part.clear();
    } else if (c != ' ') {
      part += c;
    }
  }
  // The last part is added even when empty, so an empty text or one ending in a plus sign fails as
  // an unknown key. As the sign always separates, the plus key itself must be written "Plus".
  parts.push_back(std::move(part));
  if (parts.empty()) return invalid;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // The combined names such as "CmdOrCtrl" mean ctrl on this desktop, while "Cmd" alone means
    // super.
    const std::string m = px::ascii_lower(parts[i]);
    if (m == "cmdorctrl" || m == "cmdorcontrol" || m == "commandorcontrol" ||
        m == "commandorctrl" || m == "ctrl" || m == "control") {
      out.ctrl = true;
    } else if (m == "alt" || m == "option") {
      out.alt = true;
    } else if (m == "shift") {
      out.shift = true;
    } else if (m == "super" || m == "cmd" || m == "command" || m == "meta") {
      out.super = true;
    } else {
      return invalid;
    }
  }
  std::string key = parts.back();
  const std::string lower = px::ascii_lower(key);
  // Maps lower-case names to the key names GDK uses. Several spellings may lead to one key, as
  // "Up" and "ArrowUp" do.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kNamed{{
      {"enter", "Return"},
      {"return", "Return"},
      {"space", "space"},
      {"tab", "Tab"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"-", "minus"},
      {"equal", "equal"},
      {"=", "equal"},
      {"comma", "comma"},
      {",", "comma"},
      {"period", "period"},
      {".", "period"},
      {"slash", "slash"},
      {"/", "slash"},
      {"semicolon", "semicolon"},
      {";", "semicolon"},
      {"backslash", "backslash"},
      {"\\", "backslash"},
      {"backquote", "grave"},
  }};
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The forms are tried from the strictest to the loosest: a single letter or digit first, so that
  // "F" is the letter and not an unfinished function key.
  if (key.size() == 1 && (is_alpha(key[0]) || is_digit(key[0]))) {
    out.key = px::ascii_lower(key);
  } else if (lower.size() == 4 && lower.starts_with("key") && is_alpha(lower[3])) {
    out.key = lower.substr(3);  // KeyA
  } else if (lower.size() == 6 && lower.starts_with("digit") && is_digit(lower[5])) {
    out.key = lower.substr(5);  // Digit1
  } else if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
             std::all_of(lower.begin() + 1, lower.end(), is_digit)) {
    // At most two digits get here, so the conversion cannot overflow. F1 to F24 are accepted; "F0"
    // and "F25" are refused, and "F05" comes out as "F5".
    const int n = std::stoi(lower.substr(1));
    if (n < 1 || n > 24) return invalid;
    out.key = "F" + std::to_string(n);
  } else {
    auto it = std::find_if(kNamed.begin(), kNamed.end(),
                           [&](const auto& named) { return named.first == lower; });
    if (it == kNamed.end()) return invalid;
    out.key = std::string(it->second);
  }
  return out;
}

// Builds entries with their own item lists, so later changes to the nodes do not reach a view
// already handed over; that is why changed sends a new one. The key is what the toolkit must give
// back to menu_activated.
std::vector<MenuEntry> menu_view(const MenuNode& menu) {
  std::vector<MenuEntry> out;
  for (const auto& node : menu.items) {
    MenuEntry entry;
    entry.key = node->key;
    entry.text = node->text;
    entry.enabled = node->enabled;
    entry.checked = node->checked;
    entry.accelerator = node->accelerator;
    entry.icon = node->icon;
    switch (node->kind) {
      // node_from and add_items keep a Menu out of item lists, so this label completes the switch
      // rather than serving a normal case.
      case MenuKind::Menu:
      case MenuKind::MenuItem:
      case MenuKind::Icon:
        entry.kind = MenuEntry::Kind::Item;
        break;
      case MenuKind::Check:
        entry.kind = MenuEntry::Kind::Check;
        break;
      case MenuKind::Submenu:
        entry.kind = MenuEntry::Kind::Submenu;
        entry.items = menu_view(*node);
        break;
      case MenuKind::Predefined: {
        // The kinds this desktop can draw, including About, which has no row in kPredefined.
        static constexpr std::array<std::pair<std::string_view, MenuEntry::Kind>, 7> kDrawn{{
            {"Separator", MenuEntry::Kind::Separator},
            {"SectionHeader", MenuEntry::Kind::Header},
            {"Copy", MenuEntry::Kind::Copy},
            {"Cut", MenuEntry::Kind::Cut},
            {"Paste", MenuEntry::Kind::Paste},
            {"SelectAll", MenuEntry::Kind::SelectAll},
            {"About", MenuEntry::Kind::About},
        }};
        auto it = std::find_if(kDrawn.begin(), kDrawn.end(),
                               [&](const auto& d) { return d.first == node->predefined; });
        // The continue belongs to the loop over the items, not to the switch, so it skips the
        // push_back below and the item leaves no gap or empty row.
        if (it == kDrawn.end()) continue;  // nothing on this desktop
        entry.kind = it->second;
        entry.about = node->about;
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// A key may be out of date by the time the click arrives, because the node was dropped after the
// view was drawn. Both an unknown key and an expired pointer are therefore ignored quietly.
void menu_activated(PluginState& s, std::uint64_t key) {
  auto it = s.menus.by_key.find(key);
  if (it == s.menus.by_key.end()) return;
  auto node = it->second.lock();
  if (!node) return;
  // The toolkit flipped the drawn mark itself.
  if (node->kind == MenuKind::Check) node->checked = !node->checked;
  // Sent after the check mark is flipped, so a page that asks for the state on this event gets the
  // new one. The event carries the page's text id, so nodes that share an id look alike to the
  // page.
  s.facilities.emit(ShellPlugins::kMenuEvent, Json{{"id", node->id}});
}

// The kind comes from the page here, unlike for items in a list, where item_argument tells it from
// the keys. The resource is added last, so a refused menu leaves no handle behind.
PluginResult menu_new(PluginState& s, const Json& args) {
  auto kind = menus::kind_of(member(args, "kind"));
  if (!kind) return failure("missing required key kind");
  auto node = menus::node_from(s, *kind, member(args, "options"), 0);
  if (!node) return std::unexpected(node.error());
  return Json::array({s.add(*node), (*node)->id});
}

PluginResult menu_append(PluginState& s, const Json& args) {
  return menus::add_items(s, args, std::nullopt);
}

PluginResult menu_prepend(PluginState& s, const Json& args) {
  return menus::add_items(s, args, 0);
}

PluginResult menu_insert(PluginState& s, const Json& args) {
  // Position 0 puts the items first and the menu's size puts them last; add_items refuses what
  // lies outside.
  auto position = integer_of(args, "position");
  if (!position) return std::unexpected(position.error());
  return menus::add_items(s, args, *position);
}

PluginResult menu_remove(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, menus::kContainers, "items");
  if (!menu) return std::unexpected(menu.error());
  // Only the pair form is let through, because item_argument would make a new node from a record
  // of options, and a new node cannot be in the menu.
  if (!member(args, "item").is_array()) return failure("item must be [rid, kind]");
  auto item = menus::item_argument(s, member(args, "item"), 0);
  if (!item) return std::unexpected(item.error());
  auto& items = (*menu)->items;
  // Compares the pointers, not the ids, and takes out the first match; an item added twice stays
  // in once. Submenus are not searched.
  auto it = std::find(items.begin(), items.end(), *item);
  if (it == items.end()) return failure("the item is not in this menu");
  items.erase(it);
  menus::changed(s, *menu);
  return Json();
}

PluginResult menu_remove_at(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, menus::kContainers, "items");
  if (!menu) return std::unexpected(menu.error());
  auto position = integer_of(args, "position");
  if (!position) return std::unexpected(position.error());
  auto& items = (*menu)->items;
  // A position outside the list is answered with null instead of an error, unlike in menu_insert.
  if (*position < 0 || *position >= static_cast<std::int64_t>(items.size())) return Json();
  // This copy keeps the node alive after the erase, as the list may have been its last owner, and
  // the reply below still needs it.
  menus::Node removed = items[static_cast<std::size_t>(*position)];
  items.erase(items.begin() + *position);
  // The menu is passed and not the removed item, which the bar may no longer contain and so would
  // not trigger a redraw.
  menus::changed(s, *menu);
  return menus::item_reply(s, removed);
}

PluginResult menu_items(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, menus::kContainers, "items");
  if (!menu) return std::unexpected(menu.error());
  Json out = Json::array();
  for (const auto& item : (*menu)->items) out.push_back(menus::item_reply(s, item));
  return out;
}

PluginResult menu_get(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, menus::kContainers, "items");
  if (!menu) return std::unexpected(menu.error());
  auto id = required_text(args, "id");
  if (!id) return std::unexpected(id.error());
  // Looks at the direct items alone and returns the first with this id; when there is none the
  // reply is null, not an error.
  for (const auto& item : (*menu)->items) {
    if (item->id == *id) return menus::item_reply(s, item);
  }
  return Json();
}

PluginResult menu_popup(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, menus::kContainers, "items");
  if (!menu) return std::unexpected(menu.error());
  if (!menus::main_window_named(member(args, "window"))) return failure("window not found");
  auto at = menus::popup_point(s, member(args, "at"));
  if (!at) return std::unexpected(at.error());
  // The popup gets a view taken at this moment. Later changes to the menu are sent again just for
  // the bar.
  if (auto shown = s.facilities.popup_menu(menu_view(**menu), *at); !shown) {
    return failure(shown.error());
  }
  return Json();
}

// Off macOS the facility's default menu is Edit, Window and Help, with the
// about item in Help.
PluginResult menu_create_default(PluginState& s, const Json&) {
  auto predefined = [&](std::string_view name) {
    // The value call relies on every name used below having its row in kPredefined; a misspelled
    // one would throw here.
    return menus::node_from(s, MenuKind::Predefined, Json{{"item", name}}, 0).value();
  };
  auto submenu = [&](std::string id, std::string text, std::vector<menus::Node> items) {
    // Built by hand rather than through node_from, as the parts are already nodes. make is still
    // needed, since it gives the node its key.
    menus::Node node = menus::make(s, MenuKind::Submenu);
    node->id = std::move(id);
    node->text = std::move(text);
    node->items = std::move(items);
    return node;
  };
  menus::Node about =
      menus::node_from(s, MenuKind::Predefined, Json{{"item", {{"About", nullptr}}}}, 0).value();
  menus::Node menu = menus::make(s, MenuKind::Menu);
  menu->id = std::to_string(s.menus.next_id++);
  menu->items = {
      submenu(std::to_string(s.menus.next_id++), "Edit",
              {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
               predefined("Copy"), predefined("Paste"), predefined("SelectAll")}),
      submenu("__window_menu__", "Window",
              {predefined("Minimize"), predefined("Maximize"), predefined("CloseWindow")}),
      submenu("__help_menu__", "Help", {about}),
  };
  // The menu is made and handed to the page but not shown; that takes one of the commands below.
  return Json::array({s.add(menu), menu->id});
}

PluginResult menu_set_as_app_menu(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, {MenuKind::Menu}, "place as the application's menu");
  if (!menu) return std::unexpected(menu.error());
  // The slot is changed before show_bar, which reads it. If a window menu is set, that one stays
  // in the bar and the new application menu waits behind it.
  menus::Node previous = std::exchange(s.menus.app_menu, *menu);
  menus::show_bar(s);
  return menus::previous_reply(s, previous);
}

PluginResult menu_set_as_window_menu(PluginState& s, const Json& args) {
  auto menu = menus::node_of(s, args, {MenuKind::Menu}, "place as a window's menu");
  if (!menu) return std::unexpected(menu.error());
  // Checked before the exchange, so a wrong window name leaves the current menu in place.
  if (!menus::main_window_named(member(args, "window"))) return failure("window not found");
  menus::Node previous = std::exchange(s.menus.window_menu, *menu);
  menus::show_bar(s);
  return menus::previous_reply(s, previous);
}

// The application's Help and Window menus are macOS notions: nothing to do
// elsewhere, whatever the menu.
PluginResult menu_set_as_macos_menu(PluginState&, const Json&) {
  return Json();
}

PluginResult menu_text(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, menus::kTexts, "text");
  if (!node) return std::unexpected(node.error());
  return Json((*node)->text);
}

PluginResult menu_set_text(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, menus::kTexts, "text");
  if (!node) return std::unexpected(node.error());
  auto text = required_text(args, "text");
  // The text is read before the node is changed, so a missing one leaves the old text and draws
  // nothing.
  if (!text) return std::unexpected(text.error());
  (*node)->text = *text;
  menus::changed(s, *node);
  return Json();
}

PluginResult menu_is_enabled(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, menus::kSwitches, "enabled state");
  if (!node) return std::unexpected(node.error());
  return Json((*node)->enabled);
}

PluginResult menu_set_enabled(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, menus::kSwitches, "enabled state");
  if (!node) return std::unexpected(node.error());
  const Json& enabled = member(args, "enabled");
  // The value must be a real boolean; it is not taken as true when left out, as node_from does for
  // a new item.
  if (!enabled.is_boolean()) return failure("missing required key enabled");
  (*node)->enabled = enabled.get<bool>();
  menus::changed(s, *node);
  return Json();
}

PluginResult menu_set_accelerator(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, menus::kShortcuts, "accelerator");
  if (!node) return std::unexpected(node.error());
  const Json& accelerator = member(args, "accelerator");
  // Null takes the shortcut away. A text that cannot be parsed returns below before the
  // assignment, so the old shortcut stays.
  if (accelerator.is_null()) {
    (*node)->accelerator.reset();
  } else if (!accelerator.is_string()) {
    return failure("accelerator must be a text or null");
  } else {
    auto parsed = parse_accelerator(accelerator.get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    (*node)->accelerator = *parsed;
  }
  menus::changed(s, *node);
  return Json();
}

PluginResult menu_is_checked(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, {MenuKind::Check}, "check mark");
  if (!node) return std::unexpected(node.error());
  return Json((*node)->checked);
}

PluginResult menu_set_checked(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, {MenuKind::Check}, "check mark");
  if (!node) return std::unexpected(node.error());
  const Json& checked = member(args, "checked");
  if (!checked.is_boolean()) return failure("missing required key checked");
  (*node)->checked = checked.get<bool>();
  // Here the bar must be sent again, unlike after a click, where the toolkit has already changed
  // the mark it drew.
  menus::changed(s, *node);
  return Json();
}

PluginResult menu_set_icon(PluginState& s, const Json& args) {
  auto node = menus::node_of(s, args, {MenuKind::Icon}, "icon");
  if (!node) return std::unexpected(node.error());
  // Null clears the icon, while a picture that is refused leaves the present one as it is.
  auto icon = menus::icon_argument(s, member(args, "icon"));
  if (!icon) return std::unexpected(icon.error());
  (*node)->icon = *icon;
  menus::changed(s, *node);
  return Json();
}

}  // namespace pexora::shell
