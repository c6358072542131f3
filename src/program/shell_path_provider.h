// The program's PathProvider: the known folders joined with the bundle
// identifier. The config and data directories are one and the same.
#pragma once

#include "platform/known_folders.h"
#include "px/utils/paths.h"

namespace pexora::app {

class ShellPathProvider final : public px::PathProvider {
 public:
  explicit ShellPathProvider(const platform::KnownFolders& folders);

  px::PathResult config_dir() const override;
  px::PathResult data_dir() const override;
  px::PathResult cache_dir() const override;

 private:
  px::PathResult resolve(platform::KnownFolder folder, std::string_view operation) const;

  const platform::KnownFolders& folders_;
};

}  // namespace pexora::app
