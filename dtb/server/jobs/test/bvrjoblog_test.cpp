// Tests of the job log sections of backup, verify and restore tasks over a running task: the
// log options line and the mode lines by job kind, the media headings with their barcode and
// the figures the medium knows, host periods and streams, and the devices that held a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bvr_fixture.h"
#include "dbsxaudit_int.h"
#include "dbsxdel_int.h"
#include "dbsxjlogbvr_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxoid_int.h"
#include "dbsxpath_int.h"
#include "dbsxsel_int.h"
#include "dbsxtsklog_int.h"
#include "dtb/class.h"
#include "dtb/crypto.h"
#include "dtb/texts.h"
#include "joblog_records.h"
#include "sup/message.h"

namespace {

using joblog_records::Line;
using namespace store_fixture;

// Class numbers for the catalog objects the tests create. kVerifyJob is handed to As as a job
// kind, to contrast with CNT_JOB_BACKUP.
constexpr uint32_t kMachine = 0x403;
constexpr uint32_t kTape = 0x251;
constexpr uint32_t kVerifyJob = 0x342;

// An id without a message yields an empty string, since a std::string must not be built from null.
// Such an id therefore compares equal to an empty log text.
std::string Text(uint32_t id) {
  const char* text = SvcGetMessagePtr(id);
  return text != nullptr ? text : "";
}

// A record's type word carries the line kind in its low 24 bits and the section in the bits of
// DTB_LOG_SECTION_MASK, so tests compare the two parts separately.
uint32_t Type(const Line& line) {
  return line.type & 0xFFFFFF;
}
uint32_t Section(const Line& line) {
  return line.type & DTB_LOG_SECTION_MASK;
}

// Fixture for the section writers that take the runner. Tests fill the runner's media, host and
// device lists by hand, choose the job kind and log options with As, and compare what one writer
// call adds to the job's log with the catalog's own texts and paths.
class BvrJobLogTest : public bvr_fixture::RunnerTest {
 protected:
  // Runs the section writer as the runner does: task lock, then the database lock.
  uint32_t Write(uint32_t (*writer)(DTBTSK_BVR*)) {
    // The writers expect both locks to be held by their caller. The guard lives inside the lambda,
    // so the database lock is released before the task lock; if it cannot be taken, its status is
    // returned and the writer is not run.
    return Locked([&] {
      const PrvDatabaseGuard lock;
      return lock.held() ? writer(runner_.get()) : lock.status();
    });
  }

  // The lines the writer added.
  std::vector<Line> Written(uint32_t (*writer)(DTBTSK_BVR*), uint32_t expected = SVC_OK) {
    // The log keeps growing over a test, so the earlier lines are counted first and cut off
    // afterwards. A loop over several cases thus sees just the lines of its own call. This relies
    // on writers appending and leaving earlier records in place.
    const size_t before = joblog_records::Lines(HiveBytes(job_, task_->logNumber)).size();
    EXPECT_EQ(Write(writer), expected);
    auto lines = joblog_records::Lines(HiveBytes(job_, task_->logNumber));
    return std::vector<Line>(lines.begin() + static_cast<long>(before), lines.end());
  }

  // Takes the database lock itself, for this one lookup, so the tests call it after the writer has
  // returned and not from inside a guarded block.
  std::string DisplayPath(const SVC_GUID& id) {
    char path[4608] = {};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetDisplayPath(&engine_, &id, 0, sizeof path, path), SVC_OK);
    }
    return path;
  }

  // The medium's information record: its label, sizes and the bytes written since its format,
  // from which the catalog works the compression ratio out when `ratioValid` is set.
  void SetMediaInfo(const SVC_GUID& medium, const char* label, uint64_t capacity,
                    uint64_t remaining, uint64_t written, bool ratioValid) {
    // Fields are poked at their byte offsets in a zeroed record: bytes written at 60, label at 68,
    // capacity at 324, remaining at 332, the ratio flag at 344. The offsets must follow the layout
    // the catalog reads.
    std::vector<uint8_t> info(DTB_MEDIA_INFO_BYTES);
    // At most 255 characters are copied, so byte 323 stays zero and ends the label just before the
    // capacity at 324.
    std::strncpy(reinterpret_cast<char*>(info.data() + 68), label, 255);
    Put64(info.data() + 60, written);
    Put64(info.data() + 324, capacity);
    Put64(info.data() + 332, remaining);
    Put32(info.data() + 344, ratioValid ? 1 : 0);
    EXPECT_EQ(Put(engine_, medium, DTB_PRP_MEDIA_INFO, info), SVC_OK);
  }

  void SetBarcode(const SVC_GUID& medium, const char* barcode) {
    std::vector<uint8_t> property(DTB_MEDIA_PROPERTY_BYTES);
    // The property is read first and written back whole, so that setting the barcode keeps its
    // other fields.
    EXPECT_EQ(Get(engine_, medium, DTB_MEDIA_PROPERTY, &property), SVC_OK);
    std::strncpy(reinterpret_cast<char*>(property.data() + DTB_MEDIA_BARCODE_AT), barcode,
                 DTB_MEDIA_KEY_TEXT_BYTES - 1);
    EXPECT_EQ(Put(engine_, medium, DTB_MEDIA_PROPERTY, property), SVC_OK);
  }
};

// Each case switches the same running task to other options and looks for the one line labelled
// 0x1E004F. The value 3 has no text of its own and must still give a line, with an empty second
// text; 0x10 | 2 must read exactly like 2.
TEST_F(BvrJobLogTest, TheLogOptionsLineNamesEachKnownSetting) {
  const struct {
    uint32_t options;
    uint32_t text;  // 0: an empty text
  } cases[] = {
      {0, 0x1E004A}, {1, 0x1E004B}, {2, 0x1E004D},        {5, 0x1E004C},
      {7, 0x1E004E}, {3, 0},        {0x10 | 2, 0x1E004D},  // only the low three bits count
  };
  for (const auto& c : cases) {
    As(CNT_JOB_BACKUP, c.options);
    const auto lines = Written(PrvBVRLogJobOptions);
    const std::string label = Text(0x1E004F);
    // Points into `lines`, which lives for the whole pass of the loop. Without a break the last
    // match wins. The ASSERT below ends the test before a null pointer could be read.
    const Line* found = nullptr;
    for (const Line& line : lines)
      if (line.first == label && Section(line) == uint32_t{DTB_LOG_SECTION_JOB}) found = &line;
    ASSERT_NE(found, nullptr) << c.options;
    EXPECT_EQ(Type(*found), uint32_t{DTB_LOG_STRING_STRING}) << c.options;
    EXPECT_EQ(found->value, 0u) << c.options;
    EXPECT_EQ(found->second, c.text != 0 ? Text(c.text) : std::string()) << c.options;
  }
}

TEST_F(BvrJobLogTest, ABackupJobLogsSixModesAndTheCompressionAVerifyJobOnlyItsMode) {
  // Incremental, quick verify, overwrite, split, force to append, with compression type 2.
  const uint32_t mode = 0x400 | 0x8 | 0x2 | 0x10000 | 0x40;
  // The mode word is at the start of the job options and the compression type 16 bytes further on.
  Put32(runner_->jobOptions, mode);
  Put32(runner_->jobOptions + 16, 2);
  // The expected texts come from the same lookup functions the product offers, so the test pins
  // which group stands under which label and in what order, not the wording. The order here is the
  // order of the lines in the log.
  const std::vector<std::pair<uint32_t, std::string>> backup = {
      {0x280350, EntGetJobOptionOfType(mode, DTB_JOB_OPTION_BACKUP_MODE)},
      {0x28034E, EntGetJobOptionOfType(mode, DTB_JOB_OPTION_VERIFY_MODE)},
      {0x28034D, EntGetJobOptionOfType(mode, DTB_JOB_OPTION_WRITE_MODE)},
      {0x28034B, EntGetJobOptionOfType(mode, DTB_JOB_OPTION_SPAN_MODE)},
      {0x28034C, EntGetJobOptionOfType(mode, DTB_JOB_OPTION_PROMPT_MODE)},
      {0x28033C, EntGetJobOptionOfType(mode, DTB_JOB_OPTION_GROUP_5)},
      {0x28033D, EntGetCompressionString(2)},
  };
  // Entry 1 is the verify mode, the single mode line a verify job gets, with the same text as in a
  // backup job.
  const std::vector<std::pair<uint32_t, std::string>> verify = {backup[1]};
  const struct {
    uint32_t jobClass;
    const std::vector<std::pair<uint32_t, std::string>>* modes;
  } cases[] = {{CNT_JOB_BACKUP, &backup}, {kVerifyJob, &verify}};
  for (const auto& c : cases) {
    As(c.jobClass, 7);
    const auto lines = Written(PrvBVRLogJobOptions);
    // The section ends with the log options line, the mode lines and a blank line.
    const size_t tail = c.modes->size() + 2;
    // Must stop the test here: with fewer lines the unsigned subtraction below would wrap round
    // and index far outside the vector.
    ASSERT_GE(lines.size(), tail) << c.jobClass;
    const size_t first = lines.size() - tail;
    EXPECT_EQ(lines[first].first, Text(0x1E004F)) << c.jobClass;
    for (size_t i = 0; i < c.modes->size(); ++i) {
      const Line& line = lines[first + 1 + i];
      EXPECT_EQ(line.first, Text((*c.modes)[i].first)) << c.jobClass << " " << i;
      EXPECT_EQ(line.second, (*c.modes)[i].second) << c.jobClass << " " << i;
    }
    EXPECT_EQ(Type(lines.back()), uint32_t{DTB_LOG_BLANK}) << c.jobClass;
  }
}

TEST_F(BvrJobLogTest, MediaHeadingsCarryTheBarcodeAndOnlyTheFiguresTheMediumKnows) {
  As(CNT_JOB_BACKUP, 7);
  const SVC_GUID known = AddMedium("Tape A");
  SetBarcode(known, "BC0001");
  // Capacity less remaining is 1000 bytes used on the medium; 2500 bytes written over 1000 used
  // gives the "2.5:1" checked at the end.
  SetMediaInfo(known, "Monday set", 64ull << 20, (64ull << 20) - 1000, 2500, true);
  const SVC_GUID unknown = AddMedium("Tape B");
  // Its ratio reads as 4294967296.0 (unknown) and its remaining size as all ones.
  SetMediaInfo(unknown, "", 0, ~0ull, 0, false);
  const SVC_GUID unused = AddMedium("Tape C");
  auto* a = AddItem<DTBTSK_MEDIA>(&runner_->media, known, "Tape A");
  // DTB_MEDIA_USED decides whether a medium is listed. Tape B has it together with
  // DTB_MEDIA_RUNNING and gets a heading; Tape C is merely running and must not appear at all.
  a->state = DTB_MEDIA_USED;
  // Slot 0 holds the selected and slot 1 the completed counter. Tape B keeps zeros in both, and a
  // medium without counts gets no counter lines, so its heading stands alone.
  a->counts.count[0] = 3;
  a->counts.bytes[0] = 300;
  a->counts.count[1] = 3;
  a->counts.bytes[1] = 300;
  AddItem<DTBTSK_MEDIA>(&runner_->media, unknown, "Tape B")->state =
      DTB_MEDIA_USED | DTB_MEDIA_RUNNING;
  AddItem<DTBTSK_MEDIA>(&runner_->media, unused, "Tape C")->state = DTB_MEDIA_RUNNING;

  const auto lines = Written(PrvBVRBuildMediaLog);
  // Headings and the labels below them are gathered apart, each in log order, so that both lists
  // can be compared as a whole. An extra or missing line then fails the test as surely as a wrong
  // one.
  std::vector<std::string> headings;
  std::vector<std::string> labels;
  for (const Line& line : lines) {
    EXPECT_EQ(Section(line), uint32_t{DTB_LOG_SECTION_MEDIA});
    if (Type(line) == DTB_LOG_SUBSECTION_HEADING)
      headings.push_back(line.first);
    else
      labels.push_back(line.first);
  }
  // The barcode follows the path after one blank. Tape B was given none, and its heading is the
  // bare path without a trailing blank.
  const std::vector<std::string> expectedHeadings = {DisplayPath(known) + " BC0001",
                                                     DisplayPath(unknown)};
  EXPECT_EQ(headings, expectedHeadings);
  // Tape A: selected and completed, its label, ratio and both sizes; Tape B: no line at all.
  const std::vector<std::string> expectedLabels = {Text(0x28031B),       Text(0x28031C),
                                                   Text(0x28020F),       Text(0x280210) + ":",
                                                   Text(0x28020B) + ":", Text(0x28020C) + ":"};
  EXPECT_EQ(labels, expectedLabels);
  for (const Line& line : lines) {
    if (line.first == Text(0x28020F)) {
      EXPECT_EQ(line.second, "Monday set");
    }
    if (line.first == Text(0x280210) + ":") {
      EXPECT_EQ(line.second, "2.5:1");
    }
  }
}

// An encrypted medium names its encryption after its counters; its passphrase appears
// nowhere. A medium written in the clear has no such line.
TEST_F(BvrJobLogTest, AnEncryptedMediumNamesItsEncryptionAndNeverItsSecret) {
  As(CNT_JOB_BACKUP, 7);
  constexpr uint32_t kHardware = 2;
  const SVC_GUID secret = AddMedium("Sealed");
  const SVC_GUID clear = AddMedium("Clear");
  // Read, change, write back: just the data mode and the passphrase text differ from what the
  // catalog held for this medium.
  std::vector<uint8_t> control(DTB_MEDIA_PROPERTY_BYTES);
  EXPECT_EQ(Get(engine_, secret, DTB_MEDIA_PROPERTY, &control), SVC_OK);
  Put32(control.data() + DTB_MEDCTL_DATA_MODE, kHardware);
  std::strncpy(reinterpret_cast<char*>(control.data() + 1200), "open sesame", 383);
  EXPECT_EQ(Put(engine_, secret, DTB_MEDIA_PROPERTY, control), SVC_OK);
  for (const SVC_GUID& id : {secret, clear})
    AddItem<DTBTSK_MEDIA>(&runner_->media, id, "medium")->state = DTB_MEDIA_USED;
  const auto lines = Written(PrvBVRBuildMediaLog);
  char name[256] = {};
  ASSERT_EQ(EntCrsMapCrsDataModeToName(kHardware, sizeof name, name), SVC_OK);
  std::vector<std::string> encryption;
  for (const Line& line : lines) {
    if (line.first == Text(0x1E003D)) encryption.push_back(line.second);
    // Both texts of every line are searched, headings included, so the passphrase cannot slip in
    // as a label either.
    EXPECT_EQ(line.first.find("open sesame"), std::string::npos);
    EXPECT_EQ(line.second.find("open sesame"), std::string::npos);
  }
  // Comparing with a list of exactly one name also proves that the clear medium adds no encryption
  // line.
  EXPECT_EQ(encryption, std::vector<std::string>{name});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, DisplayPath(secret));
  EXPECT_EQ(lines[1].first, Text(0x1E003D)) << "the sealed medium's only line";
}

TEST_F(BvrJobLogTest, AMediumThatCannotBeReadEndsTheSection) {
  As(CNT_JOB_BACKUP, 7);
  const SVC_GUID gone = AddMedium("Gone");
  const SVC_GUID later = AddMedium("Later");
  // The unreadable medium is placed before a readable one, so the test can tell ending the section
  // from merely skipping an entry.
  AddItem<DTBTSK_MEDIA>(&runner_->media, gone, "Gone")->state = DTB_MEDIA_USED;
  AddItem<DTBTSK_MEDIA>(&runner_->media, later, "Later")->state = DTB_MEDIA_USED;
  {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    // The object goes from the catalog while its entry stays in the runner's list, so the writer
    // meets a medium it has to log but cannot look up. The guard's block ends before Write takes
    // the same lock.
    ASSERT_EQ(DtbClsDeleteObject(&engine_, &gone, DTB_OPTION_UNCHECKED), SVC_OK);
  }
  const size_t before = joblog_records::Lines(HiveBytes(job_, task_->logNumber)).size();
  // Uses Write rather than Written because any failure status will do. The unchanged line count
  // shows that no heading was left for Gone and that Later was not reached.
  EXPECT_NE(Write(PrvBVRBuildMediaLog), SVC_OK);
  EXPECT_EQ(joblog_records::Lines(HiveBytes(job_, task_->logNumber)).size(), before);
}

TEST_F(BvrJobLogTest, HostsShowTheirCompletePeriodsCountersAndStreams) {
  const SVC_GUID only = Add(root_, kMachine, "Alpha");
  const SVC_GUID none = Add(root_, kMachine, "Beta");
  auto* alpha = AddItem<DTBTSK_HOST>(&runner_->hosts, only, "Alpha");
  // Index 0 of a period is its start and 1 its end. This one gives three lines: start date,
  // elapsed time (1060 - 1000 = 60) and end date. A period needs both ends, in order, to be
  // written.
  alpha->periods[DTB_TSK_PERIOD_BACKUP][0] = 1000;
  alpha->periods[DTB_TSK_PERIOD_BACKUP][1] = 1060;
  alpha->periods[DTB_TSK_PERIOD_VERIFY][0] = 2000;  // no end: not written
  alpha->streamsAllocated = 2;
  // Only the completed slot is set. The selected line is expected all the same, with its count of
  // zero, whereas a completed line depends on a count, as Beta shows by having none.
  alpha->counts.count[1] = 4;
  auto* beta = AddItem<DTBTSK_HOST>(&runner_->hosts, none, "Beta");
  beta->periods[DTB_TSK_PERIOD_RESTORE][0] = 50;  // ends before it starts: not written
  beta->periods[DTB_TSK_PERIOD_RESTORE][1] = 40;
  beta->streamsAllocated = 1;
  // The hosts stay the same in both passes and just the job kind changes. The streams line belongs
  // to the backup job, though the allocated streams are still set when the verify job is logged.
  const struct {
    uint32_t jobClass;
    bool streams;
  } cases[] = {{CNT_JOB_BACKUP, true}, {kVerifyJob, false}};
  for (const auto& c : cases) {
    As(c.jobClass, 7);
    // Expected are 8 + 3 = 11 lines for the backup and 7 + 2 = 9 for the verify job. Beta has no
    // blank line because that line closes written periods, and its only period was dropped.
    const auto lines = Written(PrvBVRBuildHostLog);
    std::vector<uint32_t> types;
    for (const Line& line : lines) {
      EXPECT_EQ(Section(line), uint32_t{DTB_LOG_SECTION_HOSTS});
      types.push_back(Type(line));
    }
    // Alpha: its backup period, a blank line, its selected and completed counters; Beta: its
    // selected counter only.
    std::vector<uint32_t> expected = {
        DTB_LOG_SUBSECTION_HEADING, DTB_LOG_STRING_DATE, DTB_LOG_STRING_ELAPSED,
        DTB_LOG_STRING_DATE,        DTB_LOG_BLANK,       DTB_LOG_STRING_STRING,
        DTB_LOG_STRING_STRING};
    if (c.streams) expected.push_back(DTB_LOG_STRING_NUMBER);
    expected.push_back(DTB_LOG_SUBSECTION_HEADING);
    expected.push_back(DTB_LOG_STRING_STRING);
    if (c.streams) expected.push_back(DTB_LOG_STRING_NUMBER);
    EXPECT_EQ(types, expected) << c.jobClass;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].first, DisplayPath(only));
    EXPECT_EQ(lines[1].first, Text(0x1E0024));
    EXPECT_EQ(lines[1].value, 1000u);
    if (c.streams) {
      ASSERT_GE(lines.size(), 8u);
      EXPECT_EQ(lines[7].first, Text(0x1E0027));
      EXPECT_EQ(lines[7].value, 2u);
    }
  }
}

TEST_F(BvrJobLogTest, OnlyDevicesThatHeldAStreamAreListedUnderTheirMachine) {
  As(CNT_JOB_BACKUP, 7);
  const SVC_GUID host = Add(root_, kMachine, "Server");
  const SVC_GUID used = Add(host, kTape, "Drive 1");
  const SVC_GUID idle = Add(host, kTape, "Drive 2");
  const SVC_GUID orphan = Add(host, kTape, "Drive 3");
  // The runner's name has a trailing blank that the expected line lacks, so a padded name must not
  // reach the log.
  auto* one = AddItem<DTBTSK_DEVICE>(&runner_->devices, used, "Drive 1 ");
  one->host = host;
  one->state = DTB_DEV_HELD_STREAM;
  // Drive 2 has a machine but never held a stream, so it is left out. Drive 3 is the reverse: it
  // held a stream but its entry is given no host.
  AddItem<DTBTSK_DEVICE>(&runner_->devices, idle, "Drive 2")->host = host;
  // A machine that cannot be read leaves the device's name alone.
  AddItem<DTBTSK_DEVICE>(&runner_->devices, orphan, "Drive 3")->state = DTB_DEV_HELD_STREAM;
  const auto lines = Written(PrvBVRBuildDeviceLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Section(lines[0]), uint32_t{DTB_LOG_SECTION_DEVICES});
  // The device text is the second string of the record; the first stays empty.
  EXPECT_EQ(lines[0].first, "");
  EXPECT_EQ(lines[0].second, DisplayPath(host) + "\\Drive 1");
  EXPECT_EQ(lines[1].second, "Drive 3");
}

// The object section over a backup's image: files below a folder of the host, selected in the
// task's view, completed or failed through the completion signals.
class BvrObjectLogTest : public bvr_fixture::BackupTest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
  // here before its objects are used. The steps then build the folder, open the path to it for
  // selections, and bind the request that Selected and the runner share.
  void SetUp() override {
    BackupTest::SetUp();
    if (HasFatalFailure()) return;
    folder_ = Add(hostId_, 0x240, "Docs");
    // The containers on the way may hold selected objects.
    for (const SVC_GUID& id : {DtbWellKnownIds().network, hostId_, folder_})
      Flag(id, DTB_OBJECT_MAY_HOLD_SELECTED);
    // The job's request, whose view holds its selections.
    uint64_t view = 0;
    const SVC_HANDLE owner = Client(kFullRights, &view);
    ASSERT_EQ(DtbClsGetRequest(owner, view, &job_request_), SVC_OK);
    // Set as soon as the request is held, ahead of the ASSERT below, so that TearDown gives the
    // request back even if this SetUp stops early.
    bound_ = true;
    // A job's view is a selection view: its records carry the selection flags.
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      // Changes the request through its pointer, hence under the database lock. It has to be done
      // before the tests log anything, as the object section finds its objects by their selection
      // flags.
      job_request_.pointer->filter.filterFlags |= DTB_FILTER_SELECTION;
    }
    // The runner gets a copy of the handle structure with the same pointer inside. The fixture's
    // own copy remains the one that is given back.
    runner_->request = job_request_;
  }

  void TearDown() override {
    // Given back before the base tears down the engine and task it belongs to, and only if it was
    // really obtained.
    if (bound_) SUP_IGNORE_STATUS(DtbClsPutRequest(&job_request_));
    BackupTest::TearDown();
  }

  // Adds bits and keeps those already set. Reading and updating happen under one lock, so no other
  // change can come between. If the read fails, nothing is written and the read's status is what
  // the final check reports.
  void Flag(const SVC_GUID& id, uint32_t bits) {
    uint32_t updated = 0;
    {
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      _tagDTBOBJECT object{};
      const uint32_t read = DtbClsGetObject(&engine_, &id, 0, &object);
      object.flags |= bits;
      updated = read == SVC_OK ? DtbClsUpdateObject(&engine_, &id, 0, &object) : read;
    }
    EXPECT_EQ(updated, SVC_OK);
  }

  // Creates a file in the folder, marks it selectable and only then selects it in the job's view.
  // Flag and the selection each take the database lock on their own, one after the other.
  SVC_GUID Selected(const char* name, uint32_t extraFlags = 0) {
    const SVC_GUID id = File(name, 100, true, &folder_);
    Flag(id, DTB_OBJECT_SELECTABLE | extraFlags);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsSelectObject(&job_request_, &id, 0), SVC_OK);
    }
    return id;
  }

  std::vector<Line> Log(uint32_t expected = SVC_OK) {
    const size_t before = joblog_records::Lines(HiveBytes(job_, task_->logNumber)).size();
    // Here just the task lock is taken, unlike in Write above: PrvBVRBuildLog is called without
    // the database lock.
    EXPECT_EQ(Locked([&] { return PrvBVRBuildLog(runner_.get()); }), expected);
    auto lines = joblog_records::Lines(HiveBytes(job_, task_->logNumber));
    return std::vector<Line>(lines.begin() + static_cast<long>(before), lines.end());
  }

  // Same lookup as DisplayPath, repeated because this fixture descends from BackupTest and not
  // from BvrJobLogTest.
  std::string Path(const SVC_GUID& id) {
    char path[4608] = {};
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetDisplayPath(&engine_, &id, 0, sizeof path, path), SVC_OK);
    }
    return path;
  }

  SVC_GUID folder_{};
  _tagDTBRQU job_request_{};
  bool bound_ = false;
};

TEST_F(BvrObjectLogTest, TheLogOptionsPickTheObjectsAndTheirLines) {
  // One object for each outcome: completed, failed with status 7, and never signalled. The
  // outcomes are set once, and the cases below log them again under different options.
  const SVC_GUID done = Selected("done");
  const SVC_GUID failed = Selected("failed");
  Selected("untried");
  ASSERT_EQ(Send(Complete(done, 1, 2, 100)), SVC_OK);
  ASSERT_EQ(Send(Fail(failed, 7)), SVC_OK);
  const std::string backupOf = Text(0x1E0040);
  // The catalog text is the format and the object's name its argument, which gives the full
  // sentence the log should hold.
  const auto named = [&](const char* format, const char* name) {
    char text[256] = {};
    std::snprintf(text, sizeof text, format, name);
    return std::string(text);
  };
  const std::string heading = Path(folder_);
  const std::string notAttempted = Text(0x2800DF);
  struct Expected {
    uint32_t type;
    uint32_t value;
    std::string first;
    std::string second;
  };
  // An attempted operation has its sentence in the first text and its status in the value, 0 for
  // success.
  const auto backup = [&](const char* name, uint32_t status) {
    return Expected{DTB_LOG_ERROR_STRING, status, named(backupOf.c_str(), name), ""};
  };
  // An operation that was not attempted is shaped differently: the first text says so, the
  // sentence moves to the second, and the value is 0.
  const auto untriedLine = [&](const char* format, const char* name) {
    return Expected{DTB_LOG_ERROR_STRING_STRING, 0, notAttempted, named(format, name)};
  };
  const std::string verifyOf = Text(0x1E0041);
  const Expected head{DTB_LOG_SUBSECTION_HEADING, 0, heading, ""};
  // Option 0 writes nothing, not even the folder's heading. Bit 1 adds the failed backup, as the
  // step from 2 | 4 to 7 shows: the same five lines plus "failed" with status 7. Without bit 1
  // that object still appears, through its verify that was not attempted.
  const struct {
    uint32_t options;
    std::vector<Expected> lines;
  } cases[] = {
      {0, {}},
      {1, {head, backup("failed", 7)}},
      // Completed objects; the verify that never ran is not attempted for them too.
      // The untried object's backup line already says it was not attempted.
      {2 | 4,
       {head, backup("done", 0), untriedLine(verifyOf.c_str(), "done"),
        untriedLine(verifyOf.c_str(), "failed"), untriedLine(backupOf.c_str(), "untried")}},
      {7,
       {head, backup("done", 0), untriedLine(verifyOf.c_str(), "done"), backup("failed", 7),
        untriedLine(verifyOf.c_str(), "failed"), untriedLine(backupOf.c_str(), "untried")}},
  };
  for (const auto& c : cases) {
    As(CNT_JOB_BACKUP, c.options, true);
    const auto lines = Log();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.options;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(Section(lines[i]), uint32_t{DTB_LOG_SECTION_OBJECTS}) << c.options << " " << i;
      EXPECT_EQ(Type(lines[i]), c.lines[i].type) << c.options << " " << i;
      EXPECT_EQ(lines[i].value, c.lines[i].value) << c.options << " " << i;
      EXPECT_EQ(lines[i].first, c.lines[i].first) << c.options << " " << i;
      EXPECT_EQ(lines[i].second, c.lines[i].second) << c.options << " " << i;
    }
  }
}

TEST_F(BvrObjectLogTest, AnAuditedObjectsNameIsWrittenVerbatim) {
  // With option 0 the object section stays empty, so the two lines found below must come from the
  // audit flag alone.
  As(CNT_JOB_BACKUP, 0, true);
  // A name made of printf directives: if it were ever used as a format, %s would read and %n would
  // write through arguments that were not passed. It must travel as an argument or a plain value.
  const SVC_GUID odd = Selected("%s%n", DTB_OBJECT_FLAG_AUDITED);
  ASSERT_EQ(Send(Complete(odd, 1, 2, 100)), SVC_OK);
  const auto lines = Log();
  char expected[512] = {};
  std::snprintf(expected, sizeof expected, Text(0x280103).c_str(), "%s%n", Path(medium_).c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Section(lines[0]), uint32_t{DTB_LOG_SECTION_AUDIT});
  EXPECT_EQ(lines[0].first, Path(odd));
  EXPECT_EQ(lines[1].second, expected);
  // The same sentence is also kept in the object's own log, where it has to be the newest entry.
  const auto trail = joblog_records::Lines(HiveBytes(odd, 3845));
  ASSERT_FALSE(trail.empty());
  EXPECT_EQ(trail.back().first, expected);
}

TEST_F(BvrObjectLogTest, ACancelledTaskEndsTheSectionWith1610) {
  // Set before the stop is requested, because the task must still be there when its log is written
  // afterwards.
  script_.endOnStop = false;
  const SVC_GUID done = Selected("done");
  ASSERT_EQ(Send(Complete(done, 1, 2, 100)), SVC_OK);
  // Options 7 would normally log the completed object. Having just one line proves that the stop
  // is noticed before the heading and objects are written.
  As(CNT_JOB_BACKUP, 7, true);
  ASSERT_EQ(PrvStopTask_Root(&job_, 66), SVC_OK);
  const auto lines = Log(SVC_STOP_REQUESTED);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Type(lines[0]), uint32_t{DTB_LOG_ERROR_STRING});
  EXPECT_EQ(lines[0].value, uint32_t{DTB_LOG_CANCELLED});
  EXPECT_EQ(lines[0].first, "");
}

// ---- Pre- and post-commands ----

struct CommandCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  bool forJob;  // a job's command, else a machine's
  uint32_t type;
  uint32_t exitCode;
  // Counts only when exitCode is 0; a non-zero exit code is reported in its place.
  uint32_t status;
  uint32_t typeText;  // the type line's text, 0 for an empty one
  uint32_t resultKind;
  std::string result;
};

// Adds the parameter to the job log fixture, so that Locked, DisplayPath and the running task are
// at hand in each case.
class PrePostCommandTest : public BvrJobLogTest,
                           public ::testing::WithParamInterface<CommandCase> {};

// The type names of a job's commands and of other objects', an unknown type's empty name, and
// the result: the exit code before the failure, both as error lines.
TEST_P(PrePostCommandTest, TheResultLinesNameTheTypeAndTheOutcome) {
  const CommandCase& c = GetParam();
  const SVC_GUID machine = Add(root_, kMachine, "Host");
  // The heading names the object the command ran for and a later line names the other one.
  // Swapping the pair by kind shows that each comes from its own argument.
  const SVC_GUID ranFor = c.forJob ? job_ : machine;
  const SVC_GUID second = c.forJob ? machine : job_;
  BVR_PREPOSTCMD_RESULT result{};
  result.exitCode = c.exitCode;
  result.status = c.status;
  result.startTime = 1000;
  result.endTime = 1060;
  // The structure was zeroed and one byte is left free, so the text stays terminated. The
  // directives in it check that a command's output is not used as a format.
  std::strncpy(result.output, "%s%n copy", sizeof result.output - 1);
  const size_t before = joblog_records::Lines(HiveBytes(job_, task_->logNumber)).size();
  // Write cannot be used, since this function takes the task and four more arguments instead of
  // the runner. The locks are taken in the same order by hand.
  EXPECT_EQ(Locked([&] {
              const PrvDatabaseGuard lock;
              if (!lock.held()) return lock.status();
              return PrvBVRLogPrePostCommandResult(task_, c.type, &ranFor, &second, &result);
            }),
            SVC_OK);
  auto lines = joblog_records::Lines(HiveBytes(job_, task_->logNumber));
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  // One heading and six labelled lines, whatever the outcome: type, output, other object, start,
  // end, result.
  ASSERT_EQ(lines.size(), 7u);
  for (const Line& line : lines) EXPECT_EQ(Section(line), uint32_t{DTB_LOG_SECTION_COMMANDS});
  EXPECT_EQ(Type(lines[0]), uint32_t{DTB_LOG_SUBSECTION_HEADING});
  EXPECT_EQ(lines[0].first, DisplayPath(ranFor));
  const uint32_t labels[] = {0x1E00EB, 0x1E00EC, 0x1E00ED, 0x1E00EE, 0x1E00EF, 0x1E00F0};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(lines[i + 1].first, Text(labels[i])) << i;
  // Type 2 makes the type line itself an error line. An unknown type such as 7 stays an ordinary
  // line with an empty name.
  EXPECT_EQ(Type(lines[1]),
            c.type == 2 ? uint32_t{DTB_LOG_ERROR_STRING_STRING} : uint32_t{DTB_LOG_STRING_STRING});
  EXPECT_EQ(lines[1].second, c.typeText != 0 ? Text(c.typeText) : "");
  EXPECT_EQ(lines[2].second, "%s%n copy") << "the command's text is a value";
  EXPECT_EQ(lines[3].second, DisplayPath(second));
  EXPECT_EQ(lines[4].value, 1000u);
  EXPECT_EQ(lines[5].value, 1060u);
  EXPECT_EQ(Type(lines[6]), c.resultKind);
  EXPECT_EQ(lines[6].second, c.result);
}

// Types 0 and 1 cover a job's pre- and post-command, and type 0 has another text for a machine.
// Exit code 3 with status 5 must read "Ended with exit code 3"; exit code 0 with status 5 gives
// "Failed (5)"; both zero gives "Completed".
INSTANTIATE_TEST_SUITE_P(
    Results, PrePostCommandTest,
    ::testing::Values(CommandCase{"JobPreCommandDone", true, 0, 0, 0, 0x1E00E8,
                                  DTB_LOG_STRING_STRING, "Completed"},
                      CommandCase{"JobPostCommandExitCode", true, 1, 3, 5, 0x1E00E9,
                                  DTB_LOG_ERROR_STRING_STRING, "Ended with exit code 3"},
                      CommandCase{"MachineFailureCommandFailed", false, 2, 0, 5, 0x1E00E7,
                                  DTB_LOG_ERROR_STRING_STRING, "Failed (5)"},
                      CommandCase{"MachinePreCommand", false, 0, 0, 0, 0x1E00E5,
                                  DTB_LOG_STRING_STRING, "Completed"},
                      CommandCase{"UnknownType", true, 7, 0, 0, 0, DTB_LOG_STRING_STRING,
                                  "Completed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
