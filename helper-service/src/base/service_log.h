// The service's log file: one line per call, in one of three forms, the
// time in whole seconds since the Unix epoch. Writing never fails the
// caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pexora::helper {

enum class LogForm { Service, Ipc, Core };

// "[{}] {}\n", "[{}] [IPC] {}\n" or "[{}] [CORE] {}\n".
std::string format_log_line(LogForm form, std::uint64_t seconds, std::string_view message);

void log_service(std::string_view message) noexcept;
void log_ipc(std::string_view message) noexcept;
void log_core(std::string_view message) noexcept;

}  // namespace pexora::helper
