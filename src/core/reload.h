// Has the running core load a configuration file again: the one place that
// decides how the file reaches it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>

#include "core/manager.h"
#include "px/utils/app_error.h"

namespace pexora::core {

// The largest file sent as a reload's text: the helper service starts its
// core on no larger one.
inline constexpr std::size_t kMaxReloadConfigBytes = std::size_t{32} << 20;

// PUT /configs (?force=true when forced) on the manager's controller. Our own
// child runs with the folder of the file it was started with as its home and
// is given the path of a file in that folder ("" when the path is not UTF-8,
// which JSON cannot carry: the core then reloads the file it runs on). The
// core reads no file outside its home: the helper service's core (whose home
// is the service's folder), and our child for a file in another folder, are
// given the file's text, read here (at most kMaxReloadConfigBytes, E5003 for
// a file that cannot be read, is larger or is empty) with no path.
std::expected<void, px::AppError> reload_running_core(const CoreManager& manager,
                                                      const std::filesystem::path& config,
                                                      bool force);

}  // namespace pexora::core
