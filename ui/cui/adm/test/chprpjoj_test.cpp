// The job-of-jobs page: each menu changes only its own bits of the option word or the log
// options, the member list goes back in its order before them, a member list that cannot be
// written keeps both unwritten, and Escape writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cui/form.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/status.h"

namespace {

using page_fixture::Bytes;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::Word;
using page_fixture::WritesOf;

enum : uint32_t {
  kPage = 0x24010205,  // the member set as well
  kOptions = 0x10207,
  kLog = 0x10203,
  kSetBytes = 4000,
  kJobClass = 0x340,
  kShiftF8 = 0x5B00,
  kF5 = 0x3F00,
};
// A menu's next option, and its previous one.
const std::vector<uint32_t> kNext = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};
const std::vector<uint32_t> kPrevious = {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER};

std::vector<uint32_t> Then(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class JobOfJobsPageTest : public page_fixture::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    hDatabaseView = view_;
    first_ = Add(top_, "Nightly", kJobClass);
    second_ = Add(top_, "Weekly", kJobClass);
  }
  void TearDown() override {
    hDatabaseView = 0;
    PageTest::TearDown();
  }

  // Two member jobs, the second one first.
  Bytes Members() const {
    _tagDTBPRP_SET set{};
    EntClearSet(&set);
    set.members[0] = second_;
    set.members[1] = first_;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&set);
    return Bytes(bytes, bytes + kSetBytes);
  }
  void Serve(uint32_t options) {
    Bytes word = Patterned(4);
    SetWord(&word, 0, options);
    record_standin::Serve(kOptions, word);
    Bytes log = Patterned(800);
    SetWord(&log, 0, (Word(log, 0) & ~7u) | 2);
    record_standin::Serve(kLog, log);
    record_standin::Serve(kPage, Members());
  }

  SVC_GUID first_{}, second_{};
};

struct EditCase {
  const char* what;
  uint32_t options;  // the option word read
  std::vector<uint32_t> keys;
  uint32_t writtenOptions;
  uint32_t logLevel;  // of the log options written
};

TEST_F(JobOfJobsPageTest, EachMenuChangesOnlyItsOwnBits) {
  // The other bits of the option word are a pattern that must survive.
  constexpr uint32_t kOther = 0xA5A5A5A4u & ~3u;
  const std::vector<EditCase> cases = {
      {"execution mode off", kOther | 3, Then({WIN_KEY_DOWN}, kNext), kOther | 2, 2},
      {"execution mode on", kOther | 2, Then({WIN_KEY_DOWN}, kPrevious), kOther | 3, 2},
      {"failure off", kOther | 3, Then({WIN_KEY_DOWN, WIN_KEY_DOWN}, kNext), kOther | 1, 2},
      {"failure on", kOther | 1, Then({WIN_KEY_DOWN, WIN_KEY_DOWN}, kPrevious), kOther | 3, 2},
      {"log level", kOther | 1, kNext, kOther | 1, 7},  // the option after 2
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    record_standin::Reset();
    Serve(c.options);
    Bytes log = Patterned(800);
    SetWord(&log, 0, (Word(log, 0) & ~7u) | c.logLevel);
    EXPECT_EQ(EditPage(object_, kPage, {{Message(0xB00FF), Then(c.keys, {WIN_KEY_F10})}}), SVC_OK);
    const std::vector<record_standin::Write>& writes = record_standin::Writes();
    ASSERT_EQ(writes.size(), 3u);
    // The members first, in their order, then the option word, then the log options.
    EXPECT_EQ(writes[0].propertyId, kPage);
    EXPECT_EQ(writes[0].bytes, Members());
    EXPECT_EQ(writes[1].propertyId, kOptions);
    EXPECT_EQ(Word(writes[1].bytes, 0), c.writtenOptions);
    EXPECT_EQ(writes[2].propertyId, kLog);
    EXPECT_EQ(writes[2].bytes, log);
  }
}

TEST_F(JobOfJobsPageTest, EscapeWritesNothing) {
  Serve(3);
  EXPECT_EQ(EditPage(object_, kPage,
                     {{Message(0xB00FF), Then({WIN_KEY_DOWN}, Then(kNext, {WIN_KEY_ESCAPE}))}}),
            CAD_CANCELLED);
  EXPECT_TRUE(record_standin::Writes().empty());
}

TEST_F(JobOfJobsPageTest, AMemberListThatCannotBeWrittenKeepsTheOptionsUnwritten) {
  Serve(3);
  record_standin::Refuse(kPage, SVC_ACCESS_DENIED);
  EXPECT_EQ(EditPage(object_, kPage, {{Message(0xB00FF), Then(kNext, {WIN_KEY_F10})}}),
            SVC_ACCESS_DENIED);
  EXPECT_TRUE(WritesOf(kOptions).empty());
  EXPECT_TRUE(WritesOf(kLog).empty());
}

// The member list shows the jobs in the set's order; a move with Shift-F8 is the order written.
TEST_F(JobOfJobsPageTest, TheMemberOrderIsTheOrderWritten) {
  Serve(0);
  bool listed = false;
  EXPECT_EQ(EditPage(object_, kPage,
                     {{Message(0xB0030),
                       {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, kShiftF8, WIN_KEY_F10},
                       [&] {
                         const std::string screen = Screen();
                         listed = screen.find("Weekly") < screen.find("Nightly");
                       }}}),
            SVC_OK);
  EXPECT_TRUE(listed);
  ASSERT_EQ(WritesOf(kPage).size(), 1u);
  _tagDTBPRP_SET written{};
  std::memcpy(&written, WritesOf(kPage).front().data(), kSetBytes);
  EXPECT_TRUE(DtbSameObjectId(written.members[0], first_)) << seen_.back();
  EXPECT_TRUE(DtbSameObjectId(written.members[1], second_));
}

// The browse for new members starts at the jobs' folder and lets only the thirteen job classes be
// marked: a job of each marked beside a backup job chosen with F10 joins the list after it, while
// a sort job, a copy job, another job of jobs or a folder marked there stays out, and F10 on one
// chooses nothing.
TEST_F(JobOfJobsPageTest, TheBrowseOffersTheThirteenJobClassesOnly) {
  const SVC_GUID jobs = EntGetFixedObjectIdEx(1);
  const SVC_GUID anchor = Add(jobs, "Anchor", kJobClass);
  struct Case {
    const char* what;
    uint32_t classId;
    bool member;
  };
  const Case cases[] = {
      {"backup", 0x340, true},
      {"verify", 0x342, true},
      {"restore", 0x341, true},
      {"format", 0x350, true},
      {"import", 0x351, true},
      {"erase", 0x352, true},
      {"eject", 0x354, true},
      {"move", 0x355, true},
      {"insert", 0x356, true},
      {"remove", 0x357, true},
      {"clean", 0x358, true},
      {"identify", 0x359, true},
      {"catalog restore", 0x35A, true},
      {"sort", 0x353, false},
      {"copy", 0x35D, false},
      {"job of jobs", 0x330, false},
      {"folder", tree_fixture::kFolderClass, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record_standin::Reset();
    Serve(0);
    const SVC_GUID candidate = Add(jobs, "Candidate", c.classId);
    const uint32_t at = ChildPosition(jobs, candidate), from = ChildPosition(jobs, anchor);
    std::vector<uint32_t> browse(at, WIN_KEY_DOWN);
    browse.push_back(kF5);
    browse.insert(browse.end(), at > from ? at - from : from - at,
                  at > from ? WIN_KEY_UP : WIN_KEY_DOWN);
    browse.push_back(WIN_KEY_F10);
    EXPECT_EQ(
        EditPage(object_, kPage,
                 {{Message(0xB0030), {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_INSERT}},
                  {Message(0xB002F), browse},
                  {Message(0xB0030), {WIN_KEY_F10}}}),
        SVC_OK);
    ASSERT_EQ(WritesOf(kPage).size(), 1u);
    _tagDTBPRP_SET written{};
    std::memcpy(&written, WritesOf(kPage).front().data(), kSetBytes);
    // The members read, then those chosen: the one under the cursor first, then the marked.
    EXPECT_TRUE(DtbSameObjectId(written.members[0], second_));
    EXPECT_TRUE(DtbSameObjectId(written.members[1], first_));
    EXPECT_TRUE(DtbSameObjectId(written.members[2], anchor)) << seen_.back();
    EXPECT_EQ(DtbSameObjectId(written.members[3], candidate), c.member);
    if (!c.member) {
      EXPECT_NE(EntCheckObjectId(&written.members[3]), SVC_OK);
      // Nor is it chosen by F10: the browse stays open until Escape, and nothing joins.
      record_standin::Reset();
      Serve(0);
      std::vector<uint32_t> choose(at, WIN_KEY_DOWN);
      choose.push_back(WIN_KEY_F10);
      EXPECT_EQ(
          EditPage(object_, kPage,
                   {{Message(0xB0030), {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_INSERT}},
                    {Message(0xB002F), choose},
                    {Message(0xB002F), {WIN_KEY_ESCAPE}},
                    {Message(0xB0030), {WIN_KEY_F10}}}),
          SVC_OK);
      ASSERT_EQ(WritesOf(kPage).size(), 1u);
      EXPECT_EQ(WritesOf(kPage).front(), Members());
    }
    Delete(candidate);
  }
}

}  // namespace
