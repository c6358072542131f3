#include "support/unbound_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>

#include "px/utils/base64.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_files.h"
#include "support/wait.h"

namespace pexora::test_support {
namespace {

using namespace std::chrono_literals;

// A loopback port free for both TCP and UDP at this moment.
std::uint16_t free_port() {
  return free_loopback_port(/*also_udp=*/true);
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
  world->dir_ = make_temp_dir("px-unbound");
  const std::string dir = world->dir_.string();

  ChildOptions make_ca{.argv = {"bash", PX_TEST_CA_SCRIPT, dir}};
  make_ca.argv.insert(make_ca.argv.end(), options.doh_names.begin(), options.doh_names.end());
  const Finished made = run_to_end(std::move(make_ca));
  if (made.exit_code != 0) {
    ADD_FAILURE() << "make_test_ca.sh failed:\n" << made.out << made.err;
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

  const char* exe = ::access("/usr/sbin/unbound", X_OK) == 0 ? "/usr/sbin/unbound" : "unbound";
  world->unbound_ =
      std::make_unique<ChildProcess>(ChildOptions{.argv = {exe, "-d", "-c", conf_path},
                                                  .out = ChildOptions::Output::Capture,
                                                  .err = ChildOptions::Output::IntoStdout});
  if (!world->unbound_->started()) return nullptr;

  // The limit only ends a start that hangs.
  const bool up = eventually(
      [&] {
        return !world->unbound_->running() ||
               (accepts_tcp(world->dns_port_) && accepts_tcp(world->doh_port_));
      },
      kChildHangLimit);
  if (!world->unbound_->running()) {
    ADD_FAILURE() << "unbound exited:\n" << world->log();
    return nullptr;
  }
  if (!up) {
    ADD_FAILURE() << "unbound did not come up:\n" << world->log();
    return nullptr;
  }
  return world;
}

UnboundWorld::~UnboundWorld() {
  unbound_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string UnboundWorld::log() const {
  return unbound_ ? unbound_->out() : std::string();
}

}  // namespace pexora::test_support
