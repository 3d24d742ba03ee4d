// The root a Linux program of the tree reaches the system's absolute paths beneath (services,
// links, its control block), named by the environment; unset on a real node.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "sup/status.h"
#include "sup/svcctl.h"

namespace program {

constexpr char kRootVariable[] = "KR_SERVICE_ROOT";

// Takes the root the environment names; false, told on standard error, when it is unusable.
inline bool UseServiceRoot(const char* name) {
  const char* root = std::getenv(kRootVariable);
  if (root == nullptr || SvcExtSetServiceRoot(root) == SVC_OK) return true;
  std::fprintf(stderr, "%s: %s is not a usable root\n", name, kRootVariable);
  return false;
}

}  // namespace program
