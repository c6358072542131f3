// The service pipe's client against a named-pipe server on a thread of the
// same program.
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "check.h"
#include "platform/service_pipe.h"
#include "platform/windows/wide_text.h"

using namespace pexora::platform;

namespace {

std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return service_pipe_name("trovadex_test_" + std::to_string(::GetCurrentProcessId()) + "_" +
                           std::to_string(++counter));
}

std::wstring own_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  unsigned char buffer[512];
  DWORD size = 0;
  const BOOL read = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  if (!read || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
    return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// One instance serving one connection: it reads the request, then answers
// with the reply, closes without a word, or holds the line until released
// (Stall does so without reading).
class PipeServer {
 public:
  enum class Then { Reply, Close, Hold, Stall };

  // sddl: the pipe's security descriptor; by default this user owns it
  // (wine would make the user's primary group its owner) with the system's
  // default access.
  PipeServer(Then then, std::string reply = {}, DWORD buffer = 65536, std::wstring sddl = {})
      : name_(unique_pipe_name()), then_(then), reply_(std::move(reply)) {
    if (sddl.empty()) sddl = L"O:" + own_user_sid();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      descriptor = nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    pipe_ = ::CreateNamedPipeW(windows::widen(name_).c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer, buffer,
                               0, descriptor != nullptr ? &attributes : nullptr);
    ::LocalFree(descriptor);
    release_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { serve(); });
  }
  ~PipeServer() {
    ::SetEvent(release_);
    // A server still waiting for a client gets one that leaves at once.
    if (!connected_) {
      HANDLE h = ::CreateFileW(windows::widen(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    if (thread_.joinable()) thread_.join();
    ::CloseHandle(pipe_);
    ::CloseHandle(release_);
  }
  const std::string& name() const { return name_; }
  // What the client sent, once the server is done with it.
  std::string request() {
    if (thread_.joinable()) {
      ::SetEvent(release_);
      thread_.join();
    }
    return request_;
  }
  void release() { ::SetEvent(release_); }
  bool valid() const { return pipe_ != INVALID_HANDLE_VALUE; }

 private:
  void serve() {
    if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
    connected_ = true;
    char buffer[4096];
    DWORD n = 0;
    if (then_ != Then::Stall) {
      if (::ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr)) request_.assign(buffer, n);
    }
    if (then_ == Then::Reply) {
      DWORD written = 0;
      ::WriteFile(pipe_, reply_.data(), static_cast<DWORD>(reply_.size()), &written, nullptr);
      ::FlushFileBuffers(pipe_);
    } else if (then_ == Then::Hold || then_ == Then::Stall) {
      ::WaitForSingleObject(release_, INFINITE);
    }
    ::DisconnectNamedPipe(pipe_);
  }

  std::string name_;
  Then then_;
  std::string reply_;
  std::string request_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE release_ = nullptr;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

constexpr std::chrono::milliseconds kLong{60'000};

}  // namespace

WT_CASE(pipe_request_and_reply) {
  PipeServer server(PipeServer::Then::Reply, "OK|1.0.0");
  REQUIRE(server.valid());
  auto connection = open_service_pipe(server.name(), kLong);
  REQUIRE(connection.has_value());
  CHECK((*connection)->write_all("VERSION").has_value());
  auto reply = (*connection)->read_once(4096);
  REQUIRE(reply.has_value());
  CHECK_EQ(*reply, std::string("OK|1.0.0"));
  CHECK_EQ(server.request(), std::string("VERSION"));
}

WT_CASE(pipe_read_takes_at_most_the_limit) {
  std::string long_reply(5000, 'x');
  for (std::size_t i = 0; i < long_reply.size(); ++i)
    long_reply[i] = static_cast<char>('a' + i % 26);
  PipeServer server(PipeServer::Then::Reply, long_reply);
  auto connection = open_service_pipe(server.name(), kLong);
  REQUIRE(connection.has_value());
  CHECK((*connection)->write_all("STATUS").has_value());
  auto reply = (*connection)->read_once(4096);
  REQUIRE(reply.has_value());
  CHECK_EQ(*reply, long_reply.substr(0, 4096));
}

WT_CASE(pipe_closed_without_a_reply_reads_empty) {
  PipeServer server(PipeServer::Then::Close);
  auto connection = open_service_pipe(server.name(), kLong);
  REQUIRE(connection.has_value());
  CHECK((*connection)->write_all("STOP").has_value());
  auto reply = (*connection)->read_once(4096);
  REQUIRE(reply.has_value());
  CHECK_EQ(*reply, std::string());
}

WT_CASE(pipe_missing_or_busy_fails_at_once) {
  auto missing = open_service_pipe(service_pipe_name("trovadex_test_nobody_here"), kLong);
  REQUIRE(!missing.has_value());
  CHECK_EQ(missing.error(), windows::error_text(ERROR_FILE_NOT_FOUND));

  // The one instance serves another client: the open does not wait for it.
  PipeServer server(PipeServer::Then::Hold);
  auto first = open_service_pipe(server.name(), kLong);
  REQUIRE(first.has_value());
  auto second = open_service_pipe(server.name(), kLong);
  REQUIRE(!second.has_value());
  CHECK_EQ(second.error(), windows::error_text(ERROR_PIPE_BUSY));
  server.release();
}

WT_CASE(pipe_server_that_never_answers_hits_the_time_out) {
  PipeServer server(PipeServer::Then::Hold);
  auto connection = open_service_pipe(server.name(), std::chrono::milliseconds(200));
  REQUIRE(connection.has_value());
  CHECK((*connection)->write_all("STATUS").has_value());
  auto reply = (*connection)->read_once(4096);
  REQUIRE(!reply.has_value());
  CHECK_EQ(reply.error(), windows::error_text(ERROR_TIMEOUT));
  server.release();
}

WT_CASE(pipe_write_to_a_server_that_never_reads_hits_the_time_out) {
  PipeServer server(PipeServer::Then::Stall, {}, 4096);
  auto connection = open_service_pipe(server.name(), std::chrono::milliseconds(200));
  REQUIRE(connection.has_value());
  // Far more than the pipe holds, so the write can only end by the limit.
  auto written = (*connection)->write_all(std::string(64 << 20, 'x'));
  REQUIRE(!written.has_value());
  CHECK_EQ(written.error(), windows::error_text(ERROR_TIMEOUT));
  server.release();
}

// A pipe of the service's name that a user without rights made first is
// owned by that user: the client leaves it unasked. Windows lets a user give
// an object only an owner from its own token, so there the case makes the
// owner one it may not take and the pipe is not made at all.
WT_CASE(pipe_owned_by_another_user_is_not_used) {
  PipeServer server(PipeServer::Then::Reply, "OK|1.0.0", 65536,
                    L"O:S-1-5-32-545D:(A;;GA;;;WD)");
  if (!server.valid()) {
    std::printf("  (this system refuses the owner; nothing to connect to)\n");
    return;
  }
  auto connection = open_service_pipe(server.name(), kLong);
  REQUIRE(!connection.has_value());
  CHECK(connection.error().find("belongs to S-1-5-32-545, neither LocalSystem") !=
        std::string::npos);
}
