// The first half of a core start: the configuration file the core is to run
// and the geodata beside it.
#pragma once

#include <expected>
#include <filesystem>

#include "px/utils/app_error.h"

namespace pexora::core {

// Makes sure the configuration the core is to run exists and is current;
// its path, or an E3003.
std::expected<std::filesystem::path, px::AppError> prepare_core_start();

// Brings the geodata into the directory the core is run with for config
// (and into the data directory) before the core checks or runs it. A
// failure is logged and does not stop the caller: a configuration without
// GEOIP rules does not need the files.
void place_geodata_for(const std::filesystem::path& config);

}  // namespace pexora::core
