// Test helper of the job-log tests: the records of a log hive's bytes, read back with the
// record decoder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtb/records.h"
#include "sup/status.h"

namespace joblog_records {

struct Line {
  uint32_t length;
  uint32_t type;
  uint32_t value;
  std::string first;
  std::string second;
};

inline std::vector<Line> Lines(const std::vector<uint8_t>& bytes) {
  std::vector<Line> lines;
  for (size_t at = 0; at < bytes.size();) {
    DTBLOG record{};
    const uint32_t status =
        DtbClsGet_DTBLOG(bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), &record);
    EXPECT_EQ(status, SVC_OK) << at;
    if (status != SVC_OK) break;
    lines.push_back(
        {record.length, record.typeAndSection, record.value, record.first, record.second});
    at += record.length;
  }
  return lines;
}

}  // namespace joblog_records
