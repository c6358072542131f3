#include "support/test_paths.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "program/shell_path_provider.h"
#include "platform/known_folders.h"
#include "px/utils/paths.h"
#include "support/temp_files.h"

namespace pexora::test_support {
namespace {

std::once_flag g_once;
std::filesystem::path g_root;
pid_t g_owner = 0;

void remove_root() {
  // Forked children (death tests) leave the directory to the parent.
  if (::getpid() != g_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void set_up() {
  g_root = make_temp_dir("px-app-tests");
  g_owner = ::getpid();
  std::atexit(remove_root);
  ::setenv("HOME", g_root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  if (!px::paths_initialized()) {
    px::init_paths(std::make_unique<app::ShellPathProvider>(platform::system_known_folders()));
  }
}

}  // namespace

void ensure_test_paths() {
  std::call_once(g_once, set_up);
}

std::filesystem::path test_root() {
  ensure_test_paths();
  return g_root;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace pexora::test_support
