// The per-user proxy setting: WinINet's per-connection options for the LAN
// connection and every phone-book entry, read back from the user's Internet
// Settings key.
#include "platform/system_proxy.h"

#include <windows.h>

#include <ras.h>
#include <raserror.h>
#include <wininet.h>

#include <optional>
#include <vector>

#include "platform/windows/wide_text.h"

namespace pexora::platform {
namespace {

using windows::narrow;
using windows::widen;

// What the callers show of a failed write; the code stays with the system.
const std::string kCallFailed = "system call failed";

constexpr const wchar_t* kSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The dial-up and VPN entries of the default phone books, in the system's
// order. No entries leaves only the LAN connection, and so do entries whose
// list size the system will not give (reported, not a failure); a failure
// to fill the list fails the write.
std::expected<SystemProxyStore::PhoneBook, std::string> phone_book_entries() {
  SystemProxyStore::PhoneBook book;
  DWORD bytes = 0;
  DWORD count = 0;
  const DWORD sized = ::RasEnumEntriesW(nullptr, nullptr, nullptr, &bytes, &count);
  if (sized != ERROR_BUFFER_TOO_SMALL || bytes < sizeof(RASENTRYNAMEW)) {
    // Entries the system reported but whose list it will not size.
    if (sized == ERROR_BUFFER_TOO_SMALL) {
      book.size_error = "the size given is too small for one entry";
    } else if (sized != ERROR_SUCCESS && count > 0) {
      book.size_error = windows::error_text(sized);
    }
    return book;
  }
  std::vector<RASENTRYNAMEW> entries(bytes / sizeof(RASENTRYNAMEW) + 1);
  entries[0].dwSize = sizeof(RASENTRYNAMEW);
  bytes = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
  if (::RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count) != ERROR_SUCCESS) {
    return std::unexpected(kCallFailed);
  }
  for (DWORD i = 0; i < count && i < entries.size(); ++i)
    book.entries.push_back(narrow(entries[i].szEntryName));
  return book;
}

bool apply_to(const wchar_t* connection, const SystemProxyStore::Write& request,
              const std::wstring& server, const std::wstring& bypass) {
  INTERNET_PER_CONN_OPTIONW options[3]{};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  DWORD count = 1;
  if (request.use_proxy) {
    options[0].Value.dwValue = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = const_cast<wchar_t*>(server.c_str());
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = const_cast<wchar_t*>(bypass.c_str());
    count = 3;
  } else {
    // Direct: the server and bypass the system holds stay as they are.
    options[0].Value.dwValue = PROXY_TYPE_DIRECT;
  }
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = const_cast<wchar_t*>(connection);
  list.dwOptionCount = count;
  list.pOptions = options;
  // Running programs pick the change up from the two notices.
  return ::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list) &&
         ::InternetSetOptionW(nullptr, INTERNET_OPTION_PROXY_SETTINGS_CHANGED, nullptr, 0) &&
         ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Missing, of another type or unreadable: none.
std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // The value may grow between the two calls; it is read again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LSTATUS status =
        ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
    if (status == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // Stored texts need not end with a null character.
    text.resize(got / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  }
  return std::nullopt;
}

// ProxyEnable counts only as the number 1, in either byte order.
bool read_enabled(HKEY key) {
  DWORD type = 0;
  BYTE data[4]{};
  DWORD size = sizeof data;
  if (::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, data, &size) != ERROR_SUCCESS ||
      size != sizeof data) {
    return false;
  }
  if (type == REG_DWORD_LITTLE_ENDIAN)
    return data[0] == 1 && data[1] == 0 && data[2] == 0 && data[3] == 0;
  if (type == REG_DWORD_BIG_ENDIAN)
    return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
  return false;
}

class WinInetProxyStore final : public SystemProxyStore {
  static std::expected<void, std::string> write_connection(const wchar_t* connection,
                                                           const Write& request) {
    const std::wstring server =
        request.use_proxy ? widen(request.host + ":" + std::to_string(request.port)) : L"";
    const std::wstring bypass = widen(request.bypass);
    if (!apply_to(connection, request, server, bypass)) return std::unexpected(kCallFailed);
    return {};
  }

 public:
  std::expected<void, std::string> write(const Write& request) override {
    return write_connection(nullptr, request);
  }

  std::expected<PhoneBook, std::string> phone_book() override { return phone_book_entries(); }

  std::expected<void, std::string> write_entry(const std::string& entry,
                                               const Write& request) override {
    const std::wstring name = widen(entry);
    return write_connection(name.c_str(), request);
  }

  std::expected<Raw, std::string> read() override {
    Key key;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, key.out());
    if (status != ERROR_SUCCESS)
      return std::unexpected(windows::error_text(static_cast<DWORD>(status)));
    Raw raw;
    raw.enabled = read_enabled(key.get());
    raw.server = narrow(read_text(key.get(), L"ProxyServer").value_or(L""));
    raw.bypass = narrow(read_text(key.get(), L"ProxyOverride").value_or(L""));
    return raw;
  }
};

}  // namespace

std::shared_ptr<SystemProxyStore> make_system_proxy_store() {
  return std::make_shared<WinInetProxyStore>();
}

}  // namespace pexora::platform
