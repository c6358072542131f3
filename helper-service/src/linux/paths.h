// Where the helper keeps its files on Linux, all below an optional root
// prefix (TROVADEX_SERVICE_ROOT, empty or unset: "/"), so that tests run a
// helper of their own.
#pragma once

#include <filesystem>

namespace pexora::helper::linux_os {

struct Paths {
  std::filesystem::path root;
  std::filesystem::path socket_dir;   // run/trovadex-service
  std::filesystem::path socket;       // run/trovadex-service/Trovadex_service
  std::filesystem::path pid_file;     // run/trovadex-service/service.pid
  std::filesystem::path core_record;  // run/trovadex-service/core.pid: the running core
  std::filesystem::path record;       // etc/trovadex-service/service.conf
  std::filesystem::path state_dir;    // var/lib/trovadex-service
  std::filesystem::path log_file;     // var/log/pexora-service.log
  std::filesystem::path unit_file;    // etc/systemd/system/Trovadex_service.service
  std::filesystem::path systemd_dir;  // run/systemd/system: present where systemd runs
};

Paths paths_below(const std::filesystem::path& root);

// The paths below the root the environment names.
const Paths& service_paths();

}  // namespace pexora::helper::linux_os
