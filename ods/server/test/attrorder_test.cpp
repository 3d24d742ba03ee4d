// The attribute records' byte-order converters: on this little-endian host the stream's order
// is the host's, so every converter leaves every byte of its record as it was.
#include "ods/attrorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(AttributeOrder, EveryConverterLeavesTheRecordUnchanged) {
  struct Case {
    const char* name;
    void (*convert)(void*);
  };
  const Case cases[] = {
      {"LinuxAcl", OdsClsByteOrder_LinuxAcl},
      {"SolAcl", OdsClsByteOrder_SolAcl},
      {"SolAcl7", OdsClsByteOrder_SolAcl7},
      {"LinuxEa", OdsClsByteOrder_LinuxEa},
      {"BasicAttrib", OdsClsByteOrder_BasicAttrib},
      {"NfsInfo", OdsClsByteOrder_NfsInfo},
      {"UnixNode", OdsClsByteOrder_UnixNode},
      {"XplatSoftLink", OdsClsByteOrder_XplatSoftLink},
  };
  std::mt19937 generator(20261229);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record(4096);
    for (uint8_t& byte : record) byte = static_cast<uint8_t>(generator());
    const std::vector<uint8_t> before = record;
    c.convert(record.data());
    EXPECT_EQ(record, before);
  }
}

}  // namespace
