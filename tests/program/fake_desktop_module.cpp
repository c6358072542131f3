// Desktop modules that are wrong in one way each (chosen by the defines of
// their targets), and one that is right but draws nothing.
#include "shell/desktop_module.h"

namespace {

std::expected<void, std::string> fake_toolkit() { return std::unexpected(std::string("fake toolkit")); }

std::unique_ptr<pexora::shell::Desktop> fake_create(const pexora::app::Dispatcher&,
                                                    const pexora::app::AppContext&,
                                                    pexora::shell::DesktopOptions) {
  return nullptr;
}

#ifdef PX_FAKE_OLD_VERSION
constexpr int kVersion = pexora::shell::kDesktopModuleVersion - 1;
#else
constexpr int kVersion = pexora::shell::kDesktopModuleVersion;
#endif
constexpr pexora::shell::DesktopModule kModule{kVersion, &fake_toolkit, &fake_create};

}  // namespace

#ifdef PX_FAKE_UNRESOLVED
// Defined nowhere: binding every symbol at load must refuse the module.
extern "C" void px_fake_symbol_nobody_defines();
#endif

#ifndef PX_FAKE_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const pexora::shell::DesktopModule*
trovadex_desktop_module() {
#ifdef PX_FAKE_UNRESOLVED
  px_fake_symbol_nobody_defines();
#endif
  return &kModule;
}
#else
extern "C" __attribute__((visibility("default"))) int trovadex_something_else() { return 0; }
#endif
