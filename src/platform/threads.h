// Threads whose stack size the program chooses, for work that needs more
// stack than a default thread may have.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace pexora::platform {

// Runs work on a new thread with a stack of stack_bytes and waits for it to
// end. The failure text is the system's reason when no such thread could be
// made; work has not run then.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& work);

}  // namespace pexora::platform
