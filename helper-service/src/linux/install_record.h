// The install record: who may use the service's socket and which binary the
// service runs. Written by "install", read by the service and the tools.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pexora::helper::linux_os {

struct InstallRecord {
  uid_t user = 0;                // besides root, the one user the socket serves
  std::filesystem::path binary;  // the helper executable the service runs
};

std::string record_text(const InstallRecord& record);
std::optional<InstallRecord> parse_record(const std::string& text);

// The user who asked for the install: PKEXEC_UID (pkexec sets it), else
// SUDO_UID, else the real user id.
uid_t requesting_user();

std::expected<InstallRecord, std::string> read_record(const std::filesystem::path& path);
std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              const InstallRecord& record);

}  // namespace pexora::helper::linux_os
