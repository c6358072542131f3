#include "px/config/mihomo/runtime.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "px/config/mihomo/config.h"
#include "px/config/mihomo/dns.h"
#include "px/config/mihomo/ports.h"
#include "px/config/yaml/events.h"
#include "px/config/yaml/read.h"
#include "px/utils/log.h"

namespace px::config::mihomo {
namespace {

constexpr std::string_view kRuntimeConfigLog = "pexora_lib::commands::config::runtime";

using px::yaml::Node;

constexpr std::string_view kMatchPrefix = "MATCH,";
// From this size on the subscription is read ahead on a thread of its own.
constexpr std::size_t kReadAheadBytes = 256 * 1024;
// Further ways into the core that a subscription may open: a Unix-socket or
// pipe controller (neither asks for a secret), a TLS controller and a web
// panel on addresses of its own choosing, a panel fetched from the internet.
// Only our own loopback controller with our secret stays.
constexpr std::array<std::string_view, 5> kForeignControllerKeys = {
    "external-controller-unix", "external-controller-pipe", "external-controller-tls",
    "external-ui", "external-ui-url"};

bool is_text(const Node& n) {
  return n.is_scalar() && n.resolve() == px::yaml::Resolved::String;
}

Node text_list(std::span<const std::string_view> items) {
  Node seq = Node::sequence();
  seq.items().reserve(items.size());
  for (const std::string_view item : items) seq.push_back(Node::text(std::string(item)));
  return seq;
}

// Removal moves the last entry into the freed place, so the others keep
// their order and nothing after it shifts.
bool swap_remove(Node& map, std::string_view key) {
  auto& entries = map.entries();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Node::Entry& e) {
    return e.first.is_scalar() && e.first.scalar_text() == key;
  });
  if (it == entries.end()) return false;
  if (it != entries.end() - 1) *it = std::move(entries.back());
  entries.pop_back();
  return true;
}

// A key given twice among one mapping's keys: the core refuses the file,
// and which of the two we changed would be a guess.
template <typename Keys, typename KeyOf>
std::optional<std::string> duplicate_among(const Keys& all, KeyOf key_of) {
  using Key = std::pair<bool, std::string_view>;  // (is a text, its text)
  std::vector<std::pair<Key, const Node*>> keys;
  keys.reserve(all.size());
  for (const auto& element : all) {
    const Node& key = key_of(element);
    if (!key.is_scalar()) continue;
    // The spellings of null ("", "~", "null") are one key to the core.
    const bool null_key = !is_text(key) && key.resolve() == px::yaml::Resolved::Null;
    keys.push_back({{is_text(key), null_key ? std::string_view("~") : key.scalar_text()}, &key});
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first < b.first ||
           (a.first == b.first && a.second->mark().line < b.second->mark().line);
  });
  const auto dup = std::adjacent_find(
      keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
  if (dup != keys.end()) {
    const Node& second = *(dup + 1)->second;
    return fmt::format("duplicate entry with key \"{}\" at line {} column {}", second.scalar_text(),
                       second.mark().line, second.mark().column);
  }
  return std::nullopt;
}

// The first key given twice in a mapping of the node, the mapping's own
// keys before those of the mappings inside it, in document order.
std::optional<std::string> find_duplicate_key(const Node& node) {
  if (node.is_sequence()) {
    for (const Node& item : node.items()) {
      if (auto dup = find_duplicate_key(item)) return dup;
    }
    return std::nullopt;
  }
  if (!node.is_mapping()) return std::nullopt;
  const auto& entries = node.entries();
  if (auto dup =
          duplicate_among(entries, [](const Node::Entry& e) -> const Node& { return e.first; })) {
    return dup;
  }
  for (const auto& [key, value] : entries) {
    if (auto found = find_duplicate_key(value)) return found;
  }
  return std::nullopt;
}

Node tun_section(const px::config::settings::TunSettings& tun) {
  Node m = Node::mapping();
  m.set("enable", Node::boolean(true));
  m.set("stack", Node::text(tun.stack));
  m.set("auto-route", Node::boolean(tun.auto_route));
  m.set("strict-route", Node::boolean(tun.strict_route));
  m.set("auto-detect-interface", Node::boolean(tun.auto_detect_interface));
  Node hijack = Node::sequence();
  for (const auto& entry : tun.dns_hijack) hijack.push_back(Node::text(entry));
  m.set("dns-hijack", std::move(hijack));
  m.set("mtu", Node::unsigned_integer(tun.mtu));
  return m;
}

Node dns_section(const px::config::settings::ProxySettings& proxy) {
  mihomo::DnsConfig dns = mihomo::default_dns_config(proxy.allow_lan);
  dns.ipv6 = proxy.ipv6;
  Node section = mihomo::to_yaml(dns);
  // The proxy servers' own names go to plain resolvers, ahead of the filter.
  const auto filter =
      std::find_if(section.entries().begin(), section.entries().end(),
                   [](const Node::Entry& e) { return e.first.scalar_text() == "fallback-filter"; });
  section.insert(static_cast<std::size_t>(filter - section.entries().begin()),
                 "proxy-server-nameserver", text_list(mihomo::kProxyServerNameservers));
  return section;
}

void merge_rules(Node& rules, const CustomRules& custom) {
  auto& items = rules.items();
  if (!custom.delete_patterns.empty()) {
    std::erase_if(items, [&](const Node& rule) {
      if (!is_text(rule)) return false;
      const std::string& text = rule.scalar_text();
      return std::any_of(custom.delete_patterns.begin(), custom.delete_patterns.end(),
                         [&](const std::string& p) { return text.find(p) != std::string::npos; });
    });
  }
  if (custom.prepend.empty() && custom.append.empty()) return;

  // One pass of moves: the prepended rules, then the subscription's, with the
  // appended ones before the first MATCH rule of the result.
  std::vector<Node> merged;
  merged.reserve(items.size() + custom.prepend.size() + custom.append.size());
  bool appended = false;
  const auto put_appended = [&](bool before_match) {
    if (appended || !before_match) return;
    for (const auto& rule : custom.append) merged.push_back(Node::text(rule));
    appended = true;
  };
  for (const auto& rule : custom.prepend) {
    put_appended(rule.starts_with(kMatchPrefix));
    merged.push_back(Node::text(rule));
  }
  for (Node& rule : items) {
    put_appended(is_text(rule) && rule.scalar_text().starts_with(kMatchPrefix));
    merged.push_back(std::move(rule));
  }
  put_appended(true);
  items = std::move(merged);
}

// The port of an "external-controller" text.
std::optional<std::uint16_t> read_controller_port(const Node* n) {
  const std::string* address = px::yaml::read_text(n);
  return address ? mihomo::controller_address_port(*address) : std::nullopt;
}

// The first free port above a taken one that is not excluded; the taken
// port itself when there is none.
std::uint16_t port_above(std::uint16_t taken, std::span<const std::uint16_t> excluded,
                         const mihomo::PortProbe& probe) {
  if (taken == 65535) return taken;
  return mihomo::find_available_port(static_cast<std::uint16_t>(taken + 1), excluded, probe)
      .value_or(taken);
}

void apply_ports(Node& root, const RuntimeConfigInputs& inputs) {
  const auto& proxy = inputs.settings.proxy;
  if (swap_remove(root, "port")) {
    PX_INFO(kRuntimeConfigLog,
            "Removed 'port' from subscription config to avoid mixed-port conflict");
  }
  if (swap_remove(root, "socks-port")) {
    PX_INFO(kRuntimeConfigLog,
            "Removed 'socks-port' from subscription config to avoid mixed-port conflict");
  }
  const std::uint16_t mixed =
      px::yaml::read_port(root.find("mixed-port")).value_or(proxy.mixed_port);
  const std::uint16_t controller =
      read_controller_port(root.find("external-controller")).value_or(proxy.controller_port);

  if (inputs.core_healthy) {
    root.set("mixed-port", Node::unsigned_integer(mixed));
    root.set("external-controller", Node::text(fmt::format("127.0.0.1:{}", controller)));
    PX_DEBUG(kRuntimeConfigLog,
             "[generate_runtime_config] Core running, keeping ports: mixed={}, controller={}",
             mixed, controller);
    return;
  }
  const auto& probe = inputs.port_available;
  std::uint16_t new_mixed = mixed;
  if (!probe(mixed)) {
    PX_WARN(kRuntimeConfigLog,
            "[generate_runtime_config] mixed-port {} is occupied, searching alternative...", mixed);
    new_mixed = port_above(mixed, {}, probe);
  }
  root.set("mixed-port", Node::unsigned_integer(new_mixed));
  std::uint16_t new_controller = controller;
  if (!probe(controller) || controller == new_mixed) {
    PX_WARN(kRuntimeConfigLog,
            "[generate_runtime_config] controller port {} is occupied, searching alternative...",
            controller);
    const std::array<std::uint16_t, 1> excluded = {new_mixed};
    new_controller = port_above(controller, excluded, probe);
  }
  root.set("external-controller", Node::text(fmt::format("127.0.0.1:{}", new_controller)));
  if (new_mixed != mixed) {
    PX_INFO(kRuntimeConfigLog, "[generate_runtime_config] mixed-port: {} -> {}", mixed, new_mixed);
  }
  if (new_controller != controller) {
    PX_INFO(kRuntimeConfigLog, "[generate_runtime_config] controller port: {} -> {}", controller,
            new_controller);
  }
}

void remove_foreign_controllers(Node& root) {
  for (const std::string_view key : kForeignControllerKeys) {
    if (swap_remove(root, key)) {
      PX_INFO(kRuntimeConfigLog,
              "Removed '{}' from subscription config: the core is reached only through its "
              "own controller",
              key);
    }
  }
}

bool is_plain_mapping(const Node& n) {
  return n.is_mapping() && (n.tag().empty() || n.tag() == "tag:yaml.org,2002:map");
}

// The subscription read as it goes, for a text too large to hold as one
// tree: each root entry whose value the overrides read (or whose key emit()
// writes in the explicit form) is built as a node; any other collection
// under a root key is written out at once, an item or entry at a time, and
// stands in the root as a placeholder for that text. The custom rules are
// merged into "rules" while it is written. The result is the tree path's
// (parse, override, emit) to the byte, its failures included.
class StreamedSubscription final : public px::yaml::SplitHandler {
 public:
  explicit StreamedSubscription(const CustomRules& custom) : custom_(custom) {}

  // Items of a list written as it comes, made on another thread into what
  // written_child() would append for them, beside the first key given
  // twice among them.
  class WrittenItems final : public px::yaml::PieceBuilder {
   public:
    void scalar(const px::yaml::ScalarEvent& event) override {
      builder_.scalar(event);
      if (builder_.open() == 0) add(builder_.take());
    }
    void sequence_start(const px::yaml::CollectionEvent& event) override {
      builder_.sequence_start(event);
    }
    void mapping_start(const px::yaml::CollectionEvent& event) override {
      builder_.mapping_start(event);
    }
    void collection_end() override {
      builder_.collection_end();
      if (builder_.open() == 0) add(builder_.take());
    }

    std::string text;
    std::size_t items = 0;
    std::optional<std::string> error;

   private:
    void add(Node node) {
      if (!error) error = find_duplicate_key(node);
      px::yaml::PieceWriter(text).item(node, 0);
      ++items;
      builder_.recycle(std::move(node));
    }
    px::yaml::NodeBuilder builder_;
  };

  std::unique_ptr<px::yaml::PieceBuilder> piece_builder() const override {
    return std::make_unique<WrittenItems>();
  }

  // Taken where the items of a list written as it comes are read; a rule
  // list that custom rules are merged into takes its items one by one.
  bool built_piece(px::yaml::PieceBuilder& built) override {
    if (builder_.open() != 0 || level_ != 2 || mapping_ || merging_) return false;
    auto& items = static_cast<WrittenItems&>(built);
    if (items.items == 0) return true;
    if (!child_error_) child_error_ = std::move(items.error);
    if (children_ == 0) text_ += '\n';
    children_ += items.items;
    text_ += items.text;
    std::string().swap(items.text);
    return true;
  }

  // The root once the text was read without failure; placeholders carry
  // the index of their text in written().
  Node take_root() {
    if (!root_mapping_) return std::move(whole_);
    Node root = Node::mapping();
    root.set_tag(std::move(root_tag_));
    root.entries() = std::move(entries_);
    return root;
  }
  std::vector<std::string>& written() { return written_; }

  // The first key given twice, as find_duplicate_key reports it on the tree.
  std::optional<std::string> duplicate(const Node& root) const {
    if (!root_mapping_) return find_duplicate_key(root);
    if (auto dup = duplicate_among(root.entries(),
                                   [](const Node::Entry& e) -> const Node& { return e.first; })) {
      return dup;
    }
    return first_entry_error_;
  }

  static bool is_placeholder(const Node& n) {
    return n.is_scalar() && n.tag() == placeholder_tag();
  }

  void scalar(const px::yaml::ScalarEvent& event) override {
    builder_.scalar(event);
    if (builder_.open() == 0) built(builder_.take());
  }

  void sequence_start(const px::yaml::CollectionEvent& event) override { start(false, event); }
  void mapping_start(const px::yaml::CollectionEvent& event) override { start(true, event); }

  void collection_end() override {
    if (builder_.open() > 0) {
      builder_.collection_end();
      if (builder_.open() == 0) built(builder_.take());
      return;
    }
    if (level_ == 2) {
      finish_written();
      level_ = 1;
      at_key_ = true;
    } else {
      level_ = 0;
    }
  }

 private:
  // A tag no parsed node can carry: libyaml's tags hold no NUL.
  static const std::string& placeholder_tag() {
    static const std::string tag("\0written", 8);
    return tag;
  }

  void start(bool mapping, const px::yaml::CollectionEvent& event) {
    // A tagged value is built whole: its tag goes on the line of its key,
    // which is written before its entries.
    const bool ours =
        builder_.open() == 0 && ((level_ == 0 && mapping) ||
                                 (level_ == 1 && !at_key_ && stream_value_ && event.tag.empty()));
    if (!ours) {
      if (mapping) {
        builder_.mapping_start(event);
      } else {
        builder_.sequence_start(event);
      }
      return;
    }
    if (level_ == 0) {
      root_mapping_ = true;
      root_tag_ = std::string(event.tag);
      level_ = 1;
      return;
    }
    level_ = 2;
    open_written(mapping);
  }

  // A whole node at the level the reader itself stands on.
  void built(Node node) {
    if (level_ == 0) {  // the whole document, the root not being a mapping
      whole_ = std::move(node);
      return;
    }
    if (level_ == 2) return written_child(std::move(node));
    if (at_key_) {
      key_ = std::move(node);
      decide_value();
      at_key_ = false;
      return;
    }
    auto error = find_duplicate_key(node);
    add_entry(std::move(node), std::move(error));
    at_key_ = true;
  }

  void add_entry(Node value, std::optional<std::string> error) {
    if (error && !first_entry_error_) first_entry_error_ = std::move(error);
    entries_.emplace_back(std::move(key_), std::move(value));
  }

  // Whether the value of the root key just read is written as it comes.
  void decide_value() {
    stream_value_ = false;
    merge_rules_ = false;
    if (!key_.is_scalar()) return;
    const std::string& text = key_.scalar_text();
    const bool first_rules = text == "rules" && !rules_seen_;
    if (text == "rules") rules_seen_ = true;
    // The values the overrides read.
    if (text == "mixin" || text == "log-level" || text == "mixed-port" ||
        text == "external-controller") {
      return;
    }
    scratch_.clear();
    if (!px::yaml::PieceWriter(scratch_).key(key_, 0)) return;
    stream_value_ = true;
    merge_rules_ = first_rules;
  }

  void open_written(bool mapping) {
    mapping_ = mapping;
    child_at_key_ = true;
    children_ = 0;
    text_.clear();
    child_keys_.clear();
    child_error_.reset();
    merging_ = merge_rules_ && !mapping;
    appended_ = false;
    if (merging_) {
      for (const auto& rule : custom_.prepend) {
        put_appended(rule.starts_with(kMatchPrefix));
        put_item(Node::text(rule));
      }
    }
  }

  void written_child(Node node) {
    if (mapping_ && child_at_key_) {
      child_key_ = std::move(node);
      child_at_key_ = false;
      return;
    }
    if (!child_error_) child_error_ = find_duplicate_key(node);
    if (mapping_) {
      child_at_key_ = true;
      if (children_++ == 0) text_ += '\n';
      px::yaml::PieceWriter(text_).entry(child_key_, node, px::yaml::PieceWriter(text_).indent());
      child_keys_.push_back(std::move(child_key_));
      return;
    }
    if (merging_) {
      const bool text = is_text(node);
      if (text && deleted(node.scalar_text())) return;
      put_appended(text && node.scalar_text().starts_with(kMatchPrefix));
    }
    put_item(node);
  }

  bool deleted(const std::string& rule) const {
    return std::any_of(custom_.delete_patterns.begin(), custom_.delete_patterns.end(),
                       [&](const std::string& p) { return rule.find(p) != std::string::npos; });
  }

  // The appended rules go before the first MATCH rule, or last.
  void put_appended(bool before_match) {
    if (appended_ || !before_match) return;
    for (const auto& rule : custom_.append) put_item(Node::text(rule));
    appended_ = true;
  }

  void put_item(const Node& item) {
    if (children_++ == 0) text_ += '\n';
    px::yaml::PieceWriter(text_).item(item, 0);
  }

  void finish_written() {
    if (merging_) put_appended(true);
    if (children_ == 0) text_ = mapping_ ? " {}\n" : " []\n";
    std::optional<std::string> error;
    if (mapping_)
      error = duplicate_among(child_keys_, [](const Node& k) -> const Node& { return k; });
    if (!error) error = std::move(child_error_);
    Node placeholder = Node::scalar(std::to_string(written_.size()), px::yaml::ScalarStyle::Plain,
                                    placeholder_tag());
    written_.push_back(std::move(text_));
    text_ = std::string();
    add_entry(std::move(placeholder), std::move(error));
  }

  const CustomRules& custom_;
  px::yaml::NodeBuilder builder_;
  int level_ = 0;  // 0: the document, 1: the root mapping, 2: a value written as it comes
  bool root_mapping_ = false;
  std::string root_tag_;
  Node whole_;
  std::vector<Node::Entry> entries_;
  std::optional<std::string> first_entry_error_;
  std::vector<std::string> written_;

  // The root entry being read.
  bool at_key_ = true;
  Node key_;
  bool stream_value_ = false;
  bool merge_rules_ = false;
  bool rules_seen_ = false;
  std::string scratch_;

  // The value being written.
  bool mapping_ = false;
  bool child_at_key_ = true;
  std::size_t children_ = 0;
  std::string text_;
  Node child_key_;
  std::vector<Node> child_keys_;
  std::optional<std::string> child_error_;
  bool merging_ = false;
  bool appended_ = false;
};

}  // namespace

std::expected<StreamedConfig, std::string> read_subscription_streamed(std::string_view text,
                                                                      const CustomRules& custom) {
  px::yaml::ParseOptions options;
  options.max_alias_nodes = kMaxSubscriptionAliasNodes;
  std::optional<StreamedSubscription> reader(std::in_place, custom);
  std::expected<void, px::yaml::Error> read;
  if (text.size() < kReadAheadBytes) {
    read = px::yaml::read_document_events(text, *reader, options);
  } else {
    // The proxy list is most of a large subscription: its pieces are parsed
    // on a few threads while this one builds and writes what was read.
    const auto split = px::yaml::read_document_events_split(text, "proxies", *reader, options);
    if (split != px::yaml::SplitRead::Read) {
      // Read again in one pass, which gives any failure its usual text.
      if (split == px::yaml::SplitRead::Failed) reader.emplace(custom);
      // The reading on a thread of its own: each half takes about as long
      // as the other.
      read = px::yaml::read_document_events_ahead(text, *reader, options);
    }
  }
  if (!read) {
    return std::unexpected(read.error().to_string());
  }
  StreamedConfig config{reader->take_root(), std::move(reader->written())};
  if (auto dup = reader->duplicate(config.root)) return std::unexpected(std::move(*dup));
  return config;
}

// The text of the overridden root, each placeholder replaced by its text.
std::string emit_streamed(StreamedConfig& config) {
  if (!config.root.is_mapping() || config.root.size() == 0) return px::yaml::emit(config.root);
  std::size_t size = 16 * 1024;
  for (const auto& text : config.written) size += text.size();
  std::string out;
  out.reserve(size);
  px::yaml::PieceWriter writer(out);
  writer.root_properties(config.root);
  for (const auto& [key, value] : config.root.entries()) {
    if (!StreamedSubscription::is_placeholder(value)) {
      writer.entry(key, value, 0);
      continue;
    }
    writer.key(key, 0);
    std::string& text = config.written[std::stoul(value.scalar_text())];
    out += text;
    std::string().swap(text);
  }
  return out;
}

std::expected<Node, std::string> parse_subscription_config(std::string_view text) {
  px::yaml::ParseOptions options;
  options.max_alias_nodes = kMaxSubscriptionAliasNodes;
  auto doc = px::yaml::parse_document(text, options);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (auto dup = find_duplicate_key(*doc)) return std::unexpected(std::move(*dup));
  return std::move(*doc);
}

void apply_runtime_overrides(Node& root, const RuntimeConfigInputs& inputs) {
  const auto& settings = inputs.settings;
  const bool mapping = root.is_mapping();
  if (settings.tun.enable) {
    if (mapping) root.set("tun", tun_section(settings.tun));
    PX_INFO(kRuntimeConfigLog, "TUN config injected into runtime.yaml");
  }
  if (!mapping) return;

  if (Node* mixin = root.find("mixin"); mixin != nullptr && is_plain_mapping(*mixin)) {
    if (swap_remove(*mixin, "dns"))
      PX_INFO(kRuntimeConfigLog, "Removed mixin.dns from runtime config");
    if (mixin->size() == 0) swap_remove(root, "mixin");
  }

  remove_foreign_controllers(root);
  // The core refuses the spellings "warn" and "trace".
  if (Node* level = root.find("log-level"); level != nullptr && is_text(*level)) {
    const std::string accepted = mihomo::core_log_level(level->scalar_text());
    if (accepted != level->scalar_text()) *level = Node::text(accepted);
  }

  root.set("dns", dns_section(settings.proxy));
  PX_INFO(kRuntimeConfigLog, "Applied DNS override to runtime config");
  if (Node* dns = root.find("dns"); dns != nullptr && dns->is_mapping()) {
    dns->set("proxy-server-nameserver", text_list(mihomo::kProxyServerNameservers));
    PX_INFO(kRuntimeConfigLog, "Injected proxy-server-nameserver into dns");
  }

  if (Node* rules = root.find("rules"); rules != nullptr && rules->is_sequence()) {
    merge_rules(*rules, inputs.custom_rules);
  }

  root.set("unified-delay", Node::boolean(true));
  root.set("geodata-mode", Node::boolean(false));
  root.set("geo-auto-update", Node::boolean(false));
  root.set("allow-lan", Node::boolean(settings.proxy.allow_lan));

  apply_ports(root, inputs);
  // Ours replaces any secret the subscription brought.
  root.set("secret", Node::text(inputs.secret));
}

std::expected<std::string, std::string> render_runtime_config(std::string_view subscription,
                                                              const RuntimeConfigInputs& inputs) {
  auto config = read_subscription_streamed(subscription, inputs.custom_rules);
  if (!config) return std::unexpected("Failed to parse subscription config: " + config.error());
  apply_runtime_overrides(config->root, inputs);
  return emit_streamed(*config);
}

}  // namespace px::config::mihomo
