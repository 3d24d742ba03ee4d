// Tests of SvcSort: arrays around the short-sort boundary in every starting order, wide
// elements swapped whole, the comparison's context, and nothing touched for trivial calls.
#include "sup/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sup/status.h"

namespace {

// Sorts generated arrays with SvcSort and compares the outcome with std::sort or with a property
// that the sorted data must have. The comparison functions return a negative, zero or positive
// result and, when given a context, count their calls through it. That counter shows both that the
// context is passed on and that trivial calls compare nothing. The later tests use elements whose
// content reveals a swap that moved only part of them.
int32_t CompareInts(const void* first, const void* second, void* context) {
  if (context != nullptr) ++*static_cast<uint64_t*>(context);
  int a = *static_cast<const int*>(first);
  int b = *static_cast<const int*>(second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Swapping the arguments reverses the order: for 2 and 5 it compares 5 with 2 and returns 1, so 2
// goes after 5.
int32_t Descending(const void* first, const void* second, void* context) {
  return CompareInts(second, first, context);
}

// Takes the array by value, so the caller's copy keeps its starting order and the sorted one is
// returned.
std::vector<int> Sorted(std::vector<int> values, SVC_SORT_COMPARE compare = &CompareInts) {
  EXPECT_EQ(
      SvcSort(values.data(), static_cast<uint32_t>(values.size()), sizeof(int), compare, nullptr),
      SVC_OK);
  return values;
}

std::vector<int> Ascending(size_t count) {
  std::vector<int> values(count);
  std::iota(values.begin(), values.end(), 0);
  return values;
}

// Starting orders of an array of n elements.
struct OrderCase {
  const char* name;
  std::vector<int> (*make)(size_t n);
};

const OrderCase kOrders[] = {
    {"sorted", [](size_t n) { return Ascending(n); }},
    {"reversed",
     [](size_t n) {
       std::vector<int> v = Ascending(n);
       std::reverse(v.begin(), v.end());
       return v;
     }},
    {"allEqual", [](size_t n) { return std::vector<int>(n, 4); }},
    {"twoValues",
     [](size_t n) {
       std::vector<int> v(n);
       // As 7 is odd, this alternates 0, 1, 0, 1 and gives many equal elements spread over the
       // whole array.
       for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>((i * 7) % 2);
       return v;
     }},
    {"organPipe",
     [](size_t n) {
       std::vector<int> v(n);
       // Rises to the middle and falls again: five elements become 0, 1, 2, 1, 0.
       for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(std::min(i, n - 1 - i));
       return v;
     }},
    {"shuffled",
     [](size_t n) {
       std::vector<int> v = Ascending(n);
       // Seeded with the size, so a given size is shuffled the same way in each run and a failure
       // can be repeated.
       std::mt19937 random(static_cast<uint32_t>(n));
       std::shuffle(v.begin(), v.end(), random);
       return v;
     }},
};

TEST(SortTest, EveryStartingOrderComesOutAscending) {
  const size_t kCounts[] = {2, 3, 7, 8, 9, 10, 17, 100, 1000, 4097};
  for (const OrderCase& order : kOrders) {
    for (size_t count : kCounts) {
      std::vector<int> values = order.make(count);
      std::vector<int> expected = values;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Sorted(values), expected) << order.name << " of " << count;
    }
  }
}

TEST(SortTest, TheComparisonDecidesTheOrderAndGetsTheContext) {
  // Index 5 is the shuffled order, so this line depends on the sequence of the entries in kOrders.
  std::vector<int> values = kOrders[5].make(500);
  uint64_t calls = 0;
  ASSERT_EQ(SvcSort(values.data(), 500, sizeof(int), &Descending, &calls), SVC_OK);
  std::vector<int> expected = Ascending(500);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(values, expected);
  EXPECT_GT(calls, 0u);
}

TEST(SortTest, ZeroOrOneElementOrWidthZeroTouchesNothing) {
  struct Case {
    uint32_t count;
    uint32_t width;
  };
  const Case kCases[] = {{0, sizeof(int)}, {1, sizeof(int)}, {5, 0}};
  for (const Case& c : kCases) {
    std::vector<int> values = {5, 4, 3, 2, 1};
    uint64_t calls = 0;
    EXPECT_EQ(SvcSort(values.data(), c.count, c.width, &CompareInts, &calls), SVC_OK);
    EXPECT_EQ(values, (std::vector<int>{5, 4, 3, 2, 1})) << c.count << "/" << c.width;
    // The comparison must not even be called, since with width 0 there is no element to read.
    EXPECT_EQ(calls, 0u);
  }
}

// Elements wider than the swap area, each filled with its key, must move whole.
TEST(SortTest, WideElementsAreSwappedWhole) {
  const uint32_t kWidths[] = {3, 511, 512, 513, 1500};
  for (uint32_t width : kWidths) {
    constexpr uint32_t kCount = 40;
    std::vector<unsigned char> data(static_cast<size_t>(width) * kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
      // 17 and 40 share no factor, so the keys 0, 17, 34, 11 and so on hit each value from 0 to 39
      // exactly once. After sorting, element i must therefore consist of bytes equal to i.
      unsigned char key = static_cast<unsigned char>((i * 17) % kCount);
      std::memset(&data[static_cast<size_t>(i) * width], key, width);
    }
    auto compare = [](const void* a, const void* b, void*) -> int32_t {
      return *static_cast<const unsigned char*>(a) - *static_cast<const unsigned char*>(b);
    };
    ASSERT_EQ(SvcSort(data.data(), kCount, width, compare, nullptr), SVC_OK);
    for (uint32_t i = 0; i < kCount; ++i) {
      const unsigned char* element = &data[static_cast<size_t>(i) * width];
      std::string expected(width, static_cast<char>(i));
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(element), width), expected)
          << "width " << width << " element " << i;
    }
  }
}

TEST(SortTest, RecordsWithEqualKeysKeepTheirPayloads) {
  struct Entry {
    uint32_t key;
    uint32_t payload;
  };
  std::vector<Entry> entries;
  // Gives ten keys with 30 entries each, while the payload i stays unique.
  for (uint32_t i = 0; i < 300; ++i) entries.push_back({(i * 31) % 10, i});
  auto compare = [](const void* a, const void* b, void*) -> int32_t {
    uint32_t x = static_cast<const Entry*>(a)->key;
    uint32_t y = static_cast<const Entry*>(b)->key;
    // Compared rather than subtracted, because the keys are unsigned and 0 - 1 would wrap to a
    // large value.
    return x < y ? -1 : (x > y ? 1 : 0);
  };
  ASSERT_EQ(SvcSort(entries.data(), 300, sizeof(Entry), compare, nullptr), SVC_OK);
  std::vector<uint32_t> payloads;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      ASSERT_LE(entries[i - 1].key, entries[i].key);
    }
    // The key can be recomputed from the payload, for example 13 * 31 = 403 gives 3, so an entry
    // whose halves were separated shows up here.
    EXPECT_EQ(entries[i].key, (entries[i].payload * 31) % 10);
    payloads.push_back(entries[i].payload);
  }
  // The order among equal keys is left open; sorting the payloads only proves that each of 0 to
  // 299 is still there once.
  std::sort(payloads.begin(), payloads.end());
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(payloads[i], i);
}

}  // namespace
