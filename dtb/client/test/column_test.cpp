// Tests of a view's columns and sorting: adding, removing, swapping and setting entries of the
// shown columns, the display settings a view without a detail object keeps, the columns the
// classes offer merged into the available ones, and the comparison of two objects under the
// view's sort settings, including an order of unsigned times that stays consistent.
#include "dtb/column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "catalog_standin.h"
#include "dbcxctx_int.h"
#include "dtb/object.h"

namespace {

using standin::CatalogTest;

// A view type whose filter has the plain detail words 0, 0, 200, 4, 2, 0, 0 and the columns
// name and class name.
constexpr uint32_t kViewType = 14;

// One column gathered from the view's three parallel arrays, with flag taken from words. The
// defaulted comparison lets whole lists be compared, so a value that strays to another entry shows
// up.
struct Entry {
  uint32_t id;
  uint32_t flag;
  uint32_t width;
  bool operator==(const Entry&) const = default;
};

// Fixture with a logged-in context and one view of its own per test, so edits to columns and sort
// settings do not carry over.
class ColumnTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before the login is tried.
    if (HasFatalFailure()) return;
    context_ = LoggedIn();
    ASSERT_EQ(EntAllocateView(context_, nullptr, kViewType, &view_), SVC_OK);
  }

  // The view's shown columns as they stand, every entry below the count.
  std::vector<Entry> Entries() {
    // Reads the stored arrays directly, because EntGetColumns leaves out columns of width 0 and
    // would hide entries the tests need to see.
    DtbPinnedView view(view_);
    EXPECT_EQ(view.status(), SVC_OK);
    std::vector<Entry> out;
    const DTB_COLUMNS& c = view->detail.columns;
    for (uint32_t i = 0; i < c.count; ++i) out.push_back({c.ids[i], c.words[i], c.widths[i]});
    return out;
  }
  // Writes the arrays directly to set up states such as a flag of 1 or a width of 0. There is no
  // bound check, so the caller must pass no more entries than the arrays hold.
  void SetEntries(const std::vector<Entry>& entries) {
    DtbPinnedView view(view_);
    ASSERT_EQ(view.status(), SVC_OK);
    DTB_COLUMNS& c = view->detail.columns;
    // Clears everything first, so no old entry remains above the new count, and the count can
    // serve as the next free index.
    c = DTB_COLUMNS{};
    for (const Entry& e : entries) {
      c.ids[c.count] = e.id;
      c.words[c.count] = e.flag;
      c.widths[c.count] = e.width;
      ++c.count;
    }
  }

  SVC_HANDLE context_ = 0;
  SVC_HANDLE view_ = 0;
};

// The entry EntAddColumn puts in, before a setter gives it a type or width.
constexpr Entry kNew{DTB_COLUMN_NEW, 0, DTB_COLUMN_NEW_WIDTH};

// ---- Shown columns ----

TEST_F(ColumnTest, AddTakesTheSixtyFourthEntryAndRefusesTheSixtyFifth) {
  EXPECT_EQ(Entries(), (std::vector<Entry>{{2, 0, 150}, {4, 0, 125}})) << "the filter's columns";
  std::vector<Entry> expected = Entries();
  ASSERT_EQ(EntAddColumn(view_, 1), SVC_OK);
  // Index 1 puts the new entry between columns 2 and 4, which pushes column 4 to index 2.
  expected.insert(expected.begin() + 1, kNew);
  EXPECT_EQ(Entries(), expected) << "the entries from the index move up";
  ASSERT_EQ(EntAddColumn(view_, 500), SVC_OK);
  expected.push_back(kNew);
  EXPECT_EQ(Entries(), expected) << "an index beyond the count is the end";
  while (Entries().size() < 63) ASSERT_EQ(EntAddColumn(view_, 99), SVC_OK);
  // Marks the last of 63 entries with a width of its own. The insertion at 0 must carry it to
  // index 63, which shows that the move reaches the last place without losing or overwriting it.
  ASSERT_EQ(EntSetColumnWidth(view_, 62, 7), SVC_OK);
  ASSERT_EQ(EntAddColumn(view_, 0), SVC_OK);
  std::vector<Entry> full = Entries();
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(full[0], kNew);
  EXPECT_EQ(full[63], (Entry{DTB_COLUMN_NEW, 0, 7}));
  EXPECT_EQ(full[1], (Entry{2, 0, 150}));
  // Unlike an invalid view, a full list is not reported: the call succeeds, and only the unchanged
  // entries tell that nothing was added.
  EXPECT_EQ(EntAddColumn(view_, 0), SVC_OK);
  EXPECT_EQ(Entries(), full) << "a full list changes nothing";
}

TEST_F(ColumnTest, RemoveSwapAndSettersKeepEachEntryWhole) {
  // Ids and widths all differ, so an operation that moved one array but not the others would give
  // a mismatch.
  const std::vector<Entry> start = {{2, 1, 150}, {4, 0, 125}, {5, 1, 0}, {8, 0, 90}};
  SetEntries(start);
  ASSERT_EQ(EntSwapColumns(view_, 0, 3), SVC_OK);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{8, 0, 90}, {4, 0, 125}, {5, 1, 0}, {2, 1, 150}}));
  // The same swap with the indexes reversed must undo the first one.
  ASSERT_EQ(EntSwapColumns(view_, 3, 0), SVC_OK);
  EXPECT_EQ(Entries(), start);

  // Index errors are no errors and change nothing.
  EXPECT_EQ(EntSwapColumns(view_, 0, 4), SVC_OK);
  EXPECT_EQ(EntRemoveColumn(view_, 4), SVC_OK);
  EXPECT_EQ(EntSetColumnWidth(view_, 4, 1), SVC_OK);
  EXPECT_EQ(EntSetColumnType(view_, 4, 1), SVC_OK);
  EXPECT_EQ(Entries(), start);

  // Each setter touches one field: {4, 0, 125} becomes {0x20003, 0, 125} and then {0x20003, 0,
  // 60}.
  ASSERT_EQ(EntSetColumnType(view_, 1, 0x20003), SVC_OK);
  ASSERT_EQ(EntSetColumnWidth(view_, 1, 60), SVC_OK);
  // Removes the last entry, where nothing has to move down. The removal at 0 further below moves
  // all the others.
  ASSERT_EQ(EntRemoveColumn(view_, 3), SVC_OK);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{2, 1, 150}, {0x20003, 0, 60}, {5, 1, 0}}));
  ASSERT_EQ(EntRemoveColumn(view_, 0), SVC_OK);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{0x20003, 0, 60}, {5, 1, 0}}));

  DTB_COLUMNS shown{};
  ASSERT_EQ(EntGetColumns(view_, &shown), SVC_OK);
  // The hidden column 5 is still stored in the view, but it is neither returned nor counted.
  ASSERT_EQ(shown.count, 1u) << "a width of 0 hides the column";
  EXPECT_EQ(shown.ids[0], 0x20003u);
  EXPECT_EQ(shown.widths[0], 60u);
}

TEST_F(ColumnTest, AViewWithoutADetailObjectKeepsItsFiltersDisplayWords) {
  // Starts at 9, which no check expects, so the zeros must come from the calls.
  uint32_t mode = 9, folder1 = 9, folder2 = 9;
  ASSERT_EQ(EntGetViewDisplayMode(view_, &mode), SVC_OK);
  ASSERT_EQ(EntGetFolderDisplay(view_, &folder1, &folder2), SVC_OK);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(folder1, 0u);
  EXPECT_EQ(folder2, 200u);
  uint32_t sort[4] = {9, 9, 9, 9};
  ASSERT_EQ(EntGetColumnSortInfo(view_, &sort[0], &sort[1], &sort[2], &sort[3]), SVC_OK);
  // The filter's words 4, 2, 0, 0 are both keys followed by both directions, while the getter
  // pairs each key with its direction, giving 4, 0, 2, 0.
  EXPECT_EQ(std::vector<uint32_t>(sort, sort + 4), (std::vector<uint32_t>{4, 0, 2, 0}));

  const uint32_t before = Report(DTB_REQUEST_PUT_PROPERTY).total;
  ASSERT_EQ(EntSetViewDisplayMode(view_, 3), SVC_OK);
  ASSERT_EQ(EntSetFolderDisplay(view_, 1, 320), SVC_OK);
  // The second argument picks the key, 1 for the primary and 0 for the secondary, so the two calls
  // read back as 8, 1, 5, 0.
  ASSERT_EQ(EntSetColumnSortInfo(view_, 1, 8, 1), SVC_OK);
  ASSERT_EQ(EntSetColumnSortInfo(view_, 0, 5, 0), SVC_OK);
  ASSERT_EQ(EntAddColumn(view_, 0), SVC_OK);
  EXPECT_EQ(Report(DTB_REQUEST_PUT_PROPERTY).total, before) << "nothing is stored";
  ASSERT_EQ(EntGetViewDisplayMode(view_, &mode), SVC_OK);
  ASSERT_EQ(EntGetFolderDisplay(view_, &folder1, &folder2), SVC_OK);
  ASSERT_EQ(EntGetColumnSortInfo(view_, &sort[0], &sort[1], &sort[2], &sort[3]), SVC_OK);
  EXPECT_EQ(mode, 3u);
  EXPECT_EQ(folder1, 1u);
  EXPECT_EQ(folder2, 320u);
  EXPECT_EQ(std::vector<uint32_t>(sort, sort + 4), (std::vector<uint32_t>{8, 1, 5, 0}));

  EXPECT_NE(EntAddColumn(view_ + 1, 0), SVC_OK) << "no such view";
  EXPECT_NE(EntGetViewDisplayMode(view_ + 1, &mode), SVC_OK);
}

// ---- Available columns ----

uint32_t OfferUserColumns(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  EXPECT_EQ(r->viewType, kViewType);
  SUP_IGNORE_STATUS(PrvAddInfoColumn(r, 2, 0, 150));
  // The separator is offered on purpose: it must not appear in the merged list.
  SUP_IGNORE_STATUS(PrvAddInfoColumn(r, DTB_COLUMN_SEPARATOR, 0, 10));
  SUP_IGNORE_STATUS(PrvAddInfoColumn(r, 0x20003, 0, 80));
  return SVC_OK;
}

uint32_t OfferGroupColumns(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  // Repeats a column the user class offers, with another flag and a smaller width. The merged
  // entry has flag 1 and keeps the width 80.
  SUP_IGNORE_STATUS(PrvAddInfoColumn(r, 0x20003, 1, 40));
  SUP_IGNORE_STATUS(PrvAddInfoColumn(r, 9, 0, 60));
  return SVC_OK;
}

uint32_t OfferMany(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  // Offers 70 columns without stopping at the limit, so the list has to be capped outside this
  // callback.
  for (uint32_t id = 1; id <= 70; ++id) SUP_IGNORE_STATUS(PrvAddInfoColumn(r, id, 0, 10));
  return SVC_OK;
}

TEST_F(ColumnTest, AvailableColumnsMergeTheClassesColumnsAndEndWithTheGeneralOnes) {
  _tagDTBCLS* user = nullptr;
  _tagDTBCLS* group = nullptr;
  ASSERT_EQ(EntGetClass(OBJ_USER, &user), SVC_OK);
  ASSERT_EQ(EntGetClass(0x272, &group), SVC_OK);
  // The original callbacks are kept so that they can be put back at the end of the test.
  const auto keepUser = user->GetInfoColumns;
  const auto keepGroup = group->GetInfoColumns;
  user->GetInfoColumns = OfferUserColumns;
  group->GetInfoColumns = OfferGroupColumns;
  {
    DtbPinnedView view(view_);
    ASSERT_EQ(view.status(), SVC_OK);
    // Empties the class list first, so that only the two classes set below contribute columns.
    std::memset(view->filter.includeClasses, 0, sizeof view->filter.includeClasses);
    view->filter.includeClasses[0].classId = OBJ_USER;
    view->filter.includeClasses[1].classId = 0x272;
    // With both flag words at 0, neither class is filtered out in the first query.
    view->filter.excludedFlags = 0;
    view->filter.requiredFlags = 0;
  }
  DTB_COLUMNS list{};
  ASSERT_EQ(EntGetAvailableColumns(view_, &list), SVC_OK);
  std::vector<Entry> got;
  for (uint32_t i = 0; i < list.count; ++i)
    got.push_back({list.ids[i], list.words[i], list.widths[i]});
  // Three merged class columns come first in the order they were offered, then the five general
  // ones. Once both classes are excluded, only those five remain.
  const std::vector<Entry> expected = {{2, 0, 150},        {0x20003, 1, 80},   {9, 0, 60},
                                       {0xFF00F0, 0, 100}, {0xFF00F1, 0, 100}, {0xFF00F2, 0, 100},
                                       {0xFF00F3, 0, 100}, {0xFF00F4, 0, 100}};
  EXPECT_EQ(got, expected);

  // Virtual classes are left out when the filter excludes them.
  {
    DtbPinnedView view(view_);
    view->filter.excludedFlags = 0x200;
  }
  ASSERT_EQ(EntGetAvailableColumns(view_, &list), SVC_OK);
  EXPECT_EQ(list.count, 5u) << "users and groups are virtual classes";

  // A class list holds at most 63 entries.
  user->GetInfoColumns = OfferMany;
  ASSERT_EQ(EntGetClassColumns(OBJ_USER, kViewType, &list), SVC_OK);
  EXPECT_EQ(list.count, uint32_t{DTB_COLUMN_MAX});
  // Ids were offered from 1 upwards, so index 62 holds 63: the first 63 are kept and 64 to 70 are
  // dropped.
  EXPECT_EQ(list.ids[62], 63u);
  EXPECT_NE(EntGetClassColumns(0xFFF, kViewType, &list), SVC_OK) << "no such class";
  user->GetInfoColumns = keepUser;
  group->GetInfoColumns = keepGroup;
}

// ---- Sorting ----

_tagDTBOBJECT Object(uint32_t classId, const char* name, uint32_t flags = 0) {
  // All fields start at zero, so two objects tie on whatever a test does not set. The copy stops
  // one byte short of the array, which leaves the name terminated.
  _tagDTBOBJECT o{};
  o.classId = classId;
  o.flags = flags;
  std::strncpy(o.name, name, sizeof o.name - 1);
  return o;
}

// One comparison under given sort settings. The order is meaningful only when the status is
// SVC_OK.
struct SortCase {
  const char* what;
  uint32_t primary, primaryDirection, secondary, secondaryDirection;
  _tagDTBOBJECT first, second;
  uint32_t status;
  int32_t order;
};

TEST_F(ColumnTest, ComparisonFollowsTheSortKeysDirectionsAndTheDefaultOrder) {
  _tagDTBOBJECT mediaA = Object(OBJ_MEDIA, "m");
  // Copied before the words are set, so the two differ in word 0 alone.
  _tagDTBOBJECT mediaB = mediaA;
  mediaA.otherInfo[0] = 5;
  mediaB.otherInfo[0] = 9;
  const _tagDTBOBJECT job = Object(0x340, "j");
  _tagDTBOBJECT big = Object(0x603, "x");
  // 2^32 against 2^32 - 1 for the small one. Comparing the low words alone would reverse the
  // result.
  big.dataSizeHigh = 1;
  _tagDTBOBJECT small = Object(0x603, "x");
  small.dataSizeLow = 0xFFFFFFFF;
  _tagDTBOBJECT late = Object(0x603, "x");
  // The difference to the early time is 0x80000000, negative as a signed 32-bit number, so a
  // comparison by signed subtraction would put the later time first.
  late.modifyTime = 0x90000000;
  _tagDTBOBJECT early = Object(0x603, "x");
  early.modifyTime = 0x10000000;
  // Its name sorts after the others, so it can come first only because containers precede other
  // objects.
  const _tagDTBOBJECT folder = Object(0x602, "z", 0x20);
  const _tagDTBOBJECT lowerA = Object(0x603, "a");
  const _tagDTBOBJECT upperB = Object(0x603, "B");
  const SortCase kCases[] = {
      {"media by word 0", 0x20003, 0, 2, 0, mediaA, mediaB, SVC_OK, -1},
      {"media after a job", 0x20003, 0, 2, 0, mediaA, job, SVC_OK, 1},
      {"a job before media", 0x20003, 0, 2, 0, job, mediaA, SVC_OK, -1},
      {"descending names", 2, 1, 4, 0, upperB, lowerA, SVC_OK, -1},
      {"names without case", 2, 0, 4, 0, lowerA, upperB, SVC_OK, -1},
      {"sizes as 64 bits", 5, 0, 2, 0, big, small, SVC_OK, 1},
      {"times beyond 2^31", 8, 0, 2, 0, late, early, SVC_OK, 1},
      {"times beyond 2^31, descending", 8, 1, 2, 0, late, early, SVC_OK, -1},
      {"a tie falls to the secondary key", 8, 0, 2, 1, lowerA, upperB, SVC_OK, 1},
      {"then containers first", 8, 0, 5, 0, lowerA, folder, SVC_OK, 1},
      {"then names", 8, 0, 5, 0, upperB, lowerA, SVC_OK, 1},
      {"no comparison for the class name text", 3, 0, 2, 0, lowerA, upperB, 2, 0},
      {"nor for an unknown key", 0x77, 0, 2, 0, lowerA, upperB, 2, 0},
      {"nor as secondary key", 8, 0, 3, 0, lowerA, upperB, 2, 0},
  };
  for (const SortCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(EntSetColumnSortInfo(view_, 1, c.primary, c.primaryDirection), SVC_OK);
    ASSERT_EQ(EntSetColumnSortInfo(view_, 0, c.secondary, c.secondaryDirection), SVC_OK);
    // No comparison gives 99, so a success that leaves the result unwritten is caught.
    int32_t order = 99;
    EXPECT_EQ(EntCompareSortItems(view_, &c.first, &c.second, &order), c.status);
    if (c.status == SVC_OK) {
      EXPECT_EQ(order, c.order);
    }
  }

  // The default order: elements by their word 9, anything else by name.
  _tagDTBOBJECT driveA = Object(0x251, "b");
  _tagDTBOBJECT driveB = Object(0x251, "a");
  // The words run opposite to the names, so an order of -1 can only come from word 9.
  driveA.otherInfo[9] = 1;
  driveB.otherInfo[9] = 2;
  int32_t order = 0;
  ASSERT_EQ(EntDefaultCompareSortItems(view_, &driveA, &driveB, &order), SVC_OK);
  EXPECT_EQ(order, -1);
  ASSERT_EQ(EntDefaultCompareSortItems(view_, &folder, &lowerA, &order), SVC_OK);
  EXPECT_EQ(order, -1);
}

// Times spread over the whole unsigned range: a comparison by signed difference would put
// some triples in a cycle; the three-way one gives one consistent order.
TEST_F(ColumnTest, RandomUnsignedTimesAcrossTwoToTheThirtyFirstSortConsistently) {
  const uint32_t seed = std::random_device{}();
  // The seed differs on each run and is printed with a failure, so the failing data can be
  // produced again.
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  for (uint32_t key : {8u, 11u, 19u}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(EntSetColumnSortInfo(view_, 1, key, 0), SVC_OK);
    std::vector<_tagDTBOBJECT> objects(600, Object(0x603, "same"));
    for (size_t i = 0; i < objects.size(); ++i) {
      // A third of the times fall in 0x7FFFFFF0 to 0x80000017, on both sides of 2^31. These 200
      // objects share 40 values, five each, so ties occur as well.
      const uint32_t time = i % 3 == 0 ? 0x7FFFFFF0u + static_cast<uint32_t>(i % 40) : random();
      // All three time fields get the same value, so the result can be checked through modifyTime
      // whichever field the key reads.
      objects[i].modifyTime = objects[i].backupTime = objects[i].selectedInsTime = time;
    }
    auto less = [&](const _tagDTBOBJECT& a, const _tagDTBOBJECT& b) {
      int32_t order = 0;
      EXPECT_EQ(EntCompareSortItems(view_, &a, &b, &order), SVC_OK);
      // Equal times must give false both ways, since std::stable_sort requires a strict ordering.
      return order < 0;
    };
    std::stable_sort(objects.begin(), objects.end(), less);
    for (size_t i = 1; i < objects.size(); ++i)
      ASSERT_LE(objects[i - 1].modifyTime, objects[i].modifyTime) << i;
    for (int i = 0; i < 2000; ++i) {
      const auto& a = objects[random() % objects.size()];
      const auto& b = objects[random() % objects.size()];
      const auto& c = objects[random() % objects.size()];
      // By signed difference, 0 comes before 0x60000000 and that before 0xC0000000, yet 0xC0000000
      // comes before 0. Random triples would reveal such a cycle, which a check of sorted
      // neighbours could miss.
      if (less(a, b) && less(b, c)) {
        ASSERT_TRUE(less(a, c));
      }
    }
  }
}

}  // namespace
