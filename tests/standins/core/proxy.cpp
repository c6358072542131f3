#include "core/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/output.h"

namespace standin {
namespace {

constexpr int kMaxConnections = 64;
constexpr int kHandshakeTimeoutMs = 10'000;
constexpr int kIdleTimeoutMs = 120'000;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

struct Destination {
  std::string host;  // as the client named it
  int port = 0;
};

// Reads exactly n bytes, or fails on EOF, error or time-out.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kHandshakeTimeoutMs) <= 0) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<int> to_port(std::string_view text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

// "host:port" or "[v6]:port".
std::optional<Destination> parse_authority(std::string_view text, int default_port) {
  Destination out;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = text.rfind(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port_text.empty()) {
    if (default_port == 0) return std::nullopt;
    out.port = default_port;
  } else {
    const auto port = to_port(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

// Connects to a loopback destination (checked by the caller); -1 on failure.
int connect_loopback(const Destination& destination, std::string& address) {
  address = destination.host == "localhost" ? "127.0.0.1" : destination.host;
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(destination.port));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(destination.port));
    length = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_ip_literal(const std::string& host) {
  in6_addr buffer{};
  return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

std::pair<std::string, int> peer_of(int fd, bool local) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if ((local ? ::getsockname(fd, address, &length) : ::getpeername(fd, address, &length)) != 0) {
    return {"", 0};
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return {text, ntohs(v4->sin_port)};
  }
  const auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return {text, ntohs(v6->sin6_port)};
}

class Session {
 public:
  Session(int client, ConnectionTable& table, int inbound_port)
      : client_(client), table_(table), inbound_port_(inbound_port) {}

  void run() {
    unsigned char first = 0;
    if (!read_exact(client_, &first, 1)) return finish();
    if (first == 0x05) {
      socks5();
    } else {
      http(static_cast<char>(first));
    }
    finish();
  }

 private:
  void finish() {
    if (!id_.empty()) table_.remove(id_);
    if (upstream_ >= 0) ::close(upstream_);
    ::close(client_);
  }

  void socks5_reply(unsigned char code) {
    std::array<unsigned char, 10> reply = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (code == 0x00 && upstream_ >= 0) {
      auto [host, port] = peer_of(upstream_, true);
      in_addr address{};
      if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        std::memcpy(&reply[4], &address, 4);
      }
      reply[8] = static_cast<unsigned char>(port >> 8);
      reply[9] = static_cast<unsigned char>(port & 0xFF);
    }
    send_all(client_, std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  }

  void socks5() {
    unsigned char count = 0;
    if (!read_exact(client_, &count, 1)) return;
    std::array<unsigned char, 255> methods{};
    if (!read_exact(client_, methods.data(), count)) return;
    bool no_auth = false;
    for (int i = 0; i < count; ++i) no_auth = no_auth || methods[static_cast<std::size_t>(i)] == 0;
    if (!no_auth) {
      send_all(client_, std::string_view("\x05\xFF", 2));
      return;
    }
    if (!send_all(client_, std::string_view("\x05\x00", 2))) return;

    std::array<unsigned char, 4> head{};
    if (!read_exact(client_, head.data(), head.size()) || head[0] != 0x05) return;
    Destination destination;
    if (head[3] == 0x01) {
      std::array<unsigned char, 4> raw{};
      if (!read_exact(client_, raw.data(), raw.size())) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, raw.data(), text, sizeof text);
      destination.host = text;
    } else if (head[3] == 0x04) {
      std::array<unsigned char, 16> raw{};
      if (!read_exact(client_, raw.data(), raw.size())) return;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, raw.data(), text, sizeof text);
      destination.host = text;
    } else if (head[3] == 0x03) {
      unsigned char length = 0;
      if (!read_exact(client_, &length, 1)) return;
      std::string name(length, '\0');
      if (!read_exact(client_, reinterpret_cast<unsigned char*>(name.data()), length)) return;
      destination.host = name;
      host_name_ = name;
    } else {
      return socks5_reply(0x08);  // address type not supported
    }
    std::array<unsigned char, 2> port{};
    if (!read_exact(client_, port.data(), port.size())) return;
    destination.port = (port[0] << 8) | port[1];
    if (head[1] != 0x01) return socks5_reply(0x07);  // only CONNECT
    if (!is_loopback_destination(destination.host)) {
      log_line("warning", fmt::format("[TCP] refused non-loopback destination {}:{}",
                                      destination.host, destination.port));
      return socks5_reply(0x02);  // not allowed by ruleset
    }
    if (!open_upstream(destination, "Socks5")) return socks5_reply(0x05);
    socks5_reply(0x00);
    relay({});
  }

  void http_reply(std::string_view status, std::string_view body) {
    send_all(client_, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: "
                                  "{}\r\nConnection: close\r\n\r\n{}",
                                  status, body.size(), body));
  }

  void http(char first) {
    std::string head(1, first);
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHeaderBytes)
        return http_reply("431 Request Header Fields Too Large", "");
      char buffer[2048];
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, kHandshakeTimeoutMs) <= 0) return;
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto header_end = head.find("\r\n\r\n") + 4;
    std::string rest = head.substr(header_end);
    head.resize(header_end);
    const auto line_end = head.find("\r\n");
    const std::string_view line(head.data(), line_end);
    const auto space1 = line.find(' ');
    const auto space2 = line.rfind(' ');
    if (space1 == std::string_view::npos || space2 == space1) {
      return http_reply("400 Bad Request", "");
    }
    const std::string_view method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = line.substr(space2 + 1);

    if (method == "CONNECT") {
      auto destination = parse_authority(target, 0);
      if (!destination) return http_reply("400 Bad Request", "");
      if (!is_loopback_destination(destination->host)) {
        log_line("warning", fmt::format("[TCP] refused non-loopback destination {}:{}",
                                        destination->host, destination->port));
        return http_reply("403 Forbidden", "stand-in core: destination not on loopback\n");
      }
      if (!is_ip_literal(destination->host)) host_name_ = destination->host;
      if (!open_upstream(*destination, "HTTPS")) return http_reply("502 Bad Gateway", "");
      if (!send_all(client_, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      return relay(rest);
    }

    // A plain request in absolute form: http://host[:port]/path.
    if (!target.starts_with("http://")) return http_reply("400 Bad Request", "");
    const auto authority_end = target.find_first_of("/?", 7);
    const auto authority = target.substr(
        7, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - 7);
    std::string path(authority_end == std::string_view::npos ? "/" : target.substr(authority_end));
    if (path.front() == '?') path.insert(path.begin(), '/');
    auto destination = parse_authority(authority, 80);
    if (!destination) return http_reply("400 Bad Request", "");
    if (!is_loopback_destination(destination->host)) {
      log_line("warning", fmt::format("[TCP] refused non-loopback destination {}:{}",
                                      destination->host, destination->port));
      return http_reply("403 Forbidden", "stand-in core: destination not on loopback\n");
    }
    if (!is_ip_literal(destination->host)) host_name_ = destination->host;
    if (!open_upstream(*destination, "HTTP")) return http_reply("502 Bad Gateway", "");
    std::string request = fmt::format("{} {} {}\r\n", method, path, version);
    std::size_t position = line_end + 2;
    while (position < header_end - 2) {
      const auto end = head.find("\r\n", position);
      const std::string_view header(head.data() + position, end - position);
      position = end + 2;
      std::string name(header.substr(0, header.find(':')));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.starts_with("proxy-") || name == "connection" || name == "keep-alive") continue;
      request.append(header).append("\r\n");
    }
    request.append("Connection: close\r\n\r\n");
    relay(request + rest);
  }

  bool open_upstream(const Destination& destination, std::string_view type) {
    std::string address;
    upstream_ = connect_loopback(destination, address);
    if (upstream_ < 0) return false;
    auto [source_ip, source_port] = peer_of(client_, false);
    nlohmann::json metadata = {
        {"network", "tcp"},
        {"type", type},
        {"sourceIP", source_ip},
        {"destinationIP", address},
        {"sourcePort", std::to_string(source_port)},
        {"destinationPort", std::to_string(destination.port)},
        {"inboundIP", "127.0.0.1"},
        {"inboundPort", std::to_string(inbound_port_)},
        {"inboundName", "DEFAULT-MIXED"},
        {"host", host_name_},
        {"dnsMode", "normal"},
        {"uid", 0},
        {"process", ""},
        {"processPath", ""},
        {"specialProxy", ""},
        {"specialRules", ""},
        {"remoteDestination", address},
        {"sniffHost", ""},
    };
    id_ = table_.add(std::move(metadata), client_, upstream_);
    return true;
  }

  // Copies both ways until both sides have finished (or a side fails).
  void relay(std::string pending_upstream) {
    if (!pending_upstream.empty()) {
      table_.count(id_, pending_upstream.size(), 0);
      if (!send_all(upstream_, pending_upstream)) return;
    }
    bool client_open = true;
    bool upstream_open = true;
    char buffer[16 * 1024];
    while (client_open || upstream_open) {
      std::array<pollfd, 2> fds = {pollfd{client_open ? client_ : -1, POLLIN, 0},
                                   pollfd{upstream_open ? upstream_ : -1, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), kIdleTimeoutMs) <= 0) return;
      for (int side = 0; side < 2; ++side) {
        const auto& p = fds[static_cast<std::size_t>(side)];
        if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = side == 0 ? client_ : upstream_;
        const int to = side == 0 ? upstream_ : client_;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0) return;
        if (n == 0) {
          ::shutdown(to, SHUT_WR);
          (side == 0 ? client_open : upstream_open) = false;
          continue;
        }
        // Counted before it is passed on, so a peer that saw the bytes also
        // sees them in the controller's figures.
        const auto bytes = static_cast<std::uint64_t>(n);
        table_.count(id_, side == 0 ? bytes : 0, side == 0 ? 0 : bytes);
        if (!send_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  int client_;
  int upstream_ = -1;
  ConnectionTable& table_;
  int inbound_port_;
  std::string id_;
  std::string host_name_;
};

}  // namespace

bool is_loopback_destination(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;  // other names are never resolved
}

std::string ConnectionTable::add(nlohmann::json metadata, int client_fd, int upstream_fd) {
  std::string id = random_uuid();
  std::lock_guard lock(mutex_);
  entries_[id] = Entry{std::move(metadata), rfc3339_now(), 0, 0, client_fd, upstream_fd};
  return id;
}

void ConnectionTable::count(const std::string& id, std::uint64_t upload, std::uint64_t download) {
  upload_total_ += upload;
  download_total_ += download;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.upload += upload;
    it->second.download += download;
  }
}

void ConnectionTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void ConnectionTable::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    ::shutdown(it->second.client_fd, SHUT_RDWR);
    ::shutdown(it->second.upstream_fd, SHUT_RDWR);
  }
}

void ConnectionTable::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    ::shutdown(entry.client_fd, SHUT_RDWR);
    ::shutdown(entry.upstream_fd, SHUT_RDWR);
  }
}

nlohmann::json ConnectionTable::snapshot() const {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    list.push_back({
        {"id", id},
        {"metadata", entry.metadata},
        {"upload", entry.upload},
        {"download", entry.download},
        {"start", entry.start},
        {"chains", {"DIRECT"}},
        {"providerChains", nlohmann::json::array()},
        {"rule", "Match"},
        {"rulePayload", ""},
    });
  }
  return list;
}

MixedInbound::MixedInbound(ConnectionTable& table) : table_(table) {}

MixedInbound::~MixedInbound() {
  stop();
}

std::expected<void, std::string> MixedInbound::start(int port) {
  stop();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    const std::string reason =
        errno == EADDRINUSE ? "address already in use" : std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, reason));
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return std::unexpected(std::strerror(errno));
  }
  listen_fd_ = fd;
  port_ = port;
  thread_ = std::thread([this] { accept_loop(); });
  return {};
}

void MixedInbound::stop() {
  if (listen_fd_ < 0) return;
  const char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
  wake_pipe_[0] = wake_pipe_[1] = -1;
  port_ = 0;
}

void MixedInbound::accept_loop() {
  while (true) {
    std::array<pollfd, 2> fds = {pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (active_->load() >= kMaxConnections) {
      ::close(client);
      continue;
    }
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++*active_;
    std::thread([client, &table = table_, port = port_, active = active_] {
      Session(client, table, port).run();
      --*active;
    }).detach();
  }
}

}  // namespace standin
