// The REG_MULTI_SZ value in memory: golden raw bytes of lists built by appending, the walk over
// the entries, growth, and raw values from outside completed so that appends keep their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sup++/win/kregistry.h"
#include "world_class_fixture.h"

namespace {

using KB::KRegistryMultiString;

class MultiStringTest : public WorldClassLayerTest {};

std::string Raw(const KRegistryMultiString& list) {
  return std::string(reinterpret_cast<const char*>(list.GetRawValuePointer()),
                     list.GetRawValueLength());
}

// The entries up to the first empty one, as UTF-8.
std::vector<std::string> Entries(KRegistryMultiString& list) {
  std::vector<std::string> entries;
  for (const WCHAR* entry = list.GetNextEntry(nullptr); entry != nullptr && *entry != u'\0';
       entry = list.GetNextEntry(entry)) {
    entries.emplace_back(
        static_cast<const char*>(KB::KString(reinterpret_cast<const unsigned short*>(entry))));
  }
  return entries;
}

TEST_F(MultiStringTest, AppendedListsHaveTheRegistrysBytes) {
  KRegistryMultiString list;
  EXPECT_EQ(Raw(list), std::string("\0\0", 2));
  list += "ab";
  EXPECT_EQ(Raw(list), std::string("a\0b\0\0\0\0\0", 8));
  list += "";
  EXPECT_EQ(list.GetRawValueLength(), 10u);
  list += "é";
  EXPECT_EQ(Raw(list), std::string("a\0b\0\0\0\0\0\xE9\0\0\0\0\0", 14));
  // Readers stop at the empty entry.
  EXPECT_EQ(Entries(list), std::vector<std::string>{"ab"});
}

TEST_F(MultiStringTest, TheWalkGivesEachEntryThenTheEmptyFinalOne) {
  KRegistryMultiString list;
  list += "x";
  list += "y";
  const WCHAR* first = list.GetNextEntry(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::u16string(first), u"x");
  const WCHAR* second = list.GetNextEntry(first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::u16string(second), u"y");
  const WCHAR* last = list.GetNextEntry(second);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last, u'\0');
  // A pointer outside the buffer gives null.
  const WCHAR outside[] = u"z";
  EXPECT_EQ(list.GetNextEntry(outside), nullptr);
  EXPECT_EQ(list.GetNextEntry(first - 1), nullptr);
}

TEST_F(MultiStringTest, AppendsBeyondTheBufferGrowItByTheStep) {
  KRegistryMultiString list;
  // 1 MiB holds 0x80000 units: an entry of that many less two fills it up to its last byte.
  const std::string filling(0x80000 - 2, 'a');
  list += filling.c_str();
  EXPECT_EQ(list.GetRawValueLength(), 0x100000u);
  list += "b";
  EXPECT_EQ(list.GetRawValueLength(), 0x100004u);
  std::vector<std::string> entries = Entries(list);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], filling);
  EXPECT_EQ(entries[1], "b");
  const std::string raw = Raw(list);
  EXPECT_EQ(raw.substr(raw.size() - 6), std::string("b\0\0\0\0\0", 6));
  // The step is 512 KiB past the length needed: the walk ends inside the buffer after it.
  const WCHAR* entry = list.GetNextEntry(nullptr);
  int steps = 0;
  while ((entry = list.GetNextEntry(entry)) != nullptr) ++steps;
  EXPECT_EQ(steps, 2 + (0x80000 - 6) / 2 + 1);
}

TEST_F(MultiStringTest, RawValuesFromOutsideAreCompletedSoAppendsKeepTheirText) {
  struct Case {
    const char* what;
    std::string raw;
    std::string completed;
  };
  const std::vector<Case> cases = {
      {"empty", std::string(), std::string("\0\0", 2)},
      {"one byte", std::string("x", 1), std::string("\0\0", 2)},
      {"a whole list", std::string("x\0\0\0\0\0", 6), std::string("x\0\0\0\0\0", 6)},
      {"an entry without the final zero", std::string("x\0\0\0", 4), std::string("x\0\0\0\0\0", 6)},
      {"no zero at all", std::string("x\0", 2), std::string("x\0\0\0\0\0", 6)},
      {"the entry's zero alone", std::string("x\0y\0\0\0", 6), std::string("x\0y\0\0\0\0\0", 8)},
      {"an odd length", std::string("x\0y", 3), std::string("x\0y\0\0\0\0\0", 8)},
      {"zeros", std::string(6, '\0'), std::string(6, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KRegistryMultiString list;
    list.SetRawValue(c.raw.size(), reinterpret_cast<const unsigned char*>(c.raw.data()));
    EXPECT_EQ(Raw(list), c.completed);
    const std::vector<std::string> before = Entries(list);
    list += "z";
    std::vector<std::string> after = Entries(list);
    if (!before.empty() || c.completed.size() == 2) {
      std::vector<std::string> expected = before;
      expected.push_back("z");
      EXPECT_EQ(after, expected);
    }
  }
  KRegistryMultiString zeros;
  zeros.SetRawValue(7, nullptr);
  EXPECT_EQ(Raw(zeros), std::string(8, '\0'));
}

TEST_F(MultiStringTest, ListsCopyCompareAndJoin) {
  KRegistryMultiString first("First");
  first += "a";
  first += "bc";
  KRegistryMultiString copy(first);
  EXPECT_STREQ(copy.GetDerivedName(), "First");
  EXPECT_TRUE(copy == first);
  copy += "d";
  EXPECT_TRUE(copy != first);
  KRegistryMultiString assigned;
  assigned = copy;
  EXPECT_EQ(Raw(assigned), Raw(copy));
  assigned = assigned;
  EXPECT_EQ(Raw(assigned), Raw(copy));

  KRegistryMultiString joined;
  joined += "x";
  joined += first;
  EXPECT_EQ(Raw(joined), std::string("x\0\0\0a\0\0\0b\0c\0\0\0\0\0", 16));
  const std::string before = Raw(joined);
  joined += joined;
  EXPECT_EQ(Raw(joined), before);

  joined.Clear();
  EXPECT_EQ(Raw(joined), std::string("\0\0", 2));
  EXPECT_TRUE(joined == KRegistryMultiString());
}

}  // namespace
