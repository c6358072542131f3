// The application's built-in configuration: identity, the main window, the
// deep-link scheme and what the main window's page may call of the shell.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexora::app {

inline constexpr std::string_view kBundleIdentifier = "com.core.Trovadex";
inline constexpr std::string_view kDisplayName = "Qelvolink";
// What the shell reports to the page as the application's version;
// get_version answers its own fixed text.
inline constexpr std::string_view kShellVersion = "0.2.2";
inline constexpr std::string_view kDeepLinkScheme = "pexoraapp";
// The custom URI scheme the embedded front end is served from; its origin is
// the only "local" page.
inline constexpr std::string_view kAssetScheme = "trovadex";
inline constexpr std::string_view kAssetOrigin = "trovadex://app";
// The front end's development server (frontend/vite.config.ts: plain HTTP,
// loopback, port 1420, nothing else if that port is taken), whose page a
// development build's window can show instead of the asset table.
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
// Where the build takes the front-end files that become the asset table,
// relative to the directory of the configuration's generated parts
// (<build>/generated; cmake/frontend_assets.cmake reads this line).
inline constexpr std::string_view kFrontendDist = "../dist";

struct MainWindowSpec {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = kDisplayName;
  int width = 800;  // logical pixels
  int height = 600;
  bool resizable = true;
  bool decorations = false;
  bool shadow = false;
  bool visible = true;
  bool focus = true;
};

struct PackageIdentity {
  std::string_view name = kDisplayName;
  std::string_view version = kShellVersion;
  std::string_view authors = "Pexora Team";
  std::string_view description = "Pexora - 全平台高性能 VPN 客户端";
  std::string_view package_name = "Trovadex";
};

// What the page may call of the shell's plugin commands: one grant for the
// window "main" and local content, over a fixed sorted list of command keys
// ("plugin:window|minimize").
class FrontendCapability {
 public:
  FrontendCapability();

  std::span<const std::string_view> granted() const { return granted_; }
  bool grants(std::string_view command) const;

  // None when the call may go on; otherwise the refusal text
  // "Command <name> not allowed by ACL". local_origin says whether the
  // calling page is the embedded front end.
  std::optional<std::string> check(std::string_view command, std::string_view window_label,
                                   bool local_origin) const;
  // "Command <name> not allowed by ACL".
  static std::string refusal_text(std::string_view command);

  // The opener's scope for open_url.
  static bool opener_url_allowed(std::string_view url);

 private:
  std::vector<std::string_view> granted_;
};

// The icon the shell gives the program's windows: 16 by 16 pixels, 8-bit
// RGBA, rows top to bottom.
inline constexpr int kWindowIconSize = 16;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;
extern const std::array<unsigned char, kWindowIconBytes> kWindowIconRgba;

struct AppContext {
  std::string_view identifier = kBundleIdentifier;
  std::string_view product_name = kDisplayName;
  MainWindowSpec main_window;
  std::string_view dev_url = kDevUrl;
  std::string_view frontend_dist = kFrontendDist;
  // Borrowed from static data, never copied.
  std::span<const unsigned char, kWindowIconBytes> default_window_icon{kWindowIconRgba};
  PackageIdentity package;
  std::vector<std::string_view> deep_link_schemes{kDeepLinkScheme};
  FrontendCapability capability;
};

// Fills every member from the literals above.
AppContext app_context();

// Builds the context on a thread with an 8 MiB stack, as the start-up does;
// stops the program when that thread cannot be created.
AppContext build_app_context_on_thread();

// The origin ("scheme://host[:port]") of an absolute URL; empty when it has none.
std::string url_origin(std::string_view url);

}  // namespace pexora::app
