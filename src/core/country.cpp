/*
 * Sorts the nodes of a YAML subscription by the country their names point to and returns the
 * result as JSON text. country_table expands the raw rows once, the matcher derives its code, flag
 * and alias lookups from that table, and detect_country tries those three in that order.
 * group_nodes_by_country feeds YAML events through ProxyListReader, which hands over one node at a
 * time to be classified, counted and written to its group's JSON. The table and the matcher are
 * built on first use and then shared read-only; the other state belongs to a single call.
 */
#include "core/country.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/character_classes.h"
#include "px/config/yaml/events.h"
#include "px/config/yaml/node.h"
#include "px/config/yaml/read.h"
#include "px/utils/json_text.h"
#include "px/utils/log.h"
#include "px/utils/text.h"

namespace pexora::core {
namespace {

constexpr std::string_view kCountryLog = "pexora_lib::commands::config::country";

// The views point at string literals and stay valid for the whole run. Row order matters: between
// flags, or between aliases of equal length, the earlier row wins.
struct RawRow {
  std::string_view code;
  std::string_view name;
  std::string_view aliases;  // separated by '|'
};

// Chinese name first (Saudi Arabia's short name leads), then the English
// name, the alpha-3 code, and for some rows other names and large cities.
constexpr RawRow kRows[] = {
    {"HK", "香港", "香港|中国香港|中國香港|Hong Kong|HongKong|Hongkong"},
    {"TW", "台湾", "台湾|台灣|Taiwan|Taipei|台北"},
    {"MO", "澳门", "澳门|澳門|Macau|Macao"},
    {"CN", "中国", "中国|中國|China|CHN"},
    {"JP", "日本", "日本|Japan|JPN|Tokyo|东京|東京|Osaka|大阪"},
    {"KR", "韩国", "韩国|韓國|South Korea|Korea|KOR|Seoul|首尔"},
    {"SG", "新加坡", "新加坡|Singapore|SGP|狮城"},
    {"MY", "马来西亚", "马来西亚|Malaysia|MYS|Kuala Lumpur|吉隆坡"},
    {"TH", "泰国", "泰国|Thailand|THA|Bangkok|曼谷"},
    {"VN", "越南", "越南|Vietnam|VNM"},
    {"ID", "印度尼西亚", "印度尼西亚|印尼|Indonesia|IDN|Jakarta|雅加达"},
    {"PH", "菲律宾", "菲律宾|Philippines|PHL|Manila|马尼拉"},
    {"IN", "印度", "印度|India|IND|Mumbai|孟买"},
    {"PK", "巴基斯坦", "巴基斯坦|Pakistan|PAK"},
    {"BD", "孟加拉国", "孟加拉国|孟加拉|Bangladesh|BGD"},
    {"LK", "斯里兰卡", "斯里兰卡|Sri Lanka|LKA"},
    {"MM", "缅甸", "缅甸|Myanmar|MMR|Burma"},
    {"KH", "柬埔寨", "柬埔寨|Cambodia|KHM"},
    {"LA", "老挝", "老挝|Laos|LAO"},
    {"MN", "蒙古", "蒙古|Mongolia|MNG"},
    {"NP", "尼泊尔", "尼泊尔|Nepal|NPL"},
    {"KZ", "哈萨克斯坦", "哈萨克斯坦|Kazakhstan|KAZ"},
    {"UZ", "乌兹别克斯坦", "乌兹别克斯坦|Uzbekistan|UZB"},
    {"BN", "文莱", "文莱|Brunei|BRN"},
    {"GB", "英国", "英国|UK|United Kingdom|Britain|England|GBR|London|伦敦"},
    {"DE", "德国", "德国|Germany|DEU|Deutschland|Frankfurt|法兰克福|Berlin"},
    {"FR", "法国", "法国|France|FRA|Paris|巴黎"},
    {"NL", "荷兰", "荷兰|Netherlands|NLD|Holland|Nederland|Amsterdam|阿姆斯特丹"},
    {"RU", "俄罗斯", "俄罗斯|Russia|RUS|Россия|Moscow|莫斯科"},
    {"IT", "意大利", "意大利|Italy|ITA|Italia|Milan|米兰"},
    {"ES", "西班牙", "西班牙|Spain|ESP|España|Madrid"},
    {"CH", "瑞士", "瑞士|Switzerland|CHE|Schweiz|Zurich|苏黎世"},
    {"SE", "瑞典", "瑞典|Sweden|SWE|Stockholm"},
    {"NO", "挪威", "挪威|Norway|NOR"},
    {"DK", "丹麦", "丹麦|Denmark|DNK"},
    {"FI", "芬兰", "芬兰|Finland|FIN|Helsinki"},
    {"PL", "波兰", "波兰|Poland|POL|Warsaw"},
    {"BE", "比利时", "比利时|Belgium|BEL|Brussels"},
    {"AT", "奥地利", "奥地利|Austria|AUT|Österreich|Vienna"},
    {"IE", "爱尔兰", "爱尔兰|Ireland|IRL|Dublin"},
    {"PT", "葡萄牙", "葡萄牙|Portugal|PRT|Lisbon"},
    {"CZ", "捷克", "捷克|Czech|CZE|Czechia|Prague"},
    {"GR", "希腊", "希腊|Greece|GRC|Athens"},
    {"UA", "乌克兰", "乌克兰|Ukraine|UKR|Kyiv|Kiev"},
    {"HU", "匈牙利", "匈牙利|Hungary|HUN|Budapest"},
    {"RO", "罗马尼亚", "罗马尼亚|Romania|ROU|Bucharest"},
    {"TR", "土耳其", "土耳其|Turkey|TUR|Türkiye|Istanbul|伊斯坦布尔"},
    {"LU", "卢森堡", "卢森堡|Luxembourg|LUX"},
    {"SK", "斯洛伐克", "斯洛伐克|Slovakia|SVK"},
    {"BG", "保加利亚", "保加利亚|Bulgaria|BGR|Sofia"},
    {"HR", "克罗地亚", "克罗地亚|Croatia|HRV"},
    {"RS", "塞尔维亚", "塞尔维亚|Serbia|SRB|Belgrade"},
    {"LT", "立陶宛", "立陶宛|Lithuania|LTU"},
    {"LV", "拉脱维亚", "拉脱维亚|Latvia|LVA"},
    {"EE", "爱沙尼亚", "爱沙尼亚|Estonia|EST"},
    {"IS", "冰岛", "冰岛|Iceland|ISL"},
    {"MD", "摩尔多瓦", "摩尔多瓦|Moldova|MDA"},
    {"BY", "白俄罗斯", "白俄罗斯|Belarus|BLR"},
    {"SI", "斯洛文尼亚", "斯洛文尼亚|Slovenia|SVN"},
    {"AL", "阿尔巴尼亚", "阿尔巴尼亚|Albania|ALB"},
    {"BA", "波黑", "波黑|Bosnia and Herzegovina|BIH|Bosnia|波斯尼亚和黑塞哥维那"},
    {"ME", "黑山", "黑山|Montenegro|MNE"},
    {"MK", "北马其顿", "北马其顿|North Macedonia|MKD|Macedonia"},
    {"CY", "塞浦路斯", "塞浦路斯|Cyprus|CYP"},
    {"MT", "马耳他", "马耳他|Malta|MLT"},
    {"GE", "格鲁吉亚", "格鲁吉亚|Georgia|GEO|Tbilisi"},
    {"AM", "亚美尼亚", "亚美尼亚|Armenia|ARM"},
    {"AZ", "阿塞拜疆", "阿塞拜疆|Azerbaijan|AZE|Baku"},
    {"US", "美国",
     "美国|USA|United States|America|Los Angeles|洛杉矶|New York|纽约|San Jose|Seattle|西雅图|"
     "Chicago|芝加哥|Dallas|Silicon Valley|硅谷"},
    {"CA", "加拿大", "加拿大|Canada|CAN|Toronto|多伦多|Vancouver|温哥华|Montreal"},
    {"MX", "墨西哥", "墨西哥|Mexico|MEX"},
    {"PA", "巴拿马", "巴拿马|Panama|PAN"},
    {"CR", "哥斯达黎加", "哥斯达黎加|Costa Rica|CRI"},
    {"PR", "波多黎各", "波多黎各|Puerto Rico|PRI"},
    {"CU", "古巴", "古巴|Cuba|CUB"},
    {"JM", "牙买加", "牙买加|Jamaica|JAM"},
    {"DO", "多米尼加", "多米尼加|Dominican Republic|DOM"},
    {"BS", "巴哈马", "巴哈马|Bahamas|BHS"},
    {"BR", "巴西", "巴西|Brazil|BRA|Brasil|Sao Paulo|圣保罗"},
    {"AR", "阿根廷", "阿根廷|Argentina|ARG|Buenos Aires"},
    {"CL", "智利", "智利|Chile|CHL|Santiago"},
    {"CO", "哥伦比亚", "哥伦比亚|Colombia|COL|Bogota"},
    {"PE", "秘鲁", "秘鲁|Peru|PER|Lima"},
    {"VE", "委内瑞拉", "委内瑞拉|Venezuela|VEN"},
    {"EC", "厄瓜多尔", "厄瓜多尔|Ecuador|ECU"},
    {"UY", "乌拉圭", "乌拉圭|Uruguay|URY"},
    {"AE", "阿联酋", "阿联酋|United Arab Emirates|ARE|UAE|Dubai|迪拜"},
    {"IL", "以色列", "以色列|Israel|ISR|Tel Aviv"},
    {"SA", "沙特阿拉伯", "沙特|沙特阿拉伯|Saudi|Saudi Arabia|SAU"},
    {"IR", "伊朗", "伊朗|Iran|IRN"},
    {"QA", "卡塔尔", "卡塔尔|Qatar|QAT|Doha"},
    {"KW", "科威特", "科威特|Kuwait|KWT"},
    {"BH", "巴林", "巴林|Bahrain|BHR"},
    {"OM", "阿曼", "阿曼|Oman|OMN"},
    {"AU", "澳大利亚", "澳大利亚|Australia|AUS|澳洲|Sydney|悉尼|Melbourne|墨尔本"},
    {"NZ", "新西兰", "新西兰|New Zealand|NZL|Auckland"},
    {"ZA", "南非", "南非|South Africa|ZAF|Johannesburg"},
    {"EG", "埃及", "埃及|Egypt|EGY|Cairo"},
    {"NG", "尼日利亚", "尼日利亚|Nigeria|NGA|Lagos"},
    {"KE", "肯尼亚", "肯尼亚|Kenya|KEN|Nairobi"},
    {"MA", "摩洛哥", "摩洛哥|Morocco|MAR"},
    {"TN", "突尼斯", "突尼斯|Tunisia|TUN"},
    {"GH", "加纳", "加纳|Ghana|GHA"},
    {"DZ", "阿尔及利亚", "阿尔及利亚|Algeria|DZA"},
    {"LY", "利比亚", "利比亚|Libya|LBY"},
    {"TZ", "坦桑尼亚", "坦桑尼亚|Tanzania|TZA"},
    {"ET", "埃塞俄比亚", "埃塞俄比亚|Ethiopia|ETH"},
    {"UG", "乌干达", "乌干达|Uganda|UGA"},
};

// ASCII by itself, the rest by the system's Unicode character classes.
bool is_unicode_alnum(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
  }
  return platform::is_letter_or_digit(cp);
}

// Views into the strings of country_table(), which is never changed once built, so targets can be
// copied and handed out freely.
struct MatchTarget {
  std::string_view code;
  std::string_view name;
  std::string_view flag;
};

// chars counts characters, not bytes, so that scripts compare fairly when sorted: "香港" is 2 like
// "UK", though it takes 6 bytes.
struct AliasEntry {
  std::string alias;
  std::string upper;
  std::size_t chars;
  MatchTarget target;
};

struct CountryMatcher {
  std::unordered_map<std::string, MatchTarget> by_code;
  std::vector<std::pair<std::string_view, MatchTarget>> by_flag;
  std::vector<AliasEntry> aliases;  // longest first, table order among equals
};

const CountryMatcher& country_matcher() {
  // The initialiser calls country_table(), so that table is complete before the matcher and is
  // destroyed after it; the views held here do not dangle.
  static const CountryMatcher matcher = [] {
    CountryMatcher m;
    for (const auto& row : country_table()) {
      const MatchTarget target{row.code, row.name, row.flag};
      // Both "HK" and "hk" are stored, so the usual spellings are found without case mapping. A
      // mixed "Hk" needs the upper-cased lookup in detect_country.
      m.by_code.emplace(row.code, target);
      m.by_code.emplace(px::unicode_lower(row.code), target);
      m.by_flag.emplace_back(row.flag, target);
      for (const auto& alias : row.aliases) {
        m.aliases.push_back({alias, px::unicode_upper(alias), px::utf8_length(alias), target});
      }
    }
    // Longer aliases go first because a short one can be part of a longer one: "印度尼西亚 01" must
    // meet "印度尼西亚" (5 characters, ID) before "印度" (2 characters, IN). The stable sort keeps table
    // order among equals.
    std::stable_sort(m.aliases.begin(), m.aliases.end(),
                     [](const AliasEntry& a, const AliasEntry& b) { return a.chars > b.chars; });
    return m;
  }();
  return matcher;
}

// A non-negative integer reduced to its low 16 bits; 0 for anything else.
std::uint16_t port_of(const px::yaml::Node* node) {
  // For example, 443 stays 443 and 65979 (65536 + 443) also becomes 443.
  if (const auto u = px::yaml::read_uint(node)) return static_cast<std::uint16_t>(*u & 0xFFFF);
  return 0;
}

}  // namespace

// Each letter becomes the regional indicator at the same distance from A: for "HK", H is 7 on,
// U+1F1ED, and K is 10 on, U+1F1F0. The code must be upper-case A to Z; nothing checks this, and
// other characters land outside the indicators.
std::string flag_for_code(std::string_view code) {
  std::string flag;
  for (const char c : code) px::append_utf8(flag, U'\U0001F1E6' + static_cast<char32_t>(c - 'A'));
  return flag;
}

// Built once, on first use. The matcher and the detected countries keep views into these strings,
// so the rows must stay unchanged and in place.
const std::vector<CountryDefinition>& country_table() {
  static const std::vector<CountryDefinition> table = [] {
    std::vector<CountryDefinition> rows;
    rows.reserve(std::size(kRows));
    for (const RawRow& raw : kRows) {
      CountryDefinition row{
          std::string(raw.code), std::string(raw.name), flag_for_code(raw.code), {}};
      std::string_view rest = raw.aliases;
      while (!rest.empty()) {
        const auto bar = rest.find('|');
        // With no bar left, find gives npos and substr takes all of the rest, which is the last
        // alias.
        row.aliases.emplace_back(rest.substr(0, bar));
        // The npos case needs its own branch: npos + 1 wraps to 0, which would leave rest as it
        // was and the loop without an end.
        rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  return table;
}

// Cuts the name into its longest runs of letters and digits: "HK-01 节点" gives "HK", "01" and "节点",
// while "HK01" stays one token and so matches no code. An ill-formed byte separates tokens like
// punctuation. The tokens are views into name and must not outlive it.
std::vector<std::string_view> split_name_tokens(std::string_view name) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < name.size()) {
    const px::Utf8Char c = px::decode_utf8(name, i);
    const bool alnum = c.well_formed && is_unicode_alnum(c.code_point);
    if (alnum && start == std::string_view::npos) start = i;
    if (!alnum && start != std::string_view::npos) {
      tokens.push_back(name.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += c.length;
  }
  // A token that reaches the end of the name has no separator after it to close it.
  if (start != std::string_view::npos) tokens.push_back(name.substr(start));
  return tokens;
}

// The first hit decides. Codes are tried token by token from the left, so "US-HK" gives US, and
// they come before flags, so a Japanese flag followed by " US 01" gives US as well. Aliases are
// tried last.
DetectedCountry detect_country(std::string_view name) {
  const CountryMatcher& m = country_matcher();
  const auto tokens = split_name_tokens(name);
  auto found = [](const MatchTarget& t) { return DetectedCountry{t.code, t.name, t.flag}; };

  for (const auto token : tokens) {
    if (auto it = m.by_code.find(std::string(token)); it != m.by_code.end()) {
      return found(it->second);
    }
    // Case mapping never shortens a text, so a token of more than two
    // characters (more than 8 bytes surely) cannot become a code.
    if (token.size() > 8) continue;
    if (auto it = m.by_code.find(px::unicode_upper(token)); it != m.by_code.end()) {
      return found(it->second);
    }
  }
  // Every flag is two regional indicators, which begin with these bytes.
  if (name.find("\xF0\x9F\x87") != std::string_view::npos) {
    // With several flags in the name, table order decides and not their position: a US flag
    // followed by an HK flag gives HK.
    for (const auto& [flag, target] : m.by_flag) {
      if (name.find(flag) != std::string_view::npos) return found(target);
    }
  }
  // An alias matches as a token (ASCII letter case aside), as a part of the
  // name, or upper-cased as a part of the upper-cased name. Upper-casing maps
  // each character by itself (an ill-formed byte stays as it is), so either
  // of the first two implies the third: that one test decides for every
  // alias, in the same order.
  const std::string upper_name = px::unicode_upper(name);
  // The match may lie inside a word: "MyTokyo2" has no code among its tokens but contains "TOKYO",
  // which gives JP.
  for (const AliasEntry& a : m.aliases) {
    if (upper_name.find(a.upper) != std::string::npos) return found(a.target);
  }
  return {kOtherCountryCode, kOtherCountryName, kOtherCountryFlag};
}

namespace {

// The fields of one entry of the proxy list that grouping reads: the first
// entry of each key, as Node::find would give it; absent when the key is
// missing or its value is a collection.
struct NodeFields {
  std::optional<px::yaml::Node> name;
  std::optional<px::yaml::Node> type;
  std::optional<px::yaml::Node> server;
  std::optional<px::yaml::Node> port;
  // Indexed as in field_index. This is kept apart from the optionals because a key whose value is
  // a collection is seen yet absent, and a later duplicate must not fill it.
  bool seen[4] = {};
};

// Reads the document's events and keeps only what grouping needs: the
// "proxies" sequence of the root mapping (its first such key) and, in each
// of its mapping entries, the values of name, type, server and port. Every
// other node is passed over as it comes.
class ProxyListReader final : public px::yaml::EventHandler {
 public:
  // on_node is called once per list entry. Its argument is cleared right after the call, so the
  // callback has to copy what it wants to keep.
  explicit ProxyListReader(std::function<void(NodeFields&)> on_node)
      : on_node_(std::move(on_node)) {}

  // Also true for an empty sequence, which lets the caller tell a list without nodes from no list
  // at all.
  bool found_list() const noexcept { return found_list_; }
  std::uint64_t count() const noexcept { return count_; }

  // The place has to be taken before advance(), which flips the enclosing mapping between key and
  // value.
  void scalar(const px::yaml::ScalarEvent& event) override {
    const Place place = place_of_next();
    if (place == Place::RootKey) {
      // Once a "proxies" value has been met, a second key of that name is passed over. The flag
      // holds until the next root key replaces it.
      key_is_proxies_ = !proxies_seen_ && event.text == "proxies";
    } else if (place == Place::ItemKey) {
      field_ = field_index(event.text);
      if (field_ >= 0 && fields_.seen[field_]) field_ = -1;  // the first entry decides
    } else if (place == Place::ItemValue) {
      if (field_ >= 0) {
        *slot(field_) =
            px::yaml::Node::scalar(std::string(event.text), event.style, std::string(event.tag));
      }
    } else if (place == Place::ListItem) {
      emit_node();  // not a mapping: every field is missing
    } else if (place == Place::RootValue && key_is_proxies_) {
      proxies_seen_ = true;  // the list is a scalar here: no nodes
    }
    advance();
  }

  void sequence_start(const px::yaml::CollectionEvent&) override { open(false); }
  void mapping_start(const px::yaml::CollectionEvent&) override { open(true); }

  // The frame is popped first so that advance() works on the parent, for which the whole
  // collection was a single key or value.
  void collection_end() override {
    const Frame done = frames_.back();
    frames_.pop_back();
    if (done.role == Role::Item) emit_node();
    advance();
  }

 private:
  // The part an open collection plays. Everything inside an Other collection is Other too, so a
  // "name" nested in a node's options is not taken for the node's name.
  enum class Role : std::uint8_t { Other, Root, List, Item };
  enum class Place : std::uint8_t {
    Document,
    RootKey,
    RootValue,
    ListItem,
    ItemKey,
    ItemValue,
    Other
  };

  // at_key has a meaning only in a mapping, which starts by expecting a key.
  struct Frame {
    Role role = Role::Other;
    bool mapping = false;
    bool at_key = true;
  };

  static int field_index(std::string_view key) {
    if (key == "name") return 0;
    if (key == "type") return 1;
    if (key == "server") return 2;
    if (key == "port") return 3;
    return -1;
  }

  std::optional<px::yaml::Node>* slot(int field) {
    switch (field) {
      case 0:
        return &fields_.name;
      case 1:
        return &fields_.type;
      case 2:
        return &fields_.server;
      default:
        return &fields_.port;
    }
  }

  // Where the node that starts now stands.
  Place place_of_next() const {
    // No open collection means the next node is the document's root. If that is not a mapping, no
    // list can be found.
    if (frames_.empty()) return Place::Document;
    const Frame& top = frames_.back();
    switch (top.role) {
      case Role::Root:
        return top.at_key ? Place::RootKey : Place::RootValue;
      case Role::List:
        return Place::ListItem;
      case Role::Item:
        return top.at_key ? Place::ItemKey : Place::ItemValue;
      case Role::Other:
        break;
    }
    return Place::Other;
  }

  // Gives the new collection its role from where it stands. The parent is not advanced here but in
  // collection_end, so it stays at the same key or value while the children are read.
  void open(bool mapping) {
    const Place place = place_of_next();
    Role role = Role::Other;
    if (place == Place::Document && mapping) {
      role = Role::Root;
    } else if (place == Place::RootKey) {
      key_is_proxies_ = false;  // a collection is never the key "proxies"
    } else if (place == Place::RootValue && key_is_proxies_) {
      // Set for a mapping value as well: the first "proxies" entry decides, and a later sequence
      // under the same key is ignored.
      proxies_seen_ = true;
      if (!mapping) {
        role = Role::List;
        found_list_ = true;
      }
    } else if (place == Place::ListItem) {
      if (mapping) {
        role = Role::Item;
        fields_ = NodeFields{};
      } else {
        // A sequence inside the list is no node mapping, but it counts as one entry with every
        // field missing, just as a scalar does.
        emit_node();
      }
    } else if (place == Place::ItemKey) {
      // A collection as key names no field, so the value that follows must not be stored.
      field_ = -1;
    }
    // A collection as a field's value leaves the field missing.
    frames_.push_back(Frame{role, mapping, true});
  }

  // The node just read is complete: a mapping's key gives way to its value
  // and the value to the next key.
  void advance() {
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    if (top.mapping) {
      // A value has just ended. In "{name: a, type: ss}" the scalar "name" sets field_ to 0 and
      // turns to the value; "a" is stored, marks seen[0], resets field_ to -1 and turns back to
      // the key.
      if (!top.at_key && top.role == Role::Item && field_ >= 0) {
        fields_.seen[field_] = true;
        field_ = -1;
      }
      top.at_key = !top.at_key;
    }
  }

  // Clearing after the callback gives the next entry empty fields. Entries that are not mappings
  // rely on this, since they reach here without filling anything.
  void emit_node() {
    ++count_;
    on_node_(fields_);
    fields_ = NodeFields{};
  }

  std::function<void(NodeFields&)> on_node_;
  std::vector<Frame> frames_;
  NodeFields fields_;
  // The field whose value is expected next, or -1 when the value is to be passed over.
  int field_ = -1;
  bool key_is_proxies_ = false;
  bool proxies_seen_ = false;
  bool found_list_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace

namespace {

void append_key(std::string& out, std::string_view key) {
  px::json::append_string(out, key);
  out += ':';
}

}  // namespace

// Works in three steps: classify and write each node while reading, sort the counts, then join the
// pieces. Malformed YAML and a missing list are errors; an empty list succeeds with a total of 0.
// Countries and protocols are listed by falling count, while nodesByCountry keeps the order in
// which groups first appeared.
std::expected<std::string, std::string> group_nodes_by_country(std::string_view subscription) {
  // Each group's nodes are written as JSON as they are read; the reply is
  // joined from the groups at the end. A tree of every node's values cost
  // more than a third of the time above the reading.
  struct Group {
    DetectedCountry country;
    // The country code is the same for every node of a group, so this ending is built once and
    // appended to each.
    std::string tail;   // a node's last member and its closing brace
    std::string nodes;  // the members of the group's array, comma separated
    std::size_t count = 0;
  };
  std::vector<Group> groups;  // first-seen order
  std::unordered_map<std::string_view, std::size_t> group_index;
  std::vector<std::pair<std::string, std::uint64_t>> protocols;
  std::unordered_map<std::string, std::size_t> protocol_index;

  // A node is never dropped for missing fields: it gets "Unknown", "unknown", an empty server and
  // port 0. "Unknown" matches no code, flag or alias, so a nameless node ends up in the group for
  // other countries.
  const auto add_node = [&](NodeFields& fields) {
    const std::string* name_text = px::yaml::read_text(fields.name ? &*fields.name : nullptr);
    const std::string* type_text = px::yaml::read_text(fields.type ? &*fields.type : nullptr);
    const std::string* server_text = px::yaml::read_text(fields.server ? &*fields.server : nullptr);
    const std::string_view name = name_text ? std::string_view(*name_text) : "Unknown";
    const std::string_view protocol = type_text ? std::string_view(*type_text) : "unknown";
    const DetectedCountry country = detect_country(name);

    // The map stores the index the new group is about to get, because a reference would dangle
    // when the vector grows. Its key is a view, so it must be the code held by the table or the
    // constants and not a local copy.
    auto [git, new_code] = group_index.try_emplace(country.code, groups.size());
    if (new_code) {
      Group g{country, {}, {}, 0};
      g.tail = ",\"countryCode\":";
      px::json::append_string(g.tail, country.code);
      g.tail += '}';
      groups.push_back(std::move(g));
    }
    Group& group = groups[git->second];
    std::string& out = group.nodes;
    if (group.count++ != 0) out += ',';
    out += "{\"name\":";
    px::json::append_string(out, name);
    out += ",\"protocol\":";
    px::json::append_string(out, protocol);
    out += ",\"server\":";
    px::json::append_string(out, server_text ? std::string_view(*server_text) : "");
    out += ",\"port\":";
    px::json::append_unsigned(out, port_of(fields.port ? &*fields.port : nullptr));
    out += group.tail;

    // Protocols are compared as written, so "SS" and "ss" are counted apart. A new one starts at 0
    // and is raised just below, like a known one.
    auto [pit, new_protocol] = protocol_index.try_emplace(std::string(protocol), protocols.size());
    if (new_protocol) protocols.emplace_back(pit->first, 0);
    ++protocols[pit->second].second;
  };

  ProxyListReader reader(add_node);
  // Nodes are grouped before the whole text is known to be sound; on an error the partial groups
  // are simply discarded.
  if (auto read = px::yaml::read_document_events(subscription, reader); !read) {
    return std::unexpected("解析订阅失败: " + read.error().to_string());
  }
  // Also reached when "proxies" holds a scalar or a mapping instead of a sequence.
  if (!reader.found_list()) return std::unexpected("订阅中没有节点");
  const std::uint64_t total = reader.count();

  PX_INFO(kCountryLog, "Found {} proxies in subscription", total);
  PX_INFO(kCountryLog, "Grouped into {} countries, total {} nodes", groups.size(), total);

  // Indices are sorted instead of the groups, which leaves the groups in first-seen order for
  // nodesByCountry. Counts of 2, 5 and 5 give the order 1, 2, 0, ties staying as they were.
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return groups[a].count > groups[b].count; });
  std::stable_sort(protocols.begin(), protocols.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  // Only an estimate to spare reallocations; the string still grows if it falls short.
  std::size_t size = 128 + protocols.size() * 64;
  for (const Group& g : groups) size += g.nodes.size() + 96;
  std::string out;
  out.reserve(size);
  out += "{\"countries\":[";
  for (std::size_t k = 0; k < order.size(); ++k) {
    const DetectedCountry& c = groups[order[k]].country;
    if (k != 0) out += ',';
    out += "{\"code\":";
    px::json::append_string(out, c.code);
    out += ",\"name\":";
    px::json::append_string(out, c.name);
    out += ",\"flag\":";
    px::json::append_string(out, c.flag);
    out += '}';
  }
  out += "],\"nodesByCountry\":{";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i != 0) out += ',';
    append_key(out, groups[i].country.code);
    out += '[';
    out += groups[i].nodes;
    out += ']';
  }
  out += "},\"totalCount\":";
  // Equals the sum of the group counts, since each counted entry passes through add_node exactly
  // once.
  px::json::append_unsigned(out, total);
  out += ",\"protocolStats\":[";
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"protocol\":";
    px::json::append_string(out, protocols[i].first);
    out += ",\"count\":";
    px::json::append_unsigned(out, protocols[i].second);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace pexora::core
