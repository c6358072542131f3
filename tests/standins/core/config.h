// The stand-in core's reading of a configuration file: the checks a real core
// makes before it runs one, and the summary the controller serves from it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// One outbound: a proxy from "proxies", a group from "proxy-groups", or one of
// the built-ins DIRECT and REJECT.
struct Outbound {
  std::string name;
  std::string type;  // as the controller names it: Shadowsocks, Selector, URLTest, Direct...
  bool udp = false;
  bool is_group = false;
  std::vector<std::string> members;  // groups only, in configuration order
  bool hidden = false;
  std::optional<std::string> icon;
  std::optional<std::string> test_url;
};

struct Rule {
  std::string type;  // as the controller names it: DomainSuffix, Match...
  std::string payload;
  std::string target;
};

struct TunSection {
  bool enable = false;
  std::string stack = "gvisor";
  std::string device;
  bool auto_route = false;
  bool auto_detect_interface = false;
  std::vector<std::string> dns_hijack;
};

struct CoreConfig {
  // 0 means the listener is off, as in the real core.
  int port = 0;
  int socks_port = 0;
  int mixed_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  std::string controller_host = "127.0.0.1";
  int controller_port = 9090;
  std::optional<std::string> secret;
  // external-controller-unix as written (relative to the -d directory); empty when absent.
  std::string controller_unix;
  std::string mode = "rule";
  std::string log_level = "info";
  bool allow_lan = false;
  bool ipv6 = false;
  std::string bind_address = "*";
  bool unified_delay = false;
  TunSection tun;
  std::vector<Outbound> proxies;  // plain proxies, configuration order
  std::vector<Outbound> groups;   // configuration order
  std::vector<Rule> rules;
};

struct CheckOptions {
  // Directory given with -d: where geodata files are looked for, and below
  // which a reload may name a file.
  std::filesystem::path home_dir;
  // SAFE_PATHS, split like PATH: further folders a reload may name files in.
  std::vector<std::string> safe_paths;
  // GEOIP rules and the DNS fallback filter need the country database in
  // home_dir; the real core would download it, which fails offline.
  bool check_geoip = true;
  // Refuse GEOSITE rules when geosite.dat is missing from home_dir.
  bool require_geodata = false;
  // Lines the real core logs while it reads a configuration (level, message).
  std::function<void(std::string_view, std::string_view)> log;
};

// Largest configuration file read.
inline constexpr std::size_t kMaxConfigBytes = 16u << 20;

// Parses and checks a configuration text; the error is one line in the real
// core's wording ("proxy 0: missing server", "rules[2] [...] error: ...").
std::expected<CoreConfig, std::string> parse_core_config(std::string_view text,
                                                         const CheckOptions& options);

// Reads the file (bounded) and parses it.
std::expected<CoreConfig, std::string> load_core_config(const std::filesystem::path& path,
                                                        const CheckOptions& options);

// SAFE_PATHS split like PATH (":"), empty entries left out.
std::vector<std::string> split_safe_paths(std::string_view list);

// The real core's refusal of a file a reload names outside its home and the
// SAFE_PATHS folders, judged on the text alone (no link is followed):
// "path is not subpath of home directory or SAFE_PATHS: P \n allowed paths:
// [HOME S1 ...]". Nothing when the path lies inside one of them.
std::optional<std::string> unsafe_path_fault(const std::filesystem::path& path,
                                             const CheckOptions& options);

// Splits "host:port" or "[v6]:port"; the port must be 1..65535.
std::optional<std::pair<std::string, int>> split_host_port(std::string_view text);

}  // namespace standin
