/*
 * Builds GTK menus from lists of MenuEntry, either as a popup or as the window's menu bar, and
 * carries out what the user picks. Both kinds go through build() and entry_widget(), which call
 * each other for submenus and give every item that can act a Target. Activation hands that Target
 * to act(), which runs an editing command on the page, shows the about dialog or reports the
 * entry's key to the callback. At most one popup is held, and it is destroyed from an idle
 * callback after it closes. The bar sits with the page in a box that is made once and then kept.
 */
#include "shell/gtk/gtk_menus.h"

#include <string_view>

namespace pexora::shell {

// What an entry's activation carries.
struct GtkMenus::Target {
  // self is a bare pointer, so no menu item may be activated after its GtkMenus is gone. The other
  // members are copies, so the entry list need not outlive the build.
  GtkMenus* self;
  MenuEntry::Kind kind;
  std::uint64_t key;
  std::optional<AboutFacts> about;
};

namespace gtk_menus {

constexpr int kIconSize = 16;

// Expects four bytes per pixel without row padding: a 16 by 16 icon needs exactly 1024 bytes, and
// any other length gives null. A size of 0 or less keeps the icon's own dimensions; otherwise it
// is stretched to a square. The caller owns the returned reference.
GdkPixbuf* pixbuf_of(const MenuIconImage& icon, int size) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's buffer; it takes
  // its own reference to the bytes, which is why ours can be dropped.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                              icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  if (size <= 0 || (icon.width == size && icon.height == size)) return full;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

// A theme name wins over pixel data. Null means there is no usable image, and entry_widget() then
// builds a plain item.
GtkWidget* icon_widget(const MenuIconImage& icon) {
  if (!icon.themed.empty())
    return gtk_image_new_from_icon_name(icon.themed.c_str(), GTK_ICON_SIZE_MENU);
  GdkPixbuf* pixbuf = pixbuf_of(icon, kIconSize);
  if (pixbuf == nullptr) return nullptr;
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

// The predefined edit entries' own shortcuts.
std::optional<MenuAccelerator> standard_accelerator(MenuEntry::Kind kind) {
  const char* key = kind == MenuEntry::Kind::Copy        ? "c"
                    : kind == MenuEntry::Kind::Cut       ? "x"
                    : kind == MenuEntry::Kind::Paste     ? "v"
                    : kind == MenuEntry::Kind::SelectAll ? "a"
                                                         : nullptr;
  if (key == nullptr) return std::nullopt;
  MenuAccelerator shortcut;
  shortcut.key = key;
  shortcut.ctrl = true;
  return shortcut;
}

GdkModifierType modifiers_of(const MenuAccelerator& a) {
  int mods = 0;
  if (a.ctrl) mods |= GDK_CONTROL_MASK;
  if (a.alt) mods |= GDK_MOD1_MASK;
  if (a.shift) mods |= GDK_SHIFT_MASK;
  if (a.super) mods |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mods);
}

// A press the popup can take its grab from, as if the pointer had just
// been pressed over the window: a page's call comes with no event of its
// own.
GdkEvent* trigger_event(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free() releases the event's window, so the event needs a reference of its own.
  event->button.window = GDK_WINDOW(g_object_ref(native));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.button = 3;
  // Without a pointer device the coordinates stay at the zeros gdk_event_new() set.
  if (pointer != nullptr) {
    gdk_event_set_device(event, pointer);
    double x = 0;
    double y = 0;
    gdk_window_get_device_position_double(native, pointer, &x, &y, nullptr);
    event->button.x = x;
    event->button.y = y;
    gdk_device_get_position_double(pointer, nullptr, &event->button.x_root, &event->button.y_root);
  }
  return event;
}

}  // namespace gtk_menus

// Translates "&" mnemonics to GTK's "_" ones: "&Save_as && go" becomes "_Save__as & go". A literal
// underscore is doubled so that GTK does not take it for a mnemonic, and a lone "&" at the very
// end is kept as text.
std::string toolkit_mnemonic(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (text[i] == '&' && i + 1 < text.size()) {
      out += '_';
    } else {
      out += text[i];
    }
  }
  return out;
}

GtkMenus::GtkMenus(GtkWindow* window, WebKitWebView* view,
                   std::function<void(std::uint64_t)> chosen)
    : window_(window), view_(view), chosen_(std::move(chosen)) {}

GtkMenus::~GtkMenus() {
  // A pending idle callback holds this object as a bare pointer, so it is cancelled before the
  // object goes.
  if (popup_drop_ != 0) g_source_remove(popup_drop_);
  if (popup_ != nullptr) gtk_widget_destroy(popup_);
  set_bar(std::nullopt);
}

GtkWidget* GtkMenus::shown_popup() const {
  // A closed popup stays in popup_ until the idle callback runs, so the pointer alone does not
  // tell whether a menu is showing.
  return popup_ != nullptr && gtk_widget_get_visible(popup_) ? popup_ : nullptr;
}

void GtkMenus::act(const Target& target) {
  switch (target.kind) {
    case MenuEntry::Kind::Copy:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuEntry::Kind::Cut:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuEntry::Kind::Paste:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuEntry::Kind::SelectAll:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case MenuEntry::Kind::About:
      if (target.about) show_about(*target.about);
      break;
    default:
      // Every kind not handled above ends here, check entries included; the key is all the
      // callback learns.
      chosen_(target.key);
  }
}

// Returns at once instead of waiting for the user: the dialog is modal for the window but runs in
// the main loop and destroys itself on its response.
void GtkMenus::show_about(const AboutFacts& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), window_);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Empty facts are skipped, so the dialog keeps GTK's defaults for them.
  auto set = [](const std::string& value, auto setter, GtkAboutDialog* target) {
    if (!value.empty()) setter(target, value.c_str());
  };
  set(about.name, &gtk_about_dialog_set_program_name, d);
  set(about.version, &gtk_about_dialog_set_version, d);
  set(about.comments, &gtk_about_dialog_set_comments, d);
  set(about.copyright, &gtk_about_dialog_set_copyright, d);
  set(about.license, &gtk_about_dialog_set_license, d);
  set(about.website, &gtk_about_dialog_set_website, d);
  set(about.website_label, &gtk_about_dialog_set_website_label, d);
  std::vector<const char*> authors;
  for (const auto& a : about.authors) authors.push_back(a.c_str());
  // GTK expects a null-terminated array, so a size of 1 means there are no authors. It copies the
  // strings, and the local vector may go afterwards.
  authors.push_back(nullptr);
  if (authors.size() > 1) gtk_about_dialog_set_authors(d, authors.data());
  if (about.icon) {
    if (!about.icon->themed.empty()) {
      gtk_about_dialog_set_logo_icon_name(d, about.icon->themed.c_str());
    } else if (GdkPixbuf* logo = gtk_menus::pixbuf_of(*about.icon, 0)) {
      gtk_about_dialog_set_logo(d, logo);
      g_object_unref(logo);
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// Separators, submenus and headers return early, without an activation handler. Each remaining
// item gets its shortcut first and then a Target. The item is returned with GTK's floating
// reference, which the menu takes over when build() appends it.
GtkWidget* GtkMenus::entry_widget(const MenuEntry& entry, GtkAccelGroup* accel) {
  using Kind = MenuEntry::Kind;
  if (entry.kind == Kind::Separator) return gtk_separator_menu_item_new();
  const std::string label = toolkit_mnemonic(entry.text);
  GtkWidget* item = nullptr;
  GtkWidget* text = nullptr;  // the accelerator's label
  if (entry.kind == Kind::Check) {
    item = gtk_check_menu_item_new_with_mnemonic(label.c_str());
    // Set before the handler is connected: setting the mark activates.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
  } else if (GtkWidget* image = entry.icon ? gtk_menus::icon_widget(*entry.icon) : nullptr) {
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // An item with an icon has a box as its child, so it needs its own accelerator label, tied to
    // the item to show its shortcut.
    text = gtk_accel_label_new("");
    gtk_label_set_text_with_mnemonic(GTK_LABEL(text), label.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_mnemonic(label.c_str());
  }
  // Plain and check items made from a mnemonic already contain an accelerator label as their
  // child.
  if (text == nullptr) text = gtk_bin_get_child(GTK_BIN(item));
  gtk_widget_set_sensitive(item, entry.enabled && entry.kind != Kind::Header);
  if (entry.kind == Kind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    // The accelerator group is passed down, so shortcuts inside a bar's submenus work too.
    build(GTK_MENU_SHELL(submenu), entry.items, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
  }
  if (entry.kind == Kind::Header) return item;
  // An entry's own accelerator takes precedence over the standard one for its kind.
  if (auto shortcut =
          entry.accelerator ? entry.accelerator : gtk_menus::standard_accelerator(entry.kind)) {
    const guint key = gdk_keyval_from_name(shortcut->key.c_str());
    const GdkModifierType mods = gtk_menus::modifiers_of(*shortcut);
    // An unknown key name gives VoidSymbol, and the item is then left without a shortcut.
    if (key != GDK_KEY_VoidSymbol && accel != nullptr) {
      // In the window's bar the shortcut works as well as shows.
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    } else if (key != GDK_KEY_VoidSymbol && GTK_IS_ACCEL_LABEL(text)) {
      // Popups are built without an accelerator group, so here the shortcut is only displayed.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(text), key, mods);
    }
  }
  // The closure owns the Target: the notify function deletes it when the handler is released,
  // which happens with the item.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* target = static_cast<Target*>(data);
        target->self->act(*target);
      }),
      new Target{this, entry.kind, entry.key, entry.about},
      [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
  return item;
}

void GtkMenus::build(GtkMenuShell* shell, const std::vector<MenuEntry>& items,
                     GtkAccelGroup* accel) {
  for (const auto& entry : items) gtk_menu_shell_append(shell, entry_widget(entry, accel));
}

void GtkMenus::drop_popup() {
  if (popup_drop_ != 0) {
    g_source_remove(popup_drop_);
    popup_drop_ = 0;
  }
  if (popup_ != nullptr) {
    gtk_widget_destroy(popup_);
    popup_ = nullptr;
  }
}

// The window test comes before drop_popup(), so a failed call leaves an earlier popup as it was.
std::expected<void, std::string> GtkMenus::popup(const std::vector<MenuEntry>& items,
                                                 std::optional<std::pair<double, double>> at) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window_))) {
    return std::unexpected("the window is not shown");
  }
  // Also cancels a pending drop from the previous popup, which would otherwise destroy the new
  // one.
  drop_popup();
  popup_ = gtk_menu_new();
  build(GTK_MENU_SHELL(popup_), items, nullptr);
  gtk_widget_show_all(popup_);
  gtk_menu_attach_to_widget(GTK_MENU(popup_), GTK_WIDGET(window_), nullptr);
  // Once closed the menu goes, after the chosen entry has acted.
  g_signal_connect(popup_, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     auto* self = static_cast<GtkMenus*>(data);
                     // One scheduled drop is enough, should the menu report its closing twice.
                     if (self->popup_drop_ != 0) return;
                     // GTK deactivates a menu before it activates the chosen item, so destroying
                     // the menu right here would take the item away too early.
                     self->popup_drop_ = g_idle_add(
                         [](gpointer d) -> gboolean {
                           auto* menus = static_cast<GtkMenus*>(d);
                           // Cleared first, so that drop_popup() does not try to remove the source
                           // that is running at this moment.
                           menus->popup_drop_ = 0;
                           menus->drop_popup();
                           return G_SOURCE_REMOVE;
                         },
                         self);
                   }),
                   this);
  GdkEvent* trigger = gtk_menus::trigger_event(window_);
  if (at) {
    // Fractions are cut off, so 10.7 becomes 10; the menu's top left corner is placed on that
    // point, in the coordinates of the window.
    const GdkRectangle point{static_cast<int>(at->first), static_cast<int>(at->second), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup_), native, &point, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), trigger);
  }
  gdk_event_free(trigger);
  return {};
}

// No value removes the bar, while an empty list still shows an empty one. The old bar and its
// accelerator group are always discarded first, so shortcuts of a replaced bar stop working.
void GtkMenus::set_bar(const std::optional<std::vector<MenuEntry>>& items) {
  if (bar_ != nullptr) {
    gtk_widget_destroy(bar_);
    bar_ = nullptr;
  }
  if (accel_ != nullptr) {
    gtk_window_remove_accel_group(window_, accel_);
    // Drops the reference kept since gtk_accel_group_new(); the window's own went with the removal
    // above.
    g_object_unref(accel_);
    accel_ = nullptr;
  }
  if (!items) return;
  if (box_ == nullptr) {
    // The page moves into a box under the bar, once.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* page = GTK_WIDGET(view_);
    // Removing the page drops the window's reference, which could be the last one, so an extra one
    // keeps the view alive during the move. The view must still be a direct child of the window at
    // this point.
    g_object_ref(page);
    gtk_container_remove(GTK_CONTAINER(window_), page);
    gtk_box_pack_end(GTK_BOX(box_), page, TRUE, TRUE, 0);
    g_object_unref(page);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(box_);
  }
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);
  bar_ = gtk_menu_bar_new();
  build(GTK_MENU_SHELL(bar_), *items, accel_);
  // The page is packed from the end and the bar from the start, so a bar added later still lands
  // above the page.
  gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(bar_);
}

}  // namespace pexora::shell
