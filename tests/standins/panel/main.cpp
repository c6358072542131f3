// The stand-in panel: the user API of the subscription panel on loopback
// (plain HTTP), with accounts, plans, orders, invitations, notices, the
// traffic log and the subscription download; fault knobs in knobs.json (re-read
// on every request) and a record of every request in requests.jsonl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/peer_server.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Created by add_account and not removed afterwards. plan_id stays empty until an order of the
// account is paid, by a free checkout or by the payment notification.
struct Account {
  std::string email;
  std::string password;
  std::string token;      // the subscription token
  std::string auth_data;  // what the client sends as Authorization
  std::int64_t id = 0;
  std::int64_t balance = 0;
  std::optional<std::int64_t> plan_id;
};

// Amounts are in cents. status is 0 while unpaid, 1 once paid and 2 when cancelled, and only an
// order at 0 can move on.
struct Order {
  std::int64_t id = 0;
  std::string trade_no;
  std::int64_t user_id = 0;
  std::int64_t plan_id = 0;
  std::string period;
  std::int64_t total_amount = 0;
  std::int64_t status = 0;
  std::optional<std::int64_t> coupon_id;
  std::optional<std::int64_t> discount_amount;
  // set by checkout: the method chosen and its fee
  std::optional<std::int64_t> payment_id;
  std::optional<std::int64_t> handling_amount;
  std::int64_t created_at = 0;
};

// Filled by main before the server starts and just read from then on.
struct Options {
  int port = 0;
  fs::path state_dir;
  std::string api_path = "/api/v1";
  std::optional<fs::path> subscription;
};

std::mutex g_mutex;  // guards everything below
Options g_options;
// Set by main once the port is bound. subscribe_url and the guest configuration build their
// addresses from it.
int g_port = 0;
// Pointers and references to the elements are handed out by the account_by_ functions and
// add_account. The next add_account may move the elements and leave those pointers dangling.
std::vector<Account> g_accounts;
std::vector<Order> g_orders;
std::map<std::int64_t, std::vector<Json>> g_invite_codes;  // user id → codes
std::int64_t g_next_order = 1;

const char* kDefaultSubscription =
    "proxies:\n  - {name: standin-node, type: ss, server: 127.0.0.1, port: 8388, "
    "cipher: aes-128-gcm, password: standin}\nproxy-groups:\n  - {name: Proxy, type: select, "
    "proxies: [standin-node]}\nrules:\n  - MATCH,Proxy\n";

// The two plans cover both ways a period can be unavailable: a null price in Basic and missing
// keys in Pro. The onetime_price of 0 in Pro is a real price, and its order completes at checkout
// without a payment.
Json default_plans() {
  return Json::parse(R"([
    {"id":1,"group_id":1,"transfer_enable":100,"name":"Basic","show":1,"sort":1,"renew":1,
     "content":"Basic plan","month_price":1990,"quarter_price":5490,"half_year_price":null,
     "year_price":19900,"two_year_price":null,"three_year_price":null,"onetime_price":null,
     "reset_price":500,"reset_traffic_method":null,"device_limit":3,"speed_limit":null,
     "capacity_limit":null,"created_at":1700000000,"updated_at":1700000000},
    {"id":2,"group_id":1,"transfer_enable":1024,"name":"Pro","show":1,"sort":2,"renew":1,
     "content":"Pro plan","month_price":3990,"year_price":39900,"onetime_price":0,
     "created_at":1700000000,"updated_at":1700000000}
  ])");
}

// The panel lists only enabled methods and leaves out its enable and sort
// columns; a decimal column comes as a text.
Json default_payment_methods() {
  // One method charges by percentage, written as text, the other a fixed amount, written as a
  // number, so both terms of handling_amount_of are exercised.
  return Json::parse(R"([
    {"id":1,"name":"Card","payment":"StandinRedirect","icon":null,"handling_fee_fixed":null,
     "handling_fee_percent":"1.50"},
    {"id":2,"name":"QR","payment":"StandinQr","icon":"qr.png","handling_fee_fixed":100,
     "handling_fee_percent":null}
  ])");
}

Json default_notices() {
  // The second notice has "show" 0, so with the defaults the list holds one entry and the total is
  // 1.
  return Json::parse(R"([
    {"id":1,"title":"Welcome","content":"<p>Hello</p>","tags":["important"],"img_url":null,
     "show":1,"created_at":1700000000,"updated_at":1700000000},
    {"id":2,"title":"Maintenance","content":"Tonight","tags":null,"show":0,
     "created_at":1700000100,"updated_at":1700000100}
  ])");
}

Json default_coupons() {
  // Keyed by the code the user types. OLD5 ended in 2020 and so leads to the refusal for an
  // expired coupon.
  return Json::parse(R"({"SAVE10":{"id":10,"name":"Ten off","type":1,"value":1000},
                         "HALF":{"id":11,"name":"Half","type":2,"value":50},
                         "OLD5":{"id":12,"name":"Old","type":1,"value":500,
                                 "ended_at":1600000000}})");
}

// A coupon past its "ended_at" (seconds) is refused with the panel's reason.
bool coupon_ended(const Json& coupon, std::int64_t now) {
  // The comparison is strict, so a coupon whose end equals the current second still passes. One
  // without an integer "ended_at" does not expire.
  return coupon.is_object() && coupon.contains("ended_at") &&
         coupon["ended_at"].is_number_integer() && coupon["ended_at"].get<std::int64_t>() < now;
}

Json default_giftcards() {
  // The type decides the effect in the redeem route: 1 adds the value to the account balance,
  // while another type is just returned to the client.
  return Json::parse(R"({"GIFT30":{"type":2,"value":30},"CASH500":{"type":1,"value":500}})");
}

// A file that cannot be opened and one that is not valid JSON look the same to the caller. Nothing
// is thrown for broken JSON.
std::optional<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto value = Json::parse(ss.str(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// knobs.json, re-read on every request; environment STANDIN_PANEL_KNOBS holds
// the same document for runs without a state directory file.
Json current_knobs() {
  Json knobs = Json::object();
  if (const char* env = std::getenv("STANDIN_PANEL_KNOBS")) {
    auto value = Json::parse(env, nullptr, false);
    if (value.is_object()) knobs = value;
  }
  if (auto file = read_json_file(g_options.state_dir / "knobs.json"); file && file->is_object()) {
    // Merge patch semantics: the file wins over the environment key by key, nested objects are
    // merged, arrays are replaced whole, and a null in the file removes the key.
    knobs.merge_patch(*file);
  }
  return knobs;
}

// The fallback applies when the name is absent. A knob set to null is returned as null, so callers
// that need a certain type check for it.
Json knob(const Json& knobs, const std::string& name, Json fallback) {
  auto it = knobs.find(name);
  return it == knobs.end() ? fallback : *it;
}

// The caller must hold g_mutex, which keeps the lines of parallel requests whole. It runs before
// the knobs act, so delayed, closed and overridden requests are logged too.
void record(const httplib::Request& req) {
  Json line;
  line["method"] = req.method;
  line["path"] = req.path;
  line["target"] = req.target;
  Json headers = Json::object();
  // Just these headers are kept, and an absent one leaves no key, which differs from one sent
  // empty.
  for (const char* name : {"Authorization", "Content-Type", "Accept-Language", "User-Agent"}) {
    if (req.has_header(name)) headers[name] = req.get_header_value(name);
  }
  line["headers"] = headers;
  line["body"] = req.body;
  line["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::ofstream out(g_options.state_dir / "requests.jsonl", std::ios::app | std::ios::binary);
  // The body is raw client input. Invalid UTF-8 in it is replaced, where the default handler would
  // make dump throw.
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Closes the request's own connection without an answer: finds the socket
// by its two addresses and shuts it down under the server.
void close_without_answer(const httplib::Request& req) {
  // Descriptors 0 to 2 are the standard streams. Numbers that are closed, are no socket or have no
  // peer fail one of the two calls and are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The pair of ports identifies the connection, as all of it runs on loopback. ntohs is needed
    // because the socket calls report ports in network byte order.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != req.local_port ||
        ntohs(peer.sin_port) != req.remote_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor was shut down but not closed, since the HTTP server still owns it. Closing it
    // here would let the number be reused while the server goes on using it.
    return;
  }
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The panel refuses a request it understood with 500 and the reason.
constexpr int kRefused = 500;
constexpr char kSessionOver[] = "未登录或登陆已过期";

void refuse(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"message", message}});
}

// A request that fails the panel's validation: 422 with the field's messages.
void invalid(httplib::Response& res, const std::string& field, const std::string& message) {
  // The message appears twice: on its own and in a list under the field's name, since one field
  // can have several messages.
  send_json(res, 422,
            Json{{"message", message}, {"errors", Json{{field, Json::array({message})}}}});
}

// auth_data from the Authorization header, else from the auth_data query
// parameter.
std::string auth_of(const httplib::Request& req) {
  // get_header_value gives an empty text for a missing header, so an empty Authorization header
  // falls back to the parameter as well.
  std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) auth = req.get_param_value("auth_data");
  return auth;
}

// An empty value matches no account. The pointer leads into g_accounts: hold g_mutex while using
// it, and do not keep it across add_account.
Account* account_by_auth(const httplib::Request& req) {
  const std::string auth = auth_of(req);
  for (auto& a : g_accounts) {
    if (!auth.empty() && a.auth_data == auth) return &a;
  }
  return nullptr;
}

// A download link without a token gives an empty text here and finds nobody, which route answers
// with 403.
Account* account_by_token(const std::string& token) {
  for (auto& a : g_accounts) {
    if (!token.empty() && a.token == token) return &a;
  }
  return nullptr;
}

// The comparison is exact, including upper and lower case.
Account* account_by_email(const std::string& email) {
  for (auto& a : g_accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Does not look for an existing account with the same address; the register route does so before
// calling. The returned reference holds until the next account is added.
Account& add_account(const std::string& email, const std::string& password) {
  Account a;
  // Accounts are not removed, so size plus one is a fresh id. Token and auth_data derive from it,
  // which makes them the same in each run that adds accounts in the same order.
  a.id = static_cast<std::int64_t>(g_accounts.size()) + 1;
  a.email = email;
  a.password = password;
  a.token = "subtoken" + std::to_string(a.id);
  a.auth_data = "Bearer standin-auth-" + std::to_string(a.id);
  g_accounts.push_back(a);
  return g_accounts.back();
}

// Correct once main has set g_port and trimmed the API path. The path then starts with a slash and
// ends without one.
std::string subscribe_url(const Account& a) {
  return "http://127.0.0.1:" + std::to_string(g_port) + g_options.api_path +
         "/client/subscribe?token=" + a.token;
}

// Returns a copy, or JSON null when no plan has this id. Callers test for null, and order_json
// passes it on as it is.
Json find_plan(const Json& plans, std::int64_t id) {
  for (const auto& p : plans) {
    if (p.value("id", Json()).is_number_integer() && p["id"].get<std::int64_t>() == id) return p;
  }
  return nullptr;
}

// Looks the period up as a key of the plan, such as "month_price". A missing or null price gives
// nullopt, meaning not for sale; a price of 0 is a valid result and must not be confused with it.
std::optional<std::int64_t> price_of(const Json& plan, const std::string& period) {
  if (!plan.is_object() || !plan.contains(period)) return std::nullopt;
  const Json& v = plan[period];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return std::nullopt;
}

// The plan is looked up in the list of the current request, so changing the "plans" knob also
// changes what older orders show, down to null for a plan that is gone.
Json order_json(const Order& o, const Json& plans) {
  return Json{{"id", o.id},
              {"invite_user_id", nullptr},
              {"user_id", o.user_id},
              {"plan_id", o.plan_id},
              {"coupon_id", o.coupon_id ? Json(*o.coupon_id) : Json(nullptr)},
              {"payment_id", o.payment_id ? Json(*o.payment_id) : Json(nullptr)},
              {"type", 1},
              {"period", o.period},
              {"trade_no", o.trade_no},
              {"callback_no", nullptr},
              {"total_amount", o.total_amount},
              {"handling_amount", o.handling_amount ? Json(*o.handling_amount) : Json(nullptr)},
              {"discount_amount", o.discount_amount ? Json(*o.discount_amount) : Json(nullptr)},
              {"surplus_amount", nullptr},
              {"refund_amount", nullptr},
              {"balance_amount", nullptr},
              {"surplus_order_ids", nullptr},
              {"status", o.status},
              {"commission_status", 0},
              {"commission_balance", 0},
              {"actual_commission_balance", nullptr},
              {"paid_at", o.status == 1 ? Json(o.created_at) : Json(nullptr)},
              {"created_at", o.created_at},
              {"updated_at", o.created_at},
              {"plan", find_plan(plans, o.plan_id)}};
}

// The account is part of the search, so the order of another user is answered like one that does
// not exist.
Order* find_order(const Account& a, const std::string& trade_no) {
  for (auto& o : g_orders) {
    if (o.user_id == a.id && o.trade_no == trade_no) return &o;
  }
  return nullptr;
}

// Anything other than a JSON object, an empty or form-encoded body included, becomes an empty
// object. The routes then see missing fields and need no check of their own.
Json body_json(const httplib::Request& req) {
  auto v = Json::parse(req.body, nullptr, false);
  return v.is_object() ? v : Json::object();
}

// A missing field, a null and a number all come back as an empty text, the same as a field sent
// empty.
std::string text_of(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every account's traffic and term, as /user/info, /user/getSubscribe and the
// download's subscription-userinfo header report them.
constexpr std::int64_t kUpload = 1024;
constexpr std::int64_t kDownload = 2048;
constexpr std::int64_t kExpiredAt = 1900000000;

// The account's allowance in bytes: its plan's transfer_enable is in GB, and
// an account without a plan has none.
std::int64_t transfer_enable_of(const Account& a, const Json& plans) {
  if (!a.plan_id) return 0;
  const Json plan = find_plan(plans, *a.plan_id);
  if (!plan.is_object() || !plan.contains("transfer_enable") ||
      !plan["transfer_enable"].is_number_integer()) {
    return 0;
  }
  // 1 << 30 bytes per unit: the Basic plan's 100 gives 107374182400. That does not fit in 32 bits,
  // hence the 64-bit one being shifted.
  return plan["transfer_enable"].get<std::int64_t>() * (std::int64_t{1} << 30);
}

// A coupon's reduction of a total: type 1 is an amount in cents, type 2 a
// percentage; never more than the total.
std::int64_t discount_of(const Json& coupon, std::int64_t total) {
  const std::int64_t value = coupon.value("value", std::int64_t{0});
  std::int64_t discount = 0;
  if (coupon.value("type", 0) == 1) discount = value;
  if (coupon.value("type", 0) == 2) {
    // For the coupon HALF, 1990 x 0.5 gives 995. llround rounds halves away from zero.
    discount = std::llround(static_cast<double>(total) * (static_cast<double>(value) / 100.0));
  }
  // With 1000 off a total of 500 the discount is cut to 500. The inner max keeps the upper bound
  // at 0 or more, because std::clamp is undefined when the bounds are reversed.
  return std::clamp<std::int64_t>(discount, 0, std::max<std::int64_t>(total, 0));
}

// A decimal column as the panel stores it ("1.50"), or 0.
double decimal_of(const Json& v) {
  // Accepts both forms a knob may use, so 1.5 and "1.50" give the same number. Null or a text
  // without a number at its start gives 0.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::strtod(v.get<std::string>().c_str(), nullptr);
  return 0;
}

// PHP's round(): half away from zero, after rounding to 15 significant
// digits so that 59.849999999999994 counts as 59.85.
std::int64_t php_round(double x) {
  char text[64];
  // An example at the limit: 2.4999999999999996 prints as 2.5 with 15 digits and rounds to 3,
  // while llround on the value itself would give 2.
  std::snprintf(text, sizeof(text), "%.15g", x);
  return std::llround(std::strtod(text, nullptr));
}

// Checkout's fee: total x handling_fee_percent / 100 + handling_fee_fixed,
// rounded; none when the method has neither.
std::optional<std::int64_t> handling_amount_of(const Json& method, std::int64_t total) {
  const Json percent = method.value("handling_fee_percent", Json());
  const Json fixed = method.value("handling_fee_fixed", Json());
  const double p = decimal_of(percent);
  const double f = decimal_of(fixed);
  // No fee is reported as null in the order, not as 0.
  if (p == 0 && f == 0) return std::nullopt;
  // For the default card, 1990 x 0.015 is 29.85 and becomes 30. The default QR method has no
  // percentage and adds its fixed 100.
  return php_round(static_cast<double>(total) * (p / 100.0) + f);
}

// ---- The subscription download ----

std::string lower(std::string text) {
  // tolower is undefined for negative values, and a plain char above 127 may be negative, hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The format is picked by the flag parameter, else by the User-Agent, as a
// lower-cased substring: "meta" (mihomo, also "clashmeta") and then "clash"
// get the YAML, which the stand-in serves alike; anything else the Base64
// list of URIs.
bool wants_yaml(const httplib::Request& req) {
  // A flag that is given decides alone: with flag=plain the answer is the Base64 list even if the
  // User-Agent contains "clash".
  std::string flag = req.get_param_value("flag");
  if (flag.empty()) flag = req.get_header_value("User-Agent");
  flag = lower(std::move(flag));
  return flag.find("meta") != std::string::npos || flag.find("clash") != std::string::npos;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, read as four groups of six from the top: "Man" becomes "TWFu".
  // Writing i + 2 < size avoids size - 2, which would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes are left over. One byte gives two characters and "==" ("M" is "TQ=="), two
  // give three characters and "=" ("Ma" is "TWE=").
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, so that the shift by 4 below gives an index from 0 to 15 for bytes above 127 as
    // well.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Works byte by byte, so a character of several UTF-8 bytes gives several groups: a space
      // becomes %20 and é becomes %C3%A9.
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A scalar as the subscription files write them: quoted, or plain with an
// optional " #" comment.
std::string scalar(std::string_view s) {
  s = trim(s);
  // Quotes are handled before comments, so " #" inside a quoted value stays. Escapes are not
  // decoded. The length test keeps a lone quote character from counting as both ends.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return std::string(s.substr(1, s.size() - 2));
  }
  // The space before '#' is required: "a#b" is kept whole, while "x #c" gives "x".
  if (auto hash = s.find(" #"); hash != std::string_view::npos) s = trim(s.substr(0, hash));
  return std::string(s);
}

using ProxyFields = std::map<std::string, std::string>;

// "key: value" (a ":" followed by a space or ending the text).
void add_field(ProxyFields& fields, std::string_view text) {
  // Colons without a following space belong to the key or value, so the loop moves on: "a:b: c"
  // gives the key "a:b" and the value "c". A text without a fitting colon adds no field.
  for (auto colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    if (colon + 1 == text.size() || text[colon + 1] == ' ') {
      // emplace does not overwrite, so the first of two equal keys counts.
      fields.emplace(scalar(text.substr(0, colon)), scalar(text.substr(colon + 1)));
      return;
    }
  }
}

// The inside of a flow mapping, split at the commas outside quotes and
// brackets.
ProxyFields flow_mapping(std::string_view text) {
  ProxyFields fields;
  std::string part;
  // depth counts open brackets, so the commas in "opts: {path: /, host: x}" stay in one part.
  // quote holds the character that opened the current quoted text, or 0 outside one.
  int depth = 0;
  char quote = 0;
  for (char c : text) {
    // Inside quotes nothing but the same quote character has a meaning, so brackets there do not
    // disturb depth.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      add_field(fields, part);
      part.clear();
      // Skips the push_back below, since the separating comma belongs to neither part.
      continue;
    }
    part.push_back(c);
  }
  // The last field has no comma behind it. After a trailing comma the part is empty and adds
  // nothing.
  add_field(fields, part);
  return fields;
}

// The entries of the top-level "proxies:" list, by a line scan that knows the
// subscription files' two forms: "- {name: x, type: ss, ...}" and a block
// mapping ("- name: x" with the other keys below it at the same column).
// Nested values are skipped; other input gives fewer or no entries.
std::vector<ProxyFields> yaml_proxies(const std::string& yaml) {
  std::vector<ProxyFields> out;
  constexpr auto npos = std::string::npos;
  bool in_list = false;
  // npos means that no column is known yet. item_column is where the dashes of the list stand,
  // field_column where the keys of the current block entry stand.
  std::size_t item_column = npos, field_column = npos;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t column = line.find_first_not_of(' ');
    // Blank and comment lines are dropped before the column rules apply, so they neither end the
    // list nor count as fields.
    if (column == npos || line[column] == '#') continue;
    std::string_view rest = std::string_view(line).substr(column);
    if (column == 0 && rest.front() != '-') {
      // Any key in column 0 ends the current list, and just a "proxies:" with nothing behind its 8
      // characters starts one. A dash in column 0 does not get here, because YAML lets list items
      // stand level with their key.
      in_list = rest.starts_with("proxies:") && trim(rest.substr(8)).empty();
      item_column = field_column = npos;
      continue;
    }
    if (!in_list) continue;
    // The first dash fixes the column for the whole list. A dash at another column belongs to a
    // nested list inside an entry.
    if ((rest.starts_with("- ") || rest == "-") && (item_column == npos || column == item_column)) {
      item_column = column;
      const std::string_view after = rest.substr(1);
      const std::string_view item = trim(after);
      if (item.starts_with("{")) {
        // The last brace is taken, so nested mappings stay inside and a comment behind it is cut
        // off. A mapping that does not close on its line gives an entry without fields, which
        // proxy_uri drops later.
        const auto close = item.rfind('}');
        out.push_back(close == std::string_view::npos ? ProxyFields{}
                                                      : flow_mapping(item.substr(1, close - 1)));
        // No line has the column npos, so lines between this entry and the next dash add nothing
        // to it.
        field_column = npos;
      } else if (item.empty()) {  // "-" alone: the keys start on the next line
        out.emplace_back();
        // 0 stands for a column still to be learnt. It cannot be a real one, because keys must
        // stand to the right of the dash.
        field_column = 0;
      } else {
        out.emplace_back();
        // In "  - name: x" the dash is at 2 and the key one blank further, so field_column is 2 +
        // 1 + 1 = 4, where the other keys must stand.
        field_column = column + 1 + after.find_first_not_of(" \t");
        add_field(out.back(), item);
      }
      continue;
    }
    // Lines at or left of the dash's column cannot belong to the entry.
    if (out.empty() || item_column == npos || column <= item_column) continue;
    // The first key line after a bare dash sets the column for the rest of the entry.
    if (field_column == 0) field_column = column;
    // Deeper lines are the insides of nested values and are passed over.
    if (column == field_column) add_field(out.back(), rest);
  }
  return out;
}

// The URI line of one proxy: "ss://BASE64(cipher:password)@server:port#name", for
// the other types "type://server:port#name"; none without the four basics.
std::optional<std::string> proxy_uri(const ProxyFields& p) {
  auto field = [&](const char* key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  const std::string name = field("name"), type = field("type"), server = field("server"),
                    port = field("port");
  // Also drops the entries that the scan could not read, as their fields are missing.
  if (name.empty() || type.empty() || server.empty() || port.empty()) return std::nullopt;
  std::string uri = type + "://";
  // Cipher and password are encoded together, so characters such as '@' or ':' in a password
  // cannot break the URI apart.
  if (type == "ss") uri += base64(field("cipher") + ":" + field("password")) + "@";
  return uri + server + ":" + port + "#" + percent_encode(name);
}

// The Base64 form: standard Base64 of the URI lines, each ended by CRLF.
std::string base64_subscription(const std::string& yaml) {
  // When no proxy is usable the result is an empty text, which the download route sends as an
  // empty body.
  std::string lines;
  for (const auto& p : yaml_proxies(yaml)) {
    if (auto uri = proxy_uri(p)) lines += *uri + "\r\n";
  }
  return base64(lines);
}

// A knob that is no list counts as an empty one, and entries that are no text are passed over.
bool listed(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == value) return true;
  }
  return false;
}

// A notice without "show" is hidden. True and the number 1 show it; other numbers and the text "1"
// do not.
bool shown(const Json& notice) {
  if (!notice.is_object() || !notice.contains("show")) return false;
  const Json& show = notice["show"];
  return (show.is_boolean() && show.get<bool>()) || (show.is_number() && show.get<double>() == 1);
}

// The panel's own routes; path is without the API prefix.
void route(const std::string& method, const std::string& path, const httplib::Request& req,
           httplib::Response& res, const Json& knobs) {
  // handle calls this with g_mutex held, which covers all the account and order state used below.
  // The public routes come first, then the session check, then the /user/ routes; the first match
  // answers.
  const Json body = body_json(req);
  const std::string email_code = knob(knobs, "email_code", "123456").get<std::string>();
  const Json plans = knob(knobs, "plans", default_plans());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();

  if (method == "GET" && path == "/guest/comm/config") {
    return send_json(res, 200,
                     Json{{"data",
                           {{"is_email_verify", 1},
                            {"is_invite_force", 0},
                            {"email_whitelist_suffix", Json::array()},
                            {"is_recaptcha", 0},
                            {"recaptcha_site_key", nullptr},
                            {"app_description", "Stand-in panel"},
                            // the site's own address, where invite links lead
                            {"app_url", "http://127.0.0.1:" + std::to_string(g_port)},
                            {"logo", nullptr}}}});
  }
  if (method == "POST" && path == "/passport/auth/login") {
    Account* a = account_by_email(text_of(body, "email"));
    // An unknown address and a wrong password share one answer, so the client cannot tell them
    // apart.
    if (!a || a->password != text_of(body, "password"))
      return refuse(res, kRefused, "邮箱或密码错误");
    return send_json(
        res, 200,
        Json{{"data", {{"token", a->token}, {"auth_data", a->auth_data}, {"is_admin", 0}}}});
  }
  if (method == "POST" && path == "/passport/comm/sendEmailVerify") {
    // No mail is sent. Register and forget expect the code from the "email_code" knob, which is
    // 123456 by default.
    if (text_of(body, "email").empty()) return invalid(res, "email", "邮箱不能为空");
    return send_json(res, 200, Json{{"data", true}});
  }
  if (method == "POST" && path == "/passport/auth/register") {
    const std::string email = text_of(body, "email");
    // The order of the checks decides which reason a request with several mistakes gets: the
    // address first, then the mail code, then the invitation.
    if (account_by_email(email)) return refuse(res, kRefused, "邮箱已在系统中存在");
    if (text_of(body, "email_code") != email_code) return refuse(res, kRefused, "邮箱验证码有误");
    // The invitation is optional: absent, empty or not a text passes, while any other value must
    // equal the knob.
    if (body.contains("invite_code") && !text_of(body, "invite_code").empty() &&
        text_of(body, "invite_code") != knob(knobs, "invite_code", "INVITE1").get<std::string>()) {
      return refuse(res, kRefused, "邀请码无效");
    }
    Account& a = add_account(email, text_of(body, "password"));
    return send_json(
        res, 200,
        Json{{"data", {{"token", a.token}, {"auth_data", a.auth_data}, {"is_admin", 0}}}});
  }
  if (method == "POST" && path == "/passport/auth/forget") {
    Account* a = account_by_email(text_of(body, "email"));
    if (!a) return refuse(res, kRefused, "该邮箱不存在系统中");
    if (text_of(body, "email_code") != email_code) return refuse(res, kRefused, "邮箱验证码有误");
    // Only the password changes. auth_data stays the same, so a session opened before goes on
    // working.
    a->password = text_of(body, "password");
    return send_json(res, 200, Json{{"data", true}});
  }
  if (method == "GET" && path == "/client/subscribe") {
    const Account* owner = account_by_token(req.get_param_value("token"));
    if (!owner) return refuse(res, 403, "token is error");
    // An account that may not use the service (expired, banned, out of
    // traffic) gets an empty answer, not a refusal.
    res.status = 200;
    // The knob holds email addresses. Returning here leaves an empty 200 without the userinfo
    // header.
    if (listed(knob(knobs, "expired_users", Json::array()), owner->email)) return;
    std::string yaml = kDefaultSubscription;
    // Read for each download, so a test can swap the file while the server runs. A file that
    // cannot be read gives an empty subscription.
    if (g_options.subscription) {
      std::ifstream in(*g_options.subscription, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      yaml = ss.str();
    }
    res.set_header("subscription-userinfo",
                   "upload=" + std::to_string(kUpload) + "; download=" + std::to_string(kDownload) +
                       "; total=" + std::to_string(transfer_enable_of(*owner, plans)) +
                       "; expire=" + std::to_string(kExpiredAt));
    // Sent as it is, through a provider of known length (which the HTTP
    // library never compresses): its Brotli at the highest quality took over
    // 30 s under the sanitizer for a subscription of 50,000 rules, a cost no
    // panel's web server has.
    const bool as_yaml = wants_yaml(req);
    const char* type = as_yaml ? "text/yaml; charset=utf-8" : "text/plain; charset=utf-8";
    // The provider is called after route has returned and its locals are gone. The shared pointer
    // copied into the lambda keeps the text alive until the transfer ends.
    auto text = std::make_shared<const std::string>(as_yaml ? yaml : base64_subscription(yaml));
    // An empty text has nothing for a provider to deliver, so it is set as ordinary content.
    if (text->empty()) return res.set_content("", type);
    res.set_content_provider(
        text->size(), type,
        [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // The library asks for the text in pieces. The min keeps the last piece inside the text.
          return sink.write(text->data() + offset, std::min(length, text->size() - offset));
        });
    return;
  }

  // The payment provider's notification that an order was paid: the order
  // becomes paid and its plan the account's. A stock panel checks the
  // provider's signature in the payment plug-in; the stand-in's provider is
  // the test, which names the order in the body.
  if (method == "POST" && path.rfind("/guest/payment/notify/", 0) == 0) {
    // The order comes from the body; whatever follows the prefix in the path is not looked at.
    const std::string trade_no = text_of(body, "trade_no");
    for (auto& o : g_orders) {
      if (o.trade_no != trade_no) continue;
      // Just an unpaid order can be settled, so a second notification, or one for a cancelled
      // order, is refused.
      if (o.status != 0) return refuse(res, kRefused, "订单不存在或已支付");
      o.status = 1;
      for (auto& a : g_accounts) {
        if (a.id == o.user_id) a.plan_id = o.plan_id;
      }
      return send_json(res, 200, {{"data", true}});
    }
    return refuse(res, kRefused, "订单不存在");
  }

  // Everything under /user/ acts for the account whose auth_data is sent. A
  // missing, unknown or ended session is 403 (the knob session_status
  // changes it, for the older panels' 401).
  if (path.rfind("/user/", 0) != 0) return refuse(res, 404, "Not Found");
  // A knob that is not an integer falls back to 403.
  const Json status_knob = knob(knobs, "session_status", 403);
  const int session_status = status_knob.is_number_integer() ? status_knob.get<int>() : 403;
  Account* a = account_by_auth(req);
  // The knob lists auth_data values, so a test can end one session while its account, orders and
  // password stay as they are.
  if (!a || listed(knob(knobs, "expired_auth", Json::array()), a->auth_data)) {
    return refuse(res, session_status, kSessionOver);
  }

  if (method == "GET" && path == "/user/info") {
    return send_json(res, 200,
                     Json{{"data",
                           {{"email", a->email},
                            {"transfer_enable", transfer_enable_of(*a, plans)},
                            {"last_login_at", now},
                            {"created_at", 1700000000},
                            {"banned", 0},
                            {"remind_expire", 1},
                            {"remind_traffic", 1},
                            {"expired_at", kExpiredAt},
                            {"balance", a->balance},
                            {"commission_balance", 0},
                            {"plan_id", a->plan_id ? Json(*a->plan_id) : Json()},
                            {"discount", nullptr},
                            {"commission_rate", nullptr},
                            {"telegram_id", nullptr},
                            {"uuid", "uuid-" + a->token},
                            {"avatar_url", ""}}}});
  }
  if (method == "GET" && path == "/user/getSubscribe") {
    // The session routes use the same lookups, so plan and plan_id are null together as long as
    // the account has no plan.
    Json plan = a->plan_id ? find_plan(plans, *a->plan_id) : Json();
    return send_json(res, 200,
                     Json{{"data",
                           {{"plan_id", a->plan_id ? Json(*a->plan_id) : Json()},
                            {"token", a->token},
                            {"expired_at", kExpiredAt},
                            {"u", kUpload},
                            {"d", kDownload},
                            {"transfer_enable", transfer_enable_of(*a, plans)},
                            {"email", a->email},
                            {"uuid", "uuid-" + a->token},
                            {"plan", plan},
                            {"subscribe_url", subscribe_url(*a)},
                            {"reset_day", 5}}}});
  }
  if (method == "GET" && path == "/user/plan/fetch") return send_json(res, 200, {{"data", plans}});
  if (method == "GET" && path == "/user/order/getPaymentMethod") {
    return send_json(res, 200,
                     {{"data", knob(knobs, "payment_methods", default_payment_methods())}});
  }
  if (method == "GET" && path == "/user/notice/fetch") {
    // Only shown notices, five a page; "current" counts from 1. A knob value
    // that is no list goes out as it is.
    const Json notices = knob(knobs, "notices", default_notices());
    if (!notices.is_array()) return send_json(res, 200, {{"data", notices}, {"total", 0}});
    constexpr std::size_t kPageSize = 5;
    const std::string current = req.get_param_value("current");
    std::size_t page = 1;
    // The whole text must be a number. On "2x" from_chars succeeds and sets page to 2 but stops at
    // the x, so the branch has to reset it; an empty text, "-1" and "0" lead to page 1 as well.
    if (auto [end, ec] = std::from_chars(current.data(), current.data() + current.size(), page);
        ec != std::errc() || end != current.data() + current.size() || page < 1) {
      page = 1;
    }
    Json list = Json::array();
    std::size_t total = 0;
    for (const auto& n : notices) {
      if (!shown(n)) continue;
      // total is here the number of shown notices before this one. With five a page, 0 to 4 fall
      // on page 1, and 5 gives 5 / 5 + 1 = 2.
      if (total / kPageSize + 1 == page) list.push_back(n);
      // Counts across all pages, so the client can work out how many there are. A page past the
      // end gives an empty list with the same total.
      ++total;
    }
    return send_json(res, 200, {{"data", list}, {"total", total}});
  }
  if (method == "GET" && path == "/user/stat/getTrafficLog") {
    return send_json(res, 200, {{"data", knob(knobs, "traffic_log", Json::parse(R"([
      {"id":1,"user_id":1,"u":1024,"d":4096,"node_id":3,"rate":"1.00","server_rate":1.5,
       "log_at":1700000000,"created_at":1700000000,"updated_at":1700000000}])"))}});
  }
  if (method == "GET" && path == "/user/invite/fetch") {
    return send_json(
        res, 200,
        {{"data",
          {{"codes", g_invite_codes[a->id]}, {"stat", Json::array({1, 2000, 500, 10, 1500})}}}});
  }
  if (method == "GET" && path == "/user/invite/save") {
    auto& codes = g_invite_codes[a->id];
    if (codes.size() >= 5) return refuse(res, kRefused, "已达到创建数量上限");
    // The size is read before the element is added, so account 1 gets INV1X0 with id 1 first and
    // INV1X1 with id 2 next.
    codes.push_back({{"id", static_cast<std::int64_t>(codes.size()) + 1},
                     {"user_id", a->id},
                     {"code", "INV" + std::to_string(a->id) + "X" + std::to_string(codes.size())},
                     {"status", 0},
                     {"pv", 0},
                     {"created_at", now},
                     {"updated_at", now}});
    return send_json(res, 200, {{"data", true}});
  }
  if (method == "POST" && path == "/user/coupon/check") {
    const Json coupons = knob(knobs, "coupons", default_coupons());
    const std::string code = text_of(body, "code");
    // plan_id must be present as a number, but it is not matched against the plans.
    if (!coupons.contains(code) || !body.contains("plan_id") || !body["plan_id"].is_number()) {
      return refuse(res, kRefused, "优惠券无效");
    }
    if (coupon_ended(coupons[code], now)) return refuse(res, kRefused, "优惠券已过期");
    return send_json(res, 200, {{"data", coupons[code]}});
  }
  if (method == "POST" && path == "/user/redeemgiftcard") {
    const Json cards = knob(knobs, "giftcards", default_giftcards());
    const std::string code = text_of(body, "giftcard");
    if (!cards.contains(code)) return refuse(res, kRefused, "兑换码无效");
    // The balance changes in memory and shows up in the next /user/info answer.
    if (cards[code].value("type", 0) == 1) a->balance += cards[code].value("value", 0);
    return send_json(res, 200, {{"data", cards[code]}});
  }
  if (method == "POST" && path == "/user/order/save") {
    // An account can have one unpaid order at a time. It must be paid or cancelled before the next
    // is saved.
    for (const auto& o : g_orders) {
      if (o.user_id == a->id && o.status == 0) {
        return refuse(res, kRefused, "您有未付款或开通中的订单，请稍后再试或将其取消");
      }
    }
    const Json plan = body.contains("plan_id") && body["plan_id"].is_number_integer()
                          ? find_plan(plans, body["plan_id"].get<std::int64_t>())
                          : Json();
    if (plan.is_null()) return refuse(res, kRefused, "该订阅不存在");
    const std::string period = text_of(body, "period");
    auto price = price_of(plan, period);
    // Just nullopt is refused here. A price of 0 goes on and makes an order that checkout
    // completes without a payment.
    if (!price) return refuse(res, kRefused, "该订阅周期无法进行购买");
    Order o;
    o.user_id = a->id;
    o.plan_id = plan["id"].get<std::int64_t>();
    o.period = period;
    o.total_amount = *price;
    o.created_at = now;
    if (body.contains("coupon_code")) {
      const Json coupons = knob(knobs, "coupons", default_coupons());
      const std::string code = text_of(body, "coupon_code");
      if (!coupons.contains(code)) return refuse(res, kRefused, "优惠券无效");
      if (coupon_ended(coupons[code], now)) return refuse(res, kRefused, "优惠券已过期");
      o.coupon_id = coupons[code].value("id", 0);
      // Basic for a month with SAVE10: the discount is 1000 and the total falls from 1990 to 990.
      // discount_of does not exceed the total, so the result is not negative.
      o.discount_amount = discount_of(coupons[code], o.total_amount);
      o.total_amount -= *o.discount_amount;
    }
    // Taken after the last check, so refused requests use up no number.
    o.id = g_next_order++;
    char trade[32];
    // The id is padded to twelve digits, so order 1 becomes 2026000000000001. Even the largest
    // 64-bit id fits into the 32 bytes.
    std::snprintf(trade, sizeof(trade), "2026%012lld", static_cast<long long>(o.id));
    o.trade_no = trade;
    g_orders.push_back(o);
    return send_json(res, 200, {{"data", o.trade_no}});
  }
  if (method == "POST" && path == "/user/order/checkout") {
    Order* o = find_order(*a, text_of(body, "trade_no"));
    if (!o || o->status != 0) return refuse(res, kRefused, "订单不存在或已支付");
    // Nothing to pay: the order is settled at once, the account gets the plan, and type -1 tells
    // the client that no payment step follows. The method in the request is not looked at.
    if (o->total_amount <= 0) {
      o->status = 1;
      a->plan_id = o->plan_id;
      return send_json(res, 200, {{"type", -1}, {"data", true}});
    }
    // A missing or non-integer method becomes 0, which matches neither of the default methods.
    const std::int64_t method_id =
        body.value("method", Json()).is_number_integer() ? body["method"].get<std::int64_t>() : 0;
    Json payment = nullptr;
    for (const auto& m : knob(knobs, "payment_methods", default_payment_methods())) {
      if (m.is_object() && m.value("id", Json()).is_number_integer() &&
          m["id"].get<std::int64_t>() == method_id) {
        payment = m;
      }
    }
    if (!payment.is_object()) return refuse(res, kRefused, "支付方式不可用");
    // The method's fee goes onto the order; the provider is asked for the
    // total with it.
    o->payment_id = method_id;
    // With a total of 990 and the default card the fee is 14.85, stored as 15. total_amount stays
    // as it was, so a second checkout with another method replaces the fee instead of adding to
    // it.
    o->handling_amount = handling_amount_of(payment, o->total_amount);
    // The order stays unpaid here; the notify route settles it. Type 0 carries a text to show as a
    // QR code, type 1 an address to open.
    if (payment.value("payment", "") == "StandinQr")
      return send_json(res, 200, {{"type", 0}, {"data", "standin-qr:" + o->trade_no}});
    return send_json(res, 200,
                     {{"type", 1}, {"data", "https://pay.standin.test/pay/" + o->trade_no}});
  }
  if (method == "GET" && path == "/user/order/detail") {
    Order* o = find_order(*a, req.get_param_value("trade_no"));
    if (!o) return refuse(res, kRefused, "订单不存在");
    return send_json(res, 200, {{"data", order_json(*o, plans)}});
  }
  if (method == "POST" && path == "/user/order/cancel") {
    Order* o = find_order(*a, text_of(body, "trade_no"));
    if (!o) return refuse(res, kRefused, "订单不存在");
    if (o->status != 0) return refuse(res, kRefused, "只可以取消待支付订单");
    // A cancelled order no longer counts as unpaid, so the account can save a new one. It stays in
    // the list with status 2.
    o->status = 2;
    return send_json(res, 200, {{"data", true}});
  }
  if (method == "GET" && path == "/user/order/fetch") {
    Json list = Json::array();
    // Orders are appended as they are saved, so the list runs from the oldest to the newest.
    for (const auto& o : g_orders) {
      if (o.user_id == a->id) list.push_back(order_json(o, plans));
    }
    return send_json(res, 200, {{"data", list}});
  }
  refuse(res, 404, "Not Found");
}

// Knob overrides by "METHOD /path" (path without the API prefix): status,
// body (a string is sent as it is), delay_ms, close.
bool apply_override(const Json& knobs, const std::string& key, const httplib::Request& req,
                    httplib::Response& res) {
  // Returns true when the request is dealt with and route must not run. It works on its own copy
  // of the knobs and needs no lock.
  auto routes = knob(knobs, "routes", Json::object());
  if (!routes.is_object() || !routes.contains(key)) return false;
  const Json& r = routes[key];
  // A delay alone is no answer: after the sleep the function returns false further down and the
  // normal route replies late.
  if (r.value("delay_ms", 0) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(r["delay_ms"].get<int>()));
  if (r.value("close", false)) {
    close_without_answer(req);
    return true;
  }
  if (!r.contains("status") && !r.contains("body") && !r.contains("body_bytes")) return false;
  res.status = r.value("status", 200);
  // body_bytes wins over body. It lists single byte values, which allows answers that no JSON text
  // could express, such as broken UTF-8.
  if (r.contains("body_bytes") && r["body_bytes"].is_array()) {
    std::string raw;
    for (const auto& b : r["body_bytes"]) raw.push_back(static_cast<char>(b.get<int>() & 0xff));
    res.set_content(raw, "application/json");
    return true;
  }
  // With a status but no body the answer is an empty JSON object.
  const Json b = r.value("body", Json::object());
  res.set_content(b.is_string() ? b.get<std::string>() : b.dump(), "application/json");
  return true;
}

// Each request passes the same stages: record, general delay, close_all, override, route. An
// earlier stage that answers or closes keeps the later ones from running.
void handle(const httplib::Request& req, httplib::Response& res) {
  Json knobs;
  {
    // The lock covers the log line and the reading of the knobs, and is released before the
    // sleeps. Holding it through a delay would stall all other requests.
    std::lock_guard lock(g_mutex);
    record(req);
    knobs = current_knobs();
  }
  if (knobs.value("delay_ms", 0) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(knobs["delay_ms"].get<int>()));
  }
  if (knobs.value("close_all", false)) return close_without_answer(req);
  std::string path = req.path;
  // With the default prefix "/api/v1/user/info" becomes "/user/info". A path without the prefix
  // goes on unchanged.
  if (!g_options.api_path.empty() && path.rfind(g_options.api_path + "/", 0) == 0) {
    path = path.substr(g_options.api_path.size());
  }
  // The key has the form "GET /user/info", built after the prefix is removed, so knob files do not
  // depend on --api-path.
  if (apply_override(knobs, req.method + " " + path, req, res)) return;
  // Taken again for the whole of route, since it holds pointers to accounts and orders while it
  // changes them.
  std::lock_guard lock(g_mutex);
  route(req.method, path, req, res, knobs);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value, as i is captured by reference. At the end of the arguments it gives
    // an empty text.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--port") {
      g_options.port = std::atoi(next().c_str());
    } else if (arg == "--state-dir") {
      g_options.state_dir = next();
    } else if (arg == "--api-path") {
      g_options.api_path = next();
      // handle adds a slash of its own when it looks for the prefix, so one left here would keep
      // it from matching. A path of "/" becomes empty, which means no prefix.
      while (!g_options.api_path.empty() && g_options.api_path.back() == '/')
        g_options.api_path.pop_back();
    } else if (arg == "--subscription") {
      g_options.subscription = next();
    } else if (arg == "--account") {  // EMAIL:PASSWORD, repeatable
      std::string v = next();
      // Splits at the first colon, so a password may contain more of them.
      auto colon = v.find(':');
      if (colon == std::string::npos) return 2;
      add_account(v.substr(0, colon), v.substr(colon + 1));
    } else {
      std::cerr << "usage: standin_panel --state-dir DIR [--port N] [--api-path /api/v1] "
                   "[--subscription FILE] [--account EMAIL:PASSWORD]...\n";
      return 2;
    }
  }
  if (g_options.state_dir.empty()) {
    std::cerr << "--state-dir is required\n";
    return 2;
  }
  fs::create_directories(g_options.state_dir);
  // The default account exists just when the command line names none. No lock is needed, as no
  // server thread runs yet.
  if (g_accounts.empty()) add_account("demo@panel.test", "demo-password");

  httplib::Server server;
  server.Get(".*", handle);
  server.Post(".*", handle);
  pexora::test_support::use_peer_timeouts(server);
  // Binding is separate from serving so that g_port is known before the first request. Port 0 lets
  // the system choose; a failure gives a value that the test below refuses.
  g_port = g_options.port == 0
               ? server.bind_to_any_port("127.0.0.1")
               : (server.bind_to_port("127.0.0.1", g_options.port) ? g_options.port : -1);
  if (g_port <= 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  // endl flushes, so a parent process waiting on the pipe learns the port before the blocking call
  // below.
  std::cout << "listening http://127.0.0.1:" << g_port << std::endl;
  server.listen_after_bind();
  return 0;
}
