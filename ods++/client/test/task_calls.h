// A test kernel with the data-stream stand-in, reading back the task messages and task releases
// the stand-in was sent.
#pragma once

#include <cstdint>
#include <vector>

#include "ods/protocol.h"
#include "standin_kernel.h"

namespace task_calls {

constexpr uint32_t Stream(uint32_t request) {
  return uint32_t{ZSD_CALL_STREAM} + request;
}

class TaskCallsTest : public standin_kernel::StandInKernelTest {
 protected:
  // The message number of every TASK request, in order.
  std::vector<uint64_t> Messages() {
    std::vector<uint64_t> sent;
    for (auto const& call : CallsOf(Stream(ODS_REQUEST_TASK))) sent.push_back(call.words[0]);
    return sent;
  }
  // The words (task, job status) of every RELEASE_TASK request, in order.
  std::vector<std::vector<uint64_t>> Releases() {
    std::vector<std::vector<uint64_t>> sent;
    for (auto const& call : CallsOf(Stream(ODS_REQUEST_RELEASE_TASK))) sent.push_back(call.words);
    return sent;
  }
};

}  // namespace task_calls
