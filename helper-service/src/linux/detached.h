// Starting the service in foreground mode: the helper's "run" detached from
// whoever asked (a session of its own, standard streams on /dev/null, the
// state directory as its working directory), then awaited until its pid
// file names it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "linux/paths.h"

namespace pexora::helper::linux_os {

inline constexpr std::chrono::seconds kStartLimit{15};
inline constexpr std::chrono::seconds kStopLimit{20};

std::expected<void, std::string> start_detached_service(const Paths& paths,
                                                        const std::filesystem::path& helper);

// SIGTERM to the running service, then waits until it has ended.
std::expected<void, std::string> stop_running_service(const Paths& paths);

}  // namespace pexora::helper::linux_os
