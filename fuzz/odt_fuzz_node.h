// What the test data set agent's fuzz targets share: the data stream's node of its fuzz targets
// with the agent registered in process and started beside the test agent.
#pragma once

#include <string>

#include "ods_fuzz_node.h"
#include "odt_int.h"

namespace odt_fuzz_node {

// The data stream's instance.
inline SVC_HANDLE StartNode(const char* program) {
  const ods_fuzz_node::Node node = ods_fuzz_node::StartNode(program, nullptr, "unused", "");
  ods_fuzz_node::RegisterInProcess(&PrvOdtModule()->descriptor);
  SVC_HANDLE odt = 0;
  ods_fuzz_node::Require(SvcAllocateInstance(0, INSTANCE_ANY, "odt", "odt1", &odt) == SVC_OK);
  ods_fuzz_node::Require(SvcStartInstance(odt, 0) == SVC_OK);
  return node.ods;
}

}  // namespace odt_fuzz_node
