// Tests of the object base: the start-order check, trace names, copies and the class tree's
// zero-filling allocation.
#include "sup++/kbase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "kbase_fixture.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"

// Huge requests must come back as a failed allocation, not end the sanitised test process.
extern "C" __attribute__((visibility("default"), used)) char const* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using kbase_fixture::ClassLayerTest;
using kbase_fixture::RaisedBy;

class Named : public KB::KBase {
 public:
  explicit Named(char const* name) : KB::KBase(name, true) {}
};

// Left uninitialised on purpose: only the allocator can make it zero.
class Raw : public KB::KBase {
 public:
  Raw() : KB::KBase("Raw", true) {}
  unsigned char bytes[200];
};

using KBaseTest = ClassLayerTest;

TEST_F(KBaseTest, BuildingBeforeTheStartRaisesAfterTheOrderLine) {
  StopTracker();
  KB::KError thrown;
  try {
    Named early("early");
    FAIL() << "built without a memory tracker";
  } catch (KB::KError const& error) {
    thrown = error;
  }
  EXPECT_EQ(thrown.GetCcode(), SVC_BAD_ARGUMENT);
  EXPECT_EQ(thrown.GetMessageMask(), KB::TRACE_CRITICAL);
  EXPECT_STREQ(thrown.GetFunction(), "Construct");
  EXPECT_NE(std::string(thrown.GetFile()).find("kbase.cpp"), std::string::npos);
  EXPECT_NE(thrown.GetLine(), 0u);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].traceClass, KB::TRACE_CRITICAL);
  EXPECT_EQ(lines[0].text, "Sup++: Incorrect init order detected");
  EXPECT_EQ(lines[1].traceClass, KB::TRACE_CRITICAL);
  EXPECT_EQ(lines[1].text, static_cast<char const*>(thrown.GetSummary()));
}

TEST_F(KBaseTest, HeapObjectBuiltBeforeTheStartReturnsItsMemory) {
  StopTracker();
  // ASan reports the block if the failed construction kept it.
  EXPECT_EQ(RaisedBy([] { delete new Named("early"); }).code, SVC_BAD_ARGUMENT);
}

TEST_F(KBaseTest, ObjectOutlivingTheTrackerTouchesNoTracker) {
  StartTracker(true);
  auto late = std::make_unique<Named>("late");
  StopTracker();
  Mark();
  late.reset();  // a tracker access here is a use after free
  EXPECT_TRUE(Lines().empty());
}

struct NameCase {
  char const* given;
  std::string stored;
};

class KBaseNameTest : public ClassLayerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(KBaseNameTest, StoresAtMost31BytesOfWholeCharacters) {
  Named object(GetParam().given);
  EXPECT_EQ(std::string(object.GetDerivedName()), GetParam().stored);
  Named copy(object);
  EXPECT_EQ(std::string(copy.GetDerivedName()), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Names, KBaseNameTest,
    ::testing::Values(
        NameCase{"KString", "KString"}, NameCase{"", ""}, NameCase{nullptr, ""},
        NameCase{"abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234"},
        NameCase{"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz01234"},
        // A two-byte character that would end at byte 32 is left out whole.
        NameCase{"abcdefghijklmnopqrstuvwxyz0123\xC3\xA9", "abcdefghijklmnopqrstuvwxyz0123"}));

TEST_F(KBaseTest, AssignmentKeepsTheTargetsName) {
  Named target("target");
  Named source("source");
  target = source;
  EXPECT_STREQ(target.GetDerivedName(), "target");
}

TEST_F(KBaseTest, BaseHandlesNoEvent) {
  Named object("object");
  EXPECT_FALSE(object.EventHandler(0x10018, nullptr));
}

TEST_F(KBaseTest, NewHandsOutZeroFilledMemory) {
  // Under the sanitiser plain malloc fills fresh blocks with a non-zero pattern.
  std::unique_ptr<Raw> single(new Raw);
  for (unsigned char byte : single->bytes) ASSERT_EQ(byte, 0);
  std::unique_ptr<Raw[]> several(new Raw[3]);
  for (int i = 0; i < 3; ++i) {
    for (unsigned char byte : several[i].bytes) ASSERT_EQ(byte, 0);
  }
}

TEST_F(KBaseTest, ExhaustedHeapRaisesOutOfMemoryUnlogged) {
  Mark();
  KB::KError thrown;
  try {
    KB::KBase::operator delete(KB::KBase::operator new(SIZE_MAX / 2), SIZE_MAX / 2);
    FAIL() << "the heap handed out an impossible block";
  } catch (KB::KError const& error) {
    thrown = error;
  }
  EXPECT_EQ(thrown.GetCcode(), SVC_NO_MEMORY);
  EXPECT_EQ(thrown.GetMessageMask(), KB::TRACE_CRITICAL);
  EXPECT_STREQ(thrown.GetFile(), "");
  EXPECT_STREQ(thrown.GetFunction(), "");
  EXPECT_EQ(thrown.GetLine(), 0u);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
