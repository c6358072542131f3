#include "support/unbound_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "px/utils/base64.h"
#include "px/utils/random.h"
#include "support/temp_files.h"

extern char** environ;

namespace pexora::test_support {
namespace {

using namespace std::chrono_literals;

int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback port free for both TCP and UDP at this moment.
std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = bound_socket(SOCK_STREAM, 0);
    if (tcp < 0) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    const int udp = bound_socket(SOCK_DGRAM, port);
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
      return port;
    }
  }
  return 0;
}

bool accepts_tcp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string quoted_args(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " '" + n + "'";
  return out;
}

}  // namespace

std::string base64_text(const std::string& text) {
  return px::base64_encode(text);
}

void answer_servfail(int udp_socket) {
  pollfd query{udp_socket, POLLIN, 0};
  if (::poll(&query, 1, 30'000) != 1) return;
  std::array<unsigned char, 512> packet{};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(udp_socket, packet.data(), packet.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 12) return;
  packet[2] |= 0x80;                                               // a response
  packet[3] = static_cast<unsigned char>((packet[3] & 0xF0) | 2);  // SERVFAIL
  ::sendto(udp_socket, packet.data(), static_cast<std::size_t>(n), 0,
           reinterpret_cast<sockaddr*>(&from), from_len);
}

std::unique_ptr<UnboundWorld> UnboundWorld::start(const UnboundOptions& options) {
  std::unique_ptr<UnboundWorld> world(new UnboundWorld());
  world->dir_ = std::filesystem::temp_directory_path() / ("px-unbound-" + px::random_hex(8));
  std::filesystem::create_directories(world->dir_);
  const std::string dir = world->dir_.string();

  const std::string make_ca = std::string("bash '") + PX_TEST_CA_SCRIPT + "' '" + dir + "'" +
                              quoted_args(options.doh_names);
  if (std::system(make_ca.c_str()) != 0) {
    ADD_FAILURE() << "make_test_ca.sh failed";
    return nullptr;
  }

  world->dns_port_ = free_port();
  world->doh_port_ = free_port();
  while (world->doh_port_ == world->dns_port_) world->doh_port_ = free_port();
  if (world->dns_port_ == 0 || world->doh_port_ == 0) {
    ADD_FAILURE() << "no free loopback port";
    return nullptr;
  }

  const std::string conf_path = dir + "/unbound.conf";
  {
    std::ofstream conf(conf_path);
    conf << "server:\n"
         << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
         << "  directory: \"" << dir << "\"\n  pidfile: \"\"\n"
         << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  num-threads: 1\n"
         << "  do-ip6: no\n  so-reuseport: no\n"
         // Answers keep the order of the local data.
         << "  rrset-roundrobin: no\n"
         << "  interface: 127.0.0.1@" << world->dns_port_ << "\n"
         << "  interface: 127.0.0.1@" << world->doh_port_ << "\n"
         << "  https-port: " << world->doh_port_ << "\n"
         << "  tls-service-key: \"" << dir << "/server.key\"\n"
         << "  tls-service-pem: \"" << dir << "/server.pem\"\n"
         << "  outgoing-interface: 127.0.0.1\n"
         << "  access-control: 127.0.0.0/8 allow\n"
         << "  module-config: \"iterator\"\n"
         // Nothing is ever asked of the outside world.
         << "  local-zone: \".\" refuse\n"
         << "  local-zone: \"test.\" static\n";
    for (const std::string& line : options.local_data) conf << "  local-data: '" << line << "'\n";
    conf << "remote-control:\n  control-enable: no\n";
  }

  const std::string log_path = dir + "/unbound.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const char* exe = ::access("/usr/sbin/unbound", X_OK) == 0 ? "/usr/sbin/unbound" : "unbound";
  std::vector<std::string> args{"unbound", "-d", "-c", conf_path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&world->pid_, exe, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    world->pid_ = -1;
    ADD_FAILURE() << "cannot start unbound: " << rc;
    return nullptr;
  }

  // Only ends a start that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(accepts_tcp(world->dns_port_) && accepts_tcp(world->doh_port_))) {
    int status = 0;
    if (::waitpid(world->pid_, &status, WNOHANG) == world->pid_) {
      world->pid_ = -1;
      ADD_FAILURE() << "unbound exited:\n" << world->log();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "unbound did not come up:\n" << world->log();
      return nullptr;
    }
    std::this_thread::sleep_for(5ms);
  }
  return world;
}

UnboundWorld::~UnboundWorld() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string UnboundWorld::log() const {
  return pexora::test_support::read_text(dir_ / "unbound.log");
}

}  // namespace pexora::test_support
