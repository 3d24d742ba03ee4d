// GUID making, ordering and the null GUID.
#include "sup/guid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "guid_int.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

bool SameGuid(const SVC_GUID& a, const SVC_GUID& b) {
  return std::equal(std::begin(a.data), std::end(a.data), std::begin(b.data));
}

struct CompareCase {
  const char* name;
  SVC_GUID first;
  SVC_GUID second;
  int32_t expected;
};

// Word 0 decides first, then word 3, then word 1, then word 2; every word unsigned.
const CompareCase kCompareCases[] = {
    {"equal", {{1, 2, 3, 4}}, {{1, 2, 3, 4}}, 0},
    {"word0_before_word3", {{1, 0, 0, 9}}, {{2, 0, 0, 0}}, -1},
    {"word3_before_word1", {{1, 9, 0, 1}}, {{1, 0, 0, 2}}, -1},
    {"word3_before_word2", {{1, 0, 9, 2}}, {{1, 0, 0, 1}}, 1},
    {"word1_before_word2", {{1, 1, 9, 1}}, {{1, 2, 0, 1}}, -1},
    {"word2_last", {{1, 1, 2, 1}}, {{1, 1, 1, 1}}, 1},
    {"unsigned_word0", {{0xFFFFFFFF, 0, 0, 0}}, {{1, 0, 0, 0}}, 1},
    {"unsigned_word3", {{0, 0, 0, 0x80000000}}, {{0, 0, 0, 0x7FFFFFFF}}, 1},
    {"unsigned_word2", {{0, 0, 0x7FFFFFFF, 0}}, {{0, 0, 0x80000000, 0}}, -1},
};

TEST(GuidCompare, OrdersByWord0ThenWord3ThenWord1ThenWord2) {
  for (const CompareCase& c : kCompareCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SvcCompareGuid(&c.first, &c.second), c.expected);
    EXPECT_EQ(SvcCompareGuid(&c.second, &c.first), -c.expected);
  }
}

TEST(GuidNull, OnlyAllZeroWordsAreNull) {
  const struct {
    SVC_GUID guid;
    uint32_t expected;
  } cases[] = {
      {{{0, 0, 0, 0}}, 1}, {{{1, 0, 0, 0}}, 0}, {{{0, 1, 0, 0}}, 0},
      {{{0, 0, 1, 0}}, 0}, {{{0, 0, 0, 1}}, 0}, {{{0, 0, 0, 0x80000000}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvcIsNullGuid(&c.guid), c.expected) << c.guid.data[0] << " " << c.guid.data[1] << " "
                                                  << c.guid.data[2] << " " << c.guid.data[3];
  }
}

TEST(GuidNew, KindDefaultsAndCounterGivenIsKept) {
  SVC_GUID guid{};
  ASSERT_EQ(SvcNewGuid(&guid), SVC_OK);
  EXPECT_EQ(guid.data[0], SVC_GUID_KIND_DEFAULT);
  EXPECT_EQ(SvcIsNullGuid(&guid), 0u);

  ASSERT_EQ(SvcNewGuidEx(0x2002, 0, &guid), SVC_OK);
  EXPECT_EQ(guid.data[0], 0x2002u);

  ASSERT_EQ(SvcNewGuidEx(0, 77, &guid), SVC_OK);
  EXPECT_EQ(guid.data[0], SVC_GUID_KIND_DEFAULT);
  EXPECT_EQ(guid.data[3], 77u);
}

TEST(GuidNew, CounterContinuesFromItsStartAndAGivenCounterDoesNotAdvanceIt) {
  PrvSetGuidCounterStart(0xFFFFFFF0);
  SVC_GUID guid{};
  ASSERT_EQ(SvcNewGuid(&guid), SVC_OK);
  EXPECT_EQ(guid.data[3], 0xFFFFFFF1u);
  ASSERT_EQ(SvcNewGuidEx(0, 5, &guid), SVC_OK);
  ASSERT_EQ(SvcNewGuid(&guid), SVC_OK);
  EXPECT_EQ(guid.data[3], 0xFFFFFFF2u);
}

TEST(GuidNew, SumsGrowWithEachGuid) {
  SVC_GUID first{};
  SVC_GUID second{};
  ASSERT_EQ(SvcNewGuid(&first), SVC_OK);
  ASSERT_EQ(SvcNewGuid(&second), SVC_OK);
  // The clocks read well above zero, so each sum moves on with every GUID.
  EXPECT_NE(first.data[1], second.data[1]);
  EXPECT_NE(first.data[2], second.data[2]);
  EXPECT_NE(first.data[3], second.data[3]);
}

TEST(GuidNew, NullOutIsRefused) {
  EXPECT_EQ(SvcNewGuidEx(0, 0, nullptr), SVC_BAD_ARGUMENT);
}

TEST(GuidNew, ThreadsMakingGuidsAtOnceNeverCollide) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<SVC_GUID>> made(kThreads, std::vector<SVC_GUID>(kPerThread));
  std::vector<uint32_t> failures(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (SVC_GUID& guid : made[t]) {
        if (SvcNewGuid(&guid) != SVC_OK) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<SVC_GUID> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0u);
    all.insert(all.end(), made[t].begin(), made[t].end());
  }
  std::sort(all.begin(), all.end(),
            [](const SVC_GUID& a, const SVC_GUID& b) { return SvcCompareGuid(&a, &b) < 0; });
  auto duplicate = std::adjacent_find(all.begin(), all.end(), SameGuid);
  EXPECT_EQ(duplicate, all.end());
}

// Profiles keep GUIDs as "{%8.8lX-%8.8lX-%8.8lX-%8.8lX}" of the four words.
TEST(GuidText, MadeGuidSurvivesItsTextForm) {
  SVC_GUID guid{};
  ASSERT_EQ(SvcNewGuidEx(0xA1B2C3D4, 0x0000BEEF, &guid), SVC_OK);
  char expected[40];
  std::snprintf(expected, sizeof expected, "{%08X-%08X-%08X-%08X}", guid.data[0], guid.data[1],
                guid.data[2], guid.data[3]);
  char text[40] = {};
  EXPECT_EQ(Txtsnprintf(text, sizeof text, "%g", &guid), 38u);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(std::string(text).substr(0, 10), "{A1B2C3D4-");
  EXPECT_EQ(std::string(text).substr(28), "0000BEEF}");

  SVC_GUID back{};
  ASSERT_EQ(SvcParseGuid(text, &back), SVC_OK);
  EXPECT_TRUE(SameGuid(back, guid));
}

}  // namespace
