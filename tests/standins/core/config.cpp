/*
 * Turns the text of a proxy core's YAML configuration into a CoreConfig, or into one error text
 * worded like the core's own. parse_core_config hands the text to a Checker, which runs its
 * section readers in a fixed order and stops at the first fault. The readers share the half-built
 * config and the sets of names seen so far, so proxies and providers must be read before groups,
 * and groups before rules. load_core_config puts a file read in front of that. Beside this path,
 * unsafe_path_fault decides whether a path lies under the home directory or another allowed
 * folder.
 */
#include "core/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "px/config/yaml/node.h"
#include "px/utils/atomic_file.h"

namespace standin {
namespace {

using px::yaml::Node;

// The error a section reader returns. An empty optional<Fault> means the section passed, and run
// turns a filled one into the error of its std::expected.
struct Fault {
  std::string text;
};

std::string upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values other than EOF, and a plain char holding a
  // non-ASCII byte may be negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so the result must not outlive that text. Input made of
// blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts a text only when the whole of it is one decimal number that fits an int. "80x" stops
// early with ptr short of end, "" and " 80" give an error code, and an overflowing number gives
// out_of_range; all of them return nullopt. A leading minus parses, so callers do their own range
// checks.
std::optional<int> parse_int(std::string_view s) {
  int value = 0;
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc{} || ptr != end || s.empty()) return std::nullopt;
  return value;
}

// What a scalar says, for error texts.
std::string shown(const Node& node) {
  // Lists and mappings shrink to a placeholder. Some readers also use this text as a name to look
  // up, so a list written where a proxy name belongs is looked up as "[...]".
  if (node.is_scalar()) return node.scalar_text();
  return node.is_sequence() ? "[...]" : "{...}";
}

int line_of(const Node& node) {
  return static_cast<int>(node.mark().line);
}

// Proxy protocols the real core knows, with the names its controller reports.
const std::map<std::string, std::string, std::less<>>& proxy_types() {
  // Built once, on the first call. The keys are compared as written, so "SS" is unknown while "ss"
  // is found.
  static const std::map<std::string, std::string, std::less<>> types = {
      {"ss", "Shadowsocks"},    {"ssr", "ShadowsocksR"},
      {"snell", "Snell"},       {"socks5", "Socks5"},
      {"http", "Http"},         {"vmess", "Vmess"},
      {"vless", "Vless"},       {"trojan", "Trojan"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
      {"tuic", "Tuic"},         {"wireguard", "WireGuard"},
      {"ssh", "Ssh"},           {"mieru", "Mieru"},
      {"anytls", "AnyTLS"},     {"direct", "Direct"},
      {"dns", "Dns"},
  };
  return types;
}

const std::map<std::string, std::string, std::less<>>& group_types() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"select", "Selector"},          {"url-test", "URLTest"}, {"fallback", "Fallback"},
      {"load-balance", "LoadBalance"}, {"relay", "Relay"},
  };
  return types;
}

// Chooses the check that check_payload applies to a rule's second field. None marks a rule type
// that has no payload at all, which also changes the number of fields read_rule expects.
enum class PayloadKind { Text, Cidr, Ports, Logic, RuleSet, GeoIp, GeoSite, None };

// display is the text stored as Rule::type; payload selects the check.
struct RuleKind {
  std::string_view display;
  PayloadKind payload;
};

// Keys are upper case because callers pass the type through upper() before the lookup. Two keys
// may share a display name: IP-CIDR and IP-CIDR6 both come out as IPCIDR.
const std::map<std::string, RuleKind, std::less<>>& rule_types() {
  static const std::map<std::string, RuleKind, std::less<>> types = {
      {"DOMAIN", {"Domain", PayloadKind::Text}},
      {"DOMAIN-SUFFIX", {"DomainSuffix", PayloadKind::Text}},
      {"DOMAIN-KEYWORD", {"DomainKeyword", PayloadKind::Text}},
      {"DOMAIN-REGEX", {"DomainRegex", PayloadKind::Text}},
      {"DOMAIN-WILDCARD", {"DomainWildcard", PayloadKind::Text}},
      {"GEOSITE", {"GeoSite", PayloadKind::GeoSite}},
      {"GEOIP", {"GeoIP", PayloadKind::GeoIp}},
      {"SRC-GEOIP", {"SrcGeoIP", PayloadKind::GeoIp}},
      {"IP-ASN", {"IPASN", PayloadKind::Text}},
      {"IP-CIDR", {"IPCIDR", PayloadKind::Cidr}},
      {"IP-CIDR6", {"IPCIDR", PayloadKind::Cidr}},
      {"SRC-IP-CIDR", {"SrcIPCIDR", PayloadKind::Cidr}},
      {"IP-SUFFIX", {"IPSuffix", PayloadKind::Cidr}},
      {"DST-PORT", {"DstPort", PayloadKind::Ports}},
      {"SRC-PORT", {"SrcPort", PayloadKind::Ports}},
      {"IN-PORT", {"InPort", PayloadKind::Ports}},
      {"PROCESS-NAME", {"Process", PayloadKind::Text}},
      {"PROCESS-PATH", {"ProcessPath", PayloadKind::Text}},
      {"NETWORK", {"Network", PayloadKind::Text}},
      {"RULE-SET", {"RuleSet", PayloadKind::RuleSet}},
      {"AND", {"AND", PayloadKind::Logic}},
      {"OR", {"OR", PayloadKind::Logic}},
      {"NOT", {"NOT", PayloadKind::Logic}},
      {"MATCH", {"Match", PayloadKind::None}},
  };
  return types;
}

// These names exist without being defined. They count as valid group members and rule targets, and
// for the same reason a proxy or group may not take one of them as its own name.
bool is_builtin_outbound(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" ||
         name == "COMPATIBLE";
}

bool valid_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // inet_pton needs a NUL-terminated string, which a view into the middle of the text can't give,
  // hence the copy.
  const std::string address(text.substr(0, slash));
  const auto prefix = parse_int(text.substr(slash + 1));
  // Sixteen bytes hold an IPv6 address, the larger of the two results. The content is not used;
  // only whether the address parses matters.
  std::array<unsigned char, 16> buffer{};
  if (inet_pton(AF_INET, address.c_str(), buffer.data()) == 1) {
    return prefix && *prefix >= 0 && *prefix <= 32;
  }
  if (inet_pton(AF_INET6, address.c_str(), buffer.data()) == 1) {
    return prefix && *prefix >= 0 && *prefix <= 128;
  }
  return false;
}

// "80", "1000-2000" and lists of them joined by "/" or ",".
bool valid_ports(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The test is <= so that an empty piece after a final "/" is still looked at: for "80/" start
  // becomes 3, equal to the size, the piece is empty, parse_int fails and the text is refused.
  // With < the loop would end and accept it.
  while (start <= text.size()) {
    const auto end = text.find('/', start);
    const auto piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    const auto dash = piece.find('-');
    // Without a dash, substr(0, npos) takes the whole piece. For "80/1000-2000" the first piece
    // gives low 80; the second has its dash at 4 and gives low 1000 and high 2000.
    const auto low = parse_int(piece.substr(0, dash));
    if (!low || *low < 0 || *low > 65535) return false;
    if (dash != std::string_view::npos) {
      const auto high = parse_int(piece.substr(dash + 1));
      // Equal ends such as "80-80" are allowed, a reversed range is not. Since high is at least
      // low, it needs no separate test against zero.
      if (!high || *high < *low || *high > 65535) return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Splits at commas that are not inside parentheses; fields are trimmed.
std::optional<std::vector<std::string>> split_rule(std::string_view text) {
  std::vector<std::string> fields;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    // Depth is checked at each closing parenthesis, so ")(" is refused even though its counts
    // balance. An opening one that is never closed is caught after the loop.
    if (text[i] == ')' && --depth < 0) return std::nullopt;
    if (text[i] == ',' && depth == 0) {
      fields.emplace_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0) return std::nullopt;
  // The last field has no comma after it and is added here, so the result holds at least one
  // field, an empty one for empty text. "AND,((DOMAIN,a.com),(NETWORK,UDP)),DIRECT" gives three
  // fields, the middle one keeping its inner commas.
  fields.emplace_back(trim(text.substr(start)));
  return fields;
}

// The country database the core opens: a Country.mmdb of any letter case
// when there is one, else geoip.metadb.
std::filesystem::path country_database_path(const std::filesystem::path& home_dir) {
  // The error_code overloads keep a missing or unreadable directory from throwing. The loop then
  // ends at once and the default name is returned, whether or not such a file exists; the caller
  // tests that.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec) && lower(it->path().filename().string()) == "country.mmdb") {
      return it->path();
    }
  }
  return home_dir / "geoip.metadb";
}

// GEOIP,LAN is answered without the database, as in the real core.
bool needs_country_database(std::string_view type, std::string_view payload) {
  return (type == "GEOIP" || type == "SRC-GEOIP") && lower(trim(payload)) != "lan";
}

// "((DOMAIN,a.com),(NETWORK,UDP))": every operand a known rule type with a
// payload. geoip is set when an operand needs the country database.
bool valid_logic_payload(std::string_view type, std::string_view payload, bool& geoip) {
  // The outer pair of parentheses is checked and then cut off, so that the commas between operands
  // sit at depth zero and split_rule can separate them. "((DOMAIN,a.com),(NETWORK,UDP))" leaves
  // two operands, "(DOMAIN,a.com)" and "(NETWORK,UDP)".
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return false;
  auto operands = split_rule(payload.substr(1, payload.size() - 2));
  if (!operands || operands->empty()) return false;
  // NOT takes exactly one operand; AND and OR accept one or more.
  if (type == "NOT" && operands->size() != 1) return false;
  for (const auto& operand : *operands) {
    if (operand.size() < 2 || operand.front() != '(' || operand.back() != ')') return false;
    auto fields = split_rule(std::string_view(operand).substr(1, operand.size() - 2));
    if (!fields || fields->size() < 2) return false;
    const auto found = rule_types().find(upper((*fields)[0]));
    if (found == rule_types().end() || found->second.payload == PayloadKind::None) return false;
    // A nested logic rule carries its own parenthesised list as its payload, so the check calls
    // itself: "(NOT,((DOMAIN,a.com)))" recurses with type NOT and payload "((DOMAIN,a.com))". The
    // same geoip flag is passed down, so a GEOIP operand at any depth is noticed.
    if (found->second.payload == PayloadKind::Logic &&
        !valid_logic_payload(found->first, (*fields)[1], geoip)) {
      return false;
    }
    // The flag is only ever raised here, so a later operand that needs no database can't clear
    // what an earlier one set.
    if (needs_country_database(found->first, (*fields)[1])) geoip = true;
  }
  return true;
}

// Holds the state of a single check. Each read_ method takes the document root, looks up its own
// section and returns a Fault or nothing; an absent or null section is accepted and leaves the
// defaults of CoreConfig in place.
class Checker {
 public:
  explicit Checker(const CheckOptions& options) : options_(options) {}

  std::expected<CoreConfig, std::string> run(std::string_view text) {
    auto document = px::yaml::parse_document(text);
    if (!document) {
      const auto& error = document.error();
      if (error.message.starts_with("no document")) {
        return std::unexpected("configuration file is empty");
      }
      if (error.mark) {
        return std::unexpected(fmt::format("yaml: line {}: {}", error.mark->line, error.message));
      }
      return std::unexpected("yaml: " + error.message);
    }
    const Node& root = *document;
    // A document whose root is just null is reported as empty. This must come before the mapping
    // test, which would otherwise answer with an unmarshal error.
    if (root.is_scalar() && root.is_null()) return std::unexpected("configuration file is empty");
    if (!root.is_mapping()) {
      return std::unexpected(
          fmt::format("yaml: unmarshal errors: line {}: cannot unmarshal {} into config.RawConfig",
                      line_of(root), root.is_sequence() ? "!!seq" : "!!str `" + shown(root) + "`"));
    }
    if (auto fault = check_duplicates(root)) return std::unexpected(fault->text);
    if (auto fault = read_general(root)) return std::unexpected(fault->text);
    if (auto fault = read_tun(root)) return std::unexpected(fault->text);
    if (auto fault = read_dns(root)) return std::unexpected(fault->text);
    // The order from here on matters: read_providers and read_proxies fill the name sets that
    // read_groups looks members up in, and read_rules checks its targets and rule sets against
    // what all three have collected.
    if (auto fault = read_providers(root)) return std::unexpected(fault->text);
    if (auto fault = read_proxies(root)) return std::unexpected(fault->text);
    if (auto fault = read_groups(root)) return std::unexpected(fault->text);
    if (auto fault = read_rules(root)) return std::unexpected(fault->text);
    // The real core reads the DNS section after the rules.
    if (auto fault = check_dns_geoip(root)) return std::unexpected(fault->text);
    // The config is moved out of the member, so a Checker is good for one run.
    return std::move(config_);
  }

 private:
  static std::optional<Fault> check_duplicates(const Node& map) {
    std::map<std::string, int> seen;
    for (const auto& [key, value] : map.entries()) {
      // A key that is itself a list or mapping has no scalar text to compare, so it is passed
      // over.
      if (!key.is_scalar()) continue;
      auto [it, fresh] = seen.emplace(key.scalar_text(), line_of(key));
      if (!fresh) {
        return Fault{fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}",
                                 line_of(key), key.scalar_text(), it->second)};
      }
    }
    return std::nullopt;
  }

  static std::optional<Fault> read_bool(const Node& map, std::string_view key, bool& out) {
    const Node* node = map.find(key);
    // A missing or null key leaves out untouched, so the caller's value acts as the default.
    // read_text follows the same rule, and several callers preload their variable because of it.
    if (!node || node->is_null()) return std::nullopt;
    const auto value = node->as_bool();
    if (!value) {
      return Fault{fmt::format("yaml: line {}: cannot unmarshal `{}` into bool ({})",
                               line_of(*node), shown(*node), key)};
    }
    out = *value;
    return std::nullopt;
  }

  static std::optional<Fault> read_text(const Node& map, std::string_view key, std::string& out) {
    const Node* node = map.find(key);
    if (!node || node->is_null()) return std::nullopt;
    if (!node->is_scalar()) {
      return Fault{fmt::format("yaml: line {}: cannot unmarshal {} into string ({})",
                               line_of(*node), node->is_sequence() ? "!!seq" : "!!map", key)};
    }
    out = node->scalar_text();
    return std::nullopt;
  }

  std::optional<Fault> read_general(const Node& root) {
    // Pairs each key with the field it fills, so that one loop applies the same check to all of
    // them. Zero is allowed for these ports, unlike the port of a proxy server.
    const std::array<std::pair<std::string_view, int*>, 5> ports = {{
        {"port", &config_.port},
        {"socks-port", &config_.socks_port},
        {"mixed-port", &config_.mixed_port},
        {"redir-port", &config_.redir_port},
        {"tproxy-port", &config_.tproxy_port},
    }};
    for (const auto& [key, out] : ports) {
      const Node* node = root.find(key);
      if (!node || node->is_null()) continue;
      const auto value = node->as_int();
      // The range test comes before the cast to int below, so the cast can't change the value.
      if (!value || *value < 0 || *value > 65535) {
        return Fault{fmt::format("{}: invalid port {} (must be an integer from 0 to 65535)", key,
                                 shown(*node))};
      }
      *out = static_cast<int>(*value);
    }

    if (const Node* node = root.find("external-controller"); node && !node->is_null()) {
      if (!node->is_scalar()) return Fault{"external-controller: invalid address"};
      if (node->scalar_text().empty()) {
        config_.controller_port = 0;  // controller off
      } else {
        auto split = split_host_port(node->scalar_text());
        if (!split) {
          return Fault{fmt::format("external-controller: invalid address \"{}\" (want host:port)",
                                   node->scalar_text())};
        }
        // ":9090" splits into an empty host and port 9090, and the empty host becomes the loopback
        // address. split_host_port refuses port 0, so an address given here can't be mistaken for
        // the value that means off.
        config_.controller_host = split->first.empty() ? "127.0.0.1" : split->first;
        config_.controller_port = split->second;
      }
    }

    // Other controllers a subscription may carry; only the Unix socket one is
    // served here, but all must be texts as in the real core.
    for (std::string_view key :
         {"external-controller-unix", "external-controller-pipe", "external-controller-tls",
          "external-ui", "external-ui-url", "external-ui-name"}) {
      // A fresh string for each key: when external-controller-unix is absent the text stays empty,
      // and that empty text is what gets stored. For the other keys only the type check counts.
      std::string text;
      if (auto fault = read_text(root, key, text)) return fault;
      if (key == "external-controller-unix") config_.controller_unix = text;
    }

    if (const Node* node = root.find("secret"); node && !node->is_null()) {
      if (!node->is_scalar()) return Fault{"secret: must be a string"};
      // An empty secret is treated like a missing one, and the value config_ already holds stays.
      if (!node->scalar_text().empty()) config_.secret = node->scalar_text();
    }

    // Starts from the current default, so a config without the key still goes through the check
    // below with a valid value. The comparison ignores case and the lower-case form is stored:
    // "Rule" becomes "rule".
    std::string mode = config_.mode;
    if (auto fault = read_text(root, "mode", mode)) return fault;
    mode = lower(mode);
    if (mode != "rule" && mode != "global" && mode != "direct") {
      return Fault{fmt::format("invalid mode: {}", mode)};
    }
    config_.mode = mode;

    std::string level = config_.log_level;
    if (auto fault = read_text(root, "log-level", level)) return fault;
    level = lower(level);
    static const std::set<std::string, std::less<>> levels = {"debug", "info", "warning", "error",
                                                              "silent"};
    if (!levels.contains(level)) return Fault{fmt::format("invalid log-level: {}", level)};
    config_.log_level = level;

    if (auto fault = read_bool(root, "allow-lan", config_.allow_lan)) return fault;
    if (auto fault = read_bool(root, "ipv6", config_.ipv6)) return fault;
    if (auto fault = read_bool(root, "unified-delay", config_.unified_delay)) return fault;
    if (auto fault = read_text(root, "bind-address", config_.bind_address)) return fault;
    return std::nullopt;
  }

  std::optional<Fault> read_tun(const Node& root) {
    const Node* tun = root.find("tun");
    if (!tun || tun->is_null()) return std::nullopt;
    if (!tun->is_mapping()) return Fault{"tun: must be a mapping"};
    if (auto fault = read_bool(*tun, "enable", config_.tun.enable)) return fault;
    if (auto fault = read_bool(*tun, "auto-route", config_.tun.auto_route)) return fault;
    if (auto fault = read_bool(*tun, "auto-detect-interface", config_.tun.auto_detect_interface)) {
      return fault;
    }
    if (auto fault = read_text(*tun, "device", config_.tun.device)) return fault;
    // Compared in lower case but stored as written, unlike mode and log-level: "gVisor" passes the
    // test and stays "gVisor" in the config.
    std::string stack = config_.tun.stack;
    if (auto fault = read_text(*tun, "stack", stack)) return fault;
    const std::string stack_key = lower(stack);
    if (stack_key != "system" && stack_key != "gvisor" && stack_key != "mixed") {
      return Fault{fmt::format("tun: invalid stack {}", stack)};
    }
    config_.tun.stack = stack;
    if (const Node* hijack = tun->find("dns-hijack"); hijack && !hijack->is_null()) {
      if (!hijack->is_sequence()) return Fault{"tun: dns-hijack must be a list"};
      // Entries are added to the list in config_, not put in place of it, and a non-scalar entry
      // is recorded by its placeholder text.
      for (const auto& item : hijack->items()) config_.tun.dns_hijack.push_back(shown(item));
    }
    return std::nullopt;
  }

  // Checks shapes and stores nothing, which is why it can be static. The one value used later,
  // fallback-filter.geoip, is read again by check_dns_geoip.
  static std::optional<Fault> read_dns(const Node& root) {
    const Node* dns = root.find("dns");
    if (!dns || dns->is_null()) return std::nullopt;
    if (!dns->is_mapping()) return Fault{"dns: must be a mapping"};
    if (const Node* mode = dns->find("enhanced-mode"); mode && !mode->is_null()) {
      // A mode that is a list or mapping becomes an empty text, which matches none of the three
      // names and so ends in the same error as a wrong word.
      const std::string text = mode->is_scalar() ? lower(mode->scalar_text()) : "";
      if (text != "fake-ip" && text != "redir-host" && text != "normal") {
        return Fault{fmt::format("dns: invalid enhanced-mode {}", shown(*mode))};
      }
    }
    for (std::string_view key : {"nameserver", "fallback", "default-nameserver",
                                 "proxy-server-nameserver", "fake-ip-filter"}) {
      const Node* list = dns->find(key);
      if (list && !list->is_null() && !list->is_sequence()) {
        return Fault{fmt::format("dns: {} must be a list", key)};
      }
    }
    if (const Node* filter = dns->find("fallback-filter"); filter && !filter->is_null()) {
      if (!filter->is_mapping()) return Fault{"dns: fallback-filter must be a mapping"};
      // The value is thrown away; reading it makes a non-boolean fail here, before check_dns_geoip
      // treats such a value as false.
      bool geoip = false;
      if (auto fault = read_bool(*filter, "geoip", geoip)) return fault;
    }
    return std::nullopt;
  }

  // Depends on read_dns having accepted the section. As run calls it after read_rules, a bad rule
  // is reported before a database that this filter alone needs.
  std::optional<Fault> check_dns_geoip(const Node& root) {
    const Node* dns = root.find("dns");
    const Node* filter = dns ? dns->find("fallback-filter") : nullptr;
    const Node* geoip = filter ? filter->find("geoip") : nullptr;
    if (!geoip || !geoip->as_bool().value_or(false)) return std::nullopt;
    if (auto error = load_country_database()) {
      return Fault{fmt::format("load GeoIP dns fallback filter error, {}", *error)};
    }
    return std::nullopt;
  }

  // Opens the country database once; the error in the real core's words when
  // it is missing or empty (where the real core would try to download it).
  std::optional<std::string> load_country_database() {
    // With check_geoip off the disk is not touched and the answer is success. Otherwise the flag
    // makes later GEOIP rules skip the file test once one has passed. A failure is not remembered,
    // but both callers turn it into a Fault that ends the run.
    if (!options_.check_geoip || country_database_loaded_) return std::nullopt;
    const auto path = country_database_path(options_.home_dir);
    std::error_code ec;
    const bool exists = std::filesystem::is_regular_file(path, ec);
    const auto size = exists ? std::filesystem::file_size(path, ec) : 0;
    // On failure file_size returns the largest possible value, so size > 0 alone would accept a
    // file whose size could not be read; the test of ec is what rejects it.
    if (exists && !ec && size > 0) {
      country_database_loaded_ = true;
      return std::nullopt;
    }
    if (exists) {
      note("warning", "MMDB invalid, remove and download");
    } else {
      note("info", "Can't find MMDB, start download");
    }
    return fmt::format("can't download MMDB: the stand-in core never downloads ({} is {})",
                       path.string(), exists ? "empty" : "missing");
  }

  // The log callback is optional, so the messages are dropped when none is set.
  void note(std::string_view level, std::string_view message) const {
    if (options_.log) options_.log(level, message);
  }

  std::optional<Fault> read_providers(const Node& root) {
    // One loop serves both sections, each paired with the set that collects its names. Only the
    // names are kept: RULE-SET payloads are looked up in the first set, and the "use" lists of
    // groups in the second.
    for (auto [key, names] : {std::pair{"rule-providers", &rule_providers_},
                              std::pair{"proxy-providers", &proxy_providers_}}) {
      const Node* map = root.find(key);
      if (!map || map->is_null()) continue;
      if (!map->is_mapping()) return Fault{fmt::format("{}: must be a mapping", key)};
      for (const auto& [name, value] : map->entries()) {
        if (!value.is_mapping()) {
          return Fault{fmt::format("{} {}: must be a mapping", key, shown(name))};
        }
        names->insert(shown(name));
      }
    }
    return std::nullopt;
  }

  std::optional<Fault> read_proxies(const Node& root) {
    const Node* list = root.find("proxies");
    if (!list || list->is_null()) return std::nullopt;
    if (!list->is_sequence()) return Fault{"proxies: must be a list"};
    // The index in the messages counts from zero. Once an entry has a usable name its duplicate
    // error quotes that name instead.
    for (std::size_t i = 0; i < list->items().size(); ++i) {
      const Node& item = list->items()[i];
      if (!item.is_mapping()) return Fault{fmt::format("proxy {}: must be a mapping", i)};
      const Node* name = item.find("name");
      if (!name || !name->is_scalar() || name->scalar_text().empty()) {
        return Fault{fmt::format("proxy {}: missing name", i)};
      }
      const Node* type = item.find("type");
      if (!type || !type->is_scalar() || type->scalar_text().empty()) {
        return Fault{fmt::format("proxy {}: missing type", i)};
      }
      const auto known = proxy_types().find(type->scalar_text());
      if (known == proxy_types().end()) {
        return Fault{fmt::format("proxy {}: unsupport proxy type: {}", i, type->scalar_text())};
      }
      // These two types need neither server nor port. The others must have both, with a port from
      // 1 to 65535.
      if (known->first != "direct" && known->first != "dns") {
        const Node* server = item.find("server");
        if (!server || !server->is_scalar() || server->scalar_text().empty()) {
          return Fault{fmt::format("proxy {}: missing server", i)};
        }
        const Node* port = item.find("port");
        if (!port) return Fault{fmt::format("proxy {}: missing port", i)};
        const auto value = port->as_int();
        if (!value || *value < 1 || *value > 65535) {
          return Fault{fmt::format("proxy {}: invalid port {}", i, shown(*port))};
        }
      }
      Outbound out;
      out.name = name->scalar_text();
      out.type = known->second;
      // A value that is not a boolean counts as false and raises no fault.
      if (const Node* udp = item.find("udp")) out.udp = udp->as_bool().value_or(false);
      // Proxies and groups share names_, so a group can't later reuse the name of a proxy. The
      // name is copied into the set before out is moved into the config below.
      if (!names_.insert(out.name).second || is_builtin_outbound(out.name)) {
        return Fault{fmt::format("proxy {} is the duplicate name", out.name)};
      }
      config_.proxies.push_back(std::move(out));
    }
    return std::nullopt;
  }

  std::optional<Fault> read_groups(const Node& root) {
    const Node* list = root.find("proxy-groups");
    if (!list || list->is_null()) return std::nullopt;
    if (!list->is_sequence()) return Fault{"proxy-groups: must be a list"};
    // Names first: members may name groups defined further down.
    std::vector<const Node*> entries;
    // The first pass checks shape and name only and enters every group into names_. It must be
    // complete before any member is looked up, or a group listing one defined further down would
    // fail with "not found".
    for (std::size_t i = 0; i < list->items().size(); ++i) {
      const Node& item = list->items()[i];
      if (!item.is_mapping()) return Fault{fmt::format("proxy group[{}]: must be a mapping", i)};
      const Node* name = item.find("name");
      if (!name || !name->is_scalar() || name->scalar_text().empty()) {
        return Fault{fmt::format("proxy group[{}]: missing name", i)};
      }
      if (!names_.insert(name->scalar_text()).second || is_builtin_outbound(name->scalar_text())) {
        return Fault{fmt::format("proxy group {}: the duplicate name", name->scalar_text())};
      }
      entries.push_back(&item);
    }
    // A bad entry has already ended the first pass, so entries has no gaps and i is still the
    // position in the original list, as the messages need.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Node& item = *entries[i];
      Outbound group;
      // Used without a null test because the first pass proved that the name exists and is a
      // non-empty scalar.
      group.name = item.find("name")->scalar_text();
      group.is_group = true;
      const Node* type = item.find("type");
      // A missing or non-scalar type is mapped to end(), so it shares the error for unknown types.
      const auto known =
          type && type->is_scalar() ? group_types().find(type->scalar_text()) : group_types().end();
      if (known == group_types().end()) {
        return Fault{fmt::format("proxy group[{}]: '{}': unsupported group type: {}", i, group.name,
                                 type ? shown(*type) : "")};
      }
      group.type = known->second;
      group.udp = true;
      // Records whether the group names at least one place to take proxies from. Empty lists don't
      // count, so "proxies: []" without anything else ends in the "missing" error below.
      bool has_source = false;
      if (const Node* members = item.find("proxies"); members && !members->is_null()) {
        if (!members->is_sequence()) {
          return Fault{fmt::format("proxy group[{}]: '{}': proxies must be a list", i, group.name)};
        }
        has_source = !members->items().empty();
        for (const auto& member : members->items()) {
          const std::string member_name = shown(member);
          if (!names_.contains(member_name) && !is_builtin_outbound(member_name)) {
            return Fault{fmt::format("proxy group[{}]: '{}': proxy '{}' not found", i, group.name,
                                     member_name)};
          }
          group.members.push_back(member_name);
        }
      }
      if (const Node* use = item.find("use"); use && !use->is_null()) {
        if (!use->is_sequence()) {
          return Fault{fmt::format("proxy group[{}]: '{}': use must be a list", i, group.name)};
        }
        for (const auto& provider : use->items()) {
          // Providers are only checked for existence. Their proxies are not known here, so nothing
          // is added to group.members for them.
          if (!proxy_providers_.contains(shown(provider))) {
            return Fault{fmt::format("proxy group[{}]: '{}': proxy provider {} not found", i,
                                     group.name, shown(provider))};
          }
        }
        has_source = has_source || !use->items().empty();
      }
      // Adds the names of the proxies read by read_proxies, which must have run first. The flag
      // counts as a source even when the proxies list is empty.
      for (std::string_view key : {"include-all", "include-all-proxies"}) {
        const Node* flag = item.find(key);
        if (flag && flag->as_bool().value_or(false)) {
          has_source = true;
          for (const auto& proxy : config_.proxies) group.members.push_back(proxy.name);
        }
      }
      if (!has_source) {
        return Fault{
            fmt::format("proxy group[{}]: '{}': `use` or `proxies` missing", i, group.name)};
      }
      if (const Node* hidden = item.find("hidden"))
        group.hidden = hidden->as_bool().value_or(false);
      if (const Node* icon = item.find("icon"); icon && icon->is_scalar()) {
        group.icon = icon->scalar_text();
      }
      if (const Node* url = item.find("url"); url && url->is_scalar()) {
        group.test_url = url->scalar_text();
      }
      config_.groups.push_back(std::move(group));
    }
    // Loops can only be judged once all groups and their members are stored.
    return check_group_loops();
  }

  // Walks the groups depth first along their members. Meeting a group that is still on the current
  // path means a loop. The pointers in by_name refer to elements of config_.groups, which must not
  // grow while this runs; the method is const and adds none.
  std::optional<Fault> check_group_loops() const {
    std::map<std::string, const Outbound*, std::less<>> by_name;
    for (const auto& group : config_.groups) by_name[group.name] = &group;
    // 0 unvisited, 1 on the current path, 2 done.
    std::map<std::string, int, std::less<>> state;
    std::vector<std::string> path;
    // A std::function, so that the lambda can call itself by name. It returns true as soon as a
    // loop is found and leaves path as it stood, ready for the message.
    std::function<bool(const Outbound&)> visit = [&](const Outbound& group) {
      state[group.name] = 1;
      path.push_back(group.name);
      for (const auto& member : group.members) {
        const auto next = by_name.find(member);
        // Members that are not groups, such as plain proxies and built-in names, lead nowhere and
        // can't close a loop.
        if (next == by_name.end()) continue;
        if (state[member] == 1) {
          // Repeats the group that closes the loop. With A listing B and B listing A, path grows
          // to "A B" and the message shows "A B A"; a group listing itself gives "A A".
          path.push_back(member);
          return true;
        }
        if (state[member] == 0 && visit(*next->second)) return true;
      }
      // A finished group leaves the path and is marked done. Reaching it again through another
      // group is then no loop, and its members are not walked twice.
      path.pop_back();
      state[group.name] = 2;
      return false;
    };
    // Each group is tried as a start because groups need not be connected; those reached by an
    // earlier walk have state 2 and are skipped.
    for (const auto& group : config_.groups) {
      if (state[group.name] == 0 && visit(group)) {
        return Fault{
            fmt::format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                        fmt::join(path, " "))};
      }
    }
    return std::nullopt;
  }

  std::optional<Fault> read_rules(const Node& root) {
    const Node* list = root.find("rules");
    if (!list || list->is_null()) return std::nullopt;
    if (!list->is_sequence()) return Fault{"rules: must be a list"};
    for (std::size_t i = 0; i < list->items().size(); ++i) {
      const Node& item = list->items()[i];
      if (!item.is_scalar()) return Fault{fmt::format("rules[{}]: must be a string", i)};
      const std::string& text = item.scalar_text();
      auto rule = read_rule(text);
      if (!rule) return Fault{fmt::format("rules[{}] [{}] error: {}", i, text, rule.error())};
      // read_rule only reports the need for the database, and it is opened here after the rule has
      // passed its other checks. A GEOIP rule with an unknown target therefore fails for the
      // target, not for the database.
      if (rule->needs_geoip) {
        if (auto error = load_country_database()) {
          note("error", fmt::format("can't initial GeoIP: {}", *error));
          return Fault{fmt::format("rules[{}] [{}] error: {}", i, text, *error)};
        }
      }
      // Stores only the Rule part; needs_geoip has done its work and is dropped.
      config_.rules.push_back(std::move(*rule));
    }
    return std::nullopt;
  }

  // A Rule plus a note from read_rule to read_rules, so that read_rule can stay const while
  // load_country_database changes the Checker.
  struct ReadRule : Rule {
    bool needs_geoip = false;
  };

  std::expected<ReadRule, std::string> read_rule(std::string_view text) const {
    auto fields = split_rule(text);
    if (!fields || fields->size() < 2) return std::unexpected("format invalid");
    const std::string type = upper((*fields)[0]);
    const auto kind = rule_types().find(type);
    if (kind == rule_types().end()) {
      return std::unexpected(fmt::format("unsupported rule type: {}", (*fields)[0]));
    }
    ReadRule rule;
    rule.type = std::string(kind->second.display);
    if (kind->second.payload == PayloadKind::None) {
      // Without a payload the target moves up to the second field, as in "MATCH,DIRECT", and
      // options are not accepted.
      if (fields->size() != 2) return std::unexpected("format invalid");
      rule.target = (*fields)[1];
    } else {
      if (fields->size() < 3) return std::unexpected("format invalid");
      rule.payload = (*fields)[1];
      rule.target = (*fields)[2];
      for (std::size_t k = 3; k < fields->size(); ++k) {
        // Options are matched exactly, in lower case, and are checked without being stored in the
        // rule.
        if ((*fields)[k] != "no-resolve" && (*fields)[k] != "src") {
          return std::unexpected(fmt::format("unknown rule option {}", (*fields)[k]));
        }
      }
      if (auto fault = check_payload(type, kind->second.payload, rule.payload, rule.needs_geoip)) {
        return std::unexpected(*fault);
      }
    }
    // GLOBAL is accepted as a target here but is not in is_builtin_outbound, so it doesn't count
    // as a built-in group member.
    if (rule.target.empty() || (!names_.contains(rule.target) &&
                                !is_builtin_outbound(rule.target) && rule.target != "GLOBAL")) {
      return std::unexpected(fmt::format("proxy [{}] not found", rule.target));
    }
    return rule;
  }

  // Returns the reason for a refusal, or nothing when the payload is fine. geoip is a second
  // result, written only for the GeoIp and Logic kinds; for the others it keeps the false that
  // ReadRule starts with.
  std::optional<std::string> check_payload(std::string_view type, PayloadKind kind,
                                           const std::string& payload, bool& geoip) const {
    if (payload.empty()) return "payload missing";
    switch (kind) {
      case PayloadKind::Cidr:
        if (type != "IP-SUFFIX" && !valid_cidr(payload)) return "payloadRule error";
        break;
      case PayloadKind::Ports:
        if (!valid_ports(payload)) return "payloadRule error";
        break;
      case PayloadKind::Logic:
        if (!valid_logic_payload(type, payload, geoip)) return "logic rule payload invalid";
        break;
      case PayloadKind::RuleSet:
        if (!rule_providers_.contains(payload)) {
          return fmt::format("rule set [{}] not found", payload);
        }
        break;
      case PayloadKind::GeoIp:
        geoip = needs_country_database(type, payload);
        break;
      case PayloadKind::GeoSite:
        // Either spelling of the file name will do, which matters on a file system that tells
        // cases apart. Without require_geodata the disk is not looked at.
        if (options_.require_geodata && !has_file({"geosite.dat", "GeoSite.dat"})) {
          return fmt::format("can't initial GeoSite: open {}: no such file or directory",
                             (options_.home_dir / "geosite.dat").string());
        }
        break;
      case PayloadKind::Text:
      // read_rule handles None itself and doesn't come here with it; the label keeps the switch
      // complete over the enum.
      case PayloadKind::None:
        break;
    }
    return std::nullopt;
  }

  bool has_file(std::initializer_list<std::string_view> names) const {
    // Takes the place of an exception: a path that can't be examined counts as no such file.
    std::error_code ec;
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
      return std::filesystem::is_regular_file(options_.home_dir / name, ec);
    });
  }

  // A reference, so the caller's options must outlive the Checker. parse_core_config meets this by
  // using the Checker within a single expression.
  const CheckOptions& options_;
  bool country_database_loaded_ = false;
  CoreConfig config_;
  std::set<std::string, std::less<>> names_;  // proxies and groups
  std::set<std::string, std::less<>> rule_providers_;
  std::set<std::string, std::less<>> proxy_providers_;
};

}  // namespace

// Splits "host:port", with the port from 1 to 65535. The host may come back empty, as for ":9090",
// and the caller picks the default. Brackets around an IPv6 address are removed.
std::optional<std::pair<std::string, int>> split_host_port(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // For "[::1]:9090" the pair "]:" is found at 4, so the host is the three characters from 1,
    // "::1", and the port text starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates the port. For "::1:9090" that leaves "::1" as the host, which still
    // contains a colon and is refused on the next lines.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos) return std::nullopt;  // bare IPv6 needs brackets
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_int(port_text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  if (host.find_first_of(" /\t") != std::string::npos) return std::nullopt;
  return std::pair{host, *port};
}

namespace {

// Go's filepath.Clean as far as it matters here: no ".", "..", doubled or
// trailing separators.
std::filesystem::path cleaned(const std::filesystem::path& path) {
  std::filesystem::path out = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name: "/a/b/" stays "/a/b/", and
  // taking the parent gives "/a/b". The root "/" has no relative part and is left alone. All of
  // this works on the text, so the path need not exist.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Go's filepath.Rel(folder, path) followed by filepath.IsLocal: the path
// names the folder itself or something below it. A relative folder never
// holds an absolute path.
bool lies_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
  if (!folder.is_absolute() || !path.is_absolute()) return false;
  // Both sides are cleaned before they are compared. Uncleaned, "/home/u/x/../../v" relative to
  // "/home/u" would begin with "x" and look as if it were inside, though it means "/home/v".
  const std::filesystem::path rel = cleaned(path).lexically_relative(cleaned(folder));
  // For the folder "/home/u", the path "/home/u/x" gives "x" and the folder itself gives ".", both
  // accepted; "/home/user2" gives "../user2" and is refused, which a plain prefix comparison of
  // the texts would not do. The test for empty comes first because begin() of an empty path must
  // not be read.
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::vector<std::string> split_safe_paths(std::string_view list) {
  std::vector<std::string> out;
  // Has no end condition because the return inside closes the loop after the last entry. Empty
  // entries are dropped: "/a::/b" gives "/a" and "/b". After a final colon start equals the size,
  // for which substr still returns an empty view.
  for (std::size_t start = 0;;) {
    const std::size_t colon = list.find(':', start);
    const auto entry = list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (!entry.empty()) out.emplace_back(entry);
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// Returns nothing when the path is allowed, otherwise the error text. The home directory is put
// first, so it also leads the list of allowed paths in the message. Relative folders stay in that
// list although lies_below matches nothing against them.
std::optional<std::string> unsafe_path_fault(const std::filesystem::path& path,
                                             const CheckOptions& options) {
  std::vector<std::string> allowed = {options.home_dir.string()};
  allowed.insert(allowed.end(), options.safe_paths.begin(), options.safe_paths.end());
  for (const std::string& folder : allowed) {
    if (lies_below(folder, path)) return std::nullopt;
  }
  return fmt::format(
      "path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]",
      path.string(), fmt::join(allowed, " "));
}

std::expected<CoreConfig, std::string> parse_core_config(std::string_view text,
                                                         const CheckOptions& options) {
  // A new Checker for each call, so no names or settings carry over from one config to the next.
  return Checker(options).run(text);
}

std::expected<CoreConfig, std::string> load_core_config(const std::filesystem::path& path,
                                                        const CheckOptions& options) {
  auto bytes = px::read_file(path, kMaxConfigBytes);
  if (!bytes) {
    // Go's wording: the system's text in lower case.
    std::string reason = bytes.error().message();
    // The guard protects reason[0] when the system gives no text. "No such file or directory"
    // becomes "no such file or directory"; only the first letter changes.
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return std::unexpected(fmt::format("open {}: {}", path.string(), reason));
  }
  return parse_core_config(*bytes, options);
}

}  // namespace standin
