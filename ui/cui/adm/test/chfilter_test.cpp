// Tests of the console administrator's view filter: size bounds shown in a unit that writes
// them back exactly, the range forms showing only the bounds their mode uses, the attribute
// editor and its picker, and the filter form from a tree's F7 writing back what it read.
#include "chfilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/query.h"
#include "tree_fixture.h"

namespace {

using cad_fixture::Step;
using cad_fixture::Typed;
using tree_fixture::TreeTest;

// The units are 64 bits wide so that products such as 1536 * kGiB, which is far above 2^32, do not
// overflow.
constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// One bound and the split expected for it: number shifted left by shift gives the bound back where
// exact is true, and a smaller value where it is false.
struct SizeCase {
  uint64_t bound;
  uint32_t number;
  uint32_t shift;
  bool exact;  // written back as read
};

TEST(SizeBound, TheLargestExactUnitIsShownAndWrittenBackAsRead) {
  // A unit is used only if it divides the bound: 2048 becomes 2 at shift 10, while 1536 is one and
  // a half KiB and stays in bytes. 3 GiB + 1 KiB falls back to KiB, giving 3145729 at shift 10.
  const SizeCase cases[] = {
      {0, 0, 0, true},
      {512, 512, 0, true},
      {1536, 1536, 0, true},
      {2048, 2, 10, true},
      {5 * kMiB, 5, 20, true},
      {3 * kGiB, 3, 30, true},
      {3 * kGiB + kKiB, 3 * 1024 * 1024 + 1, 10, true},
      {1536 * kGiB, 1536, 30, true},
      // A count of bytes too large for 32 bits that no unit divides: rounded down to GB.
      {(uint64_t{1} << 32) + 1, 4, 30, false},
      {(uint64_t{1} << 33) + 3 * kMiB + 5, 8, 30, false},
  };
  for (const SizeCase& c : cases) {
    const CadSizeBound split = PrvSplitSizeBound(c.bound);
    EXPECT_EQ(split.number, c.number) << c.bound;
    EXPECT_EQ(split.shift, c.shift) << c.bound;
    // Compares both ways, so the inexact cases must really lose something: 2^32 + 1 is split into
    // 4 at shift 30 and joined to 2^32, one byte less.
    EXPECT_EQ(PrvJoinSizeBound(split) == c.bound, c.exact) << c.bound;
  }
}

class FilterTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (HasFatalFailure()) return;
    ServiceFilters();
  }
  // The screen's rows cut to the columns of a window.
  static std::string Columns(size_t column, size_t width) {
    std::string text;
    // Reads the screen as it stands at the moment of the call, so a test calls this from a step's
    // hook, while the window in question is still up.
    memory_driver::Screen& screen = memory_driver::Current();
    for (uint32_t row = 0; row < screen.rows; ++row) {
      const std::string line = screen.Row(row);
      // A shorter row adds just its line end; substr with a start behind the end of the string
      // would throw.
      if (line.size() > column) text += line.substr(column, width);
      text += "\n";
    }
    return text;
  }

  // Runs the attribute editor on the caller's mask, which it changes in place, and returns the
  // editor's status once the script is known to be used up.
  uint32_t Attributes(uint32_t* mask, std::vector<Step> steps) {
    Play(std::move(steps));
    const uint32_t status = PrvEditAttributes(mask);
    ExpectPlayed();
    return status;
  }

  DTBFILTER Filter() {
    DTBFILTER filter{};
    EXPECT_EQ(EntGetViewFilter(view_, &filter), SVC_OK);
    return filter;
  }
};

// For a range mode, whether the form should show the lower bound and whether it should show the
// upper one.
struct ModeCase {
  uint32_t mode;
  bool from;
  bool to;
};

TEST_F(FilterTest, ADateRangeShowsOnlyTheBoundsOfItsMode) {
  const ModeCase cases[] = {
      {DTB_RANGE_ANY, false, false},       {DTB_RANGE_BETWEEN, true, true},
      {DTB_RANGE_NOT_BETWEEN, true, true}, {DTB_RANGE_BELOW, false, true},
      {DTB_RANGE_ABOVE, true, false},
  };
  for (const ModeCase& c : cases) {
    // Low and high differ, so bounds that were swapped or overwritten would show in the checks
    // after the Escape.
    DTB_RANGE range{c.mode, 1000, 2000};
    bool from = false, to = false;
    // The hook runs while the form is up, before the step's keys are played; after the Escape
    // there would be no labels left to look for.
    Play({{Message(0xB03A4), {WIN_KEY_ESCAPE}, [&] {
             // The two bounds are joined differently. A from bound counts as shown if either of
             // its texts is there, so a mode without one must hide both; a to bound counts only if
             // both of its texts are there.
             from = Shows(Message(0xB03A6)) || Shows(Message(0xB03A7));
             to = Shows(Message(0xB03A8)) && Shows(Message(0xB03A9));
           }}});
    EXPECT_EQ(PrvEditDateRange(&range), CAD_CANCELLED);
    ExpectPlayed();
    EXPECT_EQ(from, c.from) << "mode " << c.mode;
    EXPECT_EQ(to, c.to) << "mode " << c.mode;
    EXPECT_EQ(range.kind, c.mode) << "Escape changes nothing";
    EXPECT_EQ(range.low, 1000u);
    EXPECT_EQ(range.high, 2000u);
  }
}

TEST_F(FilterTest, TheSizeFormShowsExactUnitsAndKeepsTheBoundsWhenAccepted) {
  // The two bounds need different units: 1536 stays as bytes at shift 0, and 3 GiB becomes 3 at
  // shift 30.
  DTB_SIZE_RANGE range{DTB_RANGE_BETWEEN, 1536, 3 * kGiB};
  Play({{Message(0xB03AE), {WIN_KEY_F10}, [&] {
           // Each bound's line: its number, then its unit.
           EXPECT_TRUE(Shows("1536")) << Screen();
           EXPECT_TRUE(Shows(Message(0xB039C))) << Screen();
           EXPECT_TRUE(Shows(Message(0xB039F))) << Screen();
         }}});
  EXPECT_EQ(PrvEditSizeRange(&range), SVC_OK);
  ExpectPlayed();
  EXPECT_EQ(range.kind, DTB_RANGE_BETWEEN);
  // F10 on the untouched form joins the shown number and unit again, and 1536 at shift 0 and 3 at
  // shift 30 give exactly the bounds passed in.
  EXPECT_EQ(range.low, 1536u);
  EXPECT_EQ(range.high, 3 * kGiB);
}

TEST_F(FilterTest, ThePickerOffersOnlyTheAttributesNotChosen) {
  uint32_t mask = 0x1 | 0x2;
  std::string picker;
  // Insert in the editor opens the picker, F10 there takes its current line, and the last F10
  // accepts the editor. The picker is cut out by its columns, so names drawn elsewhere on the
  // screen do not count as offered.
  EXPECT_EQ(Attributes(&mask, {{Message(0xB0063), {WIN_KEY_INSERT}},
                               {Message(0xB0094), {WIN_KEY_F10}, [&] { picker = Columns(42, 25); }},
                               {Message(0xB0063), {WIN_KEY_F10}}}),
            SVC_OK);
  // The names run in the order of the bits: 0xB0097 and 0xB0098 belong to 0x1 and 0x2, which the
  // mask already holds, and the six after them are still to be chosen.
  EXPECT_EQ(picker.find(Message(0xB0097)), std::string::npos) << picker;
  EXPECT_EQ(picker.find(Message(0xB0098)), std::string::npos) << picker;
  for (uint32_t offered = 0xB0099; offered <= 0xB009E; ++offered)
    EXPECT_NE(picker.find(Message(offered)), std::string::npos) << picker;
  // The picker's current line, the first offered, joins the mask.
  EXPECT_EQ(mask, 0x1u | 0x2u | 0x4u);
}

TEST_F(FilterTest, WithEveryAttributeChosenThePickerIsEmpty) {
  // Eight bits for the eight names 0xB0097 to 0xB009E. The bits are not contiguous: 0x8 has no
  // name and is left out.
  constexpr uint32_t kAll = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100;
  uint32_t mask = kAll;
  std::string picker;
  EXPECT_EQ(Attributes(&mask, {{Message(0xB0063), {WIN_KEY_INSERT}},
                               {Message(0xB0094), {WIN_KEY_F10}, [&] { picker = Columns(42, 25); }},
                               {Message(0xB0063), {WIN_KEY_F10}}}),
            SVC_OK);
  for (uint32_t name = 0xB0097; name <= 0xB009E; ++name)
    EXPECT_EQ(picker.find(Message(name)), std::string::npos) << picker;
  // F10 in the empty picker has no line to take, so the mask comes back as it was and the editor
  // still ends normally.
  EXPECT_EQ(mask, kAll);
}

TEST_F(FilterTest, DeleteRemovesTheCurrentAttributeAndEscapeKeepsTheMask) {
  uint32_t mask = 0x1 | 0x4;
  // The editor starts on its first line, 0x1, so Delete leaves 0x4. In the second run Delete takes
  // that one too, which would give 0, but Escape drops the edit and the caller's mask stays 0x4.
  EXPECT_EQ(Attributes(&mask, {{Message(0xB0063), {WIN_KEY_DELETE, WIN_KEY_F10}}}), SVC_OK);
  EXPECT_EQ(mask, 0x4u);
  EXPECT_EQ(Attributes(&mask, {{Message(0xB0063), {WIN_KEY_DELETE, WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
  EXPECT_EQ(mask, 0x4u);
}

// Gives the view a filter with a known size range, keeps it as the service returns it and then
// opens the tree. The tests drive the filter form from that tree and compare the result with
// before_.
class FilterFormTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    if (HasFatalFailure()) return;
    // Changes only the size range of the filter the view already has, so the other members keep
    // the values the service gave them.
    DTBFILTER filter = Filter();
    filter.sizeRange = {DTB_RANGE_BETWEEN, 1536, 3 * kGiB};
    ASSERT_EQ(EntSetViewFilter(view_, &filter), SVC_OK);
    // Read back after the write, so that the tests compare what the service returns before and
    // after and not the struct that was sent.
    before_ = Filter();
    ASSERT_EQ(before_.sizeRange.low, 1536u);
    ASSERT_NO_FATAL_FAILURE(OpenTree());
  }
  // F7 in the tree, the given keys in the filter form, then Escape leaves the tree.
  void FromTree(std::vector<Step> steps) {
    // Wraps the caller's steps between the key that opens the filter form and the Escape that ends
    // the tree, so a test scripts just what happens inside the form.
    steps.insert(steps.begin(), {"", {0x4100}});
    steps.push_back({"", {WIN_KEY_ESCAPE}});
    Play(std::move(steps));
    // The tree's own status is of no interest here; the tests judge by the script and by the
    // filter read back afterwards.
    SUP_IGNORE_STATUS(WinEditForm(form_));
    ExpectPlayed();
  }
  // From the first line to the include pattern's, past an empty media list.
  static std::vector<uint32_t> ToInclude() { return std::vector<uint32_t>(13, WIN_KEY_DOWN); }
  DTBFILTER before_{};
};

TEST_F(FilterFormTest, AcceptingTheSizeFormUnchangedWritesEveryByteBackAsRead) {
  // Seven Downs reach the size line, and Enter there opens the size form on top of the filter
  // form.
  const std::vector<uint32_t> toSize(7, WIN_KEY_DOWN);
  std::vector<uint32_t> keys = toSize;
  keys.push_back(WIN_KEY_ENTER);
  FromTree({{Message(0xB03B2), keys},
            {Message(0xB03AE), {WIN_KEY_F10}},
            {Message(0xB03B2), {WIN_KEY_F10}}});
  const DTBFILTER after = Filter();
  EXPECT_EQ(after.sizeRange.low, 1536u);
  EXPECT_EQ(after.sizeRange.high, 3 * kGiB);
  // Comparing the whole struct also covers the members that no key touched: accepting the form
  // must not reset or round them.
  EXPECT_EQ(std::memcmp(&after, &before_, sizeof after), 0);
}

TEST_F(FilterFormTest, APatternTypedIsWrittenWhenTheFormIsAccepted) {
  std::vector<uint32_t> keys = ToInclude();
  for (uint32_t key : Typed("D?ily")) keys.push_back(key);
  keys.push_back(WIN_KEY_F10);
  FromTree({{Message(0xB03B2), keys}});
  EXPECT_STREQ(Filter().includeWildcard, "D?ily");
}

TEST_F(FilterFormTest, EscapeInTheFormWritesNothing) {
  std::vector<uint32_t> keys = ToInclude();
  for (uint32_t key : Typed("D?ily")) keys.push_back(key);
  // The first Escape leaves the pattern's line, the second the form.
  FromTree({{Message(0xB03B2), keys}, {"D?ily", {WIN_KEY_ESCAPE, WIN_KEY_ESCAPE}}});
  // The second step waited for the typed text to be on the screen, so the pattern had reached the
  // form before it was given up, and yet the view's filter is unchanged.
  const DTBFILTER escaped = Filter();
  EXPECT_EQ(std::memcmp(&before_, &escaped, sizeof before_), 0);
}

TEST_F(FilterFormTest, AMediumInsertedInTheMediaListIsWrittenWithTheFilterAndNothingElse) {
  // The media dialog runs on a view of its own from the program's context.
  hContext = contexts_.back();
  const SVC_GUID tape = Add(home_, "Tape 9", 0x361);
  // The position among home's children is the number of Downs from the dialog's first line, so the
  // test does not depend on what else home holds.
  std::vector<uint32_t> choose(ChildPosition(home_, tape), WIN_KEY_DOWN);
  choose.push_back(WIN_KEY_F10);
  // Nine Downs reach the media list. The last step then waits for "Tape 9" to appear in the filter
  // form before F10 accepts it.
  std::vector<uint32_t> toMedia(9, WIN_KEY_DOWN);
  toMedia.push_back(WIN_KEY_INSERT);
  FromTree({{Message(0xB03B2), toMedia}, {Message(0xB0035), choose}, {"Tape 9", {WIN_KEY_F10}}});
  hContext = 0;
  DTBFILTER after = Filter();
  EXPECT_EQ(after.mediaIds[0].data[3], tape.data[3]);
  // The one entry meant to change is set back to its old value, so the comparison that follows
  // shows that every other byte stayed the same.
  after.mediaIds[0] = before_.mediaIds[0];
  EXPECT_EQ(std::memcmp(&after, &before_, sizeof after), 0);
}

}  // namespace
