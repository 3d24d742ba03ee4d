// Tests of the options page of backup, restore and verify jobs: the fields each class shows, the
// record table (each menu changes only its bits of the option word, both records otherwise go
// back as read), spanning offered only with write modes 1 and 2, and the advanced form: its
// platform options, the registry pair, and a cancelled edit that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cui/form.h"
#include "page_fixture.h"
#include "record_standin.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

using page_fixture::Bytes;
using page_fixture::Patterned;
using page_fixture::SetWord;
using page_fixture::Word;
using page_fixture::WritesOf;

constexpr uint32_t kOptions = 0x10208;
constexpr uint32_t kLog = 0x10203;
constexpr uint32_t kOptionsBytes = 31;
constexpr uint32_t kLogBytes = 800;
enum : uint32_t { kBackup = 0x340, kRestore = 0x341, kVerify = 0x342 };

// An option word whose menus all show a value they offer: every mode 0, write mode 1 so that
// spanning is offered; the other bits as the pattern has them.
Bytes OptionRecord() {
  Bytes record = Patterned(kOptionsBytes);
  const uint32_t menus = 0x3 | 0xC | 0x40 | 0x1C00 | 0x2000 | 0x10000;
  SetWord(&record, 0, (Word(record, 0) & ~menus) | 1);
  return record;
}

const std::vector<uint32_t> kNext = {WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_ENTER};
const std::vector<uint32_t> kPrevious = {WIN_KEY_ENTER, WIN_KEY_UP, WIN_KEY_ENTER};

class JobOptionsTest : public page_fixture::PageTest {
 protected:
  SVC_GUID Job(uint32_t classId, const Bytes& options) {
    const SVC_GUID job = Add(top_, "Job", classId);
    record_standin::Reset();
    record_standin::Serve(kOptions, options);
    record_standin::Serve(kLog, Patterned(kLogBytes));
    return job;
  }
  static std::vector<uint32_t> Keys(std::vector<uint32_t> keys, const std::vector<uint32_t>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  }
};

TEST_F(JobOptionsTest, EachJobClassShowsItsOwnFields) {
  const struct {
    uint32_t classId;
    std::vector<uint32_t> shown;
  } cases[] = {{kBackup, {1, 2, 3, 5, 6, 7, 9}}, {kRestore, {1, 8, 9}}, {kVerify, {1, 4, 9}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classId);
    const SVC_GUID job = Job(c.classId, OptionRecord());
    void* page = nullptr;
    ASSERT_EQ(PrvCreatePage(view_, &job, kOptions, nullptr, CAD_PAGE_SHEET, &page), SVC_OK);
    ASSERT_NE(page, nullptr);
    const SVC_HANDLE form = static_cast<UsrForm*>(page)->form;
    for (uint32_t field = 1; field <= 9; ++field) {
      WinFldCtl* record = nullptr;
      ASSERT_EQ(WinGetField(form, field, &record), SVC_OK) << field;
      const bool shown = std::find(c.shown.begin(), c.shown.end(), field) != c.shown.end();
      EXPECT_EQ((record->flags & WIN_FIELD_HIDDEN) == 0, shown) << field;
    }
    EXPECT_EQ(PrvDestroyPage(view_, &job, kOptions, 0, page), SVC_OK);
    Delete(job);
  }
  // Another class has no options page.
  const SVC_GUID folder = Job(tree_fixture::kFolderClass, OptionRecord());
  void* page = nullptr;
  EXPECT_EQ(PrvCreatePage(view_, &folder, kOptions, nullptr, CAD_PAGE_SHEET, &page),
            CAD_NOT_HANDLED);
  EXPECT_EQ(page, nullptr);
}

TEST_F(JobOptionsTest, AnEditChangesOnlyItsBitsAndTheRestGoesBackAsRead) {
  const struct {
    const char* what;
    uint32_t classId;
    std::vector<uint32_t> keys;
    uint32_t set, cleared;  // of the option word
    uint32_t excluded;      // bits the save adds to the exclusion word
  } cases[] = {
      {"backup mode", kBackup, Keys({WIN_KEY_DOWN}, kNext), 0x400, 0, 0},
      {"verify after the backup", kBackup, Keys({WIN_KEY_DOWN, WIN_KEY_DOWN}, kNext), 0x4, 0, 0},
      {"write mode", kBackup, Keys({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN}, kNext), 0x2, 0x1, 0},
      {"spanning", kBackup, Keys(std::vector<uint32_t>(4, WIN_KEY_DOWN), kNext), 0x10000, 0, 0},
      {"change detection", kBackup, Keys(std::vector<uint32_t>(5, WIN_KEY_DOWN), kNext), 0x40, 0,
       0},
      {"restore over newer", kRestore, Keys({WIN_KEY_DOWN}, kPrevious), 0x2000, 0, 0},
      {"verify mode", kVerify, Keys({WIN_KEY_DOWN}, kNext), 0x8, 0x4, 0},
      // The advanced form of a backup opens on its first option; the fifth is included, and a
      // no excludes it.
      {"an excluded option", kBackup,
       Keys(std::vector<uint32_t>(6, WIN_KEY_DOWN),
            Keys({WIN_KEY_ENTER, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN},
                 Keys(kNext, {WIN_KEY_F10}))),
       0, 0, 0x400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes read = OptionRecord();
    // The verify job's mode starts at 4, the first value its menu offers.
    if (c.classId == kVerify) SetWord(&read, 0, Word(read, 0) | 0x4);
    SetWord(&read, 0x18, Word(read, 0x18) & ~c.excluded);
    const SVC_GUID job = Job(c.classId, read);
    std::vector<uint32_t> keys = c.keys;
    keys.push_back(WIN_KEY_F10);
    EXPECT_EQ(EditPage(job, kOptions, {{Message(0xB019C), keys}}), SVC_OK);
    Bytes expected = read;
    SetWord(&expected, 0, (Word(read, 0) & ~c.cleared) | c.set);
    SetWord(&expected, 0x18, Word(read, 0x18) | c.excluded);
    EXPECT_EQ(WritesOf(kOptions), std::vector<Bytes>{expected}) << seen_.back();
    EXPECT_EQ(WritesOf(kLog), std::vector<Bytes>{Patterned(kLogBytes)});
    Delete(job);
  }
}

// A job's sheet shows the pages the catalog lists for it: the options among them.
TEST_F(JobOptionsTest, TheOptionsPageAJobsSheetListsEditsTheOptions) {
  constexpr uint32_t kListedOptions = 0x40010208;
  const Bytes read = OptionRecord();
  const SVC_GUID job = Job(kBackup, read);
  DTBPAGE pages{};
  ASSERT_EQ(EntGetPages(view_, &job, &pages), SVC_OK);
  const uint32_t* begin = pages.ids;
  const uint32_t* end = begin + std::min<uint32_t>(pages.count, DTB_PAGES);
  ASSERT_NE(std::find(begin, end, kListedOptions), end);
  std::vector<uint32_t> keys = Keys({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN}, kNext);
  keys.push_back(WIN_KEY_F10);
  EXPECT_EQ(EditPage(job, kListedOptions, {{Message(0xB019C), keys}}), SVC_OK);
  Bytes expected = read;
  SetWord(&expected, 0, (Word(read, 0) & ~0x1u) | 0x2);
  EXPECT_EQ(WritesOf(kOptions), std::vector<Bytes>{expected});
}

TEST_F(JobOptionsTest, SpanningIsOfferedOnlyWithWriteModesOneAndTwo) {
  for (const uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    Bytes read = OptionRecord();
    SetWord(&read, 0, (Word(read, 0) & ~0x3u) | mode);
    const SVC_GUID job = Job(kBackup, read);
    std::vector<uint32_t> keys(4, WIN_KEY_DOWN);
    keys.push_back(WIN_KEY_ENTER);
    EXPECT_EQ(EditPage(job, kOptions,
                       {{Message(0xB019C), keys},
                        {Message(0xB0095), {WIN_KEY_ESCAPE}},
                        {"", {WIN_KEY_ESCAPE}}}),
              CAD_CANCELLED);
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].find(Message(0xB0096)) != std::string::npos, mode != 0) << seen_[1];
    Delete(job);
  }
}

// Choosing write mode 1 and leaving its field offers spanning at once.
TEST_F(JobOptionsTest, LeavingTheWriteModeOnOneOffersSpanning) {
  Bytes read = OptionRecord();
  SetWord(&read, 0, Word(read, 0) & ~0x3u);
  const SVC_GUID job = Job(kBackup, read);
  // The chosen mode moves the cursor on to the span field.
  EXPECT_EQ(EditPage(job, kOptions,
                     {{Message(0xB019C), Keys({WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_DOWN}, kNext)},
                      {"", {WIN_KEY_ENTER}},
                      {Message(0xB0096), {WIN_KEY_ESCAPE}},
                      {"", {WIN_KEY_ESCAPE}}}),
            CAD_CANCELLED);
}

// The advanced form shows the general options of each class, and a restore's or a verify's for
// the Windows platform; a backup offers no platform choice.
TEST_F(JobOptionsTest, TheAdvancedFormShowsTheOptionsOfTheClassAndPlatform) {
  const struct {
    uint32_t classId;
    uint32_t platform;
    std::vector<uint32_t> shown;  // fields
  } cases[] = {
      {kBackup, 255, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {kRestore, 255, {2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 22}},
      {kRestore, 1, {19, 20, 21}},
      {kVerify, 255, {2, 3, 6}},
      {kVerify, 1, {18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.classId) + " " + std::to_string(c.platform));
    // The whole registry not chosen, so that its system part is offered.
    Bytes read = OptionRecord();
    SetWord(&read, 0x18, 0x100000);
    const SVC_GUID job = Job(c.classId, read);
    std::vector<uint32_t> keys(c.classId == kBackup ? 6 : 2, WIN_KEY_DOWN);
    keys.push_back(WIN_KEY_ENTER);
    std::vector<uint32_t> platform = c.platform == 1 ? kNext : std::vector<uint32_t>{};
    EXPECT_EQ(EditPage(job, kOptions,
                       {{Message(0xB019C), keys},
                        {Message(0xB01A8), platform},
                        {"", {WIN_KEY_ESCAPE}},
                        {"", {WIN_KEY_ESCAPE}}}),
              CAD_CANCELLED);
    ASSERT_GE(seen_.size(), 3u);
    const std::string& screen = seen_[2];
    EXPECT_EQ(screen.find(Message(0xB01A9)) != std::string::npos, c.classId != kBackup) << screen;
    for (uint32_t field = 2; field <= 22; ++field) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), field) != c.shown.end();
      EXPECT_EQ(screen.find(Message(0xB01A8 + field, 40)) != std::string::npos, shown)
          << field << "\n"
          << screen;
    }
    Delete(job);
  }
}

// A restore's Windows options: the registry's system part is offered while the whole registry
// is not chosen, and choosing it clears the part.
TEST_F(JobOptionsTest, ARestoresPlatformOptionsAndTheRegistryPair) {
  Bytes read = OptionRecord();
  SetWord(&read, 0x18, 0x100000);  // every option included but the whole registry
  const SVC_GUID job = Job(kRestore, read);
  const std::string general = Message(0xB01AA), registry = Message(0xB01BB),
                    part = Message(0xB01BC);
  EXPECT_EQ(EditPage(job, kOptions,
                     {{Message(0xB019C), {WIN_KEY_DOWN, WIN_KEY_DOWN, WIN_KEY_ENTER}},
                      {general, Keys(kNext, {})},
                      {registry, Keys(kPrevious, {})},
                      {"", {WIN_KEY_F10}},
                      {"", {WIN_KEY_F10}}}),
            SVC_OK);
  ASSERT_GE(seen_.size(), 4u);
  EXPECT_EQ(seen_[1].find(registry), std::string::npos) << "general options first\n" << seen_[1];
  EXPECT_NE(seen_[2].find(part), std::string::npos) << seen_[2];
  EXPECT_EQ(seen_[2].find(general), std::string::npos) << seen_[2];
  EXPECT_EQ(seen_[3].find(part), std::string::npos) << "the whole registry chosen\n" << seen_[3];
  Bytes expected = read;
  SetWord(&expected, 0x18, 0x200000);
  EXPECT_EQ(WritesOf(kOptions), std::vector<Bytes>{expected});
}

// The log file is named on the advanced log options form: chosen as HTML, the cursor is on the
// file at once, and the page writes the file typed with the format; the rest as read.
TEST_F(JobOptionsTest, TheLogFileNamedOnTheLogOptionsFormIsWritten) {
  constexpr uint32_t kFileAt = 4, kFileBytes = 512, kAddressAt = 516;
  Bytes log = Patterned(kLogBytes);
  SetWord(&log, 0, (Word(log, 0) & ~(0x7u | 0xF00u | 0x30000u | 0x1000000u)) | 1);
  std::fill(log.begin() + kFileAt, log.begin() + kFileAt + kFileBytes, 0);
  // An address ended within its field: the form shows a text without an end cut to the field.
  log[kAddressAt + 40] = 0;
  const Bytes read = OptionRecord();
  const SVC_GUID job = Job(kBackup, read);
  record_standin::Serve(kLog, log);
  std::vector<uint32_t> keys = {WIN_KEY_DOWN, WIN_KEY_ENTER, 'H', 'T', 'M', 'L', WIN_KEY_ENTER};
  const std::string file = "/backups/logs/run.html";
  keys.insert(keys.end(), file.begin(), file.end());
  keys.push_back(WIN_KEY_F10);
  EXPECT_EQ(EditPage(job, kOptions,
                     {{Message(0xB019C), {WIN_KEY_ENTER}},
                      {Message(CAD_MSG_LOG_TITLE), keys},
                      {Message(0xB019C), {WIN_KEY_F10}}}),
            SVC_OK);
  Bytes expected = log;
  SetWord(&expected, 0, Word(log, 0) | 0x100);
  std::copy(file.begin(), file.end(), expected.begin() + kFileAt);
  EXPECT_EQ(WritesOf(kLog), std::vector<Bytes>{expected}) << seen_.back();
  EXPECT_EQ(WritesOf(kOptions), std::vector<Bytes>{read});
}

TEST_F(JobOptionsTest, ACancelledAdvancedEditChangesNothing) {
  const Bytes read = OptionRecord();
  const SVC_GUID job = Job(kBackup, read);
  std::vector<uint32_t> keys(6, WIN_KEY_DOWN);
  keys.push_back(WIN_KEY_ENTER);
  EXPECT_EQ(EditPage(job, kOptions,
                     {{Message(0xB019C), keys},
                      {Message(0xB01AA), Keys(kNext, {WIN_KEY_ESCAPE})},
                      {"", {WIN_KEY_F10}}}),
            SVC_OK);
  EXPECT_EQ(WritesOf(kOptions), std::vector<Bytes>{read});
}

}  // namespace
