// A control socket for the desktop tests, listening only when the
// environment variable TROVADEX_TEST_CONTROL names a socket path. One JSON
// line per connection, one JSON line back:
//   {"op":"state"}                  {"visible","minimized","presented",
//                                   "page_released","uri"}
//   {"op":"eval","script":BODY}     runs BODY as an async function in the page;
//                                   {"ok":true,"value":RESULT}
//   {"op":"snapshot","path":P}      writes the web view as PNG to P
//   {"op":"tray","id":ID}           the tray menu entry ID ("quit", "show_window")
//   {"op":"tray_click"}             a left click on the tray icon
//   {"op":"close"}                  the window manager's close request
//   {"op":"focus"}                  raises the window and gives it the focus
//   {"op":"load","url":U}           loads U in the main window, bypassing the
//                                   navigation rule (to test the origin check)
//   {"op":"dialog","response":R[,"path":P]}  answers the newest dialog the
//                                   page opened: "accept" (with P chosen in a
//                                   file dialog) or anything else to cancel
//   {"op":"tray_state","id":ID}     {"exists","visible","tooltip","title"}
//   {"op":"menu"}                   {"popup","bar"}: the entries of the page's
//                                   shown popup menu and of the window's menu
//                                   bar ([{"text","enabled"[,"checked"][,"items"]}]
//                                   or {"separator":true}), or null
//   {"op":"menu","activate":[T...][,"bar":true]}  chooses the entry reached
//                                   by the texts T in the popup (or the bar)
// state also says whether the window is "focused" and gives its "icon"
// ([width, height]) and the open "dialog" ({"title","file_chooser"[,"text"]},
// or null).
// With "label":L, state, eval, snapshot, close and focus act on the in-app
// browser window L instead; its state is {"exists","visible","uri","title",
// "width","height","focused","icon"}.
// Only the same user may connect (SO_PEERCRED); the socket is 0600.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace pexora::shell {

class GtkShell;

class TestControl {
 public:
  // None when the variable is not set or the socket cannot be made.
  static std::unique_ptr<TestControl> from_environment(GtkShell& shell);
  ~TestControl();

  struct Impl;

 private:
  explicit TestControl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexora::shell
