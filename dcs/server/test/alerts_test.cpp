// Tests of tape alerts, cleaning, compression, capacity and encryption parameters on a drive
// whose physical layer the test controls, of the formatter's password and passphrase
// comparisons through a formatter of the test's own, and of the GET_TAPE_ALERTS request over
// the request protocol with the drives of the device controller's profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crsfixture.h"
#include "dcs/crs.h"
#include "dcs/devclass.h"
#include "dcs_fixture.h"
#include "dcsxltf_int.h"
#include "dcsxmed_int.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"

namespace {

// The tests expect this status to come back unchanged, in contrast to SVC_NOT_HANDLED and
// SVC_NOT_SUPPORTED, which several of the tested calls turn into another result.
constexpr uint32_t kDriveFault = 4021;
// The drive's answer differs from kOldAlgorithm, so a record shows whether that answer was written
// or the value from before the call survived. Its bit 31 is set: a sign extension on the way into
// the 64-bit field would give 0xFFFFFFFF80000004 and fail the comparison.
constexpr uint32_t kAlgorithm = 0x80000004;
constexpr uint32_t kOldAlgorithm = 0x1111;
constexpr uint32_t kNow = 1800000000;

// The drive's physical layer and the device commands it serves itself.
struct AlertDrive {
  // Code and severity of each entry are sent by DCS_IOCMD_PHY_TAPE_ALERTS; the third member is
  // not.
  std::array<DCS_TAPE_ALERT, DCS_TAPE_ALERTS_PER_AREA> list{};
  uint32_t alertStatus = SVC_OK;
  bool answerCleaning = false;  // serve 0x300001f instead of the base class
  uint32_t cleaningStatus = SVC_OK;
  uint32_t cleaningResult = 0;
  uint32_t optionalStatus = SVC_OK;  // compression and capacity
  // Starts at a value no test sends, so a command that did not arrive cannot pass for one that
  // carried 1.
  uint32_t compression = 0xFFFF;
  uint64_t capacity = 0;
  // Compression and capacity share this count, so one call of each gives 2.
  uint32_t optionalCalls = 0;
  uint32_t encryptionStatus = SVC_OK;
  uint32_t encryptionCalls = 0;
};
// DriveEntry is a plain function and gets no pointer to the fixture, so it finds the test's drive
// here. The pointer must be set before the instance is started and stay set until it is released.
AlertDrive* g_drive = nullptr;

// The request block travels as a pointer in the first argument. Without arguments the result is
// null, which the start and stop cases do not dereference.
DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  return arguments != nullptr ? static_cast<DCS_IOPB*>(arguments[0].value.pointer) : nullptr;
}

// Commands without a case of their own go to the device class unchanged. The class code under test
// thus works on a real device record, while the answers of the physical layer are scripted through
// g_drive.
uint32_t DriveEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  DCS_IOPB* iopb = IopbOf(arguments);
  switch (code) {
    case IOCMD_START: {
      // The class starts first; the instance is marked running only if that succeeded, and
      // otherwise the class's status goes back to the caller.
      uint32_t status = DcsClsDeviceClassIoCommand(instance, code, arguments);
      return status == SVC_OK ? SvcUpdateLoadState(instance, INSTANCE_RUNNING) : status;
    }
    case IOCMD_STOP:
      // The class's status is dropped here: the instance is marked stopped whatever the class
      // answered.
      SUP_IGNORE_STATUS(DcsClsDeviceClassIoCommand(instance, code, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case DCS_IOCMD_PHY_START:
      return SVC_OK;
    case DCS_IOCMD_PHY_TAPE_ALERTS:
      // All entries are written, empty ones included, so nothing left in the block from before can
      // read as an alert. Each takes DCS_IOPB_ALERT_BYTES, with the code in the first four bytes
      // and the severity in the next four.
      for (uint32_t i = 0; i < DCS_TAPE_ALERTS_PER_AREA; ++i) {
        uint8_t* at = iopb->bytes + DCS_IOPB_ALERTS + i * DCS_IOPB_ALERT_BYTES;
        bytes::PutU32(at, g_drive->list[i].code);
        bytes::PutU32(at + 4, g_drive->list[i].severity);
      }
      // The list is filled in even when a failure is returned. The "alerts unreadable" row relies
      // on that: the block holds 4093, yet kDriveFault must come back and not 4307.
      return g_drive->alertStatus;
    case DCS_IOCMD_NEEDS_CLEANING:
      if (!g_drive->answerCleaning) return DcsClsDeviceClassIoCommand(instance, code, arguments);
      // The result is written whatever status follows. In the row "a failure is returned" it is 1,
      // so a caller that used it despite the failure would overwrite the 0xAA the test expects to
      // find.
      DcsIopbPut32(iopb, DCS_IOPB_RESULT_FLAG, g_drive->cleaningResult);
      return g_drive->cleaningStatus;
    case DCS_IOCMD_COMPRESSION:
      ++g_drive->optionalCalls;
      // Recorded before the status goes back, so a drive that refuses the feature still shows what
      // was sent to it.
      g_drive->compression = DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT);
      return g_drive->optionalStatus;
    case DCS_IOCMD_SET_CAPACITY:
      ++g_drive->optionalCalls;
      g_drive->capacity = bytes::GetU64(iopb->bytes + DCS_IOPB_ARGUMENT);
      return g_drive->optionalStatus;
    case DCS_IOCMD_ENCRYPTION_PARAMETERS:
      ++g_drive->encryptionCalls;
      // The algorithm is put into the block only on success; on a refusal the block keeps what the
      // caller had there.
      if (g_drive->encryptionStatus == SVC_OK) {
        bytes::PutU64(iopb->bytes + DCS_IOPB_ARGUMENT, kAlgorithm);
      }
      return g_drive->encryptionStatus;
    default:
      return DcsClsDeviceClassIoCommand(instance, code, arguments);
  }
}

// A formatter that answers the comparisons with the status of the test's choice.
struct Formatter {
  uint32_t status = SVC_OK;
  uint32_t code = 0;
  void* device = nullptr;
  std::string first;
  uint32_t number = 0;
  std::string second;
  // Variant types in argument order: two for a password compare, four for a passphrase compare.
  std::vector<uint32_t> types;
};
Formatter* g_formatter = nullptr;

// Start, stop and 0x5000002 are answered before g_formatter is touched. The recorded code
// therefore stays 0 until a compare arrives, which the unbound case at the end of the password
// test uses.
uint32_t FormatterEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  if (code == IOCMD_START) return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
  if (code == IOCMD_STOP) return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
  if (code == 0x5000002) return SVC_NOT_HANDLED;  // describes no format: it is found only bound
  Formatter& f = *g_formatter;
  f.code = code;
  f.device = arguments[0].value.pointer;
  // The text is read up to its terminating zero and copied, so a test can still compare it after
  // the caller's buffer is gone.
  f.first = arguments[1].value.text;
  f.types = {arguments[0].type, arguments[1].type};
  // 0x500000e is the passphrase compare and has four arguments. The password compare, 0x500000c,
  // is recorded from the first two alone.
  if (code == 0x500000e) {
    f.number = arguments[2].value.u32;
    f.second = arguments[3].value.text;
    f.types.push_back(arguments[2].type);
    f.types.push_back(arguments[3].type);
  }
  return f.status;
}

// Holds one drive and one formatter, both virtual instances served by the entry points above. The
// tests call the class functions directly on device_, with no connection or request in between.
class AlertsTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function only; without this check the
    // lines below would go on with a half-built kernel.
    if (HasFatalFailure()) return;
    // Both pointers are set before the instances are started, because from then on commands may
    // reach the entry points.
    g_drive = &drive_;
    g_formatter = &formatter_;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    // The message file has to lie in the tree's resource directory before the group is loaded from
    // it.
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdcs.msg",
                               resource / "krxxxdcs.msg");
    ASSERT_EQ(SvcLoadMessage(DCS_MESSAGE_GROUP, "xxxdcs"), SVC_OK);
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini") << "";
    // The instance gets DCS_DEVICE_INSTANCE_BYTES of data, which the device class uses as the
    // drive's record. The formatter below keeps its state in formatter_ and asks for 0 bytes.
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "Alert drive", DCS_CLASS_PHY_TAPE,
                                         DCS_DEVICE_INSTANCE_BYTES, DriveEntry, &instance_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
    ASSERT_EQ(SvcAllocateVirtualInstance(0, "Test formatter", DCS_CLASS_FORMATTER, 0,
                                         FormatterEntry, &formatterInstance_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(formatterInstance_, 0), SVC_OK);
    void* object = nullptr;
    // The instance is pinned while its facts are read, and the pin is given back at once so that
    // it does not stand in the way of the release in TearDown.
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object), SVC_OK);
    SVC_INSTANCE_FACTS facts{};
    ASSERT_EQ(SvcGetInstanceFacts(static_cast<_tagSYSINS*>(object), &facts), SVC_OK);
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, instance_, &object), SVC_OK);
    device_ = static_cast<_tagDCSDEV*>(facts.data);
    // The magic shows that the data really is a started device record before the tests write
    // through the pointer.
    ASSERT_EQ(device_->common.magic, DCS_RECORD_MAGIC_DEVICE);
    // The binding is made by hand, since FormatterEntry describes no format and a search by the
    // medium's format would not find it.
    device_->formatter = formatterInstance_;
    ASSERT_EQ(SvcSetTime(kNow), SVC_OK);
  }

  void TearDown() override {
    SUP_IGNORE_STATUS(SvcSetTime(0));
    // SetUp may have ended at any of its assertions, so a handle can still be 0. The global
    // pointers are cleared after the releases, because releasing an instance can still send
    // commands to its entry point.
    if (instance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(instance_));
    if (formatterInstance_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(formatterInstance_));
    SUP_IGNORE_STATUS(SvcUnloadMessage(DCS_MESSAGE_GROUP));
    g_drive = nullptr;
    g_formatter = nullptr;
    KernelTest::TearDown();
  }

  DCS_TAPE_ALERT Entry(uint32_t index) {
    // The entry is copied under the device lock, so its three members belong to the same update.
    PrvDcsLockDevice(&device_->common);
    const DCS_TAPE_ALERT entry = device_->common.alerts[index];
    PrvDcsUnlockDevice(&device_->common);
    return entry;
  }

  // Leaves room for the clock to run on after it was set: with kNow, 1800000000 up to 1800000599
  // is accepted.
  static bool SeenNow(uint32_t time) { return time >= kNow && time < kNow + 600; }

  AlertDrive drive_;
  Formatter formatter_;
  SVC_HANDLE instance_ = 0;
  SVC_HANDLE formatterInstance_ = 0;
  // Points into the data of instance_ and is not owned; it must not be used once that instance is
  // released.
  _tagDCSDEV* device_ = nullptr;
};

// The class takes 4091 as a request for cleaning: it sets the flag and leaves index 5 of the table
// empty. The ordinary alert 4010 is kept at its own index, 2.
TEST_F(AlertsTest, ACleaningRequestSetsTheFlagAndLeavesItsEntryEmpty) {
  // The time given here is 0 and is not sent by the drive; the class stamps the entry itself,
  // which the check on the third member shows.
  drive_.list[2] = {4010, 2, 0};
  drive_.list[5] = {4091, 3, 0};
  EXPECT_EQ(DcsClsCheckTapeAlerts(device_), SVC_OK);
  EXPECT_EQ(Entry(5).code, 0u);
  EXPECT_EQ(DcsClsDoesTapeAlertExist(&device_->common, 4091), 0u);
  const DCS_TAPE_ALERT kept = Entry(2);
  EXPECT_EQ(kept.code, 4010u);
  EXPECT_EQ(kept.severity, 2u);
  EXPECT_TRUE(SeenNow(kept.third)) << kept.third;
  uint32_t flag = 0;
  // answerCleaning is false, so the device class answers the query, and the 1 comes from what the
  // check above left in the drive's record.
  EXPECT_EQ(DcsClsDoesDeviceNeedCleaning(device_, &flag), SVC_OK);
  EXPECT_EQ(flag, 1u);
  const auto traced = trace_.Matching("Dcs: Detected tape alert. Count: 2, Alert code: 4010, ");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0].traceClass, TRACE_CRITICAL);
  EXPECT_NE(traced[0].text.find("Severity: 2, Error message: "), std::string::npos);
  // The cleaning request is not traced as an alert, although it stood in the same list.
  EXPECT_TRUE(trace_.Matching("Alert code: 4091").empty());
}

// A list is merged into the table and does not replace it. An index whose code is 0 keeps what it
// had, and a nonzero code overwrites the entry at its index.
TEST_F(AlertsTest, AnEmptyEntryOfTheListKeepsWhatTheTableHeldAndANewCodeReplacesIt) {
  drive_.list[2] = {4010, 2, 0};
  ASSERT_EQ(DcsClsCheckTapeAlerts(device_), SVC_OK);
  const DCS_TAPE_ALERT first = Entry(2);
  // The clock moves on by 1000, so an entry stamped again by the second check would no longer
  // equal the time saved in first.
  ASSERT_EQ(SvcSetTime(kNow + 1000), SVC_OK);
  drive_.list = {};
  drive_.list[3] = {4020, 1, 0};
  ASSERT_EQ(DcsClsCheckTapeAlerts(device_), SVC_OK);
  EXPECT_EQ(Entry(2).code, first.code);
  EXPECT_EQ(Entry(2).third, first.third) << "an empty entry changes nothing";
  EXPECT_EQ(Entry(3).code, 4020u);
  EXPECT_GE(Entry(3).third, kNow + 1000);
  // Index 3 still holds 4020 from the step before; the new code at index 2 takes the place of 4010
  // there.
  drive_.list[2] = {4030, 3, 0};
  ASSERT_EQ(DcsClsCheckTapeAlerts(device_), SVC_OK);
  EXPECT_EQ(Entry(2).code, 4030u);
  EXPECT_EQ(Entry(2).severity, 3u);
}

// DcsClsDetectCleaning reads the drive's alerts and turns them into a status: 4093 gives 4307,
// 4082 gives 4037, and a list with neither gives SVC_OK.
TEST_F(AlertsTest, AfterACleaningCycleTheDrivesAlertsTellHowItEnded) {
  // With both codes present, 4093 at index 1 wins over 4082 at index 0, so the position does not
  // decide. Only the code acted on is missing from the table afterwards: 4082 stays when 4093 was
  // the answer, but is gone when it was the answer itself.
  const struct {
    const char* what;
    std::vector<uint32_t> alerts;  // codes at indexes 0, 1, ...
    uint32_t physical;
    uint32_t status;
    std::vector<uint32_t> left;  // what the table holds at those indexes afterwards
  } cases[] = {
      {"cartridge used up", {4010, 4093}, SVC_OK, 4307, {4010, 0}},
      {"drive cleaned", {4082}, SVC_OK, 4037, {0}},
      {"both: the used-up cartridge first", {4082, 4093}, SVC_OK, 4307, {4082, 0}},
      {"nothing of cleaning", {4010}, SVC_OK, SVC_OK, {4010}},
      {"alerts unreadable", {4093}, kDriveFault, kDriveFault, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs an empty list. Otherwise the 4093 at index 1 of the first row would still be
    // there in the second and turn the expected 4037 into 4307.
    drive_ = AlertDrive{};
    drive_.alertStatus = c.physical;
    for (size_t i = 0; i < c.alerts.size(); ++i) drive_.list[i] = {c.alerts[i], 1, 0};
    PrvDcsLockDevice(&device_->common);
    // Empty entries do not erase the table, so it is emptied by hand. Otherwise the 4010 kept at
    // index 0 by the fourth row would still be found in the fifth, which expects 0 there.
    std::fill(std::begin(device_->common.alerts), std::end(device_->common.alerts),
              DCS_TAPE_ALERT{});
    PrvDcsUnlockDevice(&device_->common);
    EXPECT_EQ(DcsClsDetectCleaning(device_), c.status);
    for (size_t i = 0; i < c.left.size(); ++i) EXPECT_EQ(Entry(i).code, c.left[i]) << i;
  }
}

// Clearing goes by code and not by index: one call empties 4116 at indexes 1 and 40, while 4153 at
// index 7 stays.
TEST_F(AlertsTest, ClearingRemovesEveryEntryOfTheCodeAnd64WhenNoneHasIt) {
  DCS_TAPE_ALERT list[DCS_TAPE_ALERTS_PER_AREA]{};
  list[1] = {4116, 1, 0};
  list[40] = {4116, 1, 0};
  list[7] = {4153, 2, 0};
  // The list goes straight into the table, without a command to the drive.
  DcsClsUpdateAlerts(&device_->common, list);
  EXPECT_EQ(DcsClsDoesTapeAlertExist(&device_->common, 4116), 1u);
  EXPECT_EQ(DcsClsClearTapeAlert(&device_->common, 4116), SVC_OK);
  EXPECT_EQ(Entry(1).code, 0u);
  EXPECT_EQ(Entry(40).code, 0u);
  EXPECT_EQ(Entry(7).code, 4153u);
  EXPECT_EQ(DcsClsDoesTapeAlertExist(&device_->common, 4116), 0u);
  EXPECT_EQ(DcsClsClearTapeAlert(&device_->common, 4116), SVC_NOT_FOUND);
  // Empty entries carry the code 0, so a search that accepted 0 would match them and report
  // success.
  EXPECT_EQ(DcsClsClearTapeAlert(&device_->common, 0), SVC_NOT_FOUND) << "0 is no alert";
}

// The drive's alerts are stored before the loader is looked up. The failed pin decides the status,
// but 4010 is in the table by then.
TEST_F(AlertsTest, ALoaderThatCannotBePinnedIsReportedAfterTheDrivesOwnAlerts) {
  drive_.list[0] = {4010, 2, 0};
  device_->boundToLoader = 1;
  device_->loader = 0x7777;
  EXPECT_NE(DcsClsCheckTapeAlerts(device_), SVC_OK);
  // The check above does not end the test when it fails, so the made-up loader handle is always
  // taken out again before the drive is released in TearDown.
  device_->boundToLoader = 0;
  device_->loader = 0;
  EXPECT_EQ(Entry(0).code, 4010u);
}

// An answer of 0 does not take back a flag set earlier, so a pending cleaning survives it. Among
// these rows, the flag is cleared only by the drive that does not support the question.
TEST_F(AlertsTest, TheNeedsCleaningAnswerOfTheDriveSetsOrClearsTheFlag) {
  const struct {
    const char* what;
    uint32_t status;
    uint32_t result;
    uint32_t before;
    uint32_t answer;
    uint32_t flag;  // 0xAA: not written
  } cases[] = {
      {"not supported clears it", SVC_NOT_HANDLED, 0, 1, SVC_OK, 0},
      {"a failure is returned", kDriveFault, 1, 1, kDriveFault, 0xAA},
      {"a cleaning request sets it", SVC_OK, 1, 0, SVC_OK, 1},
      {"no request leaves it set", SVC_OK, 0, 1, SVC_OK, 1},
      {"no request leaves it clear", SVC_OK, 0, 0, SVC_OK, 0},
  };
  drive_.answerCleaning = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive_.cleaningStatus = c.status;
    drive_.cleaningResult = c.result;
    device_->needsCleaning = c.before;
    // 0xAA is neither of the two flag values, so it shows that a failing call left the caller's
    // variable alone.
    uint32_t flag = 0xAA;
    EXPECT_EQ(DcsClsDoesDeviceNeedCleaning(device_, &flag), c.answer);
    EXPECT_EQ(flag, c.flag);
  }
}

// The two features are optional: SVC_NOT_HANDLED and SVC_NOT_SUPPORTED both become SVC_OK, while
// kDriveFault is returned.
TEST_F(AlertsTest, CompressionAndCapacitySendTheirValueAndTakeAnAbsentFeatureAsDone) {
  const struct {
    uint32_t driver;
    uint32_t answer;
  } cases[] = {{SVC_OK, SVC_OK},
               {SVC_NOT_HANDLED, SVC_OK},
               {SVC_NOT_SUPPORTED, SVC_OK},
               {kDriveFault, kDriveFault}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    drive_ = AlertDrive{};
    drive_.optionalStatus = c.driver;
    EXPECT_EQ(DcsClsSetHardwareCompression(device_, 1), c.answer);
    EXPECT_EQ(drive_.compression, 1u);
    // The value needs 33 bits; cut to 32 it would arrive as 5.
    EXPECT_EQ(DcsClsSetCapacity(device_, 0x100000005ull), c.answer);
    EXPECT_EQ(drive_.capacity, 0x100000005ull);
    // One command for each function, also in the failing rows, so a refusal is not tried again.
    EXPECT_EQ(drive_.optionalCalls, 2u);
  }
}

// The call takes over the wished parameters into the drive's medium record and, for a hardware
// mode, replaces the algorithm by the one the drive names. 255 asks for hardware if the drive can
// do it: after SVC_OK the mode is 2, after SVC_NOT_HANDLED it falls back to 1 and keeps the wished
// algorithm.
TEST_F(AlertsTest, TheEncryptionModeIsSettledWithTheDrive) {
  // Mode none sets the algorithm to 0 instead of keeping the wished one. A failing call still
  // leaves the wished mode in the record: 2 with a failing drive, 7 for the unknown mode, so the
  // status has to be looked at before the record.
  const struct {
    const char* what;
    uint32_t mode;
    uint32_t drive;  // status of 0x3000033
    uint32_t status;
    uint32_t modeAfter;
    uint64_t algorithmAfter;
    uint32_t asked;
  } cases[] = {
      {"none", CRS_MODE_NONE, SVC_OK, SVC_OK, 0, 0, 0},
      {"software", CRS_MODE_SOFTWARE, SVC_OK, SVC_OK, 1, kOldAlgorithm, 0},
      {"hardware", CRS_MODE_HARDWARE, SVC_OK, SVC_OK, 2, kAlgorithm, 1},
      {"hardware when able, and able", 255, SVC_OK, SVC_OK, 2, kAlgorithm, 1},
      {"hardware when able, not able", 255, SVC_NOT_HANDLED, SVC_OK, 1, kOldAlgorithm, 1},
      {"hardware, not able", CRS_MODE_HARDWARE, SVC_NOT_HANDLED, SVC_NOT_HANDLED, 2, kOldAlgorithm,
       1},
      {"hardware, failing drive", CRS_MODE_HARDWARE, kDriveFault, kDriveFault, 2, kOldAlgorithm, 1},
      {"unknown mode", 7, SVC_OK, 6004, 7, kOldAlgorithm, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive_ = AlertDrive{};
    drive_.encryptionStatus = c.drive;
    // The record is emptied first, so the key text and password found later were put there by this
    // call and not by the row before.
    device_->media = DCSMED{};
    DCSMED wished{};
    wished.encryptionMode = c.mode;
    wished.encryptionAlgorithm = kOldAlgorithm;
    std::strcpy(wished.keyText, "medium key");
    // Eight bytes are copied without a terminating zero, which is why the password is checked with
    // memcmp and the key text as a string.
    std::memcpy(wished.password, "KDLLOPAB", 8);
    EXPECT_EQ(DcsClsCrsEstablishCrsParams(device_, &wished), c.status);
    EXPECT_EQ(device_->media.encryptionMode, c.modeAfter);
    EXPECT_EQ(device_->media.encryptionAlgorithm, c.algorithmAfter);
    EXPECT_STREQ(device_->media.keyText, "medium key");
    EXPECT_EQ(std::memcmp(device_->media.password, "KDLLOPAB", 8), 0);
    // The drive is asked once for the hardware modes and not at all for none, software or an
    // unknown mode.
    EXPECT_EQ(drive_.encryptionCalls, c.asked);
  }
}

// A missing feature becomes 6002 here, whereas establishing hardware mode above hands
// SVC_NOT_HANDLED through. The record's algorithm changes on success alone.
TEST_F(AlertsTest, TheDrivesHardwareAlgorithmGoesIntoTheRecordOr6002WithoutOne) {
  const struct {
    uint32_t drive;
    uint32_t status;
    uint64_t algorithm;
  } cases[] = {{SVC_OK, SVC_OK, kAlgorithm},
               {SVC_NOT_HANDLED, 6002, kOldAlgorithm},
               {SVC_NOT_SUPPORTED, 6002, kOldAlgorithm},
               {kDriveFault, kDriveFault, kOldAlgorithm}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    drive_.encryptionStatus = c.drive;
    DCSMED record{};
    record.encryptionAlgorithm = kOldAlgorithm;
    EXPECT_EQ(DcsClsCrsGetHwCrsParams(device_, &record), c.status);
    EXPECT_EQ(record.encryptionAlgorithm, c.algorithm);
  }
}

// If the formatter cannot compare, the medium's mode decides. A plain medium has nothing for a
// passphrase to protect, so the compare passes; an encrypted one gives 6026, the same status as a
// real disagreement. In the other rows the formatter's answer is returned whatever the mode.
TEST_F(AlertsTest, APassphraseCompareTheFormatterCannotMakeAgreesOnlyOnAPlainMedium) {
  const struct {
    const char* what;
    uint32_t formatter;
    uint32_t mode;
    uint32_t status;
  } cases[] = {
      {"cannot compare, plain medium", SVC_NOT_HANDLED, CRS_MODE_NONE, SVC_OK},
      {"cannot compare, software encrypted", SVC_NOT_HANDLED, CRS_MODE_SOFTWARE, 6026},
      {"cannot compare, hardware encrypted", SVC_NOT_HANDLED, CRS_MODE_HARDWARE, 6026},
      {"agrees", SVC_OK, CRS_MODE_SOFTWARE, SVC_OK},
      {"disagrees", 6026, CRS_MODE_NONE, 6026},
      {"fails", SVC_BAD_ARGUMENT, CRS_MODE_NONE, SVC_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    formatter_ = Formatter{};
    formatter_.status = c.formatter;
    device_->media.encryptionMode = c.mode;
    // The 7 matches neither text, which are 11 and 12 characters long, so finding it in the third
    // argument shows that the number is passed on as given.
    EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device_, "first block", 7, "second block"),
              c.status);
    EXPECT_EQ(formatter_.code, 0x500000eu);
    EXPECT_EQ(formatter_.device, device_);
    EXPECT_EQ(formatter_.first, "first block");
    EXPECT_EQ(formatter_.number, 7u);
    EXPECT_EQ(formatter_.second, "second block");
    EXPECT_EQ(formatter_.types,
              (std::vector<uint32_t>{SVC_VT_POINTER, SVC_VT_POINTER, SVC_VT_NUMBER, SVC_VT_POINTER}))
        << "the passphrases are bytes with a length, handed as pointers";
  }
}

// SVC_NOT_HANDLED is returned as it is, unlike in the passphrase compare, where the medium's mode
// settles it.
TEST_F(AlertsTest, APasswordCompareIsTheFormattersAnswerAndNeedsAFormatter) {
  for (uint32_t answer : {uint32_t{SVC_OK}, uint32_t{6026}, uint32_t{SVC_NOT_HANDLED}}) {
    SCOPED_TRACE(answer);
    formatter_ = Formatter{};
    formatter_.status = answer;
    EXPECT_EQ(DcsClsCompareMediaPasswords(device_, "KDLLOPAB"), answer);
    EXPECT_EQ(formatter_.code, 0x500000cu);
    EXPECT_EQ(formatter_.device, device_);
    EXPECT_EQ(formatter_.first, "KDLLOPAB");
  }
  device_->formatter = 0;
  // Resets the recorded code to 0, so anything else found at the end would come from the two calls
  // that follow.
  formatter_ = Formatter{};
  // Unbound, the compare goes to the formatter of the medium's format; there is none here.
  EXPECT_EQ(DcsClsCompareMediaPasswords(device_, "KDLLOPAB"), 4015u);
  EXPECT_EQ(DcsClsCrsCompareMediaPassphrases(device_, "a", 1, "b"), 4015u);
  EXPECT_EQ(formatter_.code, 0u) << "nothing sent";
}

// ---- The request ----

using namespace dcs_fixture;

// Works with the drives of the profile and asks for their alerts over a connection. The tables are
// filled directly through the pinned records, so the tests decide what a request finds.
class TapeAlertsRequestTest : public DcsTest {
 protected:
  void SetUp() override {
    DcsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartDcsWithDrives());
    client_ = Local();
    // Gives client_ its reference on drive1_, without which the request is refused with
    // DTB_STATUS_NO_RIGHTS. The connection is local, so it may allocate without a ticket.
    ASSERT_EQ(Allocate(client_, 1, Object("A"), none_).status, SVC_OK);
    loader_ = Instance("loader1");
    ASSERT_NE(loader_, 0u);
  }

  // Keeps the record pinned while body runs. If the pin fails, the assertion returns from this
  // function alone: body is skipped and the calling test goes on with the failure recorded.
  template <typename Body>
  static void WithRecord(SVC_HANDLE handle, Body body) {
    _tagDCSCOMMON* record = nullptr;
    ASSERT_EQ(Rel_DcsClsGetDCS(handle, &record), SVC_OK);
    body(record);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
  }

  // Takes pairs of index and alert. Indexes not named are empty in the list and leave the table as
  // it was, so a second report adds to the first.
  static void Report(SVC_HANDLE handle, std::vector<std::pair<uint32_t, DCS_TAPE_ALERT>> alerts) {
    WithRecord(handle, [&](_tagDCSCOMMON* record) {
      DCS_TAPE_ALERT list[DCS_TAPE_ALERTS_PER_AREA]{};
      for (const auto& [index, alert] : alerts) list[index] = alert;
      DcsClsUpdateAlerts(record, list);
    });
  }

  // What binding would leave in the drive's record.
  void Bind(SVC_HANDLE loader) {
    WithRecord(drive1_, [&](_tagDCSCOMMON* record) {
      // The common part lies at the start of the device record, so its pointer can be turned into
      // one to the whole record; this holds because drive1_ is a drive.
      auto* device = reinterpret_cast<_tagDCSDEV*>(record);
      PrvDcsLockDevice(record);
      // Flag and handle change under one lock, so they agree for whoever reads them under it. A
      // handle of 0 undoes the binding.
      device->boundToLoader = loader != 0 ? 1 : 0;
      device->loader = loader;
      PrvDcsUnlockDevice(record);
    });
  }

  struct Alerts {
    uint32_t status;
    uint32_t length;
    std::vector<DCS_TAPE_ALERT> drive;
    std::vector<DCS_TAPE_ALERT> loader;
  };

  // The body is the device handle in eight bytes and the flags in four. A test passes 8 to send a
  // request that ends before the flags.
  Alerts Ask(SVC_HANDLE connection, SVC_HANDLE device, uint32_t flags, size_t bodyBytes = 12) {
    std::vector<uint8_t> body(bodyBytes);
    bytes::PutU64(body.data(), device);
    if (bodyBytes >= 12) bytes::PutU32(body.data() + 8, flags);
    const DcsReply reply = Send(connection, DCS_REQUEST_GET_TAPE_ALERTS, body);
    Alerts got{reply.status, reply.length, {}, {}};
    // A refused request has a shorter reply without alert areas, so both vectors stay empty and
    // nothing is read beyond the packet.
    if (reply.length != DCS_GET_TAPE_ALERTS_REPLY_BYTES) return got;
    for (uint32_t i = 0; i < 2 * DCS_TAPE_ALERTS_PER_AREA; ++i) {
      // The areas start at byte 20, the drive's first and the loader's directly behind it, each
      // entry being three 32-bit numbers.
      const uint8_t* at = reply.packet.data() + 20 + i * DCS_TAPE_ALERT_BYTES;
      const DCS_TAPE_ALERT alert{bytes::GetU32(at), bytes::GetU32(at + 4), bytes::GetU32(at + 8)};
      (i < DCS_TAPE_ALERTS_PER_AREA ? got.drive : got.loader).push_back(alert);
    }
    return got;
  }

  static uint32_t Present(const std::vector<DCS_TAPE_ALERT>& area) {
    uint32_t present = 0;
    for (const DCS_TAPE_ALERT& alert : area) {
      // An entry counts if any member is nonzero, so a result of 0 means that the whole area is
      // zero and not merely without codes.
      if (alert.code != 0 || alert.severity != 0 || alert.third != 0) ++present;
    }
    return present;
  }

  SVC_HANDLE client_ = 0;
  SVC_HANDLE loader_ = 0;
  const _tagDTBTKT none_{};
};

// Flag 2 asks for the drive's alerts, 4 for the loader's, and 1 clears what was read. The second
// request therefore finds nothing.
TEST_F(TapeAlertsRequestTest, FlagsTwoAndOneReturnTheDrivesAlertsOnceThenEmpty) {
  Report(drive1_, {{0, {4010, 2, 0}}, {63, {4116, 1, 0}}});
  const Alerts first = Ask(client_, drive1_, 2 | 1);
  ASSERT_EQ(first.status, SVC_OK);
  // The 20 bytes in front plus 128 entries of 12 bytes make 1556. The loader's area is sent as
  // zeros even though flag 4 is not set.
  ASSERT_EQ(first.length, 1556u);
  EXPECT_EQ(first.drive[0].code, 4010u);
  EXPECT_EQ(first.drive[0].severity, 2u);
  EXPECT_NE(first.drive[0].third, 0u) << "the time it was seen";
  EXPECT_EQ(first.drive[63].code, 4116u);
  EXPECT_EQ(Present(first.drive), 2u);
  EXPECT_EQ(Present(first.loader), 0u);
  const Alerts second = Ask(client_, drive1_, 2 | 1);
  ASSERT_EQ(second.status, SVC_OK);
  ASSERT_EQ(second.length, 1556u);
  EXPECT_EQ(Present(second.drive), 0u);
}

TEST_F(TapeAlertsRequestTest, FlagsSixWithoutALoaderGiveTheDrivesAlertsAndZeroLoaderEntries) {
  Report(drive1_, {{4, {4020, 1, 0}}});
  Report(loader_, {{1, {4153, 2, 0}}});  // the loader of no drive
  // Asked twice because a request without flag 1 must leave the alert for the next one.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Alerts got = Ask(client_, drive1_, 2 | 4);
    ASSERT_EQ(got.status, SVC_OK);
    ASSERT_EQ(got.length, 1556u);
    EXPECT_EQ(got.drive[4].code, 4020u) << "kept without flag 1";
    EXPECT_EQ(Present(got.drive), 1u);
    EXPECT_EQ(Present(got.loader), 0u);
  }
}

TEST_F(TapeAlertsRequestTest, TheLoaderAreaComesFromTheBoundLoaderAndFlagOneClearsOnlyIt) {
  Report(drive1_, {{4, {4020, 1, 0}}});
  Report(loader_, {{3, {4153, 2, 0}}});
  Bind(loader_);
  // Flag 1 comes with flag 4 only, so it may clear the loader's alerts but not the drive's. The
  // second request reads both areas to tell the two apart.
  const Alerts got = Ask(client_, drive1_, 4 | 1);
  const Alerts again = Ask(client_, drive1_, 2 | 4);
  // Unbinds before the assertions below, since one that fails would end the test with the drive
  // still bound.
  Bind(0);
  ASSERT_EQ(got.status, SVC_OK);
  ASSERT_EQ(got.length, 1556u);
  EXPECT_EQ(Present(got.drive), 0u) << "not asked for";
  EXPECT_EQ(got.loader[3].code, 4153u);
  EXPECT_EQ(Present(got.loader), 1u);
  ASSERT_EQ(again.status, SVC_OK);
  EXPECT_EQ(Present(again.loader), 0u) << "cleared by the first request";
  EXPECT_EQ(again.drive[4].code, 4020u) << "the drive's were not read, so not cleared";
}

TEST_F(TapeAlertsRequestTest, RefusedRequestsReturnNoAlertsAndKeepTheirLength) {
  Report(drive1_, {{0, {4010, 2, 0}}});
  // The client holds the loader itself, so in the row with the loader's handle the refusal is for
  // being no drive and not for a missing reference.
  const Allocation loader = [&] {
    SetObjectId(loader_, Object("B"));
    return Allocate(client_, 4, Object("B"), none_);
  }();
  ASSERT_EQ(loader.status, SVC_OK);
  const struct {
    const char* what;
    SVC_HANDLE connection;
    SVC_HANDLE device;
    SVC_HANDLE boundLoader;
    size_t bodyBytes;
    uint32_t status;  // 0xFFFFFFFF: the pin's own failure
    // A refused reply is as long as its request: 20 bytes plus the body of 12 gives 32, and the
    // body of 8 gives 28.
    uint32_t length;
  } cases[] = {
      {"a connection without a reference", Local(), drive1_, 0, 12, DTB_STATUS_NO_RIGHTS, 32},
      {"a handle that names no record", client_, 0xDEADBEEF, 0, 12, 0xFFFFFFFF, 32},
      {"a loader's handle", client_, loader.handle, 0, 12, SVC_BAD_ARGUMENT, 32},
      {"a loader that cannot be pinned", client_, drive1_, 0xDEADBEEF, 12, 0xFFFFFFFF, 32},
      {"a short request", client_, drive1_, 0, 8, SVC_BAD_ARGUMENT, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bind(c.boundLoader);
    // Flag 1 is set in the full-length requests, so one that cleared the alerts before being
    // refused would lose the 4010 that the final query looks for.
    const Alerts got = Ask(c.connection, c.device, 2 | 1, c.bodyBytes);
    Bind(0);
    if (c.status == 0xFFFFFFFF) {
      EXPECT_NE(got.status, SVC_OK);
    } else {
      EXPECT_EQ(got.status, c.status);
    }
    EXPECT_EQ(got.length, c.length);
  }
  const Alerts kept = Ask(client_, drive1_, 2);
  ASSERT_EQ(kept.status, SVC_OK);
  EXPECT_EQ(kept.drive[0].code, 4010u) << "no refused request cleared it";
}

}  // namespace
