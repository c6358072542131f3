// The system proxy store against WinINet and the user's Internet Settings
// key. These cases change the user's proxy setting, so they run only under
// wine, in the test's own prefix, unless PX_WINTEST_CHANGE_SETTINGS is set.
#include <windows.h>
#include <wininet.h>

#include <cstdlib>
#include <string>

#include "check.h"
#include "platform/system_proxy.h"
#include "platform/windows/wide_text.h"

using namespace pexora::platform;

namespace {

bool may_change_settings() {
  return wintest::under_wine() || std::getenv("PX_WINTEST_CHANGE_SETTINGS") != nullptr;
}

const std::string kBypass =
    "localhost;127.*;192.168.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;"
    "172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;"
    "172.31.*;<local>";

// Wine keeps the options but refuses the refresh notice, so a write there
// ends with the failure after the LAN connection was written.
void check_write(const std::expected<void, std::string>& written) {
  if (wintest::under_wine()) {
    CHECK(!written.has_value() && written.error() == "system call failed");
  } else if (!written) {
    wintest::fail(__FILE__, __LINE__, "write: " + written.error());
  }
}

struct LanOptions {
  DWORD flags = 0;
  std::string server;
  std::string bypass;
};

LanOptions query_lan() {
  INTERNET_PER_CONN_OPTIONW options[3]{};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 3;
  list.pOptions = options;
  DWORD size = sizeof list;
  LanOptions lan;
  if (!::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    wintest::fail(__FILE__, __LINE__, "InternetQueryOptionW: " + windows::last_error_text());
    return lan;
  }
  lan.flags = options[0].Value.dwValue;
  if (options[1].Value.pszValue != nullptr) {
    lan.server = windows::narrow(options[1].Value.pszValue);
    ::GlobalFree(options[1].Value.pszValue);
  }
  if (options[2].Value.pszValue != nullptr) {
    lan.bypass = windows::narrow(options[2].Value.pszValue);
    ::GlobalFree(options[2].Value.pszValue);
  }
  return lan;
}

HKEY settings_key() {
  HKEY key = nullptr;
  ::RegCreateKeyExW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, nullptr,
                    0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  return key;
}

}  // namespace

WT_CASE(proxy_write_sets_the_lan_connection_and_reads_back) {
  if (!may_change_settings()) return;
  HKEY key = settings_key();
  REQUIRE(key != nullptr);
  ::RegDeleteValueW(key, L"ProxyOverride");
  ::RegCloseKey(key);
  auto store = make_system_proxy_store();
  check_write(store->write({true, "127.0.0.1", 7890, kBypass}));

  const LanOptions lan = query_lan();
  CHECK((lan.flags & PROXY_TYPE_PROXY) != 0);
  // Wine reads the flags back without the direct one.
  if (!wintest::under_wine()) CHECK((lan.flags & PROXY_TYPE_DIRECT) != 0);
  CHECK_EQ(lan.server, std::string("127.0.0.1:7890"));
  // Wine drops the bypass list of a per-connection write; the read of a
  // stored list is the next case's.
  const std::string bypass = wintest::under_wine() ? "" : kBypass;
  CHECK_EQ(lan.bypass, bypass);

  auto raw = store->read();
  REQUIRE(raw.has_value());
  CHECK(raw->enabled);
  CHECK_EQ(raw->server, std::string("127.0.0.1:7890"));
  CHECK_EQ(raw->bypass, bypass);

  // Direct keeps the server and the bypass list where they are.
  check_write(store->write({false, "", 0, ""}));
  CHECK_EQ(query_lan().flags & PROXY_TYPE_PROXY, DWORD{0});
  raw = store->read();
  REQUIRE(raw.has_value());
  CHECK(!raw->enabled);
  CHECK_EQ(raw->server, std::string("127.0.0.1:7890"));
  CHECK_EQ(raw->bypass, bypass);
}

WT_CASE(proxy_read_takes_the_registry_values_as_they_are_stored) {
  if (!may_change_settings()) return;
  HKEY key = settings_key();
  REQUIRE(key != nullptr);
  const auto set_dword = [&](DWORD type, const BYTE(&bytes)[4]) {
    ::RegSetValueExW(key, L"ProxyEnable", 0, type, bytes, 4);
  };
  const struct {
    DWORD type;
    BYTE bytes[4];
    bool enabled;
  } cases[] = {
      {REG_DWORD, {1, 0, 0, 0}, true},
      {REG_DWORD, {2, 0, 0, 0}, false},
      {REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, true},
      {REG_DWORD_BIG_ENDIAN, {1, 0, 0, 0}, false},
      {REG_BINARY, {1, 0, 0, 0}, false},
  };
  auto store = make_system_proxy_store();
  for (const auto& c : cases) {
    set_dword(c.type, c.bytes);
    auto raw = store->read();
    REQUIRE(raw.has_value());
    if (raw->enabled != c.enabled) {
      wintest::fail(__FILE__, __LINE__, "ProxyEnable of type " + std::to_string(c.type));
    }
  }
  // A per-scheme list is handed up as written; missing texts are empty.
  const std::wstring list = L"https=127.0.0.1:7891;http=127.0.0.1:7890";
  ::RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(list.c_str()),
                   static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
  ::RegDeleteValueW(key, L"ProxyOverride");
  auto raw = store->read();
  REQUIRE(raw.has_value());
  CHECK_EQ(raw->server, windows::narrow(list));
  CHECK_EQ(raw->bypass, std::string());
  // Another program may store a text without its final null character.
  const std::wstring bypass = L"localhost;<local>";
  ::RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                   static_cast<DWORD>(bypass.size() * sizeof(wchar_t)));
  raw = store->read();
  REQUIRE(raw.has_value());
  CHECK_EQ(raw->bypass, std::string("localhost;<local>"));
  ::RegDeleteValueW(key, L"ProxyServer");
  ::RegDeleteValueW(key, L"ProxyEnable");
  raw = store->read();
  REQUIRE(raw.has_value());
  CHECK(!raw->enabled);
  CHECK_EQ(raw->server, std::string());
  ::RegCloseKey(key);
}
