// The mount sequence of drives in a library: a registered loader of 2 drives and 6 slots whose
// element records the tests write, scanned in seven passes through the test runner against the
// device controller stand-in. Unusable elements are marked and passed by, a blank medium is
// formatted as the auto-format mode says, cleaning is done once per task, and two drives that
// scan at once never take one element.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "dbsxelem_int.h"
#include "dbsxeom_int.h"
#include "dbsxinv_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxmntmed_int.h"
#include "dbsxobj_int.h"
#include "dbsxtsklog_int.h"
#include "dcs/stream.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "joblog_records.h"
#include "mount_fixture.h"

namespace {

using namespace mount_fixture;

constexpr uint32_t kInstance = 0x4711;
// Slot elements are numbered upwards from DTB_ELEMENT_FIRST_SLOT, which the tests also write as
// 100, so six slots are elements 100 to 105. A full list given to PutElements has six statuses for
// this reason.
constexpr uint32_t kSlots = 6;
constexpr uint32_t kDrives = 2;
// The handle answered to the second allocation when two drives run; the first gets kDrive. They
// differ so that each drive has a handle of its own.
constexpr SVC_HANDLE kSecondDrive = 0x7002;
constexpr uint32_t kBlank = 4056;
constexpr uint32_t kForeign = 4054;
// An answer to an element's identification that sends the scan on to the next element. An answer
// such as SVC_DAMAGED ends the scan with that status instead.
constexpr uint32_t kSkipped = 4467;
constexpr uint32_t kLoaderNotReady = 4466;

// Each test writes the element records, fills run_.plan, scripts the device controller's answers
// and calls RunPrepared, then compares the outcome, the marks on the elements and the logged
// calls. Answers to one call are used in the order they were scripted, so the order of the Script
// lines for the same call matters. The plan is held, so the tests can still read Device() and
// Task() after RunPrepared; answers scripted at the end of a test body are there for the teardown
// of the run.
class LibraryScanTest : public MountTest {
 protected:
  // Registers the loader first, because the drives are added beneath it and carry its id in their
  // own info words.
  void SetUp() override {
    MountTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so it has to be asked
    // for here before devices_ and the engine are used.
    if (HasFatalFailure()) return;
    loader_ = Add(devices_, CNT_PHY_LOADER, "Library");
    DTB_LOADER_REGISTRATION registration{};
    registration.objectId = loader_;
    registration.parentId = devices_;
    registration.classId = CNT_PHY_LOADER;
    registration.instanceId = kInstance;
    std::strcpy(registration.description, "Library");
    registration.words[8] = kDrives;
    registration.words[9] = kSlots;
    registration.words[10] = 0;
    registration.words[11] = 1;
    uint32_t flags = 0;
    uint32_t status = 0;
    {
      // The block ends this guard before the SetInfo calls below, each of which takes a guard of
      // its own. The status is kept outside the block and judged after the guard is gone.
      const PrvDatabaseGuard lock;
      ASSERT_TRUE(lock.held());
      status = PrvRegisterLoader(&registration, 1, &flags);
    }
    ASSERT_EQ(status, SVC_OK);
    // Set only once the registration has succeeded, so that TearDown does not deregister a loader
    // that was never registered.
    registered_ = true;
    for (uint32_t d = 0; d < kDrives; ++d) {
      const std::string name = "Drive " + std::to_string(d + 1);
      drives_[d] = Add(loader_, kTape, name.c_str());
      SetInfo(drives_[d], 8, 3);
      // Word 9 numbers the drives from 1: drives_[0] gets 1 and drives_[1] gets 2.
      SetInfo(drives_[d], 9, d + 1);
      // Words 12 to 15 take the four 32-bit words of the loader's id, which ties the drive to this
      // library.
      for (uint32_t w = 0; w < 4; ++w) SetInfo(drives_[d], 12 + w, loader_.data[w]);
      MarkRegistered(drives_[d]);
    }
    SetInfo(loader_, 9, kSlots);
    SetInfo(loader_, 10, 0);
    SetInfo(loader_, 11, 0);
  }
  // The order matters: the run that uses the loader is ended first, then the loader is
  // deregistered under the database guard, and the base fixture is taken down last.
  void TearDown() override {
    MountTest::TearDownRun();
    if (registered_) {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      // The status is dropped on purpose, so a deregistration that fails does not turn a passed
      // test into a failed one.
      SUP_IGNORE_STATUS(PrvDeregisterLoader(&loader_));
    }
    MountTest::TearDown();
  }

  // Takes the database guard for this one update. If the guard is not held, the assertion leaves
  // only this helper and the caller runs on with the test marked as failed.
  void SetInfo(const SVC_GUID& id, uint32_t word, uint32_t value) {
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(DtbClsUpdateObjectInfo(&engine_, &id, word, value), SVC_OK);
  }

  // Writes the inventory page of one element as a property of the element's own object, which is
  // looked up by loader and element number. In these tests a slot with status 0 is identified, one
  // with 1, 2 or 255 is marked without being identified, and 7 goes with a known medium. The
  // default medium is the all-zero id, for a slot with no medium on record.
  void PutElement(uint32_t element, uint32_t status, const SVC_GUID& medium = SVC_GUID{}) {
    SVC_GUID id{};
    const PrvDatabaseGuard lock;
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(DtbClsGetElementObjectId(&engine_, &loader_, element, &id), SVC_OK);
    // The vector starts zeroed, so every field of the page that is not written below is stored as
    // 0.
    std::vector<uint8_t> page(DTB_INV_PAGE_BYTES);
    Put32(page.data() + DTB_INV_MASK_AT, DTB_INV_PARTS_ALL);
    Put32(page.data() + DTB_INV_STATUS_AT, status);
    PutId(page, DTB_INV_MEDIUM_AT, medium);
    EXPECT_EQ(DtbClsPutProperty(&engine_, &id, DTB_ELEMENT_STATE_PROPERTY, DTB_INV_PAGE_BYTES, 0,
                                page.data()),
              SVC_OK);
  }
  // Gives the statuses to consecutive slots from the first one: {0, 1, 1, 1, 1, 1} puts 0 on
  // element 100 and 1 on 101 to 105. Slots beyond the end of a shorter list are left as they are.
  void PutElements(std::initializer_list<uint32_t> statuses) {
    uint32_t element = DTB_ELEMENT_FIRST_SLOT;
    for (uint32_t status : statuses) PutElement(element++, status);
  }

  // The answers up to the scan: allocation, the cleaning question, the loader's initialisation.
  void ScriptScanStart(SVC_HANDLE drive = kDrive, uint32_t needsCleaning = 0) {
    // A scripted answer starts with the status, then the result words, then the result bytes. Here
    // the only word is the handle the drive is used under from now on.
    standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {drive}, {}, 0, 0, 0});
    // The word is the answer to the cleaning question: with 0 the scan goes straight on, with 1
    // the test has to script DCS_CONTROL_CLEAN as well.
    standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {needsCleaning}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
  }

  // The element is the first word of each identification call. The result keeps the order of the
  // log, so a test can check the order of the scan as well as the set of elements. Calls logged
  // without words are left out.
  std::vector<uint32_t> IdentifiedElements() {
    std::vector<uint32_t> elements;
    for (const Logged& call : standIn_.CallsOf(DCS_CONTROL_IDENTIFY_ELEMENT))
      if (!call.words.empty()) elements.push_back(static_cast<uint32_t>(call.words[0]));
    return elements;
  }

  bool Checked(DTBTSK_DEVICE* device, uint32_t element) {
    return PrvTSKHasElementBeenChecked(Task(), device, element) != 0;
  }

  SVC_GUID loader_{};
  SVC_GUID drives_[kDrives]{};
  bool registered_ = false;
};

// Statuses 1, 2 and 255 rule a slot out from its record alone. All six slots end up marked, no
// identification is sent, and the drive's preparation ends with the no-medium status.
TEST_F(LibraryScanTest, ElementsThatAreNeverCandidatesAreMarkedAndNoMediumIsFound) {
  PutElements({1, 2, 255, 1, 2, 255});
  run_.plan.devices = {drives_[0]};
  run_.plan.hold = true;
  ScriptScanStart();
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  EXPECT_EQ(run_.outcome.devices[0].prepared, uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
  for (uint32_t e = 0; e < kSlots; ++e)
    EXPECT_TRUE(Checked(Device(), DTB_ELEMENT_FIRST_SLOT + e)) << e;
  EXPECT_TRUE(IdentifiedElements().empty());
}

// A library still initialising after its node started answers 4466: the scan waits for the
// initialisation instead of ending with the answer.
TEST_F(LibraryScanTest, AScanWaitsForALibraryThatStillInitialises) {
  PutElements({1, 2, 255, 1, 2, 255});
  run_.plan.devices = {drives_[0]};
  run_.plan.hold = true;
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {kDrive}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
  // Two answers of 4466 and then a success make three initialisation calls, which is the count
  // checked below. A scan that gave up at the first 4466 would show one call and a different
  // prepared status.
  for (int i = 0; i < 2; ++i)
    standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {kLoaderNotReady, {}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  EXPECT_EQ(run_.outcome.devices[0].prepared, uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_INITIALIZE_LOADER).size(), 3u);
  for (uint32_t e = 0; e < kSlots; ++e)
    EXPECT_TRUE(Checked(Device(), DTB_ELEMENT_FIRST_SLOT + e)) << e;
}

// One medium that cannot be used as it is, met under one auto-format mode. The cases expect mode 1
// to format blank and foreign media, mode 2 to format blank ones only, and mode 0 to format
// nothing.
struct FormatCase {
  const char* name;
  uint32_t identified;  // the medium's identification status
  uint32_t autoFormat;
  bool formatted;
  // The device controller answers the element's identification with the identification's
  // own status, as it does when the cartridge it loaded is blank or foreign.
  bool answeredWithIt = false;
};

class BlankTest : public LibraryScanTest, public ::testing::WithParamInterface<FormatCase> {};

// Only element 100 can be tried, so the outcome depends on this one cartridge. When the mode
// allows it, the cartridge is formatted and prepared like any other medium; otherwise it goes back
// to its slot and the scan ends without a medium, as the other five slots are ruled out by status
// 1.
TEST_P(BlankTest, AnUnusableMediumIsFormattedAsTheAutoFormatModeSays) {
  const FormatCase& c = GetParam();
  PutElements({0, 1, 1, 1, 1, 1});
  // This medium exists in the database beforehand. The format request answers with its id, so the
  // outcome can be compared with a known medium.
  const SVC_GUID made = Medium("Weekly");
  run_.plan.devices = {drives_[0]};
  run_.plan.mediaOptions = c.autoFormat;
  run_.plan.hold = true;
  ScriptScanStart();
  // Pass 2 takes the empty-status slot; the medium in it is blank or foreign.
  standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT,
                  {c.answeredWithIt ? c.identified : SVC_OK, {0, 0, 1, c.identified}, {}, 0, 0, 0});
  // The cartridge is locked in the drive before the medium itself is identified, so the refused
  // branch below has to unlock it before it can be moved.
  standIn_.Script(DCS_CONTROL_LOCK_MEDIA, {});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_IDENTIFY), {c.identified, {}, {}, 0, 0, 0});
  if (c.formatted) {
    // From here on the id that the format returned is the medium: mount and the media parameters
    // answer with the same one.
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_FORMAT), {SVC_OK, Words(made), {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_MOUNT, {SVC_OK, Words(made), {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM),
                    {SVC_OK, {}, Parameters(made), 0, 0, 0});
    standIn_.Script(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, {});
    standIn_.Script(DCS_CONTROL_OPEN, {SVC_OK, {0}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_LTF_BEGIN_SESSION, {});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  } else {
    // A refused medium is unlocked first and then moved back to its slot.
    standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
    standIn_.Script(DCS_CONTROL_MOVE, {});
  }
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  const bvr_runner::DeviceOutcome& device = run_.outcome.devices[0];
  EXPECT_EQ(standIn_.CallsOf(ZsdRequestCall(DCS_REQUEST_FORMAT)).size(), c.formatted ? 1u : 0u);
  if (c.formatted) {
    EXPECT_EQ(device.prepared, SVC_OK);
    EXPECT_TRUE(Same(device.medium, made));
    // The formatted medium is still in the drive when the test body ends, so the teardown needs
    // answers for its release and for the move back to the slot. In the other branch the drive is
    // already empty and only the release of the device is left.
    ScriptRelease();
    standIn_.Script(DCS_CONTROL_MOVE, {});
  } else {
    EXPECT_EQ(device.prepared, uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
    // The blank medium went back to its slot.
    const std::vector<Logged> moves = standIn_.CallsOf(DCS_CONTROL_MOVE);
    ASSERT_EQ(moves.size(), 1u);
    ASSERT_EQ(moves[0].words.size(), 2u);
    // The move names where the cartridge is taken from, element 1, and then where it is put,
    // element 100, the slot it came from.
    EXPECT_EQ(moves[0].words[0], 1u);
    EXPECT_EQ(moves[0].words[1], uint64_t{DTB_ELEMENT_FIRST_SLOT});
    standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  }
}

// The two media differ under mode 2 alone: 4056 is formatted, 4054 is not. The last two rows
// repeat BlankAnyUnusable and ForeignBlankOnly with the status given as the answer of the
// identification call itself, and expect the same results, so it must not matter by which way the
// status arrives.
INSTANTIATE_TEST_SUITE_P(Modes, BlankTest,
                         ::testing::Values(FormatCase{"BlankAnyUnusable", kBlank, 1, true},
                                           FormatCase{"BlankBlankOnly", kBlank, 2, true},
                                           FormatCase{"BlankNone", kBlank, 0, false},
                                           FormatCase{"ForeignAnyUnusable", kForeign, 1, true},
                                           FormatCase{"ForeignBlankOnly", kForeign, 2, false},
                                           FormatCase{"ForeignNone", kForeign, 0, false},
                                           FormatCase{"BlankAnswered", kBlank, 1, true, true},
                                           FormatCase{"ForeignAnswered", kForeign, 2, false, true}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           // Googletest accepts only letters, digits and underscores in these
                           // names and wants each one once, which is why the case names have no
                           // spaces.
                           return info.param.name;
                         });

// A request that fails after the device controller loaded the cartridge leaves it in the drive:
// it goes back to its slot before the scan goes on to the next slot or ends with the failure.
struct LeftCase {
  const char* name;
  // What the identification of the first slot answers although the cartridge is already in the
  // drive.
  uint32_t status;
  // The drive's final status: the failure itself when the scan ends with it, or the no-medium
  // status when the scan ran to its end.
  uint32_t prepared;
  // The elements expected to be identified, in order. Its length also tells the test whether a
  // second slot is reached.
  std::vector<uint32_t> identified;
};

class LeftInDriveTest : public LibraryScanTest, public ::testing::WithParamInterface<LeftCase> {};

// The failing answer still carries result words, and the 1 in the third of them goes with a
// cartridge in the drive. The scan then has to unlock and move it back before anything else, since
// the next slot's cartridge needs the same drive.
TEST_P(LeftInDriveTest, ACartridgeAFailedIdentificationLeftInTheDriveGoesBackFirst) {
  const LeftCase& c = GetParam();
  PutElements({0, 0, 1, 1, 1, 1});
  run_.plan.devices = {drives_[0]};
  run_.plan.hold = true;
  ScriptScanStart();
  standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {c.status, {0, 0, 1, 0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
  standIn_.Script(DCS_CONTROL_MOVE, {});
  // Only the skip answer leads on to element 101. That second answer has no words, so nothing was
  // loaded and no second move follows, which is why exactly one move is expected in both cases.
  if (c.identified.size() > 1)
    standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {kSkipped, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices.size(), 1u);
  EXPECT_EQ(run_.outcome.devices[0].prepared, c.prepared);
  EXPECT_EQ(IdentifiedElements(), c.identified);
  const std::vector<Logged> moves = standIn_.CallsOf(DCS_CONTROL_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].words, (std::vector<uint64_t>{1, DTB_ELEMENT_FIRST_SLOT}));
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_UNLOCK_MEDIA).size(), 1u);
  // Both state bits must be gone, or the device would still count as holding a locked cartridge
  // after the move. The state is read under the task lock, like the other device fields in these
  // tests.
  EXPECT_EQ(WithTaskLock([&] { return Device()->state; }) &
                (uint32_t{DTB_DEV_LOADED} | uint32_t{DTB_DEV_LOCKED}),
            0u);
}

// SVC_DAMAGED stops the scan at element 100 and becomes the drive's status. With 4467 element 101
// is tried as well, and since the other slots have status 1, the scan ends without a medium.
INSTANTIATE_TEST_SUITE_P(
    Answers, LeftInDriveTest,
    ::testing::Values(LeftCase{"RequestError", SVC_DAMAGED, SVC_DAMAGED, {100}},
                      LeftCase{"SkipAnswer", kSkipped, DTB_MNT_STATUS_NO_MEDIUM, {100, 101}}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return info.param.name; });

// Two different answers, 4467 and 4470, both let the scan go on. Neither answer carries words, so
// no unlock or move is scripted here, unlike for a cartridge left in the drive.
TEST_F(LibraryScanTest, SkippedElementsArePassedByInTheirOrder) {
  PutElements({0, 0, 1, 1, 1, 1});
  run_.plan.devices = {drives_[0]};
  run_.plan.hold = true;
  ScriptScanStart();
  // The barcode filter refuses the first, the second is excluded.
  standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {kSkipped, {}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {4470, {}, {}, 0, 0, 0});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  EXPECT_EQ(run_.outcome.devices[0].prepared, uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
  EXPECT_EQ(IdentifiedElements(), (std::vector<uint32_t>{100, 101}));
}

// Both drives share one set of six slots, and exactly six identifications are answered. An element
// that one drive has taken must be passed by for the other, however the two scans interleave.
TEST_F(LibraryScanTest, TwoDrivesScanningAtOnceNeverIdentifyOneElementTwice) {
  PutElements({0, 0, 0, 0, 0, 0});
  run_.plan.devices = {drives_[0], drives_[1]};
  run_.plan.hold = true;
  ScriptScanStart(kDrive);
  ScriptScanStart(kSecondDrive);
  for (uint32_t e = 0; e < kSlots; ++e)
    standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {kSkipped, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices.size(), 2u);
  std::vector<uint32_t> identified = IdentifiedElements();
  // Which drive takes which slot, and when, depends on timing. After sorting, the list must be 100
  // to 105 with each element once.
  std::sort(identified.begin(), identified.end());
  EXPECT_EQ(identified, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
  // Again and again, as a new task would: the checks reset, both drives scan the six slots.
  constexpr int kRounds = 20;
  // The loop stops at the first failed round, so that later rounds do not start from a disturbed
  // count and bury the first failure.
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    MarkCalls();
    // The log of calls keeps growing over the rounds: it holds 6 identifications before round 0
    // and 12 before round 1. This count marks where the calls of the current round begin.
    const size_t before = standIn_.CallsOf(DCS_CONTROL_IDENTIFY_ELEMENT).size();
    for (uint32_t d = 0; d < kDrives; ++d) standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
    for (uint32_t e = 0; e < kSlots; ++e)
      standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {kSkipped, {}, {}, 0, 0, 0});
    // Both drives are reset and started in one hold of the task lock, so no other holder of the
    // lock finds one drive started again while the other still has its old marks.
    WithTaskLock([&] {
      for (uint32_t d = 0; d < kDrives; ++d) {
        Device(d)->lastResult = 0;
        PrvTSKResetCheckForAllElementsLocked(Device(d));
        // With this bit set the drive is not asked again whether it needs cleaning. Clearing it is
        // part of acting as a new task and goes together with the question scripted on the next
        // line.
        Device(d)->state &= ~uint32_t{DTB_DEV_CLEANING_CHECKED};
        standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
        EXPECT_EQ(PrvMNTInitializeDevice(Mount(), Device(d), 1), SVC_OK);
      }
      return 0;
    });
    // Waits until each drive has finished its scan; reading the log earlier would miss calls.
    for (uint32_t d = 0; d < kDrives; ++d) SettledState(Device(d));
    const std::vector<Logged> calls = standIn_.CallsOf(DCS_CONTROL_IDENTIFY_ELEMENT);
    std::set<uint64_t> elements;
    for (size_t i = before; i < calls.size(); ++i) elements.insert(calls[i].words[0]);
    // Both counts are needed: if one element were identified twice and another missed, there would
    // still be 6 calls but only 5 different elements.
    EXPECT_EQ(calls.size() - before, size_t{kSlots}) << round;
    EXPECT_EQ(elements.size(), size_t{kSlots}) << round;
  }
  for (uint32_t d = 0; d < kDrives; ++d) standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
}

// All slots have status 1, so the scan finds nothing and only the cleaning is of interest. The
// drive is prepared twice within one task, and the second time must neither ask about cleaning nor
// clean.
TEST_F(LibraryScanTest, ADriveThatAsksForCleaningIsCleanedOncePerTask) {
  PutElements({1, 1, 1, 1, 1, 1});
  run_.plan.devices = {drives_[0]};
  run_.plan.hold = true;
  ScriptScanStart(kDrive, 1);
  standIn_.Script(DCS_CONTROL_CLEAN, {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  EXPECT_EQ(run_.outcome.devices[0].prepared, uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
  // The second preparation gets an answer for the loader's initialisation alone; a second cleaning
  // question would show in the counts below.
  standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
  WithTaskLock([&] { return PrvMNTInitializeDevice(Mount(), Device(), 1); });
  SettledState(Device());
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_NEEDS_CLEANING).size(), 1u);
  const std::vector<Logged> cleaned = standIn_.CallsOf(DCS_CONTROL_CLEAN);
  ASSERT_EQ(cleaned.size(), 1u);
  ASSERT_EQ(cleaned[0].words.size(), 1u);
  EXPECT_EQ(cleaned[0].words[0], uint64_t{DCS_CLEAN_ANY_CARTRIDGE});
  // The job log names the cleaned drive under its own text.
  std::vector<std::string> logged;
  for (const joblog_records::Line& line :
       joblog_records::Lines(HiveBytes(job_, Task()->logNumber))) {
    // The type of a log line carries more than its section, so it is masked before it is compared.
    // The list must then hold exactly one line, which also shows that the cleaning was logged
    // once.
    if ((line.type & DTB_LOG_SECTION_MASK) == DTB_MNT_LOG_CLEANING)
      logged.push_back(line.first + ": " + line.second);
  }
  EXPECT_EQ(logged, std::vector<std::string>{std::string("Cleaned: ") + Device()->head.name});
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
}

// At the end of a medium a drive in the library puts the cartridge back into its slot and
// scans again; the finished medium is passed by and the next one takes the data on.
TEST_F(LibraryScanTest, AMediaChangeReturnsTheCartridgeAndLoadsTheNextOne) {
  const SVC_GUID first = Medium("Weekly");
  const SVC_GUID second = Medium("Weekly:1");
  PutElement(DTB_ELEMENT_FIRST_SLOT, 7, first);
  PutElement(DTB_ELEMENT_FIRST_SLOT + 1, 7, second);
  for (uint32_t e = 2; e < kSlots; ++e) PutElement(DTB_ELEMENT_FIRST_SLOT + e, 1);
  run_.plan.devices = {drives_[0]};
  run_.plan.media = {first, second};
  run_.plan.options = DCS_LTF_SPAN;
  run_.plan.hold = true;
  // Scripts everything one cartridge needs to be loaded: the element's identification, the
  // medium's own identification, the mount and the media parameters. The id fills the first two
  // words of the element's answer, and {1, 0} follows as third and fourth, the fourth being the
  // identification status.
  const auto loadFrom = [&](const SVC_GUID& medium) {
    std::vector<uint64_t> words = Words(medium);
    words.insert(words.end(), {1, 0});
    standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {SVC_OK, words, {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_IDENTIFY), {SVC_OK, Words(medium), {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_MOUNT, {SVC_OK, Words(medium), {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM),
                    {SVC_OK, {}, Parameters(medium), 0, 0, 0});
  };
  ScriptScanStart();
  loadFrom(first);
  // The stream buffer, the open and the start of the session are scripted once, for the first
  // medium. The second one gets a physical open and a continuation instead, because it carries on
  // the same session.
  standIn_.Script(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, {});
  standIn_.Script(DCS_CONTROL_OPEN, {SVC_OK, {0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_LTF_BEGIN_SESSION, {});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
  ASSERT_TRUE(Same(run_.outcome.devices[0].medium, first));
  // A stream wrote on it, as the data stream's device start marks it.
  WithTaskLock([&] { return PrvMNTFindMedia(Mount(), &first)->state |= DTB_MEDIA_USED; });

  // The change in its order: the first medium is closed, dismounted, unlocked and moved to its
  // slot, and only then is the loader scanned again, for the drive must be empty before the next
  // cartridge comes.
  standIn_.Script(DCS_CONTROL_PHY_CLOSE, {});
  standIn_.Script(DCS_CONTROL_DISMOUNT, {});
  standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
  standIn_.Script(DCS_CONTROL_MOVE, {});
  standIn_.Script(ZSD_CALL_IS_CONNECTION_DEAD, {});
  standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
  loadFrom(second);
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  standIn_.Script(DCS_CONTROL_PHY_OPEN, {SVC_OK, Words(second), {}, 0, 0, 0});
  // The 0x40 returned here is looked for again at the end, in the control record of the first
  // medium.
  standIn_.Script(DCS_CONTROL_LTF_WRITE_CONTINUATION, {SVC_OK, {0x40}, {}, 0, 0, 0});
  DTBTSK_SIG signal{};
  signal.code = DTB_SIG_END_OF_MEDIA;
  signal.streamId = drives_[0];
  // Called twice with the same signal: the first call starts the change and answers that the
  // caller has to wait, the second comes after the change and answers that writing can go on.
  const auto endOfMedia = [&] {
    return WithTaskLock([&] { return PrvCatch_LtfEndOfMedia(Task(), &signal); });
  };
  EXPECT_EQ(endOfMedia(), uint32_t{DCS_STATUS_WAIT});
  WithTaskLock([&] {
    // Waits in steps while the changing bit is set, at most 240 of them, so a change that never
    // finishes fails the next expectation instead of hanging the test.
    for (int step = 0; step < 240 && (Device()->state & DTB_DEV_CHANGING) != 0; ++step)
      PrvMNTWaitForChangeLocked(Task(), DTB_MNT_HANDOFF_STEP_MS);
    return 0;
  });
  EXPECT_EQ(endOfMedia(), uint32_t{DCS_STATUS_CONTINUE});

  // The first cartridge went back to its slot, the second came from the next one.
  const std::vector<Logged> moves = standIn_.CallsOf(DCS_CONTROL_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].words, (std::vector<uint64_t>{1, DTB_ELEMENT_FIRST_SLOT}));
  EXPECT_EQ(IdentifiedElements(),
            (std::vector<uint32_t>{DTB_ELEMENT_FIRST_SLOT, DTB_ELEMENT_FIRST_SLOT + 1}));
  EXPECT_EQ(WithTaskLock([&] { return Device()->loadedElement; }),
            uint32_t{DTB_ELEMENT_FIRST_SLOT + 1});
  EXPECT_TRUE(Same(WithTaskLock([&] { return Device()->currentMedium; }), second));
  std::vector<uint8_t> record(DTB_MEDIA_CONTROL_BYTES);
  ASSERT_EQ(Get(engine_, first, DTB_MEDIA_CONTROL_PROPERTY, &record), SVC_OK);
  // The finished medium records what follows it: the 16-byte id of the second medium at offset
  // 1024 and, right behind it at 1024 + 16 = 1040, the value 0x40 that the continuation returned.
  EXPECT_TRUE(Same(DtbGetObjectId(record.data() + 1024), second));
  EXPECT_EQ(bytes::GetU64(record.data() + 1040), 0x40u);
  ScriptRelease();
  standIn_.Script(DCS_CONTROL_MOVE, {});
}

// A cartridge whose end of data does not lie past its last instance goes back to its slot,
// counted full, and the scan takes the next one.
TEST_F(LibraryScanTest, ACartridgeCountedFullGoesBackAndTheNextIsTaken) {
  const SVC_GUID first = Medium("Weekly");
  const SVC_GUID second = Medium("Weekly:1");
  // The catalog's last instance on the first medium is at Frame(100, 8), while the drive later
  // reports Frame(100, 0). That position is not past the instance, which makes the cartridge count
  // as full.
  RecordSession(first, 0x60000000, {Frame(100, 8)});
  PutElement(DTB_ELEMENT_FIRST_SLOT, 7, first);
  PutElement(DTB_ELEMENT_FIRST_SLOT + 1, 7, second);
  for (uint32_t e = 2; e < kSlots; ++e) PutElement(DTB_ELEMENT_FIRST_SLOT + e, 1);
  run_.plan.devices = {drives_[0]};
  run_.plan.media = {first, second};
  run_.plan.hold = true;
  // As for a media change, but with an open for each cartridge, since the first one is given up
  // before a session has begun on it. The stream buffer belongs to the device and is allocated
  // once, outside this helper.
  const auto loadFrom = [&](const SVC_GUID& medium) {
    std::vector<uint64_t> words = Words(medium);
    words.insert(words.end(), {1, 0});
    standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {SVC_OK, words, {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_IDENTIFY), {SVC_OK, Words(medium), {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_MOUNT, {SVC_OK, Words(medium), {}, 0, 0, 0});
    standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM),
                    {SVC_OK, {}, Parameters(medium), 0, 0, 0});
    standIn_.Script(DCS_CONTROL_OPEN, {SVC_OK, {0}, {}, 0, 0, 0});
  };
  ScriptScanStart();
  standIn_.Script(DCS_CONTROL_ALLOCATE_STREAM_BUFFER, {});
  loadFrom(first);
  standIn_.Script(DCS_CONTROL_GET_POSITION, {SVC_OK, {Frame(100, 0)}, {}, 0, 0, 0});
  // The first medium is closed, dismounted, unlocked and put back, and the loader is initialised
  // again before the next slot is tried.
  standIn_.Script(DCS_CONTROL_CLOSE, {});
  standIn_.Script(DCS_CONTROL_DISMOUNT, {});
  standIn_.Script(DCS_CONTROL_UNLOCK_MEDIA, {});
  standIn_.Script(DCS_CONTROL_MOVE, {});
  standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {});
  loadFrom(second);
  standIn_.Script(DCS_CONTROL_LTF_BEGIN_SESSION, {});
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_TAPE_ALERTS), {});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  EXPECT_EQ(run_.outcome.devices[0].prepared, SVC_OK);
  EXPECT_TRUE(Same(run_.outcome.devices[0].medium, second));
  EXPECT_EQ(IdentifiedElements(),
            (std::vector<uint32_t>{DTB_ELEMENT_FIRST_SLOT, DTB_ELEMENT_FIRST_SLOT + 1}));
  const std::vector<Logged> moves = standIn_.CallsOf(DCS_CONTROL_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].words, (std::vector<uint64_t>{1, DTB_ELEMENT_FIRST_SLOT}));
  // The position is asked for once, since only the first medium has a recorded session to compare
  // it with. The session is begun once too, on the second medium.
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_GET_POSITION).size(), 1u);
  EXPECT_EQ(standIn_.CallsOf(DCS_CONTROL_LTF_BEGIN_SESSION).size(), 1u);
  uint32_t flags = 0;
  // The full state has to be stored with the medium, not just used for this scan, so it is read
  // back through the catalog.
  ASSERT_EQ(EntGetMediaFlags(View(), &first, &flags), SVC_OK);
  EXPECT_NE(flags & DTB_MNT_CATALOG_FULL, 0u);
  ScriptRelease();
  standIn_.Script(DCS_CONTROL_MOVE, {});
}

// An element whose record the task may not read (1001) is passed by unmarked, so a later scan
// that does not reset the marks tries it.
TEST_F(LibraryScanTest, AnElementTheTaskMayNotReadStaysUnmarkedAndIsTriedLater) {
  PutElements({0, 1, 1, 1, 1, 1});
  run_.plan.devices = {drives_[0]};
  run_.plan.hold = true;
  // The first preparation ends at the loader's initialisation.
  standIn_.Script(ZSD_CALL_ALLOCATE_DEVICE, {SVC_OK, {kDrive}, {}, 0, 0, 0});
  standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
  // This answer ends the preparation before any element is looked at, which leaves all marks unset
  // for the two scans that follow.
  standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {SVC_NOT_HANDLED, {}, {}, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(RunPrepared());
  ASSERT_EQ(run_.outcome.devices[0].prepared, uint32_t{SVC_NOT_HANDLED});
  // Runs one more scan on the same device and returns its status. The parameter is the loader's
  // answer to the initialisation, which decides whether the marks of earlier scans are kept.
  const auto prepare = [&](uint32_t initialised) {
    standIn_.Script(DCS_CONTROL_NEEDS_CLEANING, {SVC_OK, {0}, {}, 0, 0, 0});
    standIn_.Script(DCS_CONTROL_INITIALIZE_LOADER, {initialised, {}, {}, 0, 0, 0});
    WithTaskLock([&] { return PrvMNTInitializeDevice(Mount(), Device(), 1); });
    SettledState(Device());
    return WithTaskLock([&] { return PrvMNTGetDeviceStatus(Mount(), Device()); });
  };
  // A login without rights on the elements: every record read is refused.
  const SVC_HANDLE connection = WithTaskLock([&] { return Task()->request.connection; });
  WithTaskLock([&] { return Task()->request.connection = ~SVC_HANDLE{0}; });
  EXPECT_EQ(prepare(SVC_OK), uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
  // The real connection is put back before the second scan, which needs to read the records again.
  WithTaskLock([&] { return Task()->request.connection = connection; });
  for (uint32_t e = 0; e < kSlots; ++e)
    EXPECT_FALSE(Checked(Device(), DTB_ELEMENT_FIRST_SLOT + e)) << e;
  EXPECT_TRUE(IdentifiedElements().empty());
  // The loader was initialised before, so the marks stay: the element is tried now, the
  // others are marked as never usable.
  standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {kSkipped, {}, {}, 0, 0, 0});
  EXPECT_EQ(prepare(DCS_STATUS_LOADER_INITIALIZED), uint32_t{DTB_MNT_STATUS_NO_MEDIUM});
  EXPECT_EQ(IdentifiedElements(), (std::vector<uint32_t>{DTB_ELEMENT_FIRST_SLOT}));
  // Starts at 1 because element 100 is covered by the identification above. Elements 101 to 105
  // have status 1 and are marked now that their records can be read.
  for (uint32_t e = 1; e < kSlots; ++e)
    EXPECT_TRUE(Checked(Device(), DTB_ELEMENT_FIRST_SLOT + e)) << e;
  standIn_.Script(ZSD_CALL_RELEASE_DEVICE_EX, {});
}

}  // namespace
