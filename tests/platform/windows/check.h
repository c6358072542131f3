// A small test harness for the Windows programs that run under wine, where
// GoogleTest is not built: named cases, checks that report the values, and
// a limit per case that ends a hang with the case's name.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

struct Case {
  const char* name;
  void (*body)();
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

struct Register {
  Register(const char* name, void (*body)()) { cases().push_back({name, body}); }
};

inline int& case_failures() {
  static int count = 0;
  return count;
}

inline void fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: failed: %s\n", file, line, what.c_str());
  ++case_failures();
}

template <typename T>
std::string describe(const T& value) {
  if constexpr (requires(std::ostream & o) { o << value; }) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else {
    return "(value)";
  }
}

template <typename T>
std::string describe(const std::optional<T>& value) {
  return value ? describe(*value) : std::string("none");
}

inline std::string describe(const std::string& value) {
  return "\"" + value + "\"";
}
inline std::string describe(const char* value) {
  return describe(std::string(value));
}

template <typename A, typename B>
bool check_eq(const char* file, int line, const char* a_text, const char* b_text, const A& a,
              const B& b) {
  if (a == b) return true;
  fail(file, line,
       std::string(a_text) + " == " + b_text + " (" + describe(a) + " vs " + describe(b) + ")");
  return false;
}

// Whether the program runs under wine, whose limits some cases allow for.
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Runs every case (or those whose name contains argv[1]); prints one line per
// case and "N passed, N failed"; the exit code is 1 when any case failed. A
// case still running after the limit ends the program with its name.
inline int run_all(int argc, char** argv, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const char* filter = argc > 1 ? argv[1] : nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  const char* running = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    while (!done) {
      if (running != nullptr && std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "%s: still running after %lld s\n", running,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
      changed.wait_for(lock, std::chrono::milliseconds(500));
    }
  });
  int passed = 0;
  int failed = 0;
  for (const Case& c : cases()) {
    if (filter != nullptr && std::strstr(c.name, filter) == nullptr) continue;
    {
      std::lock_guard lock(mutex);
      running = c.name;
      deadline = std::chrono::steady_clock::now() + limit;
    }
    case_failures() = 0;
    c.body();
    const bool ok = case_failures() == 0;
    std::printf("%s %s\n", ok ? "[ ok ]" : "[FAIL]", c.name);
    std::fflush(stdout);
    (ok ? passed : failed)++;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}

}  // namespace wintest

#define WT_CASE(name)                                              \
  static void name();                                              \
  static const ::wintest::Register name##_registered(#name, name); \
  static void name()

#define CHECK(cond) ((cond) ? true : (::wintest::fail(__FILE__, __LINE__, #cond), false))
#define CHECK_EQ(a, b) ::wintest::check_eq(__FILE__, __LINE__, #a, #b, (a), (b))
// Ends the case when the condition fails: what follows depends on it.
#define REQUIRE(cond)         \
  do {                        \
    if (!CHECK(cond)) return; \
  } while (false)
