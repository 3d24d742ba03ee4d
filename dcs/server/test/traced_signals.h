// The signals a task traced as it sent them: their codes in order, each line checked to be in
// the class the task traces in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "handle_fixture.h"

namespace traced_signals {

inline std::vector<uint32_t> Codes(handle_fixture::TraceLines& trace, uint32_t traceClass) {
  const std::string prefix = "Dcs: Signal ";
  std::vector<uint32_t> codes;
  for (const handle_fixture::TraceLine& line : trace.Matching(prefix)) {
    EXPECT_EQ(line.traceClass, traceClass) << line.text;
    codes.push_back(static_cast<uint32_t>(
        std::strtoul(line.text.c_str() + line.text.find(prefix) + prefix.size(), nullptr, 16)));
  }
  return codes;
}

}  // namespace traced_signals
