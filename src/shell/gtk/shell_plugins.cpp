/*
 * Answers the page's plugin commands by finding plugin and command in a sorted table and calling
 * that row's function with the shared State and the JSON arguments. Most rows return a result,
 * which invoke hands to the reply; the dialog and process rows take the reply and call it
 * themselves. Open files, line readers, watchers, images, menus and trays stay in State::resources
 * under a number that the page sends back as "rid". File rows that take a path get it through
 * State::fs_path, which holds it to the download folder. Failures travel as text and end as a
 * rejected call.
 */
#include "shell/gtk/shell_plugins.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "app/app_context.h"
#include "px/utils/text.h"
#include "shell/gtk/image_plugin.h"
#include "shell/gtk/menu_plugin.h"
#include "shell/gtk/plugin_support.h"
#include "shell/gtk/window_plugin.h"
#include "shell/shell.h"

namespace pexora::shell {

namespace fs = std::filesystem;
using Json = PluginJson;
using namespace plugin_args;

namespace {

// The bound is 1,048,576 bytes for one line. fs_read_text_file_lines_next fails past it, so a file
// without line breaks cannot fill the memory.
constexpr std::size_t kMaxLineBytes = 1 << 20;
// fs_read_dir stops at this number and answers with the entries it has by then, without an error.
constexpr std::size_t kMaxDirEntries = 100000;

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// --- paths ----------------------------------------------------------------

// The lexical form without "." and ".." and without a trailing separator.
fs::path tidy(const fs::path& path) {
  // lexically_normal keeps a trailing separator: "/a/b/../c/" becomes "/a/c/", whose filename is
  // empty, and parent_path then gives "/a/c". The root is exempt because its filename is empty
  // too. An empty text becomes ".". The work is on the text alone: no link is resolved and nothing
  // needs to exist.
  fs::path out = path.lexically_normal();
  if (!out.empty() && out.filename().empty() && out != out.root_path()) out = out.parent_path();
  if (out.empty()) out = ".";
  return out;
}

std::optional<BaseDirectory> base_of(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  int n = value.get<int>();
  // Relies on the values of BaseDirectory running from Audio to Template without gaps, because a
  // number between the two is cast as it stands.
  if (n < static_cast<int>(BaseDirectory::Audio) || n > static_cast<int>(BaseDirectory::Template)) {
    return std::nullopt;
  }
  return static_cast<BaseDirectory>(n);
}

// Two failures are told apart: a value that is no base directory at all, and a valid one for which
// the facilities know no folder.
std::expected<fs::path, std::string> base_folder(const ShellFacilities& facilities,
                                                 const Json& value) {
  auto base = base_of(value);
  if (!base) return failure("invalid base directory");
  auto folder = facilities.folder(*base);
  if (!folder) return failure("unknown path");
  return *folder;
}

}  // namespace

// Accepts the download folder and its direct entries, nothing deeper. With the folder at /d,
// "/d/a.txt" passes because its parent is /d, while "/d/sub/a.txt" fails because its parent is the
// plain folder /d/sub. A relative path is refused at once, so callers must have joined it to a
// base before.
bool in_download_scope(const fs::path& download, const fs::path& path) {
  if (download.empty() || !path.is_absolute()) return false;
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
  // text. A download folder reached through a link therefore compares equal to its real place, and
  // a file that is yet to be created can be checked too.
  const fs::path folder = fs::weakly_canonical(tidy(download), ec);
  if (ec) return false;
  const fs::path p = tidy(path);
  // The folder itself is in scope, whether the path has the same text or resolves to the same
  // place.
  if (p == tidy(download) || fs::weakly_canonical(p, ec) == folder) return !ec;
  if (p.filename() == "." || p.filename() == ".." || p.filename().empty()) return false;
  // The parent is resolved but the last part is not. A link lying directly in the folder passes
  // here wherever it points; fs_path then decides by its Links argument whether the command may
  // name it.
  const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  return !ec && parent == folder;
}

// --- the rows ---------------------------------------------------------------

ShellPlugins::State::~State() {
  while (!resources.empty()) close(resources.begin()->first);
}

// Numbers count up and are not handed out again, so a rid the page still holds after closing finds
// nothing rather than some newer resource. A menu node also stores its rid, which lets code that
// reaches the node through another menu see whether the page already holds it.
std::int64_t ShellPlugins::State::add(Resource r) {
  std::int64_t rid = next_rid++;
  if (auto* node = std::get_if<Menu>(&r)) (*node)->rid = rid;
  resources.emplace(rid, std::move(r));
  return rid;
}

// Releases what the resource types do not free by themselves: OpenFile keeps a bare descriptor and
// Watcher bare monitor pointers. Readers, images and menus are freed or let go by erase. Closing a
// Tray drops only the page's handle; the icon stays until tray_remove_by_id. An unknown rid is
// ignored.
void ShellPlugins::State::close(std::int64_t rid) {
  auto it = resources.find(rid);
  if (it == resources.end()) return;
  if (auto* f = std::get_if<OpenFile>(&it->second); f && f->fd >= 0) ::close(f->fd);
  if (auto* w = std::get_if<Watcher>(&it->second)) {
    for (GFileMonitor* m : w->monitors) {
      // fs_watch connected the handler with this State as its data, so matching on the data finds
      // it. Disconnecting comes first, so that no report reaches watched while the watcher is
      // being taken apart; cancelling then stops the monitor even if something else still holds a
      // reference.
      g_signal_handlers_disconnect_matched(m, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      g_file_monitor_cancel(m);
      g_object_unref(m);
    }
  }
  // A menu lives on in the menus that hold it; it gets a new id when the
  // page is handed it again.
  if (auto* node = std::get_if<Menu>(&it->second); node && (*node)->rid == rid) (*node)->rid = 0;
  resources.erase(it);
}

std::expected<fs::path, std::string> ShellPlugins::State::fs_path(const Json& args,
                                                                  std::string_view key,
                                                                  std::string_view base_key,
                                                                  Links links) {
  auto text = required_text(args, key);
  if (!text) return std::unexpected(text.error());
  fs::path path = *text;
  const Json& base = member(member(args, "options"), base_key);
  // An absent base and a null one are the same here. Without a base a relative path stays
  // relative, and the scope check below refuses it.
  if (!base.is_null()) {
    auto folder = base_folder(facilities, base);
    if (!folder) return std::unexpected(folder.error());
    // operator/ lets an absolute second part replace the first: with the folder /d, "a.txt" gives
    // "/d/a.txt" but "/x/a.txt" stays as it is. That is why the scope is checked on the joined
    // result and not on the base.
    path = *folder / path;
  }
  // Tidying must come before the scope check: "/d/../x" is reduced to "/x" and judged as that.
  path = tidy(path);
  auto download = facilities.folder(BaseDirectory::Download);
  // The error carries the path as the page wrote it, not the joined form. A desktop without a
  // known download folder gives the same answer as a path outside it.
  const auto forbidden = failure(fmt::format("forbidden path: {}", *text));
  if (!download || !in_download_scope(*download, path)) return forbidden;
  std::error_code ec;
  // A link in the folder may point anywhere: only commands that act on
  // the link itself may name one.
  if (links == Links::Follow && path != tidy(*download) && fs::is_symlink(path, ec)) {
    return forbidden;
  }
  return path;
}

// Turns a monitor's signal into the page's watch event. The signal brings only the monitor, so the
// owner is found by searching the watchers; a watcher of three paths has three monitors, which all
// report under its one rid.
void ShellPlugins::State::watched(GFileMonitor* monitor, GFile* file, GFile* other,
                                  GFileMonitorEvent event) {
  std::int64_t rid = 0;
  for (const auto& [id, r] : resources) {
    const auto* w = std::get_if<Watcher>(&r);
    if (w && std::find(w->monitors.begin(), w->monitors.end(), monitor) != w->monitors.end()) {
      rid = id;
    }
  }
  // Rids start at 1, so 0 means that no watcher holds the monitor.
  if (rid == 0) return;
  const char* kind = nullptr;
  // Kinds without a case are dropped, among them the plain CHANGED event: a file being written is
  // reported as "modify" at the hint that its changes are done, not at each step on the way.
  switch (event) {
    case G_FILE_MONITOR_EVENT_CREATED:
      kind = "create";
      break;
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      kind = "modify";
      break;
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
      kind = "modify";
      break;
    case G_FILE_MONITOR_EVENT_DELETED:
      kind = "remove";
      break;
    case G_FILE_MONITOR_EVENT_RENAMED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
      kind = "rename";
      break;
    default:
      return;
  }
  Json paths = Json::array();
  // A rename brings the old name in file and the new one in other, so paths holds both in that
  // order. Where there is no second file the pointer is null and paths has one entry.
  for (GFile* f : {file, other}) {
    if (f == nullptr) continue;
    char* p = g_file_get_path(f);
    // A file without a local path gives null and is left out. The text is copied into the JSON, so
    // it can be freed right after; g_free accepts null.
    if (p != nullptr) paths.push_back(p);
    g_free(p);
  }
  facilities.emit(kWatchEvent, Json{{"rid", rid}, {"kind", kind}, {"paths", paths}});
}

namespace {

using State = ShellPlugins::State;
// A synchronous row answers at once; an asynchronous one calls the reply
// itself.
using SyncBody = PluginResult (*)(State&, const Json&);
using AsyncBody = void (*)(State&, const Json&, PluginReply);

// A table row sets one of the two functions, and invoke looks at async first. The key built in
// find_row sets neither, since it serves for comparing only.
struct Row {
  std::string_view plugin;
  std::string_view command;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// --- app --------------------------------------------------------------------

PluginResult app_bundle_type(State&, const Json&) {
  // Only a bundler's package carries a bundle type; this program is
  // installed as it was built.
  return Json();
}

PluginResult app_identifier(State& s, const Json&) {
  return Json(s.program.identifier);
}

PluginResult app_name(State& s, const Json&) {
  return Json(s.program.name);
}

PluginResult app_shell_version(State& s, const Json&) {
  return Json(s.facilities.shell_version());
}

PluginResult app_version(State& s, const Json&) {
  return Json(s.program.version);
}

// The application events a page may listen to: the back button of a phone,
// which never comes on this desktop.
bool app_event_known(std::string_view event) {
  return event == "back-button";
}

// A channel the page passes: "__CHANNEL__:<id>".
std::expected<std::uint32_t, std::string> channel_of(const Json& value) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  const std::string text = value.is_string() ? value.get<std::string>() : "";
  std::uint32_t id = 0;
  const char* digits = text.data() + kPrefix.size();
  const char* end = text.data() + text.size();
  // from_chars has to stop exactly at the end: "__CHANNEL__:7" gives 7, while "__CHANNEL__:7x"
  // stops before the x and is refused. The test for digits == end refuses a prefix with nothing
  // after it.
  if (!text.starts_with(kPrefix) || digits == end || std::from_chars(digits, end, id).ptr != end) {
    return failure("handler must be a channel");
  }
  return id;
}

PluginResult app_register_listener(State& s, const Json& args) {
  auto event = required_text(args, "event");
  if (!event) return std::unexpected(event.error());
  if (!app_event_known(*event)) return failure(fmt::format("unknown app event {}", *event));
  auto channel = channel_of(member(args, "handler"));
  if (!channel) return std::unexpected(channel.error());
  // Duplicates are not looked for: registering the same event and channel twice leaves two
  // entries.
  s.app_listeners.push_back({*event, *channel});
  return Json();
}

PluginResult app_remove_listener(State& s, const Json& args) {
  auto event = required_text(args, "event");
  if (!event) return std::unexpected(event.error());
  if (!app_event_known(*event)) return failure(fmt::format("unknown app event {}", *event));
  auto channel = integer_of(args, "channelId");
  if (!channel) return std::unexpected(channel.error());
  // Takes out every entry with this event and channel, so one removal undoes repeated
  // registrations. Finding none is no error.
  std::erase_if(s.app_listeners, [&](const State::AppListener& l) {
    return l.event == *event && l.channel == *channel;
  });
  return Json();
}

// --- deep-link --------------------------------------------------------------

PluginResult deep_link_get_current(State& s, const Json&) {
  // Without start links the page gets null, not an empty list.
  if (s.program.start_links.empty()) return Json();
  return Json(s.program.start_links);
}

// --- event ------------------------------------------------------------------

// The characters an event name may hold, as the page's API checks them.
std::expected<std::string, std::string> event_name(const Json& args) {
  auto name = required_text(args, "event");
  if (!name) return name;
  // The empty name is tested apart because all_of is true for an empty range. The characters are
  // taken as unsigned char since isalnum is undefined for negative values. "menu-event" passes,
  // "menu event" fails at the space.
  bool ok = !name->empty() && std::all_of(name->begin(), name->end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!ok) {
    return failure("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return name;
}

PluginResult event_listen(State& s, const Json& args) {
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  s.facilities.listen(*name);
  // The number comes from a counter shared with notification_register_listener and is not stored:
  // event_unlisten goes by the event's name alone, so each listen needs its own unlisten.
  return Json(s.next_listener++);
}

PluginResult event_unlisten(State& s, const Json& args) {
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  s.facilities.unlisten(*name);
  return Json();
}

PluginResult event_emit(State& s, const Json& args) {
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  // A missing payload is emitted as null, which is what member returns for an absent key.
  s.facilities.emit(*name, member(args, "payload"));
  return Json();
}

// The target is a window's label, or {kind, label}; only the main window's
// page takes events, so any other target gets nothing.
PluginResult event_emit_to(State& s, const Json& args) {
  auto name = event_name(args);
  if (!name) return std::unexpected(name.error());
  const Json& target = member(args, "target");
  std::string label;
  if (target.is_string()) {
    label = target.get<std::string>();
  } else if (target.is_object()) {
    std::string kind = text_of(target, "kind").value_or("");
    if (kind == "Any") label = std::string(kMainWindow);
    // A label beside the kind wins. {"kind":"Any"} alone keeps the main window set above; another
    // kind without a label leaves the label empty, so nothing is emitted and the call still
    // succeeds.
    label = text_of(target, "label").value_or(label);
  } else {
    return failure("missing required key target");
  }
  if (label == kMainWindow) s.facilities.emit(*name, member(args, "payload"));
  return Json();
}

// --- dialog -----------------------------------------------------------------

MessageDialogSpec message_spec(const Json& args) {
  MessageDialogSpec spec;
  spec.title = text_of(args, "title").value_or("");
  spec.message = text_of(args, "message").value_or("");
  // The kind is compared in lower case, so "Warning" counts as "warning". Whatever is neither a
  // warning nor an error, such as "question", is shown as "info".
  std::string kind = px::ascii_lower(text_of(args, "kind").value_or("info"));
  spec.kind = kind == "warning" || kind == "error" ? kind : "info";
  return spec;
}

void dialog_ask(State& s, const Json& args, PluginReply reply) {
  MessageDialogSpec spec = message_spec(args);
  spec.ok_label = text_of(args, "yesButtonLabel").value_or("Yes");
  spec.cancel_label = text_of(args, "noButtonLabel").value_or("No");
  // The lambda holds its own copy of the reply, because the user's answer may come long after this
  // function has returned. The other dialog rows do the same.
  s.facilities.message_dialog(spec, [reply](bool yes) { reply(Json(yes)); });
}

void dialog_confirm(State& s, const Json& args, PluginReply reply) {
  MessageDialogSpec spec = message_spec(args);
  spec.ok_label = text_of(args, "okButtonLabel").value_or("Ok");
  spec.cancel_label = text_of(args, "cancelButtonLabel").value_or("Cancel");
  s.facilities.message_dialog(spec, [reply](bool ok) { reply(Json(ok)); });
}

void dialog_message(State& s, const Json& args, PluginReply reply) {
  MessageDialogSpec spec = message_spec(args);
  spec.ok_label = text_of(args, "okButtonLabel").value_or("Ok");
  // This form has no cancel label and answers null whichever way the dialog ends, so the page
  // learns just that it is over.
  s.facilities.message_dialog(spec, [reply](bool) { reply(Json()); });
}

// Reads the options that the open and save dialogs share. A save dialog names one file, so
// multiple and directory are not read for it and keep their defaults.
std::expected<FileDialogSpec, std::string> file_spec(const Json& args, bool save) {
  const Json& options = member(args, "options");
  FileDialogSpec spec;
  spec.save = save;
  spec.title = text_of(options, "title").value_or("");
  if (!save) {
    spec.multiple = flag_of(options, "multiple");
    spec.directory = flag_of(options, "directory");
  }
  if (auto path = text_of(options, "defaultPath")) spec.default_path = fs::path(*path);
  const Json& filters = member(options, "filters");
  if (filters.is_array()) {
    for (const auto& f : filters) {
      FileFilter filter;
      filter.name = text_of(f, "name").value_or("");
      // Iterating the null that member returns for a missing key runs zero times, so a filter
      // without extensions ends up empty.
      for (const auto& e : member(f, "extensions")) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
      // A filter left with no extension is dropped rather than passed on to the dialog.
      if (!filter.extensions.empty()) spec.filters.push_back(std::move(filter));
    }
  } else if (!filters.is_null()) {
    return failure("filters must be a list");
  }
  return spec;
}

void dialog_open(State& s, const Json& args, PluginReply reply) {
  auto spec = file_spec(args, false);
  if (!spec) return reply(std::unexpected(spec.error()));
  // Copied out because the lambda runs when spec may be gone.
  bool multiple = spec->multiple;
  s.facilities.file_dialog(*spec, [reply, multiple](std::vector<fs::path> chosen) {
    // An empty list means the user chose nothing and becomes null. Otherwise the shape follows the
    // request, not the count: with multiple set, one chosen file still comes as a list of one.
    if (chosen.empty()) return reply(Json());
    if (!multiple) return reply(Json(chosen.front().string()));
    Json all = Json::array();
    for (const auto& p : chosen) all.push_back(p.string());
    reply(all);
  });
}

void dialog_save(State& s, const Json& args, PluginReply reply) {
  auto spec = file_spec(args, true);
  if (!spec) return reply(std::unexpected(spec.error()));
  s.facilities.file_dialog(*spec, [reply](std::vector<fs::path> chosen) {
    reply(chosen.empty() ? Json() : Json(chosen.front().string()));
  });
}

// --- fs ---------------------------------------------------------------------

Json file_info(const struct stat& st, bool link) {
  // Whole milliseconds since the epoch: 2 s and 500,000,000 ns give 2 * 1000 + 500 = 2500. The
  // widening to 64 bits comes before the multiplication.
  auto ms = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  Json out;
  out["isFile"] = S_ISREG(st.st_mode);
  out["isDirectory"] = S_ISDIR(st.st_mode);
  out["isSymlink"] = link;
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["mtime"] = ms(st.st_mtim);
  out["atime"] = ms(st.st_atim);
  // struct stat carries no creation time, so the page gets null here.
  out["birthtime"] = nullptr;
  // Looks at the owner's write bit alone: mode 0444 is readonly, 0644 is not. It does not tell
  // whether this process may write the file.
  out["readonly"] = (st.st_mode & S_IWUSR) == 0;
  out["fileAttributes"] = nullptr;
  out["dev"] = static_cast<std::uint64_t>(st.st_dev);
  out["ino"] = static_cast<std::uint64_t>(st.st_ino);
  out["mode"] = static_cast<std::uint32_t>(st.st_mode);
  out["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  out["uid"] = static_cast<std::uint32_t>(st.st_uid);
  out["gid"] = static_cast<std::uint32_t>(st.st_gid);
  out["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
  out["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
  out["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
  return out;
}

// The default argument reads errno at the moment of the call, so this has to follow directly on
// the failed system call. Where a close comes in between, or the error sits in an error_code, the
// caller passes the number itself.
std::unexpected<std::string> io_failure(std::string_view what, const fs::path& path,
                                        int error = errno) {
  return failure(fmt::format("failed to {} {}: {}", what, path.string(), system_text(error)));
}

// follow chooses both the link rule and the system call, and the two belong together: stat goes
// with paths that may not be links, lstat with the link itself. isSymlink can be true only in the
// lstat case, because stat describes a link's target.
PluginResult fs_stat_like(State& s, const Json& args, bool follow) {
  auto path = s.fs_path(args, "path", "baseDir", follow ? Links::Follow : Links::Own);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if ((follow ? ::stat(path->c_str(), &st) : ::lstat(path->c_str(), &st)) != 0) {
    return io_failure("get information of", *path);
  }
  return file_info(st, S_ISLNK(st.st_mode));
}

PluginResult fs_stat(State& s, const Json& args) {
  return fs_stat_like(s, args, true);
}
PluginResult fs_lstat(State& s, const Json& args) {
  return fs_stat_like(s, args, false);
}

PluginResult fs_exists(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Own);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link counts as existing even when its target is
  // gone.
  return Json(fs::exists(fs::symlink_status(*path, ec)));
}

std::expected<int, std::string> open_flags(const Json& options) {
  const bool read = flag_of(options, "read", false);
  const bool append = flag_of(options, "append", false);
  // Appending implies writing, so {"append": true} alone is a complete request.
  const bool write = flag_of(options, "write", false) || append;
  const bool truncate = flag_of(options, "truncate", false);
  const bool create = flag_of(options, "create", false);
  const bool create_new = flag_of(options, "createNew", false);
  if (!read && !write) return failure("a file must be opened for reading, writing or both");
  if ((truncate || create || create_new) && !write) {
    return failure("creating or truncating a file needs write access");
  }
  // {"read": true, "append": true} gives O_RDWR here and O_APPEND below; write without read gives
  // O_WRONLY.
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  // createNew wins over create. O_EXCL makes open fail when the name is taken, in one step with
  // the creation, so two programs cannot both believe they made the file.
  if (create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (create) {
    flags |= O_CREAT;
  }
  // O_NOFOLLOW refuses a last part that is a link, also when it became one after fs_path looked.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  return flags | O_CLOEXEC | O_NOFOLLOW;
}

// Shared by fs_open and fs_create, which differ in their flags. The descriptor passes to the new
// resource and stays open until the page closes the rid or State ends.
PluginResult open_file(State& s, const Json& args, int flags) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  mode_t mode = 0644;
  const Json& m = member(member(args, "options"), "mode");
  // The mode matters only when the call creates the file, and the process's umask still applies.
  // JSON has no octal numbers: the page sends 420 for 0644. The mask drops bits beyond the nine
  // permission bits.
  if (m.is_number_integer()) mode = static_cast<mode_t>(m.get<int>() & 0777);
  int fd = ::open(path->c_str(), flags, mode);
  if (fd < 0) return io_failure("open", *path);
  return Json(s.add(State::OpenFile{fd, *path}));
}

PluginResult fs_open(State& s, const Json& args) {
  Json options = member(args, "options");
  if (!options.is_object()) options = Json::object();
  // Reading is the default only when none of the three keys is there. {"read": false} counts as
  // given, so it reaches open_flags unchanged and is refused for asking neither to read nor to
  // write.
  if (!options.contains("read") && !options.contains("write") && !options.contains("append")) {
    options["read"] = true;
  }
  auto flags = open_flags(options);
  if (!flags) return std::unexpected(flags.error());
  return open_file(s, args, *flags);
}

PluginResult fs_create(State& s, const Json& args) {
  // Opens for reading and writing, and empties a file that already exists.
  return open_file(s, args, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
}

PluginResult fs_read(State& s, const Json& args) {
  auto file = s.resource<State::OpenFile>(args);
  if (!file) return std::unexpected(file.error());
  auto len = integer_of(args, "len");
  if (!len) return std::unexpected(len.error());
  if (*len < 0) return failure("len must not be negative");
  // The buffer is bounded before it is allocated: a len of 20 MiB gives 16,777,216 bytes. The
  // negative check above must come first, since the cast would turn -1 into a huge size.
  std::string buffer(std::min<std::size_t>(static_cast<std::size_t>(*len), kMaxTransferBytes), '\0');
  ssize_t n = ::read((*file)->fd, buffer.data(), buffer.size());
  if (n < 0) return io_failure("read", (*file)->path);
  buffer.resize(static_cast<std::size_t>(n));
  // nread may be less than len, so the page goes by this number. For a len above zero, 0 means the
  // end of the file.
  return Json{{"data", bytes_json(buffer)}, {"nread", n}};
}

PluginResult fs_write(State& s, const Json& args) {
  auto file = s.resource<State::OpenFile>(args);
  if (!file) return std::unexpected(file.error());
  auto data = bytes_of(member(args, "data"), "data");
  if (!data) return std::unexpected(data.error());
  // One call to write may take fewer bytes than it was given. The count goes back to the page,
  // which can send the rest.
  ssize_t n = ::write((*file)->fd, data->data(), data->size());
  if (n < 0) return io_failure("write", (*file)->path);
  return Json(n);
}

PluginResult fs_seek(State& s, const Json& args) {
  auto file = s.resource<State::OpenFile>(args);
  if (!file) return std::unexpected(file.error());
  auto offset = integer_of(args, "offset");
  if (!offset) return std::unexpected(offset.error());
  const Json& w = member(args, "whence");
  int whence = w.is_number_integer() ? w.get<int>() : 0;
  constexpr std::array<int, 3> kWhence{SEEK_SET, SEEK_CUR, SEEK_END};
  // The range check guards the array index in the next step. A missing whence is 0, from the
  // start; an offset of -10 with whence 2 lands ten bytes before the end.
  if (whence < 0 || whence > 2) return failure("whence must be 0, 1 or 2");
  off_t at = ::lseek((*file)->fd, static_cast<off_t>(*offset), kWhence[whence]);
  if (at < 0) return io_failure("seek in", (*file)->path);
  return Json(static_cast<std::int64_t>(at));
}

PluginResult fs_fstat(State& s, const Json& args) {
  auto file = s.resource<State::OpenFile>(args);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat((*file)->fd, &st) != 0) return io_failure("get information of", (*file)->path);
  // The link flag can be fixed: both rows that create an OpenFile use O_NOFOLLOW, so the
  // descriptor does not stand for a link.
  return file_info(st, false);
}

PluginResult fs_ftruncate(State& s, const Json& args) {
  auto file = s.resource<State::OpenFile>(args);
  if (!file) return std::unexpected(file.error());
  const Json& l = member(args, "len");
  // A missing len is 0 and empties the file. A len beyond the present size lengthens it with zero
  // bytes.
  std::int64_t len = l.is_number_integer() ? l.get<std::int64_t>() : 0;
  if (len < 0) return failure("len must not be negative");
  if (::ftruncate((*file)->fd, static_cast<off_t>(len)) != 0) {
    return io_failure("truncate", (*file)->path);
  }
  return Json();
}

PluginResult fs_truncate(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  const Json& l = member(args, "len");
  std::int64_t len = l.is_number_integer() ? l.get<std::int64_t>() : 0;
  if (len < 0) return failure("len must not be negative");
  // There is no O_CREAT, so truncating a file that does not exist is an error and does not make
  // one.
  int fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io_failure("truncate", *path);
  int done = ::ftruncate(fd, static_cast<off_t>(len));
  // Saved before the close, which may change errno.
  int error = errno;
  ::close(fd);
  if (done != 0) return io_failure("truncate", *path, error);
  return Json();
}

// The whole file, at most the transfer limit.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io_failure("open", path);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte has come; that is no failure and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return io_failure("read", path, error);
    }
    if (n == 0) break;
    // Checked before appending, so out does not pass the limit; a file of exactly 16 MiB is still
    // read. Counting the bytes that arrive, not the size the file claims, also covers a file that
    // grows meanwhile.
    if (out.size() + static_cast<std::size_t>(n) > kMaxTransferBytes) {
      ::close(fd);
      return failure(fmt::format("failed to read {}: the file is larger than {} bytes",
                                 path.string(), kMaxTransferBytes));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

PluginResult fs_read_file(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes_json(*bytes);
}

PluginResult fs_read_text_file(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(bytes.error());
  // JSON carries text; bytes that are not UTF-8 become replacement marks.
  return Json(px::lossy_utf8(*bytes));
}

PluginResult fs_read_text_file_lines(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  auto in = std::make_unique<std::ifstream>(*path, std::ios::binary);
  if (!*in) return io_failure("open", *path);
  // The stream moves into the resource and keeps its place in the file there, so each call of
  // fs_read_text_file_lines_next goes on where the last one stopped.
  return Json(s.add(State::LineReader{std::move(in)}));
}

// The next line without its line break, or null at the end.
PluginResult fs_read_text_file_lines_next(State& s, const Json& args) {
  auto reader = s.resource<State::LineReader>(args);
  if (!reader) return std::unexpected(reader.error());
  std::ifstream& in = *(*reader)->in;
  std::string line;
  char c = 0;
  // Tells an empty line from the end of the file: "a\n\nb" gives "a", "", "b" and then null. A
  // last line without a line break still counts, since its characters set the flag.
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') break;
    if (line.size() >= kMaxLineBytes) return failure("the line is too long");
    line += c;
  }
  if (!any) return Json();
  // A file with CRLF line ends leaves the carriage return at the end of the line; "a\r\n" is
  // answered as "a".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Json(px::lossy_utf8(line));
}

PluginResult fs_read_dir(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::directory_iterator it(*path, ec);
  // The filesystem library reports through ec and need not set errno, so the number is passed on
  // explicitly.
  if (ec) return io_failure("read the directory", *path, ec.value());
  Json out = Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || out.size() >= kMaxDirEntries) break;
    std::error_code e;
    // Does not follow links: a link to a folder is listed as a symlink, neither directory nor
    // file. An entry whose status cannot be read is listed with the three flags false.
    auto status = it->symlink_status(e);
    out.push_back(Json{{"name", it->path().filename().string()},
                       {"isDirectory", fs::is_directory(status)},
                       {"isFile", fs::is_regular_file(status)},
                       {"isSymlink", fs::is_symlink(status)}});
  }
  // A failed increment turns the iterator into the end iterator, which finishes the loop by its
  // own condition. The error therefore has to be looked at here, or a cut listing would pass for a
  // whole one.
  if (ec) return io_failure("read the directory", *path, ec.value());
  return out;
}

// Writes the whole text or byte string for fs_write_file, fs_write_text_file and fs_copy_file.
// Without options it creates the file if needed and replaces its contents.
PluginResult write_whole(State& s, const Json& args, std::string_view bytes) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Follow);
  if (!path) return std::unexpected(path.error());
  const Json& options = member(args, "options");
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  // One of the two is set in any case, so old contents are either kept in front or removed, and a
  // shorter text leaves no remains of a longer one behind it.
  flags |= flag_of(options, "append") ? O_APPEND : O_TRUNC;
  if (flag_of(options, "createNew")) {
    flags |= O_CREAT | O_EXCL;
  } else if (flag_of(options, "create", true)) {
    flags |= O_CREAT;
  }
  mode_t mode = 0644;
  if (const Json& m = member(options, "mode"); m.is_number_integer()) {
    mode = static_cast<mode_t>(m.get<int>() & 0777);
  }
  int fd = ::open(path->c_str(), flags, mode);
  if (fd < 0) return io_failure("open", *path);
  std::size_t done = 0;
  // write may take a part: if 6 of 10 bytes go out first, done is 6 and the next round offers the
  // remaining 4 from there. Empty data skips the loop and leaves a new or emptied file, or an
  // unchanged one when appending.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return io_failure("write", *path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides about success
  // too.
  if (::close(fd) != 0) return io_failure("write", *path);
  return Json();
}

PluginResult fs_write_file(State& s, const Json& args) {
  auto data = bytes_of(member(args, "data"), "data");
  if (!data) return std::unexpected(data.error());
  // The view points into data, which lives until write_whole has returned.
  return write_whole(s, args, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

PluginResult fs_write_text_file(State& s, const Json& args) {
  auto data = required_text(args, "data");
  if (!data) return std::unexpected(data.error());
  // Same bound as bytes_of applies to byte arrays, so both ways of writing carry equally much.
  if (data->size() > kMaxTransferBytes) return failure("data is too large");
  return write_whole(s, args, *data);
}

PluginResult fs_mkdir(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Own);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (flag_of(member(args, "options"), "recursive")) {
    fs::create_directories(*path, ec);
  } else if (!fs::create_directory(*path, ec) && !ec) {
    // create_directory returns false without an error when the directory is already there. The
    // plain form makes that an error; the recursive one accepts it.
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) return io_failure("create the directory", *path, ec.value());
  return Json();
}

PluginResult fs_remove(State& s, const Json& args) {
  auto path = s.fs_path(args, "path", "baseDir", Links::Own);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Links inside a removed folder are removed, never followed.
  if (flag_of(member(args, "options"), "recursive")) {
    // remove_all is content when there is nothing to remove, so the recursive form succeeds on a
    // missing path.
    fs::remove_all(*path, ec);
  } else if (!fs::remove(*path, ec) && !ec) {
    // remove returns false without an error for a missing path; the plain form reports that to the
    // page.
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return io_failure("remove", *path, ec.value());
  return Json();
}

PluginResult fs_rename(State& s, const Json& args) {
  auto from = s.fs_path(args, "oldPath", "oldPathBaseDir", Links::Own);
  if (!from) return std::unexpected(from.error());
  auto to = s.fs_path(args, "newPath", "newPathBaseDir", Links::Own);
  if (!to) return std::unexpected(to.error());
  // A link is renamed itself, not its target. An existing file of the new name is replaced without
  // asking, as rename does. The error names the old path even when the new one is the cause.
  if (::rename(from->c_str(), to->c_str()) != 0) return io_failure("rename", *from);
  return Json();
}

PluginResult fs_copy_file(State& s, const Json& args) {
  auto from = s.fs_path(args, "fromPath", "fromPathBaseDir", Links::Follow);
  if (!from) return std::unexpected(from.error());
  auto to = s.fs_path(args, "toPath", "toPathBaseDir", Links::Follow);
  if (!to) return std::unexpected(to.error());
  // The source is read into memory whole before the target is opened and emptied. Files above the
  // transfer limit are therefore refused with the target untouched.
  auto bytes = read_whole(*from);
  if (!bytes) return std::unexpected(bytes.error());
  // The path is already joined to its base, so the new arguments carry no options: giving the base
  // again would be pointless, and write_whole falls back to creating or replacing the file with
  // mode 0644. The source's permissions are not carried over.
  Json target{{"path", to->string()}};
  return write_whole(s, target, *bytes);
}

PluginResult fs_watch(State& s, const Json& args) {
  const Json& paths = member(args, "paths");
  if (!paths.is_array() || paths.empty()) return failure("missing required key paths");
  // The folder's monitor sees its own entries only, which is the scope;
  // a recursive watch would see deeper.
  if (flag_of(member(args, "options"), "recursive")) {
    return failure("a recursive watch reaches beyond the allowed paths");
  }
  State::Watcher watcher;
  for (const auto& p : paths) {
    // Wraps one path the way fs_path expects its arguments, so options.baseDir applies to every
    // path of the list. An entry that is not a text fails there as a missing path.
    Json one{{"path", p}, {"options", member(args, "options")}};
    auto path = s.fs_path(one, "path", "baseDir", Links::Follow);
    if (!path) {
      // Until the watcher is added to the State nobody else owns the monitors, and Watcher has no
      // destructor that would let them go. Each early return must release the ones made so far.
      for (GFileMonitor* m : watcher.monitors) g_object_unref(m);
      return std::unexpected(path.error());
    }
    GFile* file = g_file_new_for_path(path->c_str());
    GError* error = nullptr;
    // Without the flag for moves a rename would come as a deletion and a creation, and the
    // "rename" cases in State::watched would not be reached.
    GFileMonitor* monitor =
        g_file_monitor(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
    g_object_unref(file);
    if (monitor == nullptr) {
      std::string text = error ? error->message : "cannot watch";
      if (error) g_error_free(error);
      for (GFileMonitor* m : watcher.monitors) g_object_unref(m);
      return failure(fmt::format("failed to watch {}: {}", path->string(), text));
    }
    watcher.monitors.push_back(monitor);
  }
  // Connected only once every monitor exists, so the failures above have no handlers to undo. The
  // State is passed as data, which is what State::close matches when it disconnects.
  for (GFileMonitor* m : watcher.monitors) {
    g_signal_connect(m, "changed",
                     G_CALLBACK(+[](GFileMonitor* monitor, GFile* file, GFile* other,
                                    GFileMonitorEvent event, gpointer data) {
                       static_cast<State*>(data)->watched(monitor, file, other, event);
                     }),
                     &s);
  }
  // The signals are delivered by the main loop, not from within this function, so the resource has
  // its rid before the first report searches for it.
  return Json(s.add(std::move(watcher)));
}

PluginResult close_resource(State& s, const Json& args) {
  auto rid = integer_of(args, "rid");
  if (!rid) return std::unexpected(rid.error());
  // State::close ignores an unknown rid in silence; asking here lets the page hear of it, for
  // example when it closes the same rid twice.
  if (!s.resources.contains(*rid)) return failure(fmt::format("resource id {} is invalid", *rid));
  s.close(*rid);
  return Json();
}

PluginResult fs_unwatch(State& s, const Json& args) {
  // Checks the type before closing, so that the rid of an open file or a menu is refused here and
  // not closed by mistake.
  auto watcher = s.resource<State::Watcher>(args);
  if (!watcher) return std::unexpected(watcher.error());
  return close_resource(s, args);
}

// --- notification -----------------------------------------------------------

PluginResult granted(State&, const Json&) {
  // The desktop asks nobody before a program shows a notification.
  return Json("granted");
}

PluginResult notification_is_permission_granted(State&, const Json&) {
  return Json(true);
}

// The path of notify, show and batch alike. The desktop is asked first, and a notification is
// recorded in shown only once it has given a number for it.
PluginResult show_notification(State& s, const Json& options) {
  if (!options.is_object()) return failure("missing required key options");
  if (!member(options, "schedule").is_null()) {
    return failure("scheduled notifications are not supported on this desktop");
  }
  NotificationSpec spec;
  spec.title = text_of(options, "title").value_or("");
  spec.body = text_of(options, "body").value_or("");
  spec.icon = text_of(options, "icon").value_or("");
  if (spec.title.empty() && spec.body.empty()) return failure("a notification needs a title or a body");
  auto id = s.facilities.notify(spec);
  if (!id) return std::unexpected(id.error());
  const Json& own = member(options, "id");
  // Two numbers are kept: the one the page knows, its own or the next of the counter, and the
  // desktop's, which closing the notification needs.
  std::int64_t page_id = own.is_number_integer() ? own.get<std::int64_t>() : s.next_notification++;
  s.shown.push_back({page_id, *id, spec.title, spec.body});
  // Kept only to answer get_active; the oldest go first.
  if (s.shown.size() > 64) s.shown.erase(s.shown.begin());
  return Json();
}

PluginResult notification_notify(State& s, const Json& args) {
  return show_notification(s, member(args, "options"));
}

PluginResult notification_batch(State& s, const Json& args) {
  const Json& all = member(args, "notifications");
  if (!all.is_array()) return failure("missing required key notifications");
  for (const auto& one : all) {
    // Stops at the first failure. Notifications before it stay on the screen, so a failed batch
    // may have been shown in part.
    if (auto shown = show_notification(s, one); !shown) return shown;
  }
  return Json();
}

PluginResult notification_get_active(State& s, const Json&) {
  Json out = Json::array();
  for (const auto& n : s.shown) out.push_back(Json{{"id", n.id}, {"title", n.title}, {"body", n.body}});
  return out;
}

PluginResult notification_remove_active(State& s, const Json& args) {
  const Json& which = member(args, "notifications");
  if (!which.is_array()) return failure("missing required key notifications");
  for (const auto& w : which) {
    // Takes both {"id": 5} and a bare 5. Entries of another form, and ids that are no longer
    // recorded, are passed over without an error.
    const Json& id = w.is_object() ? member(w, "id") : w;
    if (!id.is_number_integer()) continue;
    // Finds the first record with the id, so where the page used an id twice the older
    // notification goes.
    auto it = std::find_if(s.shown.begin(), s.shown.end(),
                           [&](const auto& n) { return n.id == id.get<std::int64_t>(); });
    if (it == s.shown.end()) continue;
    s.facilities.close_notification(it->desktop_id);
    s.shown.erase(it);
  }
  return Json();
}

PluginResult notification_get_pending(State&, const Json&) {
  return Json::array();  // nothing is scheduled (see show_notification)
}

PluginResult notification_cancel(State&, const Json&) {
  return Json();
}

PluginResult notification_register_action_types(State& s, const Json& args) {
  const Json& types = member(args, "types");
  if (!types.is_array()) return failure("missing required key types");
  s.action_types = types;
  return Json();
}

// Checks that an event is named and hands out a number from the counter event_listen uses. The
// listener is not recorded.
PluginResult notification_register_listener(State& s, const Json& args) {
  if (!required_text(args, "event")) return failure("missing required key event");
  return Json(s.next_listener++);
}

// Channels group notifications on phones; here they are records kept for
// the page, which shows every notification the same way.
PluginResult notification_create_channel(State& s, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_text(args, "name");
  if (!name) return std::unexpected(name.error());
  Json channel = args;
  auto& list = s.channels;
  // An entry with the same id goes first, so creating a channel again replaces it and moves it to
  // the end. Each stored entry passed required_text for "id", so value finds a text in it.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Json& c) { return c.value("id", "") == *id; }),
             list.end());
  list.push_back(channel);
  return Json();
}

PluginResult notification_delete_channel(State& s, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return std::unexpected(id.error());
  auto& list = s.channels;
  // An id that is not in the list leaves it as it is, and the call succeeds.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Json& c) { return c.value("id", "") == *id; }),
             list.end());
  return Json();
}

PluginResult notification_list_channels(State& s, const Json&) {
  return s.channels;
}

// --- opener -----------------------------------------------------------------

PluginResult opener_open_url(State& s, const Json& args) {
  auto url = required_text(args, "url");
  if (!url) return std::unexpected(url.error());
  // Asked first, so a refused address does not reach the facilities.
  if (!app::FrontendCapability::opener_url_allowed(*url)) {
    return failure(fmt::format("Not allowed to open url {}", *url));
  }
  // A program of the page's choosing is never started.
  if (!member(args, "with").is_null()) return failure("Not allowed to open with a chosen program");
  auto opened = s.facilities.open_url(*url);
  if (!opened) return failure(opened.error());
  return Json();
}

std::expected<fs::path, std::string> existing_absolute(std::string_view text) {
  fs::path path = tidy(fs::path(text));
  if (!path.is_absolute()) return failure(fmt::format("the path {} is not absolute", text));
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone still counts as existing and can be
  // shown in its folder.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return failure(fmt::format("the path {} does not exist", text));
  }
  return path;
}

PluginResult opener_reveal_item_in_dir(State& s, const Json& args) {
  std::vector<std::string> paths;
  // The page may give "path", "paths" or both; the single one goes first. Entries of the list that
  // are not texts are skipped.
  if (auto one = text_of(args, "path")) paths.push_back(*one);
  for (const auto& p : member(args, "paths")) {
    if (p.is_string()) paths.push_back(p.get<std::string>());
  }
  if (paths.empty()) return failure("missing required key path");
  // Handled in order: a path that fails ends the call, while the ones before it have already been
  // shown.
  for (const auto& text : paths) {
    auto path = existing_absolute(text);
    if (!path) return std::unexpected(path.error());
    if (auto shown = s.facilities.reveal(*path); !shown) return failure(shown.error());
  }
  return Json();
}

// --- path -------------------------------------------------------------------

PluginResult path_resolve_directory(State& s, const Json& args) {
  auto folder = base_folder(s.facilities, member(args, "directory"));
  if (!folder) return std::unexpected(folder.error());
  fs::path out = *folder;
  if (auto rest = text_of(args, "path"); rest && !rest->empty()) out /= *rest;
  return Json(tidy(out).string());
}

std::expected<std::vector<std::string>, std::string> path_list(const Json& args) {
  const Json& paths = member(args, "paths");
  if (!paths.is_array()) return failure("missing required key paths");
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!p.is_string()) return failure("paths must be texts");
    out.push_back(p.get<std::string>());
  }
  return out;
}

PluginResult path_resolve(State&, const Json& args) {
  auto paths = path_list(args);
  if (!paths) return std::unexpected(paths.error());
  fs::path out;
  // Goes from the last part to the first and stops once the result is absolute: for "/a", "/b",
  // "c" it has "c", then "/b/c", and "/a" is not looked at.
  for (auto it = paths->rbegin(); it != paths->rend(); ++it) {
    out = out.empty() ? fs::path(*it) : fs::path(*it) / out;
    if (out.is_absolute()) break;
  }
  if (!out.is_absolute()) {
    std::error_code ec;
    // When no part was absolute, the process's working directory goes in front.
    out = fs::current_path(ec) / out;
  }
  return Json(tidy(out).string());
}

PluginResult path_normalize(State&, const Json& args) {
  auto path = required_text(args, "path");
  if (!path) return std::unexpected(path.error());
  return Json(tidy(*path).string());
}

PluginResult path_join(State&, const Json& args) {
  auto paths = path_list(args);
  if (!paths) return std::unexpected(paths.error());
  fs::path out;
  // Joined as texts: a later absolute part does not replace the earlier.
  for (const auto& p : *paths) {
    if (p.empty()) continue;
    // "/a" and "/b" join to "/a//b", which tidy reduces to "/a/b"; operator/ would have given
    // "/b". With no parts at all the answer is ".".
    out = out.empty() ? fs::path(p) : fs::path(out.string() + "/" + p);
  }
  return Json(tidy(out).string());
}

PluginResult path_dirname(State&, const Json& args) {
  auto path = required_text(args, "path");
  if (!path) return std::unexpected(path.error());
  fs::path p = tidy(*path);
  // "/a/b" gives "/a" and "/a" gives "/". A bare name such as "a.txt" has no parent and neither
  // has the root, so both fail.
  if (!p.has_parent_path() || p == p.root_path()) return failure("path does not have a parent");
  return Json(p.parent_path().string());
}

PluginResult path_extname(State&, const Json& args) {
  auto path = required_text(args, "path");
  if (!path) return std::unexpected(path.error());
  std::string ext = tidy(*path).extension().string();
  // The extension comes with its dot, so a size of 1 is a name ending in a dot. "a.tar.gz" gives
  // "gz"; ".profile" fails, since a leading dot starts no extension.
  if (ext.size() <= 1) return failure("path does not have an extension");
  return Json(ext.substr(1));
}

PluginResult path_basename(State&, const Json& args) {
  auto path = required_text(args, "path");
  if (!path) return std::unexpected(path.error());
  fs::path p = tidy(*path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || p == p.root_path()) {
    return failure("path does not have a basename");
  }
  // ext is cut as given, with its dot if it should go too: "a.txt" with ".txt" gives "a". A name
  // that is nothing but the ending is kept whole, so the result is not empty.
  if (auto ext = text_of(args, "ext"); ext && !ext->empty() && name.size() > ext->size() &&
                                       name.ends_with(*ext)) {
    name.resize(name.size() - ext->size());
  }
  return Json(name);
}

PluginResult path_is_absolute(State&, const Json& args) {
  auto path = required_text(args, "path");
  if (!path) return std::unexpected(path.error());
  return Json(fs::path(*path).is_absolute());
}

// --- process ----------------------------------------------------------------

void process_exit(State& s, const Json& args, PluginReply reply) {
  const Json& code = member(args, "code");
  int value = code.is_number_integer() ? static_cast<int>(code.get<std::int64_t>()) : 0;
  // Answered before the exit, because the program may be gone once that call is made.
  // process_restart keeps the same order.
  reply(Json());
  s.facilities.exit(value);
}

void process_restart(State& s, const Json&, PluginReply reply) {
  reply(Json());
  s.facilities.restart();
}

// --- share ------------------------------------------------------------------

// No share sheet on this desktop: the file is shown in the file manager,
// from where the user passes it on.
PluginResult share_share_file(State& s, const Json& args) {
  auto text = required_text(args, "path");
  if (!text) return std::unexpected(text.error());
  auto path = existing_absolute(*text);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Follows links, so a link to a regular file is accepted, while a folder or a link without a
  // target is refused.
  if (!fs::is_regular_file(*path, ec)) return failure(fmt::format("{} is not a file", *text));
  if (auto shown = s.facilities.reveal(*path); !shown) return failure(shown.error());
  return Json();
}

// Nothing is ever shared to the program here.
PluginResult share_get_shared_files(State&, const Json&) {
  return Json::array();
}
PluginResult share_get_shared_files_path(State&, const Json&) {
  return Json();
}

// --- tray -------------------------------------------------------------------

std::expected<std::optional<std::vector<unsigned char>>, std::string> tray_icon(const Json& v) {
  // The optional inside the result tells "no icon" from a failure: null, and a missing key as
  // well, give an empty optional. Only the form is checked here, an array of bytes; whether they
  // make a picture is left to the facilities.
  if (v.is_null()) return std::optional<std::vector<unsigned char>>();
  if (v.is_array()) {
    auto bytes = bytes_of(v, "icon");
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional(std::move(*bytes));
  }
  return failure("icon must be PNG bytes or null");
}

// Gives a tray one rid as long as the page holds it, so asking twice for the same tray returns the
// same number. After the page has closed that rid a new one is made.
std::int64_t tray_rid(State& s, const std::string& id) {
  for (const auto& [rid, r] : s.resources) {
    const auto* t = std::get_if<State::Tray>(&r);
    if (t && t->id == id) return rid;
  }
  return s.add(State::Tray{id});
}

PluginResult tray_new(State& s, const Json& args) {
  const Json& options = member(args, "options");
  std::string id = text_of(options, "id").value_or("");
  // Trays without an id are named "tray-1", "tray-2" and so on. The counter moves on even when the
  // creation fails later.
  if (id.empty()) id = fmt::format("tray-{}", s.next_tray++);
  if (s.facilities.tray_exists(id)) return failure(fmt::format("a tray icon with id {} exists", id));
  TrayOptions tray;
  tray.tooltip = text_of(options, "tooltip");
  tray.title = text_of(options, "title");
  auto icon = tray_icon(member(options, "icon"));
  if (!icon) return std::unexpected(icon.error());
  tray.icon = *icon;
  // Menus are the program's own; a page's menu resource does not exist here.
  const Json& menu = member(options, "menu");
  if (!menu.is_null()) return failure("the tray shows no menu of the page's here");
  tray.menu = false;
  // showMenuOnLeftClick decides when it is a boolean; otherwise menuOnLeftClick does, and without
  // either the answer is false.
  tray.show_menu_on_left_click =
      flag_of(options, "showMenuOnLeftClick", flag_of(options, "menuOnLeftClick"));
  if (auto made = s.facilities.tray_create(id, tray); !made) return failure(made.error());
  // The page gets the rid and the id together, since it may not know an id that was made up here.
  return Json::array({tray_rid(s, id), id});
}

PluginResult tray_get_by_id(State& s, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return std::unexpected(id.error());
  if (!s.facilities.tray_exists(*id)) return Json();
  return Json(tray_rid(s, *id));
}

PluginResult tray_remove_by_id(State& s, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return std::unexpected(id.error());
  if (!s.facilities.tray_exists(*id)) return Json();
  s.facilities.tray_remove(*id);
  for (auto it = s.resources.begin(); it != s.resources.end(); ++it) {
    const auto* t = std::get_if<State::Tray>(&it->second);
    if (t && t->id == *id) {
      // Erased directly and not through State::close, since a Tray holds nothing to release. The
      // loop must end here because the iterator is no longer valid; tray_rid made at most one
      // entry for the id.
      s.resources.erase(it);
      break;
    }
  }
  return Json();
}

// The tray a row acts on: by rid, still present.
std::expected<std::string, std::string> tray_of(State& s, const Json& args) {
  auto tray = s.resource<State::Tray>(args);
  if (!tray) return std::unexpected(tray.error());
  // The resource can outlast the icon, so holding a valid rid is not enough and the facilities are
  // asked as well.
  if (!s.facilities.tray_exists((*tray)->id)) {
    return failure(fmt::format("tray icon {} was removed", (*tray)->id));
  }
  return (*tray)->id;
}

PluginResult tray_set_icon(State& s, const Json& args) {
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  auto icon = tray_icon(member(args, "icon"));
  if (!icon) return std::unexpected(icon.error());
  if (auto set = s.facilities.tray_set_icon(*id, *icon); !set) return failure(set.error());
  return Json();
}

PluginResult tray_set_icon_as_template(State& s, const Json& args) {
  // A template icon is a macOS notion; this desktop draws the icon as it is.
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  return Json();
}

PluginResult tray_set_menu(State& s, const Json& args) {
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  // Null is accepted and confirms that there is no menu of the page's.
  if (!member(args, "menu").is_null()) return failure("the tray shows no menu of the page's here");
  s.facilities.tray_set_menu(*id, false);
  return Json();
}

PluginResult tray_set_show_menu_on_left_click(State& s, const Json& args) {
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  s.facilities.tray_set_show_menu_on_left_click(*id, flag_of(args, "onLeft"));
  return Json();
}

PluginResult tray_set_temp_dir_path(State& s, const Json& args) {
  // The icon goes to the desktop from memory: no files are written for it.
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  return Json();
}

PluginResult tray_set_title(State& s, const Json& args) {
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  // A missing title, or one that is null, is handed on as an empty optional, which the facilities
  // can tell from an empty text. The tooltip works the same way.
  s.facilities.tray_set_title(*id, text_of(args, "title"));
  return Json();
}

PluginResult tray_set_tooltip(State& s, const Json& args) {
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  s.facilities.tray_set_tooltip(*id, text_of(args, "tooltip"));
  return Json();
}

PluginResult tray_set_visible(State& s, const Json& args) {
  auto id = tray_of(s, args);
  if (!id) return std::unexpected(id.error());
  // Without the flag the icon is made visible, whereas a missing onLeft counts as false.
  s.facilities.tray_set_visible(*id, flag_of(args, "visible", true));
  return Json();
}

// --- window ---------------------------------------------------------------

// Every command of the window plugin acts on the main window: one that names
// another is refused whatever it is.
std::optional<std::string> plugin_refusal(std::string_view plugin, const Json& args) {
  // A call without a label passes, as it means the main window. The values are compared as JSON,
  // so a label that is no text, such as a number or null, is refused too.
  if (plugin == "window" && args.is_object() && args.contains("label") &&
      args["label"] != Json(std::string(kMainWindow))) {
    return "window not found";
  }
  return std::nullopt;
}

// Sorted by plugin, then command, so that a lookup needs no allocation.
constexpr std::array kRows{
    Row{"app", "bundle_type", &app_bundle_type},
    Row{"app", "identifier", &app_identifier},
    Row{"app", "name", &app_name},
    Row{"app", "register_listener", &app_register_listener},
    Row{"app", "remove_listener", &app_remove_listener},
    Row{"app", "shell_version", &app_shell_version},
    Row{"app", "version", &app_version},
    Row{"deep-link", "get_current", &deep_link_get_current},
    Row{"dialog", "ask", nullptr, &dialog_ask},
    Row{"dialog", "confirm", nullptr, &dialog_confirm},
    Row{"dialog", "message", nullptr, &dialog_message},
    Row{"dialog", "open", nullptr, &dialog_open},
    Row{"dialog", "save", nullptr, &dialog_save},
    Row{"event", "emit", &event_emit},
    Row{"event", "emit_to", &event_emit_to},
    Row{"event", "listen", &event_listen},
    Row{"event", "unlisten", &event_unlisten},
    Row{"fs", "copy_file", &fs_copy_file},
    Row{"fs", "create", &fs_create},
    Row{"fs", "exists", &fs_exists},
    Row{"fs", "fstat", &fs_fstat},
    Row{"fs", "ftruncate", &fs_ftruncate},
    Row{"fs", "lstat", &fs_lstat},
    Row{"fs", "mkdir", &fs_mkdir},
    Row{"fs", "open", &fs_open},
    Row{"fs", "read", &fs_read},
    Row{"fs", "read_dir", &fs_read_dir},
    Row{"fs", "read_file", &fs_read_file},
    Row{"fs", "read_text_file", &fs_read_text_file},
    Row{"fs", "read_text_file_lines", &fs_read_text_file_lines},
    Row{"fs", "read_text_file_lines_next", &fs_read_text_file_lines_next},
    Row{"fs", "remove", &fs_remove},
    Row{"fs", "rename", &fs_rename},
    Row{"fs", "seek", &fs_seek},
    Row{"fs", "stat", &fs_stat},
    Row{"fs", "truncate", &fs_truncate},
    Row{"fs", "unwatch", &fs_unwatch},
    Row{"fs", "watch", &fs_watch},
    Row{"fs", "write", &fs_write},
    Row{"fs", "write_file", &fs_write_file},
    Row{"fs", "write_text_file", &fs_write_text_file},
    Row{"image", "from_bytes", &image_from_bytes},
    Row{"image", "from_path", &image_from_path},
    Row{"image", "new", &image_new},
    Row{"image", "rgba", &image_rgba},
    Row{"image", "size", &image_size},
    Row{"menu", "append", &menu_append},
    Row{"menu", "create_default", &menu_create_default},
    Row{"menu", "get", &menu_get},
    Row{"menu", "insert", &menu_insert},
    Row{"menu", "is_checked", &menu_is_checked},
    Row{"menu", "is_enabled", &menu_is_enabled},
    Row{"menu", "items", &menu_items},
    Row{"menu", "new", &menu_new},
    Row{"menu", "popup", &menu_popup},
    Row{"menu", "prepend", &menu_prepend},
    Row{"menu", "remove", &menu_remove},
    Row{"menu", "remove_at", &menu_remove_at},
    Row{"menu", "set_accelerator", &menu_set_accelerator},
    Row{"menu", "set_as_app_menu", &menu_set_as_app_menu},
    Row{"menu", "set_as_help_menu_for_nsapp", &menu_set_as_macos_menu},
    Row{"menu", "set_as_window_menu", &menu_set_as_window_menu},
    Row{"menu", "set_as_windows_menu_for_nsapp", &menu_set_as_macos_menu},
    Row{"menu", "set_checked", &menu_set_checked},
    Row{"menu", "set_enabled", &menu_set_enabled},
    Row{"menu", "set_icon", &menu_set_icon},
    Row{"menu", "set_text", &menu_set_text},
    Row{"menu", "text", &menu_text},
    Row{"notification", "batch", &notification_batch},
    Row{"notification", "cancel", &notification_cancel},
    Row{"notification", "check_permissions", &granted},
    Row{"notification", "create_channel", &notification_create_channel},
    Row{"notification", "delete_channel", &notification_delete_channel},
    Row{"notification", "get_active", &notification_get_active},
    Row{"notification", "get_pending", &notification_get_pending},
    Row{"notification", "is_permission_granted", &notification_is_permission_granted},
    Row{"notification", "list_channels", &notification_list_channels},
    Row{"notification", "notify", &notification_notify},
    Row{"notification", "permission_state", &granted},
    Row{"notification", "register_action_types", &notification_register_action_types},
    Row{"notification", "register_listener", &notification_register_listener},
    Row{"notification", "remove_active", &notification_remove_active},
    Row{"notification", "request_permission", &granted},
    Row{"notification", "show", &notification_notify},
    Row{"opener", "open_url", &opener_open_url},
    Row{"opener", "reveal_item_in_dir", &opener_reveal_item_in_dir},
    Row{"path", "basename", &path_basename},
    Row{"path", "dirname", &path_dirname},
    Row{"path", "extname", &path_extname},
    Row{"path", "is_absolute", &path_is_absolute},
    Row{"path", "join", &path_join},
    Row{"path", "normalize", &path_normalize},
    Row{"path", "resolve", &path_resolve},
    Row{"path", "resolve_directory", &path_resolve_directory},
    Row{"process", "exit", nullptr, &process_exit},
    Row{"process", "restart", nullptr, &process_restart},
    Row{"resources", "close", &close_resource},
    Row{"share", "get_shared_files", &share_get_shared_files},
    Row{"share", "get_shared_files_path", &share_get_shared_files_path},
    Row{"share", "share_file", &share_share_file},
    Row{"tray", "get_by_id", &tray_get_by_id},
    Row{"tray", "new", &tray_new},
    Row{"tray", "remove_by_id", &tray_remove_by_id},
    Row{"tray", "set_icon", &tray_set_icon},
    Row{"tray", "set_icon_as_template", &tray_set_icon_as_template},
    Row{"tray", "set_menu", &tray_set_menu},
    Row{"tray", "set_show_menu_on_left_click", &tray_set_show_menu_on_left_click},
    Row{"tray", "set_temp_dir_path", &tray_set_temp_dir_path},
    Row{"tray", "set_title", &tray_set_title},
    Row{"tray", "set_tooltip", &tray_set_tooltip},
    Row{"tray", "set_visible", &tray_set_visible},
    Row{"webview", "get_all_webviews", &webview_get_all_webviews},
    Row{"webview", "internal_toggle_devtools", &webview_internal_toggle_devtools},
    Row{"webview", "set_webview_zoom", &webview_set_webview_zoom},
    Row{"webview", "webview_position", &webview_webview_position},
    Row{"webview", "webview_size", &webview_webview_size},
    Row{"window", "available_monitors", &window_available_monitors},
    Row{"window", "close", &window_close},
    Row{"window", "current_monitor", &window_current_monitor},
    Row{"window", "cursor_position", &window_cursor_position},
    Row{"window", "get_all_windows", &window_get_all_windows},
    Row{"window", "inner_position", &window_position},
    Row{"window", "inner_size", &window_size},
    Row{"window", "internal_toggle_maximize", &window_toggle_maximize},
    Row{"window", "is_always_on_top", &window_is_always_on_top},
    Row{"window", "is_closable", &window_is_closable},
    Row{"window", "is_decorated", &window_is_decorated},
    Row{"window", "is_enabled", &window_is_enabled},
    Row{"window", "is_focused", &window_is_focused},
    Row{"window", "is_fullscreen", &window_is_fullscreen},
    Row{"window", "is_maximizable", &window_is_maximizable},
    Row{"window", "is_maximized", &window_is_maximized},
    Row{"window", "is_minimizable", &window_is_minimizable},
    Row{"window", "is_minimized", &window_is_minimized},
    Row{"window", "is_resizable", &window_is_resizable},
    Row{"window", "is_visible", &window_is_visible},
    Row{"window", "minimize", &window_minimize},
    Row{"window", "monitor_from_point", &window_monitor_from_point},
    Row{"window", "outer_position", &window_position},
    Row{"window", "outer_size", &window_size},
    Row{"window", "primary_monitor", &window_primary_monitor},
    Row{"window", "scale_factor", &window_scale_factor},
    Row{"window", "set_size", &window_set_size},
    Row{"window", "start_dragging", &window_start_dragging},
    Row{"window", "theme", &window_theme},
    Row{"window", "title", &window_title},
    Row{"window", "toggle_maximize", &window_toggle_maximize},
};

// The one order for both the check below and the search in find_row; the two must agree. Names
// compare byte by byte, and "_" comes before the small letters, so "set_as_window_menu" stands
// before "set_as_windows_menu_for_nsapp".
constexpr bool row_less(const Row& a, const Row& b) {
  return a.plugin != b.plugin ? a.plugin < b.plugin : a.command < b.command;
}
// A row put in the wrong place stops the build; without this the binary search could miss commands
// that are in the table. Equal rows would pass, and find_row would return the first.
static_assert(std::is_sorted(kRows.begin(), kRows.end(), row_less), "kRows must stay sorted");

}  // namespace

ShellPlugins::ShellPlugins(ShellFacilities& facilities, ProgramFacts program)
    : state_(std::make_unique<State>(facilities, std::move(program))) {}

// Defined here, where State is complete, as the unique_ptr needs that to delete it. State's own
// destructor then closes the remaining resources.
ShellPlugins::~ShellPlugins() = default;

namespace {

const Row* find_row(std::string_view plugin, std::string_view command) {
  Row key{plugin, command};
  auto it = std::lower_bound(kRows.begin(), kRows.end(), key, row_less);
  // lower_bound gives the first row not below the key, which need not be the one asked for: "fs"
  // with "zzz" lands on the first image row. Hence the comparison of both names.
  if (it == kRows.end() || it->plugin != plugin || it->command != command) return nullptr;
  return &*it;
}

}  // namespace

// False means no such command, and the reply is not called, so the caller can still answer. True
// means the reply was called or went to an asynchronous row. The refusal comes before the search:
// an unknown window command with a foreign label is answered with "window not found".
bool ShellPlugins::invoke(std::string_view plugin, std::string_view command, const Json& args,
                          PluginReply reply) {
  if (auto refused = plugin_refusal(plugin, args)) {
    reply(failure(std::move(*refused)));
    return true;
  }
  const Row* row = find_row(plugin, command);
  if (row == nullptr) return false;
  if (row->async != nullptr) {
    row->async(*state_, args, std::move(reply));
  } else {
    reply(row->sync(*state_, args));
  }
  return true;
}

bool ShellPlugins::invoke(std::string_view plugin, std::string_view command, app::Call& call) {
  static const Json kNoArguments = Json::object();
  const Json* args = std::get_if<Json>(&call.payload);
  if (args == nullptr) args = &kNoArguments;  // raw bytes: no command of these takes them
  // Decided before the resolver is moved out of the call: when this returns false, the caller
  // still has a call it can answer. A refusal counts as handled here as well, in step with the
  // other overload, so the invoke below does not return false after the move.
  if (!plugin_refusal(plugin, *args) && find_row(plugin, command) == nullptr) return false;
  // Shared because the reply gets copied, for instance into a dialog's lambda, while there is one
  // resolver; the last copy frees it.
  auto resolver = std::make_shared<app::Resolver>(std::move(call.resolver));
  return invoke(plugin, command, *args, [resolver](PluginResult result) {
    // Names and paths from the disk may hold bytes that are not UTF-8, on which dump throws by
    // default. With replace they become replacement marks and the page still gets its answer.
    if (result) return resolver->reply(result->dump(-1, ' ', false, Json::error_handler_t::replace));
    resolver->reject(Json(std::move(result.error())));
  });
}

// The key is the node's own and not its rid, so an entry can be reported even after the page has
// closed the resource.
void ShellPlugins::menu_item_activated(std::uint64_t key) {
  menu_activated(*state_, key);
}

// Lists the commands in table order in the form the page calls them, such as "plugin:fs|read". A
// new row in kRows appears here by itself.
std::vector<std::string> ShellPlugins::commands() {
  std::vector<std::string> out;
  for (const auto& row : kRows) out.push_back(fmt::format("plugin:{}|{}", row.plugin, row.command));
  return out;
}

}  // namespace pexora::shell
