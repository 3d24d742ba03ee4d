// Tests of the job settings members of "dtbObj" against the catalog service in the test's
// process: a backup job "Nightly" below "Box" has its schedule, device and media lists and
// encryption settings changed by scripts, and its pages are read back from the catalog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datetime_fixture.h"
#include "dbcxsobj_int.h"
#include "dtb/class.h"
#include "dtb/filter.h"
#include "dtb/objectid.h"
#include "dtb/query.h"
#include "dtb/schedule.h"
#include "scr/status.h"
#include "script_fixture.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/scramble.h"

namespace {

// Offsets the tests rely on within this page: the media location id at 4, sixteen 16-byte media
// ids from 404 and sixteen device ids from 660. The media list ends exactly where the device list
// begins, 404 + 16 * 16 = 660, and the device list ends at 916, inside the 992 bytes.
constexpr uint32_t kOptionsPage = 0x1021D;
constexpr uint32_t kOptionsBytes = 992;
// As the tests below read it, this page holds the encryption mode at 0, the strength at 4, the
// passphrase from 8 and the hardware compression word at 908, which is its last word.
constexpr uint32_t kBackupEncryptionPage = 0x40010217;
constexpr uint32_t kEncryptionBytes = 912;
// The catalog's own record of the same settings, read directly through the engine. It is needed to
// see the passphrase, which a client's read of the page above does not show.
constexpr uint32_t kStoredEncryption = 0x20810216;

// The view the stand-in open gives an object.
SVC_HANDLE g_selection = 0;

// Registered as a script function by the filter test. It marks the object passed as its first
// argument as opened and hands it the view in g_selection, so that members working on an opened
// view find one. An argument that is not a catalog object is refused before anything is changed.
uint32_t StandInOpen(_tagSCR_CONTEXT* context, void*) {
  _tagSCR_OBJECT* object = nullptr;
  const uint32_t status = SeGetObjectParameter(context, 0, &object);
  if (status != SVC_OK) return status;
  DTB_SCRIPT_OBJ* obj = PrvDtb_AsObj(object);
  if (obj == nullptr) return SVC_BAD_ARGUMENT;
  obj->opened = 1;
  obj->openHandle = g_selection;
  return SVC_OK;
}

// Each test gets a fresh "Nightly" job, changes it through a script and then compares the script's
// notes and the stored pages. Reading the pages separately matters, because a member could echo a
// value back that updateObject never stored.
class JobScriptTest : public script_fixture::ScriptClassTest {
 protected:
  // New schedules start today at 23:00: on the machine's clock a run after 23:00 would make the
  // job due at once, and the catalog's queue would take its lock while the scripts edit it. The
  // wall clock is held at a morning instead; the kernel's monotonic clock stays real.
  void SetUp() override {
    ScriptClassTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the job would be added to a catalog that is not ready.
    if (HasFatalFailure()) return;
    datetime_test::TestClock::local = datetime_test::TimeOf(2026, 3, 9, 9, 30);
    datetime_test::TestClock::localStatus = 0;
    PrvSetKernelLocalClock(datetime_test::TestClock::LocalSystemTime);
    // Added after the clock is replaced, since a new job's schedule is derived from the local time
    // at that moment.
    job_ = Add(box_, CNT_JOB_BACKUP, "Nightly");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so the replaced clock never outlasts its test.
    // The job's catalog goes away afterwards, in the base class.
    PrvSetKernelLocalClock(nullptr);
    ScriptClassTest::TearDown();
  }

  // Runs the body with "o" on the job at the path.
  std::vector<std::string> On(const std::string& path, const std::string& body,
                              const std::string& declarations = "") {
    // The st() after getObject makes the status of the positioning the first note, which is why
    // the expected lists of the tests start with "0". The path is pasted into the script's text as
    // it stands, so a quote or backslash in it would have to be escaped by the caller.
    return Notes("o.getObject(\"" + path + "\"); st();\n" + body, declarations);
  }
  std::vector<std::string> Job(const std::string& body, const std::string& declarations = "") {
    return On("/Box/Nightly", body, declarations);
  }

  // Returns all sixteen slots, free ones included; a free slot is recognised by its id failing
  // EntCheckObjectId. The page must have at least 916 bytes, as the last id is read from 660 + 16
  // * 15 = 900.
  std::vector<SVC_GUID> Devices(const std::vector<uint8_t>& page) {
    std::vector<SVC_GUID> ids;
    for (uint32_t slot = 0; slot < 16; ++slot)
      ids.push_back(DtbGetObjectId(page.data() + 660 + 16 * slot));
    return ids;
  }

  SVC_GUID job_{};
};

// Saving doubles as a probe for the lock. Status 0 means a member before it had taken the object
// for change; DTB_STATUS_NOT_LOCK_OWNER means none had, so a refused or purely reading script can
// be told from one that changed something.
std::string LockedAfter() {
  return " o.updateObject(); st();";
}

// Seventeen devices are offered to sixteen slots. None of the adds leaves a note, the seventeenth
// included, so the overflow shows in the count and in the stored page and not in the script's
// results.
TEST_F(JobScriptTest, TheDeviceListTakesSixteenAndASeventeenthChangesNothing) {
  std::string body;
  std::vector<SVC_GUID> drives;
  for (int i = 0; i < 17; ++i) {
    const std::string name = "D" + std::to_string(i);
    drives.push_back(Add(box_, CNT_WORKGROUP, name.c_str()));
    body += "o.addToDeviceList(\"/Box/" + name + "\"); bad();";
  }
  body +=
      " num(o.getDeviceCount()); note(o.getDeviceName(15)); note(o.getDevicePath(0));"
      " o.getDeviceName(16); st(); o.getDevicePath(); st();" +
      LockedAfter();
  const std::vector<std::string> notes = Job(body);
  // The checks below index up to notes[6]; a shorter list has to end the test here instead of
  // being read past its end.
  ASSERT_EQ(notes.size(), 7u);
  EXPECT_EQ(notes[0], "0");
  EXPECT_EQ(notes[1], "16");
  EXPECT_EQ(notes[2], "D15");
  EXPECT_NE(notes[3].find("D0"), std::string::npos) << notes[3];
  // Index 16 is one past the last slot. The call with no index at all, noted next, is answered
  // with the same status.
  EXPECT_EQ(notes[4], "2514");
  EXPECT_EQ(notes[5], "2514");
  EXPECT_EQ(notes[6], "0");
  // Drive i must be in slot i, which shows that the order of the adds is kept and that the
  // seventeenth drive displaced none of the first sixteen.
  const std::vector<SVC_GUID> stored = Devices(Property(job_, kOptionsPage, kOptionsBytes));
  for (uint32_t slot = 0; slot < 16; ++slot) {
    EXPECT_TRUE(DtbSameObjectId(stored[slot], drives[slot])) << slot;
  }
}

// The list has no stored length: its count is the number of used slots before the first free one.
// With D0, a hole and D2 the count is therefore 1, although the id of D2 is still in the page.
TEST_F(JobScriptTest, TheDeviceCountStopsAtTheFirstFreeSlotAndAClearFreesEverySlot) {
  Add(box_, CNT_WORKGROUP, "D0");
  Add(box_, CNT_WORKGROUP, "D1");
  Add(box_, CNT_WORKGROUP, "D2");
  // Three devices, then the middle one taken out behind the script's back.
  ASSERT_EQ(Job("o.addToDeviceList(\"/Box/D0\"); o.addToDeviceList(\"/Box/D1\");"
                " o.addToDeviceList(\"/Box/D2\"); num(o.getDeviceCount());" +
                LockedAfter()),
            (std::vector<std::string>{"0", "3", "0"}));
  std::vector<uint8_t> page = Property(job_, kOptionsPage, kOptionsBytes);
  SVC_GUID none{};
  // The hole is made with the library's own invalid id, because validity of the id is what decides
  // whether a slot is free. It goes to slot 1, at 660 + 16 = 676.
  ASSERT_EQ(EntInvalidateObjectId(&none), SVC_OK);
  DtbPutObjectId(page.data() + 660 + 16, none);
  PutProperty(job_, kOptionsPage, page);
  EXPECT_EQ(Job("num(o.getDeviceCount()); o.deviceClear(); st(); num(o.getDeviceCount());" +
                LockedAfter()),
            (std::vector<std::string>{"0", "1", "0", "0", "0"}));
  // The count of 0 noted by the script would be reached by freeing slot 0 alone. Looking at all
  // sixteen slots shows that the clear also went past the hole and removed D2.
  for (const SVC_GUID& id : Devices(Property(job_, kOptionsPage, kOptionsBytes))) {
    EXPECT_NE(EntCheckObjectId(&id), SVC_OK);
  }
}

TEST_F(JobScriptTest, MediaListsAndLocationsGoToTheirPages) {
  const SVC_GUID medium = Add(box_, CNT_WORKGROUP, "M1");
  const SVC_GUID place = Add(box_, CNT_WORKGROUP, "Vault");
  Add(box_, CNT_JOB_COPY, "Copy");
  // A backup job's first media target is the job itself: the first free slot follows it.
  const std::vector<uint8_t> before = Property(job_, kOptionsPage, kOptionsBytes);
  // Looks for the first free media slot instead of assuming its number. With the job itself in
  // slot 0 the search ends at 1, so the new medium is expected at 404 + 16 = 420. The bound of 16
  // keeps a full list from being read on into the device ids at 660.
  uint32_t free = 0;
  for (;; ++free) {
    ASSERT_LT(free, 16u);
    const SVC_GUID id = DtbGetObjectId(before.data() + 404 + 16 * free);
    if (EntCheckObjectId(&id) != SVC_OK) break;
  }
  // The failing add of "/Box/None" comes after two good changes on purpose: the final updateObject
  // must still succeed and save those two.
  const std::vector<std::string> notes =
      Job("o.addToMediaList(\"/Box/M1\"); st(); o.setMediaLocation(\"/Box/Vault\"); st();"
          " note(o.getMediaLocation()); o.addToMediaList(\"/Box/None\"); st();" +
          LockedAfter());
  ASSERT_EQ(notes.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(notes.begin(), notes.begin() + 3),
            (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_NE(notes[3].find("Vault"), std::string::npos) << notes[3];
  EXPECT_EQ(notes[4], "64") << "a path naming nothing changes no list";
  EXPECT_EQ(notes[5], "0");
  const std::vector<uint8_t> options = Property(job_, kOptionsPage, kOptionsBytes);
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(options.data() + 404 + 16 * free), medium));
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(options.data() + 4), place));

  // No class of this catalog offers the source and destination page: its members answer that.
  for (const char* member :
       {"o.addToSrcDeviceList(\"/Box/M1\");", "o.addToDstDeviceList(\"/Box/M1\");",
        "o.addToSrcMediaList(\"/Box/M1\");", "o.clearSrcDeviceList();", "o.clearDstDeviceList();",
        "o.clearSrcMediaList();", "o.setDstMediaLocation(\"/Box/Vault\");",
        "o.getDstMediaLocation();"}) {
    for (const char* job : {"/Box/Nightly", "/Box/Copy"}) {
      // The leading "0" shows that the job was found, so the status after it is the member's own
      // answer and not a failed positioning.
      EXPECT_EQ(On(job, std::string(member) + " st();"),
                (std::vector<std::string>{"0", std::to_string(DTB_SCRIPT_NO_PROPERTY)}))
          << job << " " << member;
    }
  }
}

// Called without an argument, queueType only reports the type, and the save after it is refused
// for want of the lock. Called with one, it changes the schedule, and the accessors after it work
// on the same locked object until updateObject stores it.
TEST_F(JobScriptTest, TheScheduleIsChangedThroughItsAccessorsAndAQueryTakesNoLock) {
  EXPECT_EQ(Job("note(o.queueType());" + LockedAfter()),
            (std::vector<std::string>{"0", "none", std::to_string(DTB_STATUS_NOT_LOCK_OWNER)}))
      << "a query leaves the object unlocked";
  const std::vector<std::string> notes =
      Job("note(o.queueType(\"repeatedly\")); o.queueType(\"sometimes\"); st();"
          " num(o.maskDayOfWeek(0x3E)); num(o.maskHourOfDay(0x800000));"
          " o.setStartDateTime(\"2030-05-17\", \"23:30:00\"); st(); t = o.nextRunTime();"
          " num(t); o.setStartDateTime(\"2030-05-17\"); st();" +
              LockedAfter(),
          "number t;");
  // The unknown type "sometimes" gives 2539 and leaves "repeatedly" in force, as the type read at
  // the end confirms. The masks come back as decimal numbers: 0x3E, bits 1 to 5, is 62, and
  // 0x800000, bit 23 alone, is 8388608.
  ASSERT_EQ(notes.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(notes.begin(), notes.begin() + 6),
            (std::vector<std::string>{"0", "repeatedly", "2539", "62", "8388608", "0"}));
  EXPECT_EQ(notes[7], "36") << "the date and the time, or nothing";
  EXPECT_EQ(notes[8], "0");
  const std::vector<uint8_t> page = Property(job_, DTB_PRP_QUEUE, DTB_QUEUE_BYTES);
  std::vector<uint8_t> copy(page);
  const auto* record = reinterpret_cast<const _tagDTBPRP_QUEUE*>(copy.data());
  uint32_t start = 0;
  ASSERT_EQ(EntQueueGetStartTime(record, &start), SVC_OK);
  // Script numbers are signed 32-bit values, so the unsigned start time has to go through the same
  // conversion before the texts can match.
  EXPECT_EQ(notes[6], std::to_string(static_cast<int32_t>(start)));
  uint32_t expected = 0;
  ASSERT_EQ(SvcParseDateTimeString(0, "2030-05-17", "23:30:00", &expected), SVC_OK);
  // This also covers the refused call with a date alone: it came after the good one, so the start
  // would differ here if it had altered anything.
  EXPECT_EQ(start, expected);
  uint32_t type = 0;
  ASSERT_EQ(EntQueueGetQueueType(record, &type), SVC_OK);
  EXPECT_EQ(type, uint32_t{DTB_QUEUE_REPEATEDLY});
}

TEST_F(JobScriptTest, GroupMembersReadAndWriteTheMediaSetRecord) {
  // The groups 2, 7 and 0 lie on both sides of the accepted range. The difference of the two
  // served() readings is 0, so the refusal is made on the client without a request to the catalog.
  EXPECT_EQ(Job("n = served(); o.setInterval(2); st(); o.setType(7, \"full\"); st();"
                " o.setCount(0, 3); st(); num(served() - n);" +
                    LockedAfter(),
                "number n;"),
            (std::vector<std::string>{"0", "36", "36", "36", "0",
                                      std::to_string(DTB_STATUS_NOT_LOCK_OWNER)}))
      << "a group outside 3 to 6 is refused before any request for a page or a lock";
  // Setters answer with the value now in force, so setCount(4, 5) notes 5 and nextSet(4, 2) notes
  // 2. Unlike the encryption texts these are matched by case: "DIFF" gives 2539 where "diff" is
  // taken. Neither refused text disturbs the values set around it.
  EXPECT_EQ(Job("num(o.setInterval(4, \"enabled\")); o.setType(4, \"DIFF\"); st();"
                " num(o.setType(4, \"diff\")); num(o.setCount(4, 5)); num(o.nextSet(4, 2));"
                " num(o.setType(4)); num(o.setInterval(4)); o.setInterval(4, \"maybe\"); st();" +
                LockedAfter()),
            (std::vector<std::string>{"0", "1", "2539", "1", "5", "2", "1", "1", "2539", "0"}));
  const std::vector<uint8_t> page = Property(job_, DTB_PRP_QUEUE, DTB_QUEUE_BYTES);
  _tagDTBQUEUE_SET_INFO info{};
  // Script group 4 is the week's record of the queue page. Reading it with the library's getter
  // ties the script's group number to DTB_QUEUE_KIND_WEEK.
  ASSERT_EQ(EntQueueGetMediaSetInfo(reinterpret_cast<const _tagDTBPRP_QUEUE*>(page.data()),
                                    DTB_QUEUE_KIND_WEEK, &info),
            SVC_OK);
  EXPECT_EQ(info.enabled, 1u);
  EXPECT_EQ(info.setType, uint32_t{DTB_QUEUE_SET_DIFFERENTIAL});
  EXPECT_EQ(info.setCount, 5u);
  EXPECT_EQ(info.currentSet, 2u);
}

TEST_F(JobScriptTest, TheRotationTypeTakesEveryPresetOfARepeatedSchedule) {
  struct Row {
    const char* text;
    uint32_t preset;
  };
  // The order matters to the check after the loop, which expects the last row's preset,
  // "dailyappend", to be still in force. A row added at the end changes that expectation.
  constexpr Row kRows[] = {
      {"gfs30", DTB_ROTATION_GFS30},       {"gfs25", DTB_ROTATION_GFS25},
      {"gfs20", DTB_ROTATION_GFS20},       {"simple12", DTB_ROTATION_SIMPLE12},
      {"simple11", DTB_ROTATION_SIMPLE11}, {"simple10", DTB_ROTATION_SIMPLE10},
      {"simple6", DTB_ROTATION_SIMPLE6},   {"simple4", DTB_ROTATION_SIMPLE4},
      {"gfs54", DTB_ROTATION_GFS54},       {"gfs62", DTB_ROTATION_GFS62},
      {"custom", DTB_ROTATION_CUSTOM},     {"dailyappend", DTB_ROTATION_DAILY_APPEND},
  };
  // The schedule must repeat before any preset is tried; otherwise each of them would be read back
  // as "none".
  ASSERT_EQ(Job("o.queueType(\"repeatedly\"); st();" + LockedAfter()),
            (std::vector<std::string>{"0", "0", "0"}));
  for (const Row& row : kRows) {
    const std::string text = row.text;
    EXPECT_EQ(Job("note(o.rotationType(\"" + text + "\"));" + LockedAfter()),
              (std::vector<std::string>{"0", text, "0"}))
        << text;
    const std::vector<uint8_t> page = Property(job_, DTB_PRP_QUEUE, DTB_QUEUE_BYTES);
    // Starts at a value that no row is expected to have, so a getter that succeeds without writing
    // its result cannot pass by chance.
    uint32_t preset = 0xFFFFFFFF;
    ASSERT_EQ(
        EntQueueGetRotationType(reinterpret_cast<const _tagDTBPRP_QUEUE*>(page.data()), &preset),
        SVC_OK);
    EXPECT_EQ(preset, row.preset) << text;
  }
  EXPECT_EQ(Job("o.rotationType(\"gfs31\"); st(); note(o.rotationType());"
                " note(o.rotationType(\"none\"));" +
                LockedAfter()),
            (std::vector<std::string>{"0", "2539", "dailyappend", "none", "0"}))
      << "an unknown preset changes nothing";

  // A schedule that does not repeat keeps no rotation: the preset is read back as none.
  EXPECT_EQ(Job("o.queueType(\"now\"); note(o.rotationType(\"gfs30\"));" + LockedAfter()),
            (std::vector<std::string>{"0", "none", "0"}));
}

TEST_F(JobScriptTest, EncryptionSettingsMapTheirTextsWithoutRegardToCase) {
  std::vector<uint8_t> page(kEncryptionBytes);
  // Gives the script known settings to start from: a mode word of 0, read as "none", and strength
  // 0x80000003, read as "medium". Setting "AES256" later turns that word into 0x80000004, read as
  // "high".
  bytes::PutU32(page.data() + 4, 0x80000003);
  PutProperty(job_, kBackupEncryptionPage, page);
  EXPECT_EQ(
      Job("note(o.getEncMode()); note(o.getSwEncStrength()); o.setEncMode(\"SOFT\"); st();"
          " note(o.getEncMode()); o.setEncMode(\"sometimes\"); st(); o.getEncMode(\"x\"); st();"
          " o.setSwEncStrength(\"AES256\"); note(o.getSwEncStrength());"
          " o.setHwCompression(\"Enabled\"); note(o.getHwCompression());"
          " o.setEncHint(\"my first car\"); note(o.getEncHint());" +
          LockedAfter()),
      (std::vector<std::string>{"0", "none", "medium", "0", "software", "2514", "2512", "high",
                                "enabled", "my first car", "0"}));
  // The texts accept other spellings than they give back: "SOFT" is stored as 1 and read as
  // "software". The rejected "sometimes" (2514) and the getter called with an argument (2512) must
  // leave the mode at 1.
  const std::vector<uint8_t> stored = Property(job_, kBackupEncryptionPage, kEncryptionBytes);
  EXPECT_EQ(bytes::GetU32(stored.data()), 1u);
  EXPECT_EQ(bytes::GetU32(stored.data() + 4), 0x80000004u);
  EXPECT_EQ(bytes::GetU32(stored.data() + 908), 1u);
}

// A passphrase cut to fit would be one its user does not know: a medium written under it could
// not be read back.
TEST_F(JobScriptTest, APassphraseIsStoredWholeInItsScrambledFormOrNotAtAll) {
  // With its terminator this makes 192 bytes, the most that is accepted; one more character gives
  // 36. The refused passphrase and the 256-character hint are tried in one script, whose save then
  // fails for want of a lock, so neither had begun a change.
  const std::string longest(191, 'q');
  EXPECT_EQ(Job("o.setEncPassphrase(\"" + longest + "q\"); st(); o.setEncHint(\"" +
                std::string(256, 'h') + "\"); st();" + LockedAfter()),
            (std::vector<std::string>{"0", "36", "36", std::to_string(DTB_STATUS_NOT_LOCK_OWNER)}));
  EXPECT_EQ(Job("o.setEncPassphrase(\"" + longest + "\"); st();" + LockedAfter()),
            (std::vector<std::string>{"0", "0", "0"}));
  // Zeroed beforehand because all 384 bytes are compared below, including those after the end of
  // the scrambled text.
  char scrambled[384] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, longest.c_str(), sizeof scrambled), SVC_OK);
  // A client reads the page with its passphrase hidden; the catalog keeps it in its own record.
  EXPECT_EQ(Property(job_, kBackupEncryptionPage, kEncryptionBytes)[8], 0);
  std::vector<uint8_t> stored(904);
  {
    // The engine is called directly here, without a client request, so the test has to hold the
    // database lock itself. The inner scope gives it back as soon as the record has been copied.
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetProperty(&engine_, &job_, kStoredEncryption, 904, 0, stored.data()), SVC_OK);
  }
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 8, stored.begin() + 392),
            std::vector<uint8_t>(scrambled, scrambled + sizeof scrambled));
}

TEST_F(JobScriptTest, EveryEncryptionMemberOnAClassWithoutTheSettingGives2541) {
  Add(box_, CNT_JOB_RESTORE, "Restore");
  Add(box_, 0x350, "Format");
  const std::string noSetting = std::to_string(DTB_SCRIPT_NO_PROPERTY);
  for (const char* member :
       {"o.getEncMode();", "o.setEncMode(\"soft\");", "o.getSwEncStrength();",
        "o.setSwEncStrength(\"high\");", "o.setEncPassphrase(\"x\");", "o.getEncHint();",
        "o.setEncHint(\"x\");", "o.getHwCompression();", "o.setHwCompression(\"enabled\");",
        "o.overrideEncSettings();", "o.filterApplications(\"sql\");"}) {
    EXPECT_EQ(On("/Box/Restore", std::string(member) + " st();"),
              (std::vector<std::string>{"0", noSetting}))
        << member;
  }
  // A shorter list than for the restore job: nothing is stated here about the mode, strength and
  // passphrase members on a format job.
  for (const char* member : {"o.getEncHint();", "o.setEncHint(\"x\");", "o.getHwCompression();",
                             "o.overrideEncSettings(1);", "o.filterApplications(\"all\");"}) {
    EXPECT_EQ(On("/Box/Format", std::string(member) + " st();"),
              (std::vector<std::string>{"0", noSetting}))
        << "a format job has no " << member;
  }
  // Runs through Notes and not through On, so no getObject comes first and "o" has no position
  // yet. That is answered differently from a class that lacks the setting.
  EXPECT_EQ(Notes("o.getEncMode(); st(); o.setStartDateTime(\"a\", \"b\"); st();"),
            (std::vector<std::string>{std::to_string(DTB_STATUS_INVALID_OBJECT_ID),
                                      std::to_string(DTB_STATUS_INVALID_OBJECT_ID)}))
      << "the logged-in home's record is not loaded before positioning";
}

TEST_F(JobScriptTest, ACopyJobsOverrideWordIsChangedEvenByAQuery) {
  const SVC_GUID copy = Add(box_, CNT_JOB_COPY, "Copy");
  EXPECT_EQ(On("/Box/Copy",
               "num(o.overrideEncSettings()); num(o.overrideEncSettings(1));" + LockedAfter()),
            (std::vector<std::string>{"0", "0", "1", "0"}));
  // The copy job has a page of its own, 0x4001021A, with the override word at 908. The backup
  // job's page keeps hardware compression at the same offset, so the two must not be mixed up.
  EXPECT_EQ(bytes::GetU32(Property(copy, 0x4001021A, 912).data() + 908), 1u);
}

// The in-process catalog serves no object open, so a test member stands in for the open the
// members "select", "deselect" and "move" make: it gives the object a view of its own.
TEST_F(JobScriptTest, TheApplicationFilterIsWrittenIntoTheOpenedObjectsViewFilter) {
  DTBFILTER none{};
  // The status is asked from the catalog client with view 0 instead of being written down as a
  // number; the member on an unopened job has to pass on exactly this refusal.
  const uint32_t refused = EntGetViewFilter(0, &none);
  ASSERT_NE(refused, SVC_OK);
  EXPECT_EQ(Job("o.filterApplications(\"sql\"); st();"),
            (std::vector<std::string>{"0", std::to_string(refused)}))
      << "no opened object: the catalog client's refusal";
  ServiceFilters();
  // The object owns its opened view: leaving the object releases it.
  g_selection = View();
  // The empty second entry ends the member table, which is registered without a count.
  _tagSCR_MEMBER members[] = {SeModuleFunction("standInOpen", SCR_MEMBER_MODULE_ERROR,
                                               SCR_ARGUMENT_OBJECT, 1, 1, StandInOpen),
                              {}};
  _tagSCR_MODULE module = {{}, "j", script_fixture::TestSession, nullptr, 0};
  ASSERT_EQ(SeRegisterModule(&module, members), SVC_OK);
  EXPECT_EQ(
      Job("standInOpen(o); o.filterApplications(\"SQL\"); st(); o.filterApplications(\"mail\");"
          " st();"),
      (std::vector<std::string>{"0", "0", "2514"}));
  const std::vector<uint8_t> sent = LastBody(DTB_REQUEST_FILTER);
  // The filter record starts 12 bytes into the request. Its word at 3374 takes four bytes, so the
  // body must reach 12 + 3378 before that word may be read.
  ASSERT_GE(sent.size(), 12u + 3378u);
  EXPECT_EQ(bytes::GetU32(sent.data() + 12 + 3374), 2u) << "offset 3374 of the filter record";
  // The module and its member table are locals of this test, so the registration must end before
  // they do.
  EXPECT_EQ(SeDeregisterModule(&module), SVC_OK);
}

}  // namespace
