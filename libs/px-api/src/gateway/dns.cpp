/*
 * Looks up addresses and TXT records by asking configured resolvers directly, over UDP through
 * c-ares or by HTTPS POST. Both transports yield the raw DNS message or a failure with a c-ares
 * status, so exchange() hides the difference and one set of parsers serves both. Address lookups
 * race the resolvers on detached tasks; the first non-empty answer arrives through a one-slot
 * channel, and the system resolver is the fallback. Tasks can outlive the call that started them,
 * so they own or share what they use. A channel whose senders have all gone tells the receiver
 * that nobody is left to answer.
 */
#include "px/api/gateway/dns.h"

#include <ares.h>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "dns_answers.h"
#include "os/addresses.h"
#include "os/socket_wait.h"
#include "px/utils/http.h"
#include "px/utils/log.h"
#include "px/utils/runtime.h"

namespace px::api::gateway {
namespace {

constexpr std::string_view kDnsLog = "px_api::gateway::dns";

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The DNS wire values of RFC 1035 and RFC 3596 that the queries use.
constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeTxt = 16;
constexpr int kTypeAaaa = 28;
constexpr int kRcodeNoError = 0;
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeServFail = 2;
constexpr int kRcodeNxDomain = 3;
constexpr int kRcodeNotImp = 4;
constexpr int kRcodeRefused = 5;

px::AppError to_app_error(const DnsFailure& failure) {
  return px::AppError::e4003(std::make_shared<px::ErrorCause>(failure.message));
}

void init_ares_once() {
  // Tasks on several threads can get here at once, and ares_library_init() is not meant to run
  // concurrently, so call_once makes the others wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string bracketed(const std::string& ip) {
  // The colons of an IPv6 address would run into the one before the port. With port 53, ::1
  // becomes [::1]:53, while an IPv4 address is left as it is.
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// The query name made absolute.
std::string absolute_name(std::string_view host) {
  // "example.com" becomes "example.com." and a name that already ends in a dot is unchanged. The
  // TXT queries use this; address lookups pass the host as given.
  std::string name(host);
  if (!name.ends_with('.')) name.push_back('.');
  return name;
}

// ---- plain DNS -----------------------------------------------------------

struct AresChannel {
  // Owns the channel so that each early return in udp_exchange() destroys it. Null means there is
  // nothing to destroy.
  ares_channel channel = nullptr;
  ~AresChannel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

struct Reply {
  bool done = false;
  int status = ARES_SUCCESS;
  Bytes bytes;
};

void on_reply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* reply = static_cast<Reply*>(arg);
  reply->done = true;
  reply->status = status;
  // c-ares owns abuf and releases it once the callback returns, so the bytes must be copied here.
  // On failure they stay empty and status tells why.
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) reply->bytes.assign(abuf, abuf + alen);
}

// One query to the entry's server over UDP (EDNS(0) on; c-ares retries over
// TCP when the answer comes back truncated), one attempt.
std::expected<Bytes, DnsFailure> udp_exchange(const UdpResolverEntry& entry,
                                              const std::string& name, int type,
                                              std::chrono::milliseconds timeout) {
  init_ares_once();
  ares_options options{};
  options.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH;
  options.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  options.tries = 1;
  options.ednspsz = 1232;
  // c-ares reads just the option fields whose bits are set here, so a new option above needs its
  // bit as well. ARES_OPT_TIMEOUTMS is what makes the timeout count in milliseconds.
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_EDNSPSZ;
  AresChannel ch;
  if (const int st = ares_init_options(&ch.channel, &options, mask); st != ARES_SUCCESS) {
    // Reset after a failed init so that the destructor does not pass the channel to
    // ares_destroy().
    ch.channel = nullptr;
    return std::unexpected(
        DnsFailure{st, fmt::format("cannot create resolver: {}", ares_strerror(st))});
  }
  const std::string server = fmt::format("{}:{}", bracketed(entry.address), entry.port);
  // Replaces the servers that the channel took from the system configuration, so the query goes to
  // this entry's server and to no other.
  if (const int st = ares_set_servers_ports_csv(ch.channel, server.c_str()); st != ARES_SUCCESS) {
    return std::unexpected(
        DnsFailure{st, fmt::format("cannot use name server {}: {}", server, ares_strerror(st))});
  }

  Reply reply;
  ares_query(ch.channel, name.c_str(), kClassIn, type, &on_reply, &reply);
  // Drives c-ares by hand until on_reply() has run. The callback can already run inside
  // ares_query(), for a malformed name for instance, and then the loop is skipped. The sockets are
  // collected afresh each round because c-ares may close one and open another, as when it changes
  // from UDP to TCP.
  while (!reply.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int bits = ares_getsock(ch.channel, socks.data(), ARES_GETSOCK_MAXNUM);
    std::array<os::SocketWait, ARES_GETSOCK_MAXNUM> waits{};
    std::size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool want_read = ARES_GETSOCK_READABLE(bits, i);
      const bool want_write = ARES_GETSOCK_WRITABLE(bits, i);
      if (!want_read && !want_write) continue;
      // Packs the sockets in use at the front, so the first n entries can be handed on as a span
      // without gaps.
      waits[n++] = os::SocketWait{socks[static_cast<std::size_t>(i)], want_read, want_write};
    }
    timeval tv{};
    const timeval* left = ares_timeout(ch.channel, nullptr, &tv);
    if (n == 0 && left == nullptr) break;  // nothing pending, yet no callback
    // Rounds microseconds up: 1500 become (1500 + 999) / 1000 = 2 ms. Rounding down would wake the
    // loop just before the deadline and make it spin. Without a deadline from c-ares it wakes once
    // a second.
    const std::chrono::milliseconds until_due{
        left == nullptr ? 1000 : left->tv_sec * 1000 + (left->tv_usec + 999) / 1000};
    if (!os::wait_sockets(std::span(waits.data(), n), until_due)) {
      // With no socket ready, this call is what lets c-ares notice an expired query and report it
      // through the callback. Without it a silent server would keep the loop running.
      ares_process_fd(ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const os::SocketWait& w : std::span(waits.data(), n)) {
      // ARES_SOCKET_BAD stands for a direction that is not ready, so c-ares does not read or write
      // there.
      ares_process_fd(ch.channel, w.readable ? w.socket : ARES_SOCKET_BAD,
                      w.writable ? w.socket : ARES_SOCKET_BAD);
    }
  }
  if (!reply.done) {
    return std::unexpected(DnsFailure{ARES_ETIMEOUT, ares_strerror(ARES_ETIMEOUT)});
  }
  if (reply.status != ARES_SUCCESS) {
    return std::unexpected(DnsFailure{reply.status, ares_strerror(reply.status)});
  }
  return std::move(reply.bytes);
}

}  // namespace

// ---- DNS-over-HTTPS ------------------------------------------------------

// The answer's response code as c-ares words it for plain DNS, so that both
// transports fail alike.
std::expected<void, DnsFailure> check_reply_header(const Bytes& reply) {
  // A DNS header has 12 bytes, and the top bit of byte 2 marks a response. The size test comes
  // first because the bytes up to index 7 are read below.
  if (reply.size() < 12 || (reply[2] & 0x80) == 0) {
    return std::unexpected(DnsFailure{ARES_EBADRESP, ares_strerror(ARES_EBADRESP)});
  }
  // The response code is the low four bits of byte 3. The answer count is big-endian in bytes 6
  // and 7, so 0x01 0x02 means 258.
  const int rcode = reply[3] & 0x0F;
  const int ancount = (reply[6] << 8) | reply[7];
  int status = ARES_SUCCESS;
  switch (rcode) {
    case kRcodeNoError:
      // An error-free reply without answers becomes ARES_ENODATA. lookup_addresses() depends on
      // this status to go on from A to AAAA.
      status = ancount == 0 ? ARES_ENODATA : ARES_SUCCESS;
      break;
    case kRcodeFormErr:
      status = ARES_EFORMERR;
      break;
    case kRcodeServFail:
      status = ARES_ESERVFAIL;
      break;
    case kRcodeNxDomain:
      status = ARES_ENOTFOUND;
      break;
    case kRcodeNotImp:
      status = ARES_ENOTIMP;
      break;
    case kRcodeRefused:
      status = ARES_EREFUSED;
      break;
    default:
      status = ARES_EBADRESP;
  }
  if (status != ARES_SUCCESS) return std::unexpected(DnsFailure{status, ares_strerror(status)});
  return {};
}

namespace {

// One RFC 8484 POST to https://server_name/dns-query, connected to the
// entry's address; HTTP/2 where the server offers it.
std::expected<Bytes, DnsFailure> doh_exchange(const DohResolverEntry& entry,
                                              const std::string& name, int type,
                                              const DnsSettings& settings) {
  init_ares_once();
  unsigned char* query = nullptr;
  int query_len = 0;
  // Message ID 0, as RFC 8484 asks, so that answers stay cacheable.
  if (const int st = ares_create_query(name.c_str(), kClassIn, type, 0, 1, &query, &query_len, 0);
      st != ARES_SUCCESS) {
    return std::unexpected(DnsFailure{st, ares_strerror(st)});
  }
  // Copied with its length, since a DNS message contains zero bytes, and copied before the buffer
  // goes back to c-ares.
  std::string body(reinterpret_cast<const char*>(query), static_cast<std::size_t>(query_len));
  ares_free_string(query);

  px::http::ClientOptions options;
  options.connect_timeout = settings.query_timeout;
  options.request_timeout = settings.query_timeout;
  options.user_agent = settings.user_agent;
  options.extra_ca_file = settings.extra_ca_file;
  // Ties the server name to the entry's address, so that reaching a DNS server does not itself
  // need a DNS lookup. The port here has to match the one in the URL below, or the pin would not
  // apply.
  options.resolve.push_back(
      fmt::format("{}:{}:{}", entry.server_name, entry.port, bracketed(entry.address)));
  const px::http::Client client(std::move(options));

  px::http::Request request;
  request.method = "POST";
  request.url = entry.port == 443
                    ? fmt::format("https://{}/dns-query", entry.server_name)
                    : fmt::format("https://{}:{}/dns-query", entry.server_name, entry.port);
  request.headers = {{"Content-Type", "application/dns-message"},
                     {"Accept", "application/dns-message"}};
  request.body = std::move(body);
  auto response = client.send(request);
  if (!response) {
    // Transport errors other than a time-out share one status; the message keeps the details.
    // Neither status is ARES_ENODATA, so an address lookup stops here instead of asking the same
    // server for AAAA.
    const int status = response.error().is_timeout() ? ARES_ETIMEOUT : ARES_ECONNREFUSED;
    return std::unexpected(DnsFailure{
        status, fmt::format("DNS-over-HTTPS request failed: {}", response.error().message)});
  }
  if (response->status != 200) {
    return std::unexpected(DnsFailure{
        ARES_ESERVFAIL,
        fmt::format("DNS-over-HTTPS server answered {}", px::http::status_text(response->status))});
  }
  Bytes reply(response->body.begin(), response->body.end());
  // In plain DNS c-ares has already turned the response code into a status. Over HTTPS nobody has
  // looked at the message yet, and a 200 can still carry NXDOMAIN.
  if (auto ok = check_reply_header(reply); !ok) return std::unexpected(ok.error());
  return reply;
}

std::expected<Bytes, DnsFailure> exchange(const ResolverEntry& entry, const std::string& name,
                                          int type, const DnsSettings& settings) {
  if (const auto* doh = std::get_if<DohResolverEntry>(&entry)) {
    return doh_exchange(*doh, name, type, settings);
  }
  return udp_exchange(std::get<UdpResolverEntry>(entry), name, type, settings.query_timeout);
}

// The reference points into entry and is valid for as long as entry is. The lambda's explicit
// return type is needed, because a deduced one would return a copy and leave the reference
// dangling.
const std::string& label_of(const ResolverEntry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.label; }, entry);
}

}  // namespace

// ---- answers ---------------------------------------------------------------

// The TXT records of the answer in order, each as its character-strings;
// records of other types are left out.
std::expected<std::vector<TxtRecord>, DnsFailure> txt_records(const Bytes& reply) {
  ares_txt_ext* head = nullptr;
  const int st = ares_parse_txt_reply_ext(reply.data(), static_cast<int>(reply.size()), &head);
  if (st != ARES_SUCCESS) return std::unexpected(DnsFailure{st, ares_strerror(st)});
  std::vector<TxtRecord> records;
  for (const ares_txt_ext* node = head; node != nullptr; node = node->next) {
    // c-ares returns one flat list of strings in which record_start marks the first string of each
    // record. The strings "a", "b", "c" with marks on "a" and "c" become {"a", "b"} and {"c"}. The
    // empty() test ensures that back() has a record to refer to.
    if (node->record_start != 0 || records.empty()) records.emplace_back();
    records.back().emplace_back(reinterpret_cast<const char*>(node->txt), node->length);
  }
  // The list belongs to c-ares and must go back through ares_free_data(). The strings were copied
  // above, so records does not refer to it.
  ares_free_data(head);
  return records;
}

constexpr int max_addresses = 64;

std::expected<std::vector<SocketAddress>, DnsFailure> a_records(const Bytes& reply) {
  std::array<ares_addrttl, max_addresses> ttls{};
  // Holds the capacity on the way in and the number of filled entries on the way out, so addresses
  // beyond the 64th are not returned.
  int count = max_addresses;
  const int st = ares_parse_a_reply(reply.data(), static_cast<int>(reply.size()), nullptr,
                                    ttls.data(), &count);
  if (st != ARES_SUCCESS) return std::unexpected(DnsFailure{st, ares_strerror(st)});
  std::vector<SocketAddress> out;
  for (int i = 0; i < count; ++i) {
    std::string text = os::ipv4_text(&ttls[static_cast<std::size_t>(i)].ipaddr);
    // An address that could not be turned into text is left out. The port is 0 because an A record
    // carries none.
    if (!text.empty()) out.push_back(SocketAddress{std::move(text), 0});
  }
  return out;
}

// Works as a_records() does, with the same limit of 64 and port 0, for IPv6 addresses.
std::expected<std::vector<SocketAddress>, DnsFailure> aaaa_records(const Bytes& reply) {
  std::array<ares_addr6ttl, max_addresses> ttls{};
  int count = max_addresses;
  const int st = ares_parse_aaaa_reply(reply.data(), static_cast<int>(reply.size()), nullptr,
                                       ttls.data(), &count);
  if (st != ARES_SUCCESS) return std::unexpected(DnsFailure{st, ares_strerror(st)});
  std::vector<SocketAddress> out;
  for (int i = 0; i < count; ++i) {
    std::string text = os::ipv6_text(&ttls[static_cast<std::size_t>(i)].ip6addr);
    if (!text.empty()) out.push_back(SocketAddress{std::move(text), 0});
  }
  return out;
}

namespace {

std::optional<SocketAddress> ip_literal(std::string_view host) {
  if (auto canonical = os::canonical_ip_literal(std::string(host))) {
    return SocketAddress{std::move(*canonical), 0};
  }
  return std::nullopt;
}

// A records first; AAAA only when the name has no A records. Any failure
// (time-out, negative answer, transport) gives an empty list.
std::vector<SocketAddress> lookup_addresses(const ResolverEntry& entry, const std::string& host,
                                            const DnsSettings& settings) {
  // A host that is already an IP address is its own answer, in canonical form, and costs no query.
  if (auto literal = ip_literal(host)) return {*literal};
  auto reply = exchange(entry, host, kTypeA, settings);
  std::expected<std::vector<SocketAddress>, DnsFailure> v4 =
      reply ? a_records(*reply) : std::unexpected(reply.error());
  if (v4 && !v4->empty()) return std::move(*v4);
  // Only a lack of A records leads on to AAAA, whether reported as ARES_ENODATA or as an empty
  // list. After a time-out a second query would probably just wait again, and a name that does not
  // exist has no AAAA records either.
  if (!v4 && v4.error().status != ARES_ENODATA) return {};
  reply = exchange(entry, host, kTypeAaaa, settings);
  if (!reply) return {};
  auto v6 = aaaa_records(*reply);
  if (v6) return std::move(*v6);
  return {};
}

std::expected<TxtGatewayConfig, px::AppError> query_txt(const ResolverEntry& entry,
                                                        std::string_view host,
                                                        const DnsSettings& settings) {
  const auto start = Clock::now();
  const std::string name = absolute_name(host);
  auto reply = exchange(entry, name, kTypeTxt, settings);
  if (!reply) return std::unexpected(to_app_error(reply.error()));
  auto records = txt_records(*reply);
  // Parsing can fail even after a good exchange; both cases reach the caller as an e4003 with the
  // c-ares text.
  if (!records) return std::unexpected(to_app_error(records.error()));
  const std::string& label = label_of(entry);
  PX_INFO(kDnsLog, "[Gateway TXT] {} resolved {} TXT record(s) in {}", label, records->size(),
          format_elapsed(Clock::now() - start));
  return parse_txt_gateway_record(*records, label);
}

std::expected<std::vector<SocketAddress>, px::AppError> system_resolve(const std::string& host) {
  auto found = os::resolve_host(host);
  if (!found) {
    const os::ResolveFailure& failure = found.error();
    const std::string& text = failure.system_text.empty() ? failure.text : failure.system_text;
    return std::unexpected(px::AppError::e4003(std::make_shared<px::ErrorCause>(text)));
  }
  std::vector<SocketAddress> out;
  for (std::string& ip : *found) out.push_back(SocketAddress{std::move(ip), 0});
  return out;
}

}  // namespace

std::string SocketAddress::to_string() const {
  return fmt::format("{}:{}", bracketed(ip), port);
}

// Copies the resolver lists, CA file and user agent, so a task holding the result does not depend
// on the runtime object. Fields not set here, such as the delays and time-outs, keep the defaults
// of DnsSettings.
DnsSettings dns_settings_from_runtime() {
  const ApiRuntime& runtime = api_runtime();
  DnsSettings settings;
  settings.doh_resolvers = runtime.doh_resolvers;
  settings.udp_resolvers = runtime.udp_resolvers;
  settings.extra_ca_file = runtime.extra_ca_file;
  settings.user_agent = runtime.user_agent;
  return settings;
}

const std::vector<DohResolverEntry>& doh_resolver_table() {
  return api_runtime().doh_resolvers;
}

const std::vector<UdpResolverEntry>& udp_resolver_table() {
  return api_runtime().udp_resolvers;
}

std::string format_elapsed(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints as "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  std::uint64_t whole = ns;
  std::uint64_t fraction = 0;
  int digits = 0;
  std::string_view unit = "ns";
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000;
    fraction = ns % 1'000'000'000;
    digits = 9;
    unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000;
    fraction = ns % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000;
    fraction = ns % 1'000;
    digits = 3;
    unit = "µs";
  }
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    // Pads to the unit's full width before trailing zeros are cut, or the digits would shift: 1050
    // ns has fraction 50, padded to "050", and prints as "1.05µs". Likewise 1'500'000 ns gives
    // "1.5ms", and 2'000 ns skips this branch and gives "2µs".
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  text += unit;
  return text;
}

std::expected<TxtGatewayConfig, px::AppError> query_txt_udp(const UdpResolverEntry& entry,
                                                            std::string_view host,
                                                            const DnsSettings& settings) {
  return query_txt(ResolverEntry(entry), host, settings);
}

std::expected<TxtGatewayConfig, px::AppError> query_txt_doh(const DohResolverEntry& entry,
                                                            std::string_view host,
                                                            const DnsSettings& settings) {
  return query_txt(ResolverEntry(entry), host, settings);
}

std::expected<TxtGatewayConfig, px::AppError> query_txt_udp(const UdpResolverEntry& entry,
                                                            std::string_view host) {
  return query_txt_udp(entry, host, dns_settings_from_runtime());
}

std::expected<TxtGatewayConfig, px::AppError> query_txt_doh(const DohResolverEntry& entry,
                                                            std::string_view host) {
  return query_txt_doh(entry, host, dns_settings_from_runtime());
}

// Sends a message just for a non-empty configuration. A failure or an empty result is merely
// logged, and the receiver notices it by this sender going away when the task returns.
void txt_query_task(const ResolverEntry& entry, std::string host, TxtRaceChannel::Sender sender,
                    const DnsSettings& settings) {
  const std::string& label = label_of(entry);
  auto result = query_txt(entry, host, settings);
  if (!result) {
    PX_DEBUG(kDnsLog, "[Gateway TXT] {} failed: {}", label, result.error().reason());
  } else if (result->empty()) {
    PX_DEBUG(kDnsLog, "[Gateway TXT] {} returned empty", label);
  } else {
    // A race that is already over has dropped its receiver: nothing to do.
    static_cast<void>(sender.send(TxtRaceMessage{label, std::move(*result)}));
  }
}

// Runs the task on the process pool, or on a thread of its own if there is no pool or it refuses.
// Nobody waits for the task, so it must own or share everything it touches.
void spawn_detached(std::function<void()> task) {
  if (px::Runtime* runtime = px::process_runtime()) {
    // post() leaves the task with us when the pool is closing.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    // The pool gets a lambda that merely shares the task, so after a refusal the task can be moved
    // back out and given to a thread.
    if (runtime->spawn([shared] { (*shared)(); })) return;
    task = std::move(*shared);
  }
  std::thread(std::move(task)).detach();
}

void spawn_txt_query_task(ResolverEntry entry, std::string host, TxtRaceChannel::Sender sender,
                          std::shared_ptr<const DnsSettings> settings) {
  // Moves everything into the closure, as the caller may have returned before the task starts. The
  // shared pointer keeps the settings alive until the last query is done.
  spawn_detached([entry = std::move(entry), host = std::move(host), tx = std::move(sender),
                  settings = std::move(settings)]() mutable {
    txt_query_task(entry, std::move(host), std::move(tx), *settings);
  });
}

std::expected<std::vector<SocketAddress>, px::AppError> dns_direct_resolve(std::string_view host) {
  return dns_direct_resolve(host, dns_settings_from_runtime());
}

std::expected<std::vector<SocketAddress>, px::AppError> dns_direct_resolve(
    std::string_view host, const DnsSettings& settings) {
  PX_DEBUG(kDnsLog, "[DNS Direct] Resolving via DoH+UDP race: {}", host);
  using Answer = std::pair<std::string, std::vector<SocketAddress>>;
  // One slot is enough, because just the first answer is read.
  auto [sender, receiver] = BoundedChannel<Answer>::make(1);
  // Shared rather than referenced: a slow resolver can still be reading the settings after this
  // function has returned.
  const auto shared = std::make_shared<const DnsSettings>(settings);

  const auto spawn_task = [&](ResolverEntry entry, std::chrono::milliseconds delay) {
    spawn_detached(
        [entry = std::move(entry), host = std::string(host), tx = sender, shared, delay]() mutable {
          // Gives the HTTPS resolvers a head start. The UDP tasks wait out the delay and quit if
          // the receiver goes away meanwhile: with a delay of 300 ms and an HTTPS answer after 120
          // ms, no UDP query is sent.
          if (delay.count() > 0 && tx.receiver_gone_within(delay)) return;
          std::vector<SocketAddress> addresses = lookup_addresses(entry, host, *shared);
          if (!addresses.empty())
            static_cast<void>(tx.send(Answer{label_of(entry), std::move(addresses)}));
          // Lets go of the sender as soon as the lookup is over, not when the closure is
          // destroyed, which the pool may do later. The receiver sees the channel closed once the
          // last task gets here.
          tx.reset();
        });
  };
  for (const DohResolverEntry& entry : shared->doh_resolvers) {
    spawn_task(ResolverEntry(entry), std::chrono::milliseconds(0));
  }
  for (const UdpResolverEntry& entry : shared->udp_resolvers) {
    spawn_task(ResolverEntry(entry), shared->udp_delay);
  }
  // The tasks hold copies of the sender, so this one must go. If it stayed, the channel could not
  // close, and a race in which every resolver fails would last the full race_timeout.
  sender.reset();

  Answer answer;
  BoundedChannel<Answer>::Status status{};
  {
    // Dropped before the fallback, so that late senders end at once.
    BoundedChannel<Answer>::Receiver rx = std::move(receiver);
    // The deadline covers the race as a whole, not each resolver, and includes the delay of the
    // UDP tasks.
    status = rx.receive_until(Clock::now() + shared->race_timeout, answer);
  }
  if (status == BoundedChannel<Answer>::Status::Value) {
    PX_DEBUG(kDnsLog, "[DNS Direct] {} resolved via {}: {} addrs", host, answer.first,
             answer.second.size());
    return std::move(answer.second);
  }
  // Closed means that each task ended without an address, which is also the case at once when no
  // resolvers are configured. Otherwise the deadline passed while some were still running.
  if (status == BoundedChannel<Answer>::Status::Closed) {
    PX_WARN(kDnsLog, "[DNS Direct] All DoH+UDP servers failed for {}", host);
  } else {
    PX_WARN(kDnsLog, "[DNS Direct] DoH+UDP race timeout ({}) for {}",
            format_elapsed(shared->race_timeout), host);
  }

  PX_WARN(kDnsLog, "[DNS Direct] Falling back to system DNS for {}", host);
  // The lambda may capture by reference because its result is returned from here, so the locals
  // are still alive while it runs. A system_resolver in the settings takes the place of the
  // operating system's lookup.
  return px::run_blocking([&] {
    return shared->system_resolver ? shared->system_resolver(std::string(host))
                                   : system_resolve(std::string(host));
  });
}

}  // namespace px::api::gateway
