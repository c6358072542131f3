// standin_storage: a static HTTPS (or HTTP) file server on loopback that plays
// object storage and the panel's public guest-configuration endpoint in the
// discovery tests. Every answer can be delayed or replaced by a status; every
// request is recorded.
//
//   standin_storage --root DIR [--tls CERT KEY] [--delay-ms N] [--delay-file FILE]
//                   [--after FILE]... [--status N] [--log FILE]
//
// --delay-file: the delay in milliseconds is read from FILE at each request
// (when it exists), so that a test can change it while the server runs.
// --after: an answer waits until each FILE exists and is not empty (another
// stand-in's request log, say), so that a test decides the order of answers.
//
// It listens on 127.0.0.1 on a free port and prints "listening PORT" on its
// first line of output. GET /a/b serves DIR/a/b; paths with ".." or that name
// no regular file answer 404.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <httplib.h>

#include "support/peer_server.h"

namespace {

namespace fs = std::filesystem;

struct Args {
  fs::path root;
  std::optional<std::pair<std::string, std::string>> tls;
  int delay_ms = 0;
  std::optional<fs::path> delay_file;
  std::vector<fs::path> after;
  int status = 0;
  std::optional<fs::path> log;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--root" && (v = next())) {
      a.root = *v;
    } else if (arg == "--tls" && i + 2 < argc) {
      a.tls = std::make_pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
      i += 2;
    } else if (arg == "--delay-ms" && (v = next())) {
      a.delay_ms = std::stoi(*v);
    } else if (arg == "--delay-file" && (v = next())) {
      a.delay_file = fs::path(*v);
    } else if (arg == "--after" && (v = next())) {
      a.after.emplace_back(*v);
    } else if (arg == "--status" && (v = next())) {
      a.status = std::stoi(*v);
    } else if (arg == "--log" && (v = next())) {
      a.log = fs::path(*v);
    } else {
      return std::nullopt;
    }
  }
  if (a.root.empty()) return std::nullopt;
  return a;
}

int current_delay_ms(const Args& a) {
  if (a.delay_file) {
    std::ifstream in(*a.delay_file);
    int ms = 0;
    if (in >> ms) return ms;
  }
  return a.delay_ms;
}

// Waits (at most a minute, which only ends a test that went wrong) until the
// file exists and holds something.
void wait_for_file(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::file_size(file, ec) > 0 && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string content_type(const fs::path& p) {
  return p.extension() == ".json" || p.filename() == "config" ? "application/json" : "text/plain";
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fputs(
        "usage: standin_storage --root DIR [--tls CERT KEY] [--delay-ms N] [--delay-file FILE] "
        "[--after FILE]... [--status N] [--log FILE]\n",
        stderr);
    return 2;
  }
  std::unique_ptr<httplib::Server> server;
  if (args->tls) {
    server =
        std::make_unique<httplib::SSLServer>(args->tls->first.c_str(), args->tls->second.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fputs("standin_storage: cannot set up the server (certificate?)\n", stderr);
    return 1;
  }
  std::mutex log_mutex;
  server->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (args->log) {
      nlohmann::json line = {{"method", req.method},
                             {"path", req.path},
                             {"host", req.get_header_value("Host")},
                             {"user_agent", req.get_header_value("User-Agent")}};
      std::lock_guard lock(log_mutex);
      std::ofstream(*args->log, std::ios::app) << line.dump() << '\n';
    }
    for (const fs::path& file : args->after) wait_for_file(file);
    if (const int ms = current_delay_ms(*args); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (args->status != 0) {
      res.status = args->status;
      res.set_content("<html><body>forced status</body></html>", "text/html");
      return;
    }
    const std::string rel = req.path.substr(req.path.find_first_not_of('/') == std::string::npos
                                                ? req.path.size()
                                                : req.path.find_first_not_of('/'));
    const fs::path file = args->root / rel;
    std::error_code ec;
    if (rel.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    res.set_content(body.str(), content_type(file));
  });
  pexora::test_support::use_peer_timeouts(*server);
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("standin_storage: cannot bind\n", stderr);
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  std::signal(SIGPIPE, SIG_IGN);
  server->listen_after_bind();
  return 0;
}
