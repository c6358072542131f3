#include "px/utils/paths.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace px {
namespace {

// Write-once: filled by init_paths(), never freed.
std::atomic<PathProvider*> g_provider{nullptr};

const PathProvider& provider() {
  PathProvider* p = g_provider.load(std::memory_order_acquire);
  if (p == nullptr) fatal(kPathsNotInitialized);
  return *p;
}

PathResult joined(PathResult base, std::string_view name) {
  if (!base) return base;
  return *base / name;
}

}  // namespace

bool path_exists(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void init_paths(std::unique_ptr<PathProvider> p) {
  PathProvider* expected = nullptr;
  if (!g_provider.compare_exchange_strong(expected, p.get(), std::memory_order_acq_rel)) {
    p.reset();
    fatal(kPathsAlreadyInitialized);
  }
  (void)p.release();  // lives until the process ends
}

bool paths_initialized() noexcept {
  return g_provider.load(std::memory_order_acquire) != nullptr;
}

PathResult config_dir() {
  return provider().config_dir();
}
PathResult app_data_dir() {
  return provider().data_dir();
}
PathResult cache_dir() {
  return provider().cache_dir();
}
PathResult logs_dir() {
  return joined(provider().data_dir(), kLogsDirName);
}
PathResult mihomo_dir() {
  return joined(provider().data_dir(), kCoreDirName);
}

}  // namespace px
