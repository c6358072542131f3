// The application handle, stored once and read without a lock.
#include "app/app_handle.h"

#include <atomic>
#include <exception>

#include "app/app_folders.h"

namespace pexora::app {
namespace {
// Write-once and never freed, so readers need no lock.
std::atomic<std::shared_ptr<shell::Shell>*> g_handle{nullptr};
}  // namespace

void set_app_handle(std::shared_ptr<shell::Shell> shell) {
  auto* fresh = new std::shared_ptr<shell::Shell>(std::move(shell));
  std::shared_ptr<shell::Shell>* expected = nullptr;
  if (!g_handle.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return;
  }
  // The files follow the handle's layout from now on.
  if (*fresh) enter_installed_layout();
}

std::shared_ptr<shell::Shell> app_handle() {
  auto* p = g_handle.load(std::memory_order_acquire);
  return p != nullptr ? *p : nullptr;
}

std::expected<void, std::string> try_emit_event(std::string_view event,
                                                const shell::Json& payload) {
  auto shell = app_handle();
  if (!shell) return std::unexpected(std::string(kAppHandleMissingText));
  try {
    shell->emit(event, payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool emit_event(std::string_view event, const shell::Json& payload) {
  return try_emit_event(event, payload).has_value();
}

}  // namespace pexora::app
