// The service's registration on Linux, for the helper's verbs and for
// trovadex-sc: a systemd unit where systemd runs, else the install record
// and a service the helper starts in the background itself.
#pragma once

#include <filesystem>
#include <memory>

#include "linux/paths.h"
#include "os/system.h"

namespace pexora::helper::linux_os {

// helper is the executable a start runs ("<helper> run" in foreground
// mode).
std::unique_ptr<os::ServiceManager> make_service_manager(const Paths& paths,
                                                         std::filesystem::path helper);

}  // namespace pexora::helper::linux_os
