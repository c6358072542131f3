// The process-wide application handle: the shell that carries the front end,
// filled once by the setup. Code without a handle of its own (event emitters,
// the deep-link handler) reads it; readers never wait for it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace pexora::app {

// Stores the handle and with it the installed folder layout
// (app/app_folders.h); a second call is dropped silently.
void set_app_handle(std::shared_ptr<shell::Shell> shell);
// The handle, or null before the setup has filled it.
std::shared_ptr<shell::Shell> app_handle();

inline constexpr std::string_view kAppHandleMissingText = "AppHandle not initialized";

// Emits through the handle; why it could not (kAppHandleMissingText, or the
// shell's own failure) otherwise.
std::expected<void, std::string> try_emit_event(std::string_view event, const shell::Json& payload);
// The same, false when the event could not be emitted.
bool emit_event(std::string_view event, const shell::Json& payload);

}  // namespace pexora::app
