// Names a thread for debuggers and the system's process lists. One
// implementation per system: posix/thread_name.cpp today.
#pragma once

#include <string>
#include <thread>

namespace px::os {

// Gives the running thread t the name, cut to what the system keeps.
void set_thread_name(std::jthread& t, const std::string& name);

}  // namespace px::os
