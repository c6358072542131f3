// The path provider for tests. init_paths() may run only once per process, so
// every test that needs the program's directories goes through this helper.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pexora::test_support {

// Points HOME and the XDG base directories at a fresh temporary directory and
// installs the program's ShellPathProvider over the real XDG known folders;
// once per process, safe from any thread. The directory is removed at exit.
void ensure_test_paths();

// The temporary directory that ensure_test_paths() set up (it calls it).
std::filesystem::path test_root();

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace pexora::test_support
