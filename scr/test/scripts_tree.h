// A started kernel in a temporary tree whose scripts directory (path map 11) is its "scripts"
// folder, for tests that read or write script files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel_tree.h"
#include "sup/kernel.h"
#include "sup/pathmap.h"
#include "sup/status.h"

class ScriptsTree {
 public:
  void Start() {
    ASSERT_EQ(tree_.Start(SVC_START_BASIC_SERVICES | SVC_START_SYSTEM,
                          kernel_tree::LoopbackProfile(kernel_tree::FreePort())),
              SVC_OK);
    scripts_ = tree_.Root() / "scripts";
    std::filesystem::create_directories(scripts_);
    ASSERT_EQ(SvcSetPathMap(PATH_MAP_SCRIPTS, scripts_.c_str()), SVC_OK);
  }
  void Stop() { tree_.Stop(); }
  const std::filesystem::path& Root() const { return tree_.Root(); }
  const std::filesystem::path& Scripts() const { return scripts_; }

 private:
  kernel_tree::KernelTree tree_;
  std::filesystem::path scripts_;
};
