#include "base/service_log.h"

#include <chrono>

#include "os/system.h"

namespace pexora::helper {
namespace {

std::uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void write_line(LogForm form, std::string_view message) noexcept {
  try {
    os::append_service_log(format_log_line(form, seconds_now(), message));
  } catch (...) {
    // A line that cannot even be built is lost like one that cannot be written.
  }
}

}  // namespace

std::string format_log_line(LogForm form, std::uint64_t seconds, std::string_view message) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // "[" + text, which inserts in front.
  std::string line = "[";
  line += std::to_string(seconds);
  line += "] ";
  if (form == LogForm::Ipc) line += "[IPC] ";
  if (form == LogForm::Core) line += "[CORE] ";
  line.append(message);
  line += '\n';
  return line;
}

void log_service(std::string_view message) noexcept {
  write_line(LogForm::Service, message);
}
void log_ipc(std::string_view message) noexcept {
  write_line(LogForm::Ipc, message);
}
void log_core(std::string_view message) noexcept {
  write_line(LogForm::Core, message);
}

}  // namespace pexora::helper
