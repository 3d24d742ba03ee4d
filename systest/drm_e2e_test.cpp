// The recovery image client end to end: krlinsdr as the catalog server with the tests' stand-in
// of the recovery image service in its tree; a krsysdcs client on a ticketed connection of its
// own opens a 100,000-byte image there and reads it whole over TCP: identical bytes but for the
// one the image's first block points at, which reads as the flags' low byte.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "dcs_e2e_fixture.h"

namespace {

using catalog_client::Line;
using program_tree::InstallTree;

class DrmImageTest : public dcs_e2e::DcsServiceTest {
 protected:
  void InstallMore(InstallTree& tree) override { InstallBuilt(tree, {"libkrlinzsd.so"}, {}); }
  std::string ExtraProfile() const override { return "sup.zsd=drm,zsd\n"; }
};

TEST_F(DrmImageTest, AnImageReadsBackWholeButForThePatchedByte) {
  struct Case {
    const char* pointer;  // the first block's word at 12, hex
    const char* flags;
    const char* expected;  // size, count read and the differing bytes
  };
  const Case cases[] = {
      // Word 0: the byte at 440 (0x1b8) is the flags' low byte.
      {"0", "3c", "100000:100000:1b8=3c"},
      {"10000", "1a5", "100000:100000:101b8=a5"},
      // A position past the image and the word that names none patch nothing.
      {"20000", "3c", "100000:100000:"},
      {"ffffffff", "3c", "100000:100000:"},
  };
  std::vector<std::string> steps;
  for (const Case& c : cases) {
    steps.push_back("image:" + std::to_string(catalog_.port()) + ":100000:" + c.pointer + ":" +
                    c.flags);
  }
  const std::vector<Line> lines = RunDcs(steps);
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << Describe(lines);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i + 1].status, 0u) << i << "\n" << Describe(lines);
    EXPECT_EQ(lines[i + 1].value, cases[i].expected) << i << "\n" << Describe(lines);
  }
}

}  // namespace
