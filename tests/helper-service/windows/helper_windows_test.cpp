// The Windows helper service under the system's service control manager:
// installed from a folder of its own with the stand-in core beside it as
// mihomo.exe, driven over its pipe with the desktop program's client, then
// removed. The cases run in order and share the one installed service.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "ipc/base64_field.h"
#include "platform/service_pipe.h"
#include "platform/service_tool.h"
#include "platform/windows/wide_text.h"
#include "windows/security.h"

namespace {

namespace fs = std::filesystem;
using pexora::helper::base64_encode_standard;
using pexora::platform::windows::narrow;
using pexora::platform::windows::widen;

constexpr char kPipe[] = "\\\\.\\pipe\\Trovadex_service";
constexpr auto kLimit = std::chrono::seconds(30);

fs::path own_dir() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

std::string utf8(const fs::path& path) {
  return narrow(path.native());
}

std::string b64(const fs::path& path) {
  return base64_encode_standard(utf8(path));
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folders of the run: the helper and the core in a folder whose name
// holds a blank, configurations in one with a blank and a letter beyond
// ASCII.
struct World {
  fs::path root;
  fs::path bin;
  fs::path config_dir;

  World() {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    root = fs::path(temp) / (L"trovadex helper " + std::to_wstring(::GetCurrentProcessId()));
    bin = root / L"bin dir";
    config_dir = root / L"config dir \u00e9";
    // Process ids repeat from one wine session to the next.
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(bin);
    fs::create_directories(config_dir / L"a directory.yaml");
    fs::create_directories(root / L"elsewhere");
    fs::copy_file(own_dir() / L"Trovadex-service.exe", helper());
    fs::copy_file(own_dir() / L"standin_mihomo.exe", core());
    fs::copy_file(own_dir() / L"standin_mihomo.exe", bin / L"clash.exe");
    fs::copy_file(own_dir() / L"standin_mihomo.exe", root / L"elsewhere" / L"mihomo.exe");
    std::ofstream(config()) << "mode: rule\n";
    std::ofstream(exiting_config()) << "exit at once\n";
  }
  fs::path helper() const { return bin / L"Trovadex-service.exe"; }
  fs::path core() const { return bin / L"mihomo.exe"; }
  fs::path config() const { return config_dir / L"config.yaml"; }
  fs::path exiting_config() const { return config_dir / L"exits.yaml"; }
  fs::path core_args() const { return bin / L"core-args.txt"; }
};

World& world() {
  static World* const w = new World;
  return *w;
}

fs::path service_data_dir() {
  wchar_t data[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  return fs::path(std::wstring(data, n)) / L"Trovadex-service";
}

std::string service_log() {
  return read_file(service_data_dir() / L"pexora-service.log");
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran run_helper(const fs::path& helper, const std::string& verb) {
  auto ran = pexora::platform::run_tool({helper, {verb}}, {.timeout = std::chrono::seconds(60)});
  if (!ran) return {-1, "", ran.error()};
  return {ran->exit_code.value_or(-1), ran->stdout_bytes, ran->stderr_bytes};
}

// One request and its reply; "!" and the error when no connection could be
// had. The single instance is busy between two clients, so the open is
// tried again for a while.
std::string request(std::string_view bytes) {
  std::string why;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto connection = pexora::platform::open_service_pipe(kPipe, std::chrono::seconds(10));
    if (!connection) {
      why = connection.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (auto written = (*connection)->write_all(bytes); !written) return "!" + written.error();
    auto reply = (*connection)->read_once(4096);
    return reply ? *reply : "!" + reply.error();
  }
  return "!" + why;
}

std::string start_request(const fs::path& config, const fs::path& core) {
  return "START|" + b64(config) + "|" + b64(core);
}

bool process_gone(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

std::string registered_binary() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, L"Trovadex_service", SERVICE_QUERY_CONFIG);
  std::string binary;
  DWORD size = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size + 1);
  if (size > 0 &&
      ::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), size,
                            &size)) {
    const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    binary = narrow(config->lpBinaryPathName) + " start " + std::to_string(config->dwStartType);
  }
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return binary;
}

std::string own_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string sid = narrow(text);
  ::LocalFree(text);
  return sid;
}

std::string recorded_sid() {
  wchar_t buffer[256];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SYSTEM\\CurrentControlSet\\Services\\Trovadex_service\\Parameters",
                     L"ClientSid", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return "none";
  }
  return narrow(buffer);
}

// Verbs that need no service: a start from a console has no dispatcher to
// reach, and any other word prints the usage.
WT_CASE(run_from_a_console_fails_and_unknown_verbs_print_the_usage) {
  const std::string usage =
      "Qelvolink Service\n\nUsage:\n"
      "  Trovadex-service.exe              Run as Windows service\n"
      "  Trovadex-service.exe install      Install service\n"
      "  Trovadex-service.exe uninstall    Uninstall service\n"
      "  Trovadex-service.exe status       Query service status\n";
  struct Row {
    std::string verb;
    int code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {"run", 1, "", "Error: Failed to start service dispatcher: IO error in winapi call\n"},
      {"", 1, "", "Error: Failed to start service dispatcher: IO error in winapi call\n"},
      {"Install", 0, usage, ""},
  };
  for (const Row& row : rows) {
    const Ran ran = run_helper(own_dir() / L"Trovadex-service.exe", row.verb);
    CHECK_EQ(ran.code, row.code);
    CHECK_EQ(ran.out, row.out);
    CHECK_EQ(ran.err, row.err);
  }
}

// Whether the manager no longer knows the service (rather than knowing it
// marked for deletion).
bool service_gone() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, L"Trovadex_service", SERVICE_QUERY_STATUS);
  const DWORD error = ::GetLastError();
  if (service != nullptr) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return service == nullptr && error == ERROR_SERVICE_DOES_NOT_EXIST;
}

// Whom an install records: the user of the session it runs in, whose
// desktop asked for it, also when the installer runs as an administrator
// that user elevated to; the installer itself when the session gives none.
WT_CASE(install_records_the_sessions_user_rather_than_the_installers) {
  using pexora::helper::windows_os::client_sid_for_install;
  const std::wstring standard_user = L"S-1-5-21-1111-2222-3333-1001";
  const std::wstring administrator = L"S-1-5-21-1111-2222-3333-500";
  struct Row {
    std::wstring session;
    std::wstring chosen;
  };
  const Row rows[] = {
      {standard_user, standard_user}, {administrator, administrator},
      {L"", administrator},          // a service's session has no user
      {L"S-1-5-18", administrator},  // nor is SYSTEM anybody's desktop
      {L"not a SID", administrator},
  };
  for (const Row& row : rows)
    CHECK_EQ(narrow(client_sid_for_install(row.session, administrator)), narrow(row.chosen));
  // Here the session's user is the one this test runs as.
  CHECK_EQ(narrow(pexora::helper::windows_os::session_user_sid()), own_user_sid());
}

// A record that cannot be written after the service was created takes the
// service away again, and says so. The record's key cannot be made under a
// volatile service key, which the service manager of wine takes over as it
// finds it (Windows' own may not, so this runs under wine only).
WT_CASE(an_install_whose_user_cannot_be_recorded_removes_the_service_again) {
  if (!wintest::under_wine()) {
    std::printf("  (under wine only)\n");
    return;
  }
  constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Trovadex_service";
  (void)run_helper(world().helper(), "uninstall");
  REQUIRE(eventually([] { return service_gone(); }));
  HKEY key = nullptr;
  DWORD disposition = 0;
  REQUIRE(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_READ, nullptr, &key, &disposition) == ERROR_SUCCESS);
  ::RegCloseKey(key);
  REQUIRE(disposition == REG_CREATED_NEW_KEY);

  const Ran installed = run_helper(world().helper(), "install");
  CHECK_EQ(installed.code, 1);
  CHECK_EQ(installed.out, std::string());
  CHECK(installed.err.starts_with(
      "Error: Failed to create service: the user to serve could not be recorded ("));
  CHECK(installed.err.ends_with("; the service was removed again\n"));
  CHECK(eventually([] { return service_gone(); }));
  CHECK_EQ(recorded_sid(), std::string("none"));
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServiceKey);
}

// Whatever an earlier, killed run left registered goes first, and is gone
// before the install: one marked for deletion cannot start again.
WT_CASE(install_registers_and_starts_the_service_from_its_own_folder) {
  (void)run_helper(world().helper(), "uninstall");
  REQUIRE(eventually([] { return service_gone(); }));
  const Ran installed = run_helper(world().helper(), "install");
  CHECK_EQ(installed.code, 0);
  CHECK_EQ(installed.out, std::string("Service installed and started successfully\n"));
  CHECK_EQ(installed.err, std::string());
  // On demand, the path in quotes because of its blank.
  CHECK_EQ(registered_binary(), "\"" + utf8(world().helper()) + "\" start 3");
  CHECK_EQ(recorded_sid(), own_user_sid());
  CHECK_EQ(request("VERSION"), std::string("OK|0.1.0"));
  CHECK_EQ(run_helper(world().helper(), "status").out, std::string("Running\n"));

  const Ran again = run_helper(world().helper(), "install");
  CHECK_EQ(again.code, 1);
  CHECK_EQ(again.err, std::string("Error: Service is already running\n"));
}

WT_CASE(requests_are_answered_by_their_command_word_and_starts_checked) {
  const World& w = world();
  const fs::path missing = w.config_dir / L"missing.yaml";
  const fs::path directory = w.config_dir / L"a directory.yaml";
  struct Row {
    std::string request;
    std::string reply;
  };
  const Row rows[] = {
      {"VERSION", "OK|0.1.0"},
      {"VERSION \r\n", "OK|0.1.0"},
      {"status", "ERR|Unknown command: status"},
      {"   ", "ERR|Unknown command: "},
      {"\xff\xfe|x", "ERR|Unknown command: \xef\xbf\xbd\xef\xbf\xbd"},
      {"STOP", "OK|Stopped"},
      {"STATUS", "OK|Stopped"},
      {"START|" + b64(w.config()), "ERR|Invalid START command"},
      {"START|bm9wYWQ|" + b64(w.core()),
       "ERR|Invalid config path: Invalid base64: Invalid padding"},
      {start_request(missing, w.core()), "ERR|Config file not found: " + utf8(missing)},
      {start_request(w.config(), w.bin / L"clash.exe"),
       "ERR|Invalid core path: not the core executable mihomo.exe"},
      {start_request(w.config(), w.root / L"elsewhere" / L"mihomo.exe"),
       "ERR|Invalid core path: not in the service's directory"},
      {start_request(directory, w.core()),
       "ERR|Invalid config path: not a regular file: " + utf8(directory)},
  };
  for (const Row& row : rows) CHECK_EQ(request(row.request), row.reply);
  // Nothing of those started a core.
  CHECK(!fs::exists(w.core_args()));
}

WT_CASE(start_runs_the_core_beside_the_service_until_stop) {
  const World& w = world();
  // The core's name is matched without regard to case.
  CHECK_EQ(request(start_request(w.config(), w.bin / L"MIHOMO.EXE")), std::string("OK|Started"));
  REQUIRE(eventually([&] { return fs::exists(w.core_args()); }));
  // In the service's own folder, on its copy of the configuration.
  const fs::path home = service_data_dir() / L"work";
  std::string expected = "-d\n" + utf8(home) + "\n-f\n" + utf8(home / L"config.yaml") + "\n";
  expected += "cwd=" + utf8(home) + "\n";
  CHECK_EQ(read_file(w.core_args()), expected);
  CHECK_EQ(read_file(home / L"config.yaml"), read_file(w.config()));

  const std::string status = request("STATUS");
  REQUIRE(status.starts_with("OK|Running|"));
  const DWORD pid = static_cast<DWORD>(std::stoul(status.substr(11)));
  CHECK(!process_gone(pid));
  CHECK(eventually([] {
    const std::string log = service_log();
    return log.find("[CORE] [mihomo stdout] core says hello\n") != std::string::npos &&
           log.find("[CORE] [mihomo stderr] core warns\n") != std::string::npos;
  }));

  CHECK_EQ(request("STOP"), std::string("OK|Stopped"));
  CHECK(process_gone(pid));
  CHECK_EQ(request("STATUS"), std::string("OK|Stopped"));
  fs::remove(w.core_args());
}

WT_CASE(status_answers_stopped_once_the_core_ended_by_itself) {
  const World& w = world();
  CHECK_EQ(request(start_request(w.exiting_config(), w.core())), std::string("OK|Started"));
  CHECK(eventually([] { return request("STATUS") == "OK|Stopped"; }));
  fs::remove(w.core_args());
}

// The configuration is read only when the client who named it may read it:
// here a file whose rules leave out this user and the Administrators. Wine
// keeps no DACL of files (it answers one made from the Unix mode bits, in
// which SYSTEM and Administrators may do everything), so there the refusal
// is not reached.
WT_CASE(a_configuration_the_client_may_not_read_is_refused) {
  const World& w = world();
  const fs::path secret = w.config_dir / L"system only.yaml";
  std::ofstream(secret) << "mode: rule\n";
  pexora::helper::windows_os::SecurityDescriptor sd(L"D:P(A;;FA;;;SY)");
  REQUIRE(sd.valid());
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  REQUIRE(::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted));
  std::wstring path = secret.native();
  REQUIRE(::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS);
  const std::string reply = request(start_request(secret, w.core()));
  if (wintest::under_wine()) {
    std::printf("  (the refusal not under wine)\n");
    CHECK_EQ(reply, std::string("OK|Started"));
  } else {
    CHECK_EQ(reply, "ERR|Invalid config path: cannot be read (" +
                        pexora::platform::windows::error_text(ERROR_ACCESS_DENIED) +
                        "): " + utf8(secret));
  }
  CHECK_EQ(request("STOP"), std::string("OK|Stopped"));
  fs::remove(w.core_args());
}

DWORD service_process_id() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, L"Trovadex_service", SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  const BOOL got = ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                          reinterpret_cast<BYTE*>(&status), sizeof status, &size);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return got ? status.dwProcessId : 0;
}

// However the service's process ends, its core ends with it: the job it
// runs in goes with the service's last handle.
WT_CASE(the_core_ends_with_the_services_process) {
  const World& w = world();
  CHECK_EQ(request(start_request(w.config(), w.core())), std::string("OK|Started"));
  const std::string status = request("STATUS");
  REQUIRE(status.starts_with("OK|Running|"));
  const DWORD core = static_cast<DWORD>(std::stoul(status.substr(11)));
  const DWORD service = service_process_id();
  REQUIRE(service != 0);
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, service);
  REQUIRE(process != nullptr);
  CHECK(::TerminateProcess(process, 1));
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  CHECK(eventually([&] { return process_gone(core); }));

  // It starts again, with no core, once the manager has seen it end (wine's
  // takes a start at once).
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE handle = ::OpenServiceW(manager, L"Trovadex_service", SERVICE_START);
  CHECK(eventually([&] { return ::StartServiceW(handle, 0, nullptr) != FALSE; }));
  ::CloseServiceHandle(handle);
  ::CloseServiceHandle(manager);
  CHECK_EQ(request("STATUS"), std::string("OK|Stopped"));
  fs::remove(w.core_args());
}

// Clients that connect and never write are served beside the others, and
// dropped once the server's read gives up.
WT_CASE(silent_clients_do_not_hold_the_server) {
  std::vector<HANDLE> silent;
  for (int i = 0; i < 10; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    REQUIRE(eventually([&] {
      h = ::CreateFileW(widen(kPipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr);
      return h != INVALID_HANDLE_VALUE;
    }));
    silent.push_back(h);
  }
  const auto before = std::chrono::steady_clock::now();
  CHECK_EQ(request("VERSION"), std::string("OK|0.1.0"));
  CHECK(std::chrono::steady_clock::now() - before < std::chrono::seconds(1));
  CHECK(eventually([] {
    return service_log().find("[IPC] ReadFile failed or empty, success=0, bytes_read=0, error=" +
                              std::to_string(ERROR_TIMEOUT) + "\n") != std::string::npos;
  }));
  for (HANDLE h : silent) ::CloseHandle(h);
}

WT_CASE(install_over_a_stopped_service_points_it_at_the_binary_that_asked) {
  const World& w = world();
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      ::OpenServiceW(manager, L"Trovadex_service", SERVICE_STOP | SERVICE_QUERY_STATUS);
  SERVICE_STATUS state{};
  CHECK(::ControlService(service, SERVICE_CONTROL_STOP, &state));
  CHECK(eventually([&] {
    return ::QueryServiceStatus(service, &state) && state.dwCurrentState == SERVICE_STOPPED;
  }));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  // The stop ended the pipe thread before the service main ended.
  CHECK(eventually([] {
    const std::string log = service_log();
    const auto stopped = log.rfind("[IPC] IPC server stopped");
    return stopped != std::string::npos &&
           log.find("IPC server thread exiting", stopped) != std::string::npos &&
           log.find("service_main exiting", stopped) != std::string::npos;
  }));

  const fs::path other = w.root / L"other bin";
  fs::create_directories(other);
  fs::copy_file(w.helper(), other / L"Trovadex-service.exe");
  const Ran installed = run_helper(other / L"Trovadex-service.exe", "install");
  CHECK_EQ(installed.code, 0);
  CHECK_EQ(installed.out,
           std::string("Service already exists, starting...\nService started successfully\n"));
  CHECK_EQ(registered_binary(), "\"" + utf8(other / L"Trovadex-service.exe") + "\" start 3");
  CHECK_EQ(request("VERSION"), std::string("OK|0.1.0"));
  // Its own folder holds no core: what ran the last install decides, and a
  // link there that leads to a core elsewhere does not count. Wine's
  // CreateSymbolicLinkW leaves a link that does not resolve, so the links
  // are tried on Windows only.
  CHECK_EQ(request(start_request(w.config(), w.core())),
           std::string("ERR|Invalid core path: not in the service's directory"));
  if (wintest::under_wine()) {
    std::printf("  (links not under wine)\n");
    return;
  }
  const fs::path link = other / L"mihomo.exe";
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (CHECK(::CreateSymbolicLinkW(link.c_str(), w.core().c_str(), flags))) {
    CHECK_EQ(request(start_request(w.config(), link)),
             std::string("ERR|Invalid core path: not in the service's directory"));
  }
  // Nor is a configuration that is a link to one.
  const fs::path config_link = w.config_dir / L"linked.yaml";
  if (CHECK(::CreateSymbolicLinkW(config_link.c_str(), w.config().c_str(), flags))) {
    fs::copy_file(w.core(), other / L"MiHoMo.exe");
    CHECK_EQ(request(start_request(config_link, other / L"MiHoMo.exe")),
             "ERR|Invalid config path: not a regular file: " + utf8(config_link));
  }
}

// Wine keeps no DACL of a file or folder (it answers one made from the
// Unix mode bits), so this holds only on Windows.
WT_CASE(the_service_folder_is_for_system_and_administrators_only) {
  if (wintest::under_wine()) {
    std::printf("  (not under wine)\n");
    return;
  }
  // Read back as SDDL: protected, SYSTEM and Administrators alone.
  for (const fs::path& dir : {service_data_dir(), service_data_dir() / L"work"}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    REQUIRE(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS);
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    const std::string sddl = text ? narrow(text) : "";
    ::LocalFree(text);
    ::LocalFree(sd);
    CHECK_EQ(sddl, std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  }
}

std::string sddl_of(HANDLE object) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "unreadable " + std::to_string(::GetLastError());
  }
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string sddl = text ? narrow(text) : "";
  ::LocalFree(text);
  ::LocalFree(sd);
  return sddl;
}

// The pipe is LocalSystem's, which the desktop client checks before it asks.
WT_CASE(the_pipe_is_for_system_administrators_and_the_installing_user) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  REQUIRE(eventually([&] {
    pipe = ::CreateFileW(widen(kPipe).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    return pipe != INVALID_HANDLE_VALUE;
  }));
  // Windows maps the generic rights to the pipe's own on creation; wine
  // keeps them as given.
  const std::string sddl = sddl_of(pipe);
  const std::string user = own_user_sid();
  if (wintest::under_wine()) {
    CHECK_EQ(sddl, "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GWGR;;;" + user + ")");
  } else {
    CHECK_EQ(sddl, "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019f;;;" + user + ")");
  }
  ::CloseHandle(pipe);
}

void set_recorded_sid(const std::wstring& sid) {
  HKEY key = nullptr;
  ::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                  L"SYSTEM\\CurrentControlSet\\Services\\Trovadex_service\\Parameters", 0,
                  KEY_SET_VALUE, &key);
  ::RegSetValueExW(key, L"ClientSid", 0, REG_SZ, reinterpret_cast<const BYTE*>(sid.c_str()),
                   static_cast<DWORD>((sid.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

bool restart_service() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceW(manager, L"Trovadex_service",
                                     SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  SERVICE_STATUS state{};
  ::ControlService(service, SERVICE_CONTROL_STOP, &state);
  bool ok = eventually([&] {
    return ::QueryServiceStatus(service, &state) && state.dwCurrentState == SERVICE_STOPPED;
  });
  ok = ok && ::StartServiceW(service, 0, nullptr);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return ok && request("VERSION") == "OK|0.1.0";
}

// A recorded user other than the installer's is the one the pipe serves
// besides SYSTEM and Administrators.
WT_CASE(the_pipe_serves_the_recorded_user_rather_than_the_installer) {
  const std::string other = "S-1-5-21-1111-2222-3333-1001";
  set_recorded_sid(widen(other));
  REQUIRE(restart_service());
  HANDLE pipe = INVALID_HANDLE_VALUE;
  REQUIRE(eventually([&] {
    pipe = ::CreateFileW(widen(kPipe).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    return pipe != INVALID_HANDLE_VALUE;
  }));
  const std::string sddl = sddl_of(pipe);
  ::CloseHandle(pipe);
  CHECK(sddl.find(";;;" + other + ")") != std::string::npos);
  CHECK(sddl.find(own_user_sid()) == std::string::npos);
  set_recorded_sid(widen(own_user_sid()));
  CHECK(restart_service());
}

// A VERSION request from a child of this program that runs as this user
// with Administrators for deny only: not elevated, and not the user
// recorded now. The child prints the reply.
std::string request_as_unelevated_user() {
  HANDLE own = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
  SID_AND_ATTRIBUTES disable{admins, 0};
  HANDLE restricted = nullptr;
  const BOOL made = ::CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &disable, 0, nullptr, 0,
                                            nullptr, &restricted);
  ::CloseHandle(own);
  if (!made) return "!no restricted token " + std::to_string(::GetLastError());

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ::CreatePipe(&read_end, &write_end, &inherit, 0);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --request-version";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessAsUserW(restricted, self, line.data(), nullptr, nullptr, TRUE,
                                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(write_end);
  ::CloseHandle(restricted);
  if (!started) {
    ::CloseHandle(read_end);
    return "!cannot start as the restricted user " + std::to_string(error);
  }
  std::string reply;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) reply.append(buffer, n);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  ::CloseHandle(read_end);
  return reply;
}

// Wine starts every process elevated, a restricted token's child included,
// and answers a pipe server's impersonation with the client process's own
// token, so this holds only on Windows: there the DACL refuses the open.
WT_CASE(the_pipe_refuses_a_user_that_is_neither_recorded_nor_elevated) {
  if (wintest::under_wine()) {
    std::printf("  (not under wine)\n");
    return;
  }
  set_recorded_sid(L"S-1-5-21-1-2-3-4444");
  REQUIRE(restart_service());
  const std::string refused = request_as_unelevated_user();
  CHECK(refused.starts_with("elevated=0 !"));
  set_recorded_sid(widen(own_user_sid()));
  CHECK(restart_service());
  CHECK_EQ(request("VERSION"), std::string("OK|0.1.0"));
}

WT_CASE(uninstall_stops_and_removes_the_service) {
  const Ran removed = run_helper(world().helper(), "uninstall");
  CHECK_EQ(removed.code, 0);
  CHECK_EQ(removed.out, std::string("Service uninstalled successfully\n"));
  CHECK(eventually([] { return run_helper(world().helper(), "status").out == "NotInstalled\n"; }));
  CHECK_EQ(recorded_sid(), std::string("none"));
  const Ran again = run_helper(world().helper(), "uninstall");
  CHECK_EQ(again.code, 1);
  CHECK_EQ(again.err, std::string("Error: Failed to open service: IO error in winapi call\n"));
  std::error_code ec;
  fs::remove_all(world().root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--request-version") {
    // The child of request_as_unelevated_user: whether it is elevated, then
    // the reply.
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    std::printf("elevated=%lu ", elevation.TokenIsElevated);
    std::printf("%s", request("VERSION").c_str());
    return 0;
  }
  return wintest::run_all(argc, argv);
}
