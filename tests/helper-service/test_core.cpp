// A core for the helper's process tests, copied beside the helper as
// "mihomo" where a test must steer how the core ends. Run as
// "-d DIR -f FILE", it appends its pid to $TEST_CORE_DIR/pids and waits
// for SIGTERM; the first line of FILE chooses what it does then:
//   "hold on term"   writes $TEST_CORE_DIR/held, and ends only once
//                    $TEST_CORE_DIR/release exists;
//   "ignore term"    ignores it (only SIGKILL ends it);
//   anything else    ends at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* dir_text = std::getenv("TEST_CORE_DIR");
  if (!dir_text) return 2;
  const std::filesystem::path dir = dir_text;
  std::string config;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-f") config = argv[i + 1];
  std::string mode;
  std::getline(std::ifstream(config), mode);

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (mode == "ignore term") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  {
    const std::string line = std::to_string(::getpid()) + "\n";
    const int fd = ::open((dir / "pids").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return 2;
    ::close(fd);
  }
  if (mode == "ignore term") {
    while (true) ::pause();
  }
  int got = 0;
  while (::sigwait(&term, &got) != 0) {
  }
  if (mode == "hold on term") {
    std::ofstream(dir / "held") << "held\n";
    while (!std::filesystem::exists(dir / "release"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
