// Tests of the loader base class over a changer in memory and drives in memory, each a
// virtual instance of this process: binding of drive elements at start and on request, the
// checks of binding and unbinding, drive allocations counted on the loader, the loader move
// with its unload and ready steps, restow, the inventory-change check and the diagnostic page.
#include "dcs/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "crsfixture.h"
#include "dcs/devclass.h"
#include "dcs/record.h"
#include "dcs/status.h"
#include "dcsx_int.h"
#include "dcsxldr_int.h"
#include "dcsxsig_int.h"
#include "diag_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/timer.h"

namespace {

// Drive elements are numbered from 0, so these are elements 0 to 3, and fixture drive i normally
// sits at element i.
constexpr uint32_t kDrives = 4;

// A changer in memory: its geometry, which drive instance sits at each drive element, which
// elements hold a medium, and every element status read and move it was asked for.
struct Changer {
  // Command holds this for a whole call, so a move's erase and insert in `full` look like one step
  // to any other thread.
  std::mutex mutex;
  // The first count is the drives, the second the slots, which are numbered from 100: 10 slots are
  // elements 100 to 109. A test that needs other counts sets them before StartLoader, because the
  // loader takes its element counts when it starts.
  uint32_t geometry[4] = {kDrives, 10, 0, 0};
  std::map<uint32_t, SVC_HANDLE> drives;      // drive element -> instance; absent: none (3)
  // Looked at before `drives`, so an entry here makes the lookup fail even where a drive is
  // placed.
  std::map<uint32_t, uint32_t> findFailures;  // drive element -> status of the lookup
  std::set<uint32_t> full;
  std::map<uint32_t, std::string> barcodes;
  std::vector<uint32_t> statusReads;
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  uint32_t moveStatus = SVC_OK;
  uint32_t initCalls = 0;
  uint32_t readyCalls = 0;

  // Plays the physical side of the changer. It does not check whether a source is full or a
  // destination empty, so the refusals that tests see come from the loader code, and `moves` shows
  // what got past it.
  uint32_t Command(uint32_t code, DCS_IOPB* iopb) {
    std::lock_guard<std::mutex> hold(mutex);
    switch (code) {
      case DCS_IOCMD_PHY_GEOMETRY:
        for (uint32_t i = 0; i < 4; ++i) DcsIopbPut32(iopb, DCS_IOPB_GEOMETRY + 4 * i, geometry[i]);
        return SVC_OK;
      case DCS_IOCMD_PHY_FIND_DRIVE: {
        const uint32_t element = DcsIopbGet32(iopb, DCS_IOPB_ELEMENT);
        if (findFailures.count(element) != 0) return findFailures[element];
        auto found = drives.find(element);
        // Means that the element has no drive, which the loader skips when it binds; the statuses
        // in findFailures are real failures and are reported differently.
        if (found == drives.end()) return SVC_NOT_HANDLED;
        bytes::PutU64(iopb->bytes + DCS_IOPB_FOUND_DRIVE, found->second);
        return SVC_OK;
      }
      case DCS_IOCMD_PHY_ELEMENT_STATUS: {
        const uint32_t element = DcsIopbGet32(iopb, DCS_IOPB_ELEMENT);
        statusReads.push_back(element);
        DcsIopbPut32(iopb, DCS_IOPB_ELEMENT_FULL, full.count(element));
        // No source is ever reported, so a medium's home has to come from what the loader code
        // itself remembers.
        DcsIopbPut32(iopb, DCS_IOPB_ELEMENT_SOURCE, DCS_NO_ELEMENT);
        std::string text = barcodes[element];
        // The field is filled with junk first, so a reader that runs past the end of the text
        // picks up X characters. The copy takes the closing zero along only if it fits: a barcode
        // as long as the field or longer leaves it without an end.
        std::memset(iopb->bytes + DCS_IOPB_ELEMENT_BARCODE, 'X', DCS_BARCODE_BYTES);
        std::memcpy(iopb->bytes + DCS_IOPB_ELEMENT_BARCODE, text.c_str(),
                    std::min<size_t>(text.size() + 1, DCS_BARCODE_BYTES));
        return SVC_OK;
      }
      case DCS_IOCMD_PHY_MOVE: {
        const uint32_t from = DcsIopbGet32(iopb, DCS_IOPB_MOVE_SOURCE);
        const uint32_t to = DcsIopbGet32(iopb, DCS_IOPB_MOVE_DESTINATION);
        // Recorded before the status is looked at, so a move that the changer refuses still counts
        // as tried, while `full` stays as it was.
        moves.emplace_back(from, to);
        if (moveStatus != SVC_OK) return moveStatus;
        full.erase(from);
        full.insert(to);
        return SVC_OK;
      }
      case DCS_IOCMD_PHY_INIT_ELEMENT_STATUS:
        ++initCalls;
        return SVC_OK;
      case DCS_IOCMD_PHY_READY:
        ++readyCalls;
        return SVC_OK;
      case DCS_IOCMD_PHY_START:
      case DCS_IOCMD_PHY_STOP:
      case DCS_IOCMD_PHY_TEST_UNIT_READY:
        return SVC_OK;
      default:
        // Commands that this changer lacks end here; the magazine test relies on it.
        return SVC_NOT_HANDLED;
    }
  }
};

// What the memory drives were asked, by code.
struct DriveLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, uint32_t>> calls;  // instance name, code
  uint32_t readyStatus = SVC_OK;
  // A pending unit attention 28/01: the drive's test unit ready reports its loader's changed
  // inventory, as the sense decoding does.
  std::atomic<bool> inventoryAttention{false};
  // While set, a drive's test unit ready waits until it is cleared: it holds the re-init tick
  // inside its check, with a drive allocated. `testEntered` counts the tests that got there.
  std::mutex gateMutex;
  // Serves both directions: a drive announces that it has arrived and the test announces that the
  // gate is open. That is why both sides notify all waiters and each waits on its own condition.
  std::condition_variable gateChanged;
  bool gateClosed = false;
  uint32_t testEntered = 0;
  // Announces the arrival before waiting, so WaitEntered can return while the drive is held. With
  // the gate open it passes straight through. The wait is bounded at 30 seconds, so a test that
  // fails before opening the gate does not hang for ever.
  void PassGate() {
    std::unique_lock<std::mutex> hold(gateMutex);
    ++testEntered;
    gateChanged.notify_all();
    gateChanged.wait_for(hold, std::chrono::seconds(30), [this] { return !gateClosed; });
  }
  // The count is never reset, so a drive tested earlier in the same test satisfies this at once.
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(gateMutex);
    return gateChanged.wait_for(hold, std::chrono::seconds(30), [this] { return testEntered > 0; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> hold(gateMutex);
    gateClosed = false;
    gateChanged.notify_all();
  }
  void Add(const char* name, uint32_t code) {
    std::lock_guard<std::mutex> hold(mutex);
    calls.emplace_back(name, code);
  }
  // Counts exact pairs of drive name and command code; the names are "drive0" to "drive3", as
  // SetUp gives them.
  size_t Count(const std::string& name, uint32_t code) {
    std::lock_guard<std::mutex> hold(mutex);
    return std::count(calls.begin(), calls.end(), std::make_pair(name, code));
  }
};

// The entry functions below are plain functions without access to the fixture, so they reach its
// changer and log through these pointers. SetUp sets them before any instance starts.
Changer* g_changer = nullptr;
DriveLog* g_drives = nullptr;

// Gives null when there is no argument or it is not a pointer. Changer::Command reads through the
// result for the geometry, drive lookup, element status and move codes, so those must be sent with
// a parameter block.
DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  return arguments != nullptr && arguments[0].type == SVC_VT_POINTER
             ? static_cast<DCS_IOPB*>(arguments[0].value.pointer)
             : nullptr;
}

// Splits the loader's commands in two: physical ones are answered by the memory changer, the
// others run through the class code under test, which sends physical commands back through here.
// Physical start and stop go to the class code as well.
uint32_t LoaderEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  switch (code) {
    case IOCMD_START: {
      uint32_t status = DcsClsLoaderClassIoCommand(instance, code, arguments);
      // The instance counts as running only once the class start has succeeded; a failed start is
      // passed on with the load state untouched.
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      return status;
    }
    case IOCMD_STOP:
      // The result is dropped so that the instance always reaches the stopped state, even if the
      // class code has something to complain about.
      SUP_IGNORE_STATUS(DcsClsLoaderClassIoCommand(instance, code, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      if ((code & DCS_IOCMD_PHYSICAL) != 0 && code != DCS_IOCMD_PHY_START &&
          code != DCS_IOCMD_PHY_STOP) {
        return g_changer->Command(code, IopbOf(arguments));
      }
      return DcsClsLoaderClassIoCommand(instance, code, arguments);
  }
}

// Logs the code first, so Count also sees commands that are then answered with a failure. The
// facts start zeroed, which leaves the name null and the call unlogged if they cannot be read.
uint32_t DriveEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  SVC_INSTANCE_FACTS facts{};
  SUP_IGNORE_STATUS(SvcGetInstanceFacts(instance, &facts));
  if (facts.name != nullptr) g_drives->Add(facts.name, code);
  switch (code) {
    case IOCMD_START: {
      uint32_t status = DcsClsDeviceClassIoCommand(instance, code, arguments);
      if (status == SVC_OK) status = SvcUpdateLoadState(instance, INSTANCE_RUNNING);
      return status;
    }
    case IOCMD_STOP:
      SUP_IGNORE_STATUS(DcsClsDeviceClassIoCommand(instance, code, arguments));
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case DCS_IOCMD_PHY_READY:
      // Tests steer the loader with this one value: DCS_STATUS_CLEANED makes whatever cartridge
      // was just moved in look like one that cleaned the drive.
      return g_drives->readyStatus;
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
      // Passing the gate comes first, so a test can hold the caller here with its drive still
      // allocated and before any inventory mark is set.
      g_drives->PassGate();
      if (g_drives->inventoryAttention.load()) {
        const auto* drive = static_cast<const _tagDCSDEV*>(facts.data);
        SUP_IGNORE_STATUS(DcsClsLoaderInventoryChanged(drive->loader));
      }
      return SVC_OK;
    case DCS_IOCMD_PHY_LOAD:
    case DCS_IOCMD_PHY_TAPE_ALERTS:
      return SVC_OK;
    default:
      return DcsClsDeviceClassIoCommand(instance, code, arguments);
  }
}

uint32_t OwnerEntry(_tagSYSINS* instance, uint32_t code, SVC_VARIANT*) {
  switch (code) {
    case IOCMD_START:
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    default:
      return SVC_NOT_HANDLED;
  }
}

// The drives and the changer belong to an instance that stands in for the device controller,
// as the record getters take only instances the device controller made.
class LoaderTest : public crs_fixture::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    // Starting a drive below already runs DriveEntry, which writes to the log, so both pointers
    // have to be in place before the first instance starts.
    g_changer = &changer_;
    g_drives = &driveLog_;
    const auto resource = install_fixture::ProgramDirectory(tree_.path()) / "resource";
    // The message file has to be in the tree's resource directory before the group is loaded; the
    // diagnostic page test compares against a text from it.
    std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / "krxxxdcs.msg",
                               resource / "krxxxdcs.msg");
    ASSERT_EQ(SvcLoadMessage(DCS_MESSAGE_GROUP, "xxxdcs"), SVC_OK);
    std::ofstream(install_fixture::ConfigDirectory(tree_.path()) / "krdevices.ini") << "";
    ASSERT_EQ(
        SvcAllocateVirtualInstance(0, "Device controller", DCS_MODULE_TYPE, 0, OwnerEntry, &owner_),
        SVC_OK);
    ASSERT_EQ(SvcStartInstance(owner_, 0), SVC_OK);
    // The handle is published before the drives are made, so that they and the loader count as
    // belonging to the device controller when their records are fetched.
    DcsGlobals().instanceHandle.store(owner_);
    for (uint32_t i = 0; i < kDrives; ++i) {
      const std::string name = "drive" + std::to_string(i);
      SVC_HANDLE drive = 0;
      ASSERT_EQ(SvcAllocateVirtualInstance(owner_, name.c_str(), DCS_CLASS_PHY_TAPE,
                                           DCS_DEVICE_INSTANCE_BYTES, DriveEntry, &drive),
                SVC_OK);
      ASSERT_EQ(SvcStartInstance(drive, 0), SVC_OK);
      drives_.push_back(drive);
    }
  }

  void TearDown() override {
    // A failed assertion skips a test's own puts; a pin left held would make the instance
    // release below wait for ever.
    ReleaseHeld();
    Unpin();
    // The order is loader, drives, owner: the loader refers to its bound drives, and all of them
    // were made under the owner. A handle of 0 stands for an instance that was never made or that
    // the test has already released.
    if (loader_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(loader_));
    for (SVC_HANDLE drive : drives_) {
      if (drive != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(drive));
    }
    if (owner_ != 0) SUP_IGNORE_STATUS(SvcReleaseInstance(owner_));
    DcsGlobals().instanceHandle.store(0);
    SUP_IGNORE_STATUS(SvcUnloadMessage(DCS_MESSAGE_GROUP));
    // Cleared after the releases, since those may still run the entry functions.
    g_changer = nullptr;
    g_drives = nullptr;
    KernelTest::TearDown();
  }

  // Every drive at the element of its index, unless the test placed them itself.
  void StartLoader(bool placeDrives = true) {
    if (placeDrives) {
      // This only tells the changer where the drives are; the binding itself happens when the
      // loader starts and looks them up.
      for (uint32_t i = 0; i < kDrives; ++i) changer_.drives[i] = drives_[i];
    }
    ASSERT_EQ(SvcAllocateVirtualInstance(owner_, "Memory changer", DCS_CLASS_PHY_LOADER,
                                         DCS_LOADER_INSTANCE_BYTES, LoaderEntry, &loader_),
              SVC_OK);
    ASSERT_EQ(SvcStartInstance(loader_, 0), SVC_OK);
    ASSERT_EQ(Rel_DcsClsGetLDR(loader_, &record_), SVC_OK);
    ASSERT_EQ(Rel_DcsClsPutLDR(&record_), SVC_OK);
    ASSERT_EQ(Rel_DcsClsGetLDR(loader_, &record_), SVC_OK);
    // Set only after the last ASSERT, so Unpin puts back a pin only if one is really held.
    pinned_ = true;
  }

  // May be called again without harm, which lets a test unpin early and TearDown still call it.
  void Unpin() {
    if (pinned_) SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&record_));
    pinned_ = false;
  }

  // Each call leaves one more pin and one more entry in held_, also when the same drive is asked
  // for twice, and ReleaseHeld gives back one pin for each entry. The returned pointer is good
  // until then.
  _tagDCSDEV* Drive(uint32_t index) {
    _tagDCSDEV* drive = nullptr;
    EXPECT_EQ(Rel_DcsClsGetDEV(drives_[index], &drive), SVC_OK);
    SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
    EXPECT_EQ(Rel_DcsClsGetDEV(drives_[index], &drive), SVC_OK);
    held_.push_back(drive);
    return drive;
  }

  void ReleaseHeld() {
    // The loop variable is a copy of the entry, so whatever the put does to the pointer it is
    // given, held_ is not changed while it is being walked.
    for (_tagDCSDEV* drive : held_) SUP_IGNORE_STATUS(Rel_DcsClsPutDEV(&drive));
    held_.clear();
  }

  static uint32_t Registration(SVC_HANDLE instance, uint32_t index) {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> record(instance);
    // Returned if the read fails, so that a caller comparing with a real value fails too and does
    // not pass on a leftover 0.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(SvcGetRegistrationInfo(record.get(), index, &value), SVC_OK);
    return value;
  }

  // Sends the move through the loader's own entry, where the class code turns it into element
  // checks and a physical move. DcsClsMoveMedia is the other way in: it starts from a bound drive
  // and also keeps that drive's record of the medium's home.
  uint32_t LoaderMove(uint32_t source, uint32_t destination) {
    DCS_IOPB iopb;
    EXPECT_EQ(DcsClsSetupIopb(&iopb, DCS_IOCMD_MOVE), SVC_OK);
    DcsIopbPut32(&iopb, DCS_IOPB_MOVE_SOURCE, source);
    DcsIopbPut32(&iopb, DCS_IOPB_MOVE_DESTINATION, destination);
    SVC_VARIANT arguments[1] = {};
    arguments[0].type = SVC_VT_POINTER;
    arguments[0].value.pointer = &iopb;
    return SvcCallDriverByHandle(loader_, DCS_IOCMD_MOVE, arguments);
  }

  // Makes the re-init timer due at once until its trace line has come `count` times; the
  // tick runs on the work pool, so the test looks again after each short pause (bounded).
  bool TickUntil(const std::string& line, size_t count) {
    // The limit is 1000 rounds of 10 ms, about 10 seconds. Looking at the trace before touching
    // the timer means that no further tick is asked for once enough lines are there.
    for (int wait = 0; wait < 1000; ++wait) {
      if (TraceLinesHolding(line) >= count) return true;
      SUP_IGNORE_STATUS(SvcSetTimerLastServiceTime(record_->reinitTimer, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Changer changer_;
  DriveLog driveLog_;
  std::vector<SVC_HANDLE> drives_;
  std::vector<_tagDCSDEV*> held_;
  SVC_HANDLE owner_ = 0;
  SVC_HANDLE loader_ = 0;
  _tagDCSLDR* record_ = nullptr;
  bool pinned_ = false;
};

// ---- Binding ----

TEST_F(LoaderTest, StartBindsEveryElementWithADriveAndSkipsTheOthers) {
  // Leaving out element 2, in the middle, shows that the search goes on after an element without a
  // drive: 3 must still be bound.
  for (uint32_t i : {0u, 1u, 3u}) changer_.drives[i] = drives_[i];
  ASSERT_NO_FATAL_FAILURE(StartLoader(false));
  EXPECT_EQ(record_->boundDrives, 3u);
  // The count is the geometry's four drive elements, not the three that are bound. The inventory
  // relies on that difference to refuse an incomplete loader.
  EXPECT_EQ(record_->elementCounts[DCS_GEOMETRY_DRIVES], kDrives);
  for (uint32_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(record_->driveHandles[i], drives_[i]) << i;
    _tagDCSDEV* drive = Drive(i);
    EXPECT_EQ(drive->boundToLoader, 1u);
    EXPECT_EQ(drive->loader, loader_);
    EXPECT_EQ(drive->loaderElement, i);
    EXPECT_EQ(Registration(drives_[i], DCS_REGISTRATION_LOADER), static_cast<uint32_t>(loader_));
    EXPECT_EQ(Registration(drives_[i], DCS_REGISTRATION_ELEMENT), i);
  }
  EXPECT_EQ(record_->driveHandles[2], 0u);
  EXPECT_EQ(Drive(2)->boundToLoader, 0u);
  // The geometry is published as the loader's registration items 8 to 11.
  EXPECT_EQ(Registration(loader_, 8), kDrives);
  EXPECT_EQ(Registration(loader_, 9), 10u);
  ReleaseHeld();
  Unpin();
}

TEST_F(LoaderTest, BindDevicesReportsLookupAndBindFailures) {
  struct Case {
    const char* name;
    // In the first case element 1's lookup itself fails. In the second it succeeds but names drive
    // 0, which element 0 already has, so the bind is what fails; the two give different statuses.
    uint32_t lookupStatus;  // of element 1's lookup; 0: it finds a drive that is bound already
    uint32_t expected;
  } cases[] = {
      {"lookup fails", 4021, DCS_STATUS_NO_BOUND_DRIVE},
      {"found drive cannot be bound", SVC_OK, DCS_STATUS_BIND_FAILED},
  };
  changer_.drives[0] = drives_[0];
  ASSERT_NO_FATAL_FAILURE(StartLoader(false));
  for (const Case& c : cases) {
    changer_.findFailures.clear();
    if (c.lookupStatus != SVC_OK) {
      changer_.findFailures[1] = c.lookupStatus;
    } else {
      changer_.drives[1] = drives_[0];  // already bound to element 0
    }
    EXPECT_EQ(DcsClsBindLoaderDevices(record_), c.expected) << c.name;
    // Element 0's binding from the start survives both failures, so the count neither drops nor
    // counts drive 0 twice.
    EXPECT_EQ(record_->boundDrives, 1u) << c.name;
    EXPECT_EQ(record_->driveAllocations, 0u) << c.name;  // the bind's allocation went back
  }
  // Once every element finds its own drive, the loader is complete.
  changer_.findFailures.clear();
  for (uint32_t i = 0; i < kDrives; ++i) changer_.drives[i] = drives_[i];
  EXPECT_EQ(DcsClsBindLoaderDevicesByHandle(loader_), SVC_OK);
  EXPECT_EQ(record_->boundDrives, kDrives);
  Unpin();
}

TEST_F(LoaderTest, BindRefusesBadElementsDrivesAndClasses) {
  // One bound drive is enough to reach both refusals for something already bound: drive 1 aimed at
  // the occupied element 0, and drive 0 aimed at the free element 2.
  changer_.drives[0] = drives_[0];
  ASSERT_NO_FATAL_FAILURE(StartLoader(false));
  struct Case {
    const char* name;
    SVC_HANDLE device;
    uint32_t element;
    uint32_t expected;
  } cases[] = {
      {"element 100", drives_[1], 100, SVC_BAD_ARGUMENT},
      {"occupied element", drives_[1], 0, DCS_STATUS_ALREADY_BOUND},
      {"drive already bound", drives_[0], 2, DCS_STATUS_ALREADY_BOUND},
      {"a loader is no drive", loader_, 2, DCS_STATUS_WRONG_CLASS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DcsClsBindLoaderToDevice(record_, c.device, c.element), c.expected) << c.name;
  }
  EXPECT_EQ(record_->boundDrives, 1u);
  EXPECT_EQ(record_->driveHandles[2], 0u);
  EXPECT_EQ(Drive(1)->boundToLoader, 0u);
  // 99 is the highest drive element and 100 the first slot, so together with the first case this
  // pins both sides of the limit. The accepted element may lie beyond the four in the geometry. It
  // comes last because it binds drive 1, which the cases need unbound.
  EXPECT_EQ(DcsClsBindLoaderToDevice(record_, drives_[1], 99), SVC_OK);
  EXPECT_EQ(record_->driveHandles[99], drives_[1]);
  ReleaseHeld();
  Unpin();
}

TEST_F(LoaderTest, UnbindClearsTheDriveAndAsksForReinitialisation) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  // Set to done so that the change is visible: unbinding resets only this state, and a loader in
  // another state would show nothing.
  record_->initState = DCS_INIT_STATE_DONE;
  ASSERT_EQ(DcsClsUnbindLoaderFromDeviceByHandle(loader_, drives_[2]), SVC_OK);
  EXPECT_EQ(record_->boundDrives, kDrives - 1);
  EXPECT_EQ(record_->driveHandles[2], 0u);
  EXPECT_EQ(record_->initState, DCS_INIT_STATE_NONE);
  _tagDCSDEV* drive = Drive(2);
  EXPECT_EQ(drive->boundToLoader, 0u);
  EXPECT_EQ(drive->loader, 0u);
  EXPECT_EQ(Registration(drives_[2], DCS_REGISTRATION_LOADER), 0u);
  // The element item goes back to DCS_NO_ELEMENT and not to 0, because 0 is the number of a real
  // drive element.
  EXPECT_EQ(Registration(drives_[2], DCS_REGISTRATION_ELEMENT), DCS_NO_ELEMENT);
  EXPECT_EQ(DcsClsUnbindLoaderFromDevice(record_, drives_[2]), DCS_STATUS_NOT_BOUND);
  // A stopping drive leaves its element.
  ASSERT_EQ(SvcStopInstance(drives_[3]), SVC_OK);
  EXPECT_EQ(record_->driveHandles[3], 0u);
  EXPECT_EQ(record_->boundDrives, kDrives - 2);
  ReleaseHeld();
  Unpin();
}

// ---- Allocations counted on the loader ----

TEST_F(LoaderTest, LoaderAllocationCountFollowsTheLoaderState) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  // Starts at a value the loader cannot have here, so an answer that was never written would show.
  uint32_t count = 7;
  ASSERT_EQ(DcsClsAddLoaderAlloc(record_, 0), SVC_OK);
  ASSERT_EQ(DcsClsAddLoaderAllocByHandle(loader_, 0), SVC_OK);
  ASSERT_EQ(DcsClsGetLoaderAllocCountByHandle(loader_, &count), SVC_OK);
  EXPECT_EQ(count, 2u);
  record_->allocated = 1;
  // While the loader itself is allocated, an allocation with 0 is refused and one with 5 is let
  // through, so the count goes from 2 to 3 and not to 4.
  EXPECT_EQ(DcsClsAddLoaderAlloc(record_, 0), DCS_STATUS_ALREADY_ALLOCATED);
  EXPECT_EQ(DcsClsAddLoaderAlloc(record_, 5), SVC_OK);
  ASSERT_EQ(DcsClsGetLoaderAllocCount(record_, &count), SVC_OK);
  EXPECT_EQ(count, 3u);
  record_->allocated = 0;
  // Five removals follow three additions; the two extra ones must succeed and leave the count at
  // 0, since an unsigned count would otherwise wrap round.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(DcsClsRemoveLoaderAlloc(record_), SVC_OK);
  ASSERT_EQ(DcsClsGetLoaderAllocCount(record_, &count), SVC_OK);
  EXPECT_EQ(count, 0u);  // never below zero
  Unpin();
}

TEST_F(LoaderTest, InitStateNeedsABoundDrive) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  EXPECT_EQ(DcsClsSetLoaderInitState(Drive(1), DCS_INIT_STATE_FAILED, 4021), SVC_OK);
  EXPECT_EQ(record_->initState, DCS_INIT_STATE_FAILED);
  EXPECT_EQ(record_->initStatus, 4021u);
  ASSERT_EQ(DcsClsUnbindLoaderFromDevice(record_, drives_[1]), SVC_OK);
  EXPECT_EQ(DcsClsSetLoaderInitState(Drive(1), DCS_INIT_STATE_DONE, 0), SVC_NOT_HANDLED);
  // Still failed after two events: the unbind, which resets only a finished state, and the refused
  // call, which must not reach the loader that the drive has left.
  EXPECT_EQ(record_->initState, DCS_INIT_STATE_FAILED);
  ReleaseHeld();
  Unpin();
}

// ---- Element status and moves ----

TEST_F(LoaderTest, ElementStatusTrimsAndCutsTheBarcode) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  changer_.full.insert(104);
  // The trailing blanks have to go, and so has the junk that the changer leaves behind the closing
  // zero.
  changer_.barcodes[104] = "ABC123L6   ";
  uint32_t full = 0;
  uint32_t source = 0;
  char text[64];
  ASSERT_EQ(DcsClsGetElementStatus(Drive(0), 104, &full, &source, sizeof text, text), SVC_OK);
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(source, DCS_NO_ELEMENT);
  EXPECT_STREQ(text, "ABC123L6");
  char small[4];
  // Four bytes hold three characters and the closing zero, so "ABC123L6" is cut to "ABC". The null
  // pointers show that a caller may leave out the results it does not want.
  ASSERT_EQ(DcsClsGetElementStatus(Drive(0), 104, nullptr, nullptr, sizeof small, small), SVC_OK);
  EXPECT_STREQ(small, "ABC");
  // A barcode that fills its whole field still ends inside it.
  changer_.barcodes[104] = std::string(80, 'Z');
  ASSERT_EQ(DcsClsGetElementStatus(Drive(0), 104, nullptr, nullptr, sizeof text, text), SVC_OK);
  EXPECT_EQ(std::strlen(text), 63u);
  ReleaseHeld();
  Unpin();
}

TEST_F(LoaderTest, LoaderMoveChecksBothElementsFirst) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  // With 103 empty and 102 full, each case breaks one condition only: the empty source has a free
  // destination, and the full destination has a full source.
  changer_.full = {101, 102};
  struct Case {
    const char* name;
    uint32_t source;
    uint32_t destination;
    uint32_t expected;
  } cases[] = {
      {"empty source", 103, 104, DCS_STATUS_SOURCE_EMPTY},
      {"full destination", 101, 102, DCS_STATUS_DESTINATION_FULL},
  };
  for (const Case& c : cases) EXPECT_EQ(LoaderMove(c.source, c.destination), c.expected) << c.name;
  EXPECT_TRUE(changer_.moves.empty());
  EXPECT_EQ(LoaderMove(101, 105), SVC_OK);
  ASSERT_EQ(changer_.moves.size(), 1u);
  EXPECT_EQ(changer_.moves[0], std::make_pair(101u, 105u));
  Unpin();
}

TEST_F(LoaderTest, MoveOutOfADriveUnloadsItFirstUnlessDisabled) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  changer_.full = {1};
  EXPECT_EQ(LoaderMove(1, 107), SVC_OK);
  // The unload before the move goes out as the drive's load command, so this count tells whether
  // an eject took place.
  EXPECT_EQ(driveLog_.Count("drive1", DCS_IOCMD_PHY_LOAD), 1u);
  EXPECT_EQ(driveLog_.Count("drive1", DCS_IOCMD_PHY_READY), 1u);
  ASSERT_EQ(changer_.moves.size(), 1u);
  record_->disableMoveEject.store(1);
  // The flag suppresses only the unload on the way out. Putting a medium in still waits for the
  // drive, so the ready count rises from 1 to 2 while the load count stays at 1.
  EXPECT_EQ(LoaderMove(107, 1), SVC_OK);  // into the drive: the drive is waited for
  EXPECT_EQ(driveLog_.Count("drive1", DCS_IOCMD_PHY_READY), 2u);
  EXPECT_EQ(LoaderMove(1, 107), SVC_OK);
  EXPECT_EQ(driveLog_.Count("drive1", DCS_IOCMD_PHY_LOAD), 1u);  // no second unload
  EXPECT_EQ(changer_.moves.size(), 3u);
  Unpin();
}

TEST_F(LoaderTest, ACartridgeThatCleansGoesHomeAndReportsIt) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  changer_.full = {108};
  driveLog_.readyStatus = DCS_STATUS_CLEANED;
  // The caller gets the cleaned status and not the success of the move home, although the
  // cartridge is back in 108 by the time the call returns.
  EXPECT_EQ(LoaderMove(108, 0), DCS_STATUS_CLEANED);
  ASSERT_EQ(changer_.moves.size(), 2u);
  EXPECT_EQ(changer_.moves[1], std::make_pair(0u, 108u));
  EXPECT_EQ(changer_.full.count(108), 1u);
  Unpin();
}

TEST_F(LoaderTest, DriveMoveNeedsABoundDriveAndRecordsTheHome) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  changer_.full = {103};
  record_->disableMoveEject.store(1);
  _tagDCSDEV* drive = Drive(0);
  EXPECT_EQ(DcsClsMoveMedia(drive, 103, 0), SVC_OK);
  // The slot that the medium came from is noted on the drive when it goes in and dropped again
  // when it comes out; mediaMoved goes along with it.
  EXPECT_EQ(drive->homeElement, 103u);
  EXPECT_EQ(drive->mediaMoved, 1u);
  EXPECT_EQ(DcsClsMoveMedia(drive, 0, 103), SVC_OK);
  EXPECT_EQ(drive->homeElement, 0u);
  EXPECT_EQ(drive->mediaMoved, 0u);
  // An element number out of range is an argument error, while a drive without a loader gives
  // SVC_NOT_HANDLED below. The move count of 2 at the end shows that neither call reached the
  // changer.
  EXPECT_EQ(DcsClsMoveMedia(drive, 103, 1500), SVC_BAD_ARGUMENT);
  ASSERT_EQ(DcsClsUnbindLoaderFromDevice(record_, drives_[0]), SVC_OK);
  EXPECT_EQ(DcsClsMoveMedia(drive, 103, 104), SVC_NOT_HANDLED);
  EXPECT_EQ(changer_.moves.size(), 2u);
  ReleaseHeld();
  Unpin();
}

// ---- The catalog's element records in a move ----

// Element status records as the catalog holds them, and the element status signals a move
// sends, for a drive that has a catalog context.
struct ElementCatalog {
  // An element that was never set reads as 2272 zero bytes, because the reader creates and resizes
  // the entry on demand.
  std::map<uint32_t, std::vector<uint8_t>> records;  // element -> 2272-byte record
  std::map<uint32_t, uint32_t> readFailures;
  std::map<uint32_t, uint32_t> writeFailures;
  // One entry for each successful write, in order, so tests can tell an untouched record from one
  // rewritten with the same content and can see where an inventory stopped.
  std::vector<uint32_t> writes;
  std::map<std::string, SVC_GUID> media;                                    // barcode -> medium
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> signals;  // element, state/value
  uint32_t lastElement = 0;
};
ElementCatalog* g_elements = nullptr;

// Makes an object id that carries the element number in its first four bytes. The property and
// signal functions below read the number back from there, so all of them must keep to this layout.
uint32_t RecordElementObject(SVC_HANDLE, const SVC_GUID*, uint32_t element, SVC_GUID* id) {
  *id = SVC_GUID{};
  std::memcpy(id, &element, sizeof element);
  return SVC_OK;
}

uint32_t RecordGetProperty(SVC_HANDLE, const SVC_GUID* id, uint32_t property, uint32_t size,
                           uint32_t, void* buffer) {
  uint32_t element = 0;
  std::memcpy(&element, id, sizeof element);
  // Only the element record property at its exact size is served, so a wrong property or length in
  // the code under test surfaces as an error and does not read past the record.
  if (property != 0x60010a03 || size != 2272) return SVC_BAD_ARGUMENT;
  if (g_elements->readFailures.count(element) != 0) return g_elements->readFailures[element];
  std::vector<uint8_t>& record = g_elements->records[element];
  record.resize(2272);
  std::memcpy(buffer, record.data(), size);
  return SVC_OK;
}

uint32_t RecordPutProperty(SVC_HANDLE, const SVC_GUID* id, uint32_t property, uint32_t length,
                           uint32_t, const void* bytes) {
  uint32_t element = 0;
  std::memcpy(&element, id, sizeof element);
  if (property != 0x60010a03 || length != 2272) return SVC_BAD_ARGUMENT;
  // Checked before anything is stored, so a failed write leaves both the record and the list of
  // writes as they were.
  if (g_elements->writeFailures.count(element) != 0) return g_elements->writeFailures[element];
  const auto* from = static_cast<const uint8_t*>(bytes);
  g_elements->records[element].assign(from, from + length);
  g_elements->writes.push_back(element);
  return SVC_OK;
}

uint32_t RecordMapBarcode(SVC_HANDLE, const char* barcode, SVC_GUID* media) {
  auto found = g_elements->media.find(barcode);
  if (found == g_elements->media.end()) return SVC_NOT_FOUND;
  *media = found->second;
  return SVC_OK;
}

// No serial number is known to this catalog, so an identification can succeed only through the
// barcodes that a test puts into `media`.
uint32_t RecordMapSerial(SVC_HANDLE, const char*, SVC_GUID*) {
  return SVC_NOT_FOUND;
}

constexpr DCS_ELEMENT_RECORD_CALLS kElementRecordCalls = {
    RecordElementObject, RecordGetProperty, RecordPutProperty, RecordMapBarcode, RecordMapSerial};

uint32_t SignalControl(SVC_HANDLE, const SVC_GUID*, uint32_t, SVC_VARIANT*) {
  return SVC_OK;
}
uint32_t SignalNewMedia(SVC_HANDLE, uint32_t, const DCSMED*) {
  return SVC_OK;
}
uint32_t SignalPut(SVC_HANDLE, const SVC_GUID* id, uint32_t property, uint32_t length, uint32_t,
                   const void* bytes) {
  // Only the element status signal is kept, as its first two words, state and value. Other
  // properties are accepted without a trace, so `signals` stays limited to what the tests compare.
  if (property == 0x20010a04 && length >= 8) {
    uint32_t element = 0;
    std::memcpy(&element, id, sizeof element);
    const auto* record = static_cast<const uint8_t*>(bytes);
    g_elements->signals.push_back({element, {bytes::GetU32(record), bytes::GetU32(record + 4)}});
  }
  return SVC_OK;
}
uint32_t SignalMapMedia(SVC_HANDLE, const SVC_GUID*, SVC_GUID*) {
  return SVC_NOT_FOUND;
}
uint32_t SignalTask(SVC_HANDLE, DTBTSK_SIG*) {
  return SVC_OK;
}
// Shares RecordElementObject with the record calls, so the ids in the signals decode to element
// numbers in the same way.
constexpr DCS_SIGNAL_CALLS kRecordingSignals = {SignalControl,       SignalNewMedia, SignalPut,
                                                RecordElementObject, SignalMapMedia, SignalTask};

class LoaderCatalogTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // Set before the call tables are installed, since their functions go through this pointer.
    g_elements = &elements_;
    PrvLdrSetElementRecordCalls(&kElementRecordCalls);
    PrvDcsSetSignalCalls(&kRecordingSignals);
  }
  void TearDown() override {
    // The context and view are made-up numbers that no catalog gave out, so they are removed
    // before the base class lets go of the drive. The record is still pinned here because base
    // TearDown calls ReleaseHeld later; a test using CatalogDrive must not call ReleaseHeld
    // itself.
    if (drive_ != nullptr) {
      drive_->catalogContext = 0;
      drive_->catalogView = 0;
    }
    PrvDcsSetSignalCalls(nullptr);
    PrvLdrSetElementRecordCalls(nullptr);
    g_elements = nullptr;
    LoaderTest::TearDown();
  }
  // Drive 0 as a drive allocated through the catalog.
  _tagDCSDEV* CatalogDrive() {
    // Needs a started loader, since it writes through record_. With the eject turned off, moves
    // out of a drive go straight to the changer.
    drive_ = Drive(0);
    drive_->catalogContext = 0x1001;
    drive_->catalogView = 0x1002;
    record_->disableMoveEject.store(1);
    return drive_;
  }
  // Writes a fresh record with the state at 4 and the status at 8. Everything else becomes zero,
  // including the medium's id at 76, the label at 92 and the barcode at 480, so anything a test
  // wants there has to be put in afterwards.
  void SetRecord(uint32_t element, uint32_t state, uint32_t status) {
    std::vector<uint8_t>& record = elements_.records[element];
    record.assign(2272, 0);
    bytes::PutU32(record.data() + 4, state);
    bytes::PutU32(record.data() + 8, status);
  }

  ElementCatalog elements_;
  _tagDCSDEV* drive_ = nullptr;
};

TEST_F(LoaderCatalogTest, ExcludedOrUnreadableElementsAreNeverMoved) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  changer_.full = {103};
  _tagDCSDEV* drive = CatalogDrive();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t expected;
  } cases[] = {
      {"source excluded", [&] { SetRecord(103, 255, 0); }, DCS_STATUS_ELEMENT_EXCLUDED},
      {"destination excluded", [&] { SetRecord(104, 255, 0); }, DCS_STATUS_ELEMENT_EXCLUDED},
      {"label not ended in its field",
       [&] { std::memset(elements_.records[103].data() + 92, 'L', 480 - 92); }, SVC_BAD_ARGUMENT},
      {"barcode not ended in its field",
       [&] { std::memset(elements_.records[104].data() + 480, 'B', 128); }, SVC_BAD_ARGUMENT},
      {"record unreadable", [&] { elements_.readFailures[104] = 59; }, 59u},
  };
  // Each case starts from two good records, 103 holding a medium and 104 empty, and spoils one of
  // them. `arrange` runs last because SetRecord would wipe its change. The label field is filled
  // from 92 up to 480 and the barcode field for its 128 bytes, so neither has a closing zero left.
  for (const Case& c : cases) {
    elements_.records.clear();
    elements_.readFailures.clear();
    SetRecord(103, 8, 0);
    SetRecord(104, 5, 0);
    c.arrange();
    EXPECT_EQ(DcsClsMoveMedia(drive, 103, 104), c.expected) << c.name;
  }
  EXPECT_TRUE(changer_.moves.empty());
  EXPECT_TRUE(elements_.signals.empty());  // a refusal is not recorded on the element

  elements_.records.clear();
  elements_.readFailures.clear();
  // The destination has no record this time and therefore reads as all zero, which does not stop a
  // move.
  SetRecord(103, 8, 0);
  EXPECT_EQ(DcsClsMoveMedia(drive, 103, 104), SVC_OK);
  EXPECT_EQ(changer_.moves.size(), 1u);
}

TEST_F(LoaderCatalogTest, ACleaningCartridgeIsSignalledWithTheUsesItHasLeft) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  driveLog_.readyStatus = DCS_STATUS_CLEANED;
  struct Case {
    // In state 2 the status is the number of uses left, so 3 becomes 2. A status of 0 stays 0 and
    // does not wrap. A cartridge not yet known as a cleaning one, here in state 8 with status 5,
    // starts at 10, whatever its old status was.
    uint32_t state, status, value;
  } cases[] = {{2, 3, 2}, {1, 1, 0}, {2, 0, 0}, {8, 5, 10}};
  for (const Case& c : cases) {
    changer_.full = {108};
    elements_.signals.clear();
    SetRecord(108, c.state, c.status);
    SetRecord(0, 5, 0);
    EXPECT_EQ(DcsClsMoveMedia(drive, 108, 0), DCS_STATUS_CLEANED);
    ASSERT_FALSE(elements_.signals.empty()) << c.state << "/" << c.status;
    // The signal names the home slot 108 and not the drive, since that is where the cartridge is
    // again after the move.
    EXPECT_EQ(elements_.signals.back().first, 108u);
    EXPECT_EQ(elements_.signals.back().second, std::make_pair(1u, c.value))
        << c.state << "/" << c.status;
  }
}

TEST_F(LoaderCatalogTest, CleaningTakesTheCartridgeWithFewestUsesLeft) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  driveLog_.readyStatus = DCS_STATUS_CLEANED;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>
        cartridges;  // element, state/uses
    uint32_t expected;
    // States 1 and 2 both count as cleaning cartridges, and uses must be above 0. So 105 with 1
    // use beats 103 with 3, the tie at 2 goes to 102 as the lower element, and in the third case
    // both are passed over: 101 has no uses left and 106 is in state 8.
    uint32_t used;  // the element moved into the drive; 0 for none
  } cases[] = {
      {"3 and 1 uses", {{103, {2, 3}}, {105, {2, 1}}}, SVC_OK, 105},
      {"2 and 2 uses: lower element", {{104, {2, 2}}, {102, {1, 2}}}, SVC_OK, 102},
      {"used up or no cleaning state", {{101, {2, 0}}, {106, {8, 4}}}, 4306, 0},
      {"none", {}, 4306, 0},
  };
  for (const Case& c : cases) {
    elements_.records.clear();
    changer_.moves.clear();
    changer_.full.clear();
    for (const auto& [element, record] : c.cartridges) {
      SetRecord(element, record.first, record.second);
      changer_.full.insert(element);
    }
    drive->needsCleaning.store(1);
    // 0xFFFFFFFF names no element and leaves the choice of cartridge to the call.
    EXPECT_EQ(DcsClsCleanDevice(drive, 0xFFFFFFFF), c.expected) << c.name;
    if (c.used == 0) {
      EXPECT_TRUE(changer_.moves.empty()) << c.name;
      EXPECT_EQ(drive->needsCleaning.load(), 1u) << c.name;
    } else {
      ASSERT_FALSE(changer_.moves.empty()) << c.name;
      EXPECT_EQ(changer_.moves[0], std::make_pair(c.used, 0u)) << c.name;
      EXPECT_EQ(changer_.full.count(c.used), 1u) << c.name;  // back home
      // The request for cleaning is dropped only after a cartridge has cleaned; with none to use
      // it stays set, so the need is not forgotten.
      EXPECT_EQ(drive->needsCleaning.load(), 0u) << c.name;
    }
  }
}

TEST_F(LoaderCatalogTest, ACartridgeThatNeitherCleansNorIdentifiesEndsTheCycle) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  SetRecord(103, 2, 1);
  // A second usable cartridge is there on purpose: the single recorded move shows that it is not
  // tried after the first one fails.
  SetRecord(105, 2, 4);
  changer_.full = {103, 105};
  drive->needsCleaning.store(1);
  // The memory drive cannot lock a medium (3): that result ends the cycle, the cartridge
  // with the fewest uses having been the only one tried.
  EXPECT_EQ(DcsClsCleanDevice(drive, 0xFFFFFFFF), SVC_NOT_HANDLED);
  ASSERT_EQ(changer_.moves.size(), 1u);
  EXPECT_EQ(changer_.moves[0], std::make_pair(103u, 0u));
  EXPECT_EQ(drive->needsCleaning.load(), 1u);
}

TEST_F(LoaderCatalogTest, CleaningNeedsALoaderDrive) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  SetRecord(103, 2, 5);
  // A usable cartridge waits in slot 103, so the refusals below are due to the element passed in
  // or to the missing binding and not to a lack of cartridges.
  changer_.full = {103};
  EXPECT_EQ(DcsClsCleanDevice(drive, 100), SVC_NOT_HANDLED);
  EXPECT_EQ(DcsClsCleanDevice(drive, 1499), SVC_NOT_HANDLED);
  ASSERT_EQ(DcsClsUnbindLoaderFromDevice(record_, drives_[0]), SVC_OK);
  EXPECT_EQ(DcsClsCleanDevice(drive, 0xFFFFFFFF), SVC_NOT_HANDLED);
  EXPECT_TRUE(changer_.moves.empty());
}

TEST_F(LoaderCatalogTest, InventoryNeedsEveryDriveElementBound) {
  changer_.drives = {{0, drives_[0]}, {1, drives_[1]}, {3, drives_[3]}};
  ASSERT_NO_FATAL_FAILURE(StartLoader(false));
  _tagDCSDEV* drive = CatalogDrive();
  // The 1 forces the inventory, but three of four drive elements bound is still not enough. The
  // refusal comes before the changer is told to scan and before any record is written.
  EXPECT_EQ(DcsClsLoaderInitElemStat(drive, 1), 4071u);
  EXPECT_EQ(changer_.initCalls, 0u);
  EXPECT_TRUE(elements_.writes.empty());
}

TEST_F(LoaderCatalogTest, InventoryUpdatesEveryElementRecord) {
  // Seventeen slots are elements 100 to 116, one for each row below. The count is set before the
  // start, when the loader reads the geometry.
  changer_.geometry[1] = 17;
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  const SVC_GUID known = {{0x11111111, 0x22223333, 0x44444444, 0x55555555}};
  elements_.media["ABC001"] = known;
  struct Row {
    const char* what;
    uint32_t element;
    bool full;
    const char* barcode;
    uint32_t state, status;
    // Excluded elements and a cleaning cartridge whose uses are already counted must not be
    // written at all; the other rows are rewritten, even where state and status come out the same.
    bool written;
    uint32_t newState, newStatus;
    // Whether the old medium id stays in the record. Row 109 is the exception: its barcode maps to
    // a known medium, so the check below expects that id in place of the old one.
    bool mediaKept;
    bool labelEmptied;
  } rows[] = {
      {"empty, was identified", 100, false, "", 8, 0, true, 5, 0, false, true},
      {"empty, excluded", 101, false, "", 255, 0, false, 255, 0, true, false},
      {"full, never seen", 102, true, "", 0, 0, true, 3, 4302, true, true},
      {"full, new cleaning cartridge", 103, true, "", 1, 0, true, 2, 10, true, true},
      {"full, counted cleaning cartridge", 104, true, "", 2, 7, false, 2, 7, true, false},
      {"full, unusable", 105, true, "", 4, 4055, true, 4, 4055, true, false},
      {"full, failed earlier", 106, true, "", 3, 59, true, 3, 4302, false, false},
      {"full, by serial number", 107, true, "", 7, 0, true, 8, 0, true, true},
      {"full, unknown state", 108, true, "", 9, 0, true, 3, 4302, false, false},
      {"full, barcode the catalog knows", 109, true, "ABC001", 6, 0, true, 8, 4302, true, true},
      {"full, was empty", 110, true, "", 5, 0, true, 3, 4302, true, true},
      {"full, was empty too", 111, true, "", 6, 0, true, 3, 4302, true, true},
      {"full, excluded", 112, true, "ABC001", 255, 0, false, 255, 0, true, false},
      {"full, failed as foreign", 113, true, "", 3, 4054, true, 4, 4054, true, false},
      {"full, unusable as blank", 114, true, "", 4, 4056, true, 4, 4056, true, false},
      {"full, unusable for another reason", 115, true, "", 4, 59, true, 3, 4302, false, false},
      {"full, by barcode", 116, true, "", 8, 0, true, 8, 0, true, true},
  };
  const SVC_GUID old = {{0xAAAAAAAA, 0xBBBBCCCC, 0x01020304, 0x05060708}};
  changer_.full.clear();
  for (const Row& row : rows) {
    SetRecord(row.element, row.state, row.status);
    // Each record gets a medium id and a label that differ from zero, so that keeping and clearing
    // them can be told apart. This comes after SetRecord, which zeroes both.
    std::memcpy(elements_.records[row.element].data() + 76, &old, sizeof old);
    std::strcpy(reinterpret_cast<char*>(elements_.records[row.element].data() + 92), "label");
    if (row.full) changer_.full.insert(row.element);
    changer_.barcodes[row.element] = row.barcode;
  }
  record_->inventoryChanged.store(1);
  ASSERT_EQ(DcsClsLoaderInitElemStat(drive, 1), SVC_OK);
  EXPECT_EQ(changer_.initCalls, 1u);
  // A successful inventory takes back the loader's mark; the test for a failed one expects it to
  // stay.
  EXPECT_EQ(record_->inventoryChanged.load(), 0u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t>& record = elements_.records[row.element];
    const bool written = std::find(elements_.writes.begin(), elements_.writes.end(), row.element) !=
                         elements_.writes.end();
    EXPECT_EQ(written, row.written);
    EXPECT_EQ(bytes::GetU32(record.data() + 4), row.newState);
    EXPECT_EQ(bytes::GetU32(record.data() + 8), row.newStatus);
    SVC_GUID media{};
    std::memcpy(&media, record.data() + 76, sizeof media);
    // Taken before the general rule, because this row counts as kept in the table but must hold
    // the catalog's medium.
    if (row.element == 109) {
      EXPECT_EQ(std::memcmp(&media, &known, sizeof media), 0);
    } else if (row.mediaKept) {
      EXPECT_EQ(std::memcmp(&media, &old, sizeof media), 0);
    } else {
      const SVC_GUID none{};
      EXPECT_EQ(std::memcmp(&media, &none, sizeof media), 0);
    }
    EXPECT_EQ(record[92] == 0, row.labelEmptied);
    if (row.written) {
      EXPECT_EQ(bytes::GetU32(record.data()), 0x5u);
    }
  }
  // Behind a virtual tape drive a medium known by its serial number keeps that state.
  SetRecord(107, 7, 0);
  std::strcpy(reinterpret_cast<char*>(elements_.records[107].data() + 92), "label");
  drive->common.classId = DCS_CLASS_VIR_TAPE;
  const uint32_t again = DcsClsLoaderInitElemStat(drive, 1);
  // The class is put back before the result is asserted, so a failure cannot leave the drive
  // posing as a virtual one while it is released.
  drive->common.classId = DCS_CLASS_PHY_TAPE;
  ASSERT_EQ(again, SVC_OK);
  EXPECT_EQ(bytes::GetU32(elements_.records[107].data() + 4), 7u);
  EXPECT_EQ(elements_.records[107][92], 0);
}

TEST_F(LoaderCatalogTest, InventoryRunsOnlyWhenDueUnlessForcedAndStopsAtAFailure) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  // With 0 the inventory runs only if a change was marked, and a loader that has just started has
  // no mark.
  EXPECT_EQ(DcsClsLoaderInitElemStat(drive, 0), DCS_STATUS_NO_REINIT);
  EXPECT_EQ(changer_.initCalls, 0u);
  EXPECT_TRUE(elements_.writes.empty());

  elements_.writeFailures[102] = 59;
  record_->inventoryChanged.store(1);
  EXPECT_EQ(DcsClsLoaderInitElemStat(drive, 1), 59u);
  // Records are written in element order, drives first: 0, 1, 2 and 3, then 100 and 101, which
  // makes six. The failure at 102 ends the walk, so the later slots are not touched.
  EXPECT_EQ(elements_.writes.size(), kDrives + 2);  // drives 0-3, slots 100 and 101
  EXPECT_EQ(record_->inventoryChanged.load(), 1u);  // not cleared by a failed inventory
}

TEST_F(LoaderCatalogTest, IdentifyingAnElementPrefersWhatTheCatalogKnows) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = CatalogDrive();
  const SVC_GUID known = {{7, 7, 7, 7}};
  elements_.media["KNOWN1"] = known;
  changer_.full = {104, 105};
  changer_.barcodes[104] = "KNOWN1";
  changer_.barcodes[105] = "OTHER2";
  struct Case {
    const char* what;
    // The flags combine: 1 forbids loading the medium into the drive, 8 skips the barcode look-up.
    // The last case uses both on a slot whose barcode is known, so the flag alone explains why it
    // is not identified.
    uint32_t element, flags, status, identified;
    bool media;
  } cases[] = {
      {"barcode the catalog maps", 104, 0, SVC_OK, SVC_OK, true},
      {"unknown barcode, no load", 105, 1, 4014, 4014, false},
      {"look-up skipped, no load", 104, 1 | 8, 4014, 4014, false},
  };
  for (const Case& c : cases) {
    SVC_GUID media{};
    // Both results start at 9 so that the checks below prove that they are written even when the
    // identification fails.
    uint32_t loaded = 9;
    uint32_t identified = 9;
    EXPECT_EQ(DcsClsIdentifyElement(drive, c.element, c.flags, &media, &loaded, &identified),
              c.status)
        << c.what;
    EXPECT_EQ(identified, c.identified) << c.what;
    EXPECT_EQ(loaded, 0u) << c.what;
    EXPECT_EQ(std::memcmp(&media, &known, sizeof media) == 0, c.media) << c.what;
  }
  EXPECT_TRUE(changer_.moves.empty());
}

// ---- Restow ----

TEST_F(LoaderTest, RestowPutsADriveMediumIntoTheFirstFreeSlot) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  record_->disableMoveEject.store(1);
  // Slots 100 and 101 are taken, which makes 102 the first free one. The move also updates `full`,
  // so the second restow finds every drive empty.
  changer_.full = {2, 100, 101};
  ASSERT_EQ(DcsClsRestowLoaderMediaByHandle(loader_), SVC_OK);
  ASSERT_EQ(changer_.moves.size(), 1u);
  EXPECT_EQ(changer_.moves[0], std::make_pair(2u, 102u));
  // Empty drives cause no move at all.
  changer_.moves.clear();
  ASSERT_EQ(DcsClsRestowLoaderMedia(record_), SVC_OK);
  EXPECT_TRUE(changer_.moves.empty());
  uint32_t count = 9;
  ASSERT_EQ(DcsClsGetLoaderAllocCount(record_, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
  Unpin();
}

// The re-init tick allocates a drive with the loader's own key; a restow meanwhile waits for
// it instead of finding that drive taken and giving up.
TEST_F(LoaderTest, RestowWaitsForARunningReinitTick) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  record_->disableMoveEject.store(1);
  changer_.full = {0, 100};
  {
    // The gate is closed before the timer is made due; otherwise the tick could run through the
    // test unit ready before the test is waiting for it.
    std::lock_guard<std::mutex> hold(driveLog_.gateMutex);
    driveLog_.gateClosed = true;
  }
  ASSERT_EQ(SvcSetTimerLastServiceTime(record_->reinitTimer, 0), SVC_OK);
  ASSERT_TRUE(driveLog_.WaitEntered());
  // Runs on a thread of its own because it cannot finish before the gate opens, and only this
  // thread opens it.
  blocked_thread::Call restow([this] { return DcsClsRestowLoaderMediaByHandle(loader_); });
  // The restow waits while the tick still holds its drive.
  EXPECT_TRUE(restow.WaitUntilBlocked());
  EXPECT_FALSE(restow.Ended()) << "the restow ended beside the tick";
  driveLog_.OpenGate();
  EXPECT_EQ(restow.Result(), SVC_OK);
  ASSERT_EQ(changer_.moves.size(), 1u);
  EXPECT_EQ(changer_.moves[0], std::make_pair(0u, 101u));
  uint32_t count = 9;
  ASSERT_EQ(DcsClsGetLoaderAllocCount(record_, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

// Stopping the loader while its tick is inside the check waits for the tick, which gives back
// every drive and pin it took: the instances release.
TEST_F(LoaderTest, StopWaitsForARunningReinitTickAndLeavesNoPin) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  {
    std::lock_guard<std::mutex> hold(driveLog_.gateMutex);
    driveLog_.gateClosed = true;
  }
  ASSERT_EQ(SvcSetTimerLastServiceTime(record_->reinitTimer, 0), SVC_OK);
  ASSERT_TRUE(driveLog_.WaitEntered());
  // The fixture's own pin has to go first. With it the release would block for a reason unrelated
  // to the tick and would never end.
  Unpin();
  blocked_thread::Call release([this] { return SvcReleaseInstance(loader_); });
  // The release meets the running tick and waits for it.
  EXPECT_TRUE(release.WaitUntilBlocked());
  EXPECT_FALSE(release.Ended()) << "the release ended beside the tick";
  driveLog_.OpenGate();
  EXPECT_EQ(release.Result(), SVC_OK);
  // Zeroed so that TearDown does not release the instance a second time; the drives below are
  // treated likewise, which is why that loop takes the handles by reference.
  loader_ = 0;
  for (SVC_HANDLE& drive : drives_) {
    EXPECT_EQ(SvcReleaseInstance(drive), SVC_OK);
    drive = 0;
  }
}

TEST_F(LoaderTest, RestowNeverWalksPastElement1399) {
  // Ports are numbered from 1300, so 150 of them reach up to 1449, past the limit. With all slots
  // and ports full, the search has no reason to stop early.
  changer_.geometry[DCS_GEOMETRY_PORTS] = 150;
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  record_->disableMoveEject.store(1);
  changer_.full = {0};
  for (uint32_t e = 100; e < 110; ++e) changer_.full.insert(e);
  for (uint32_t e = 1300; e < 1450; ++e) changer_.full.insert(e);
  // Drops any reads made while the loader started, leaving only those of the restow.
  changer_.statusReads.clear();
  // No free element: the medium stays, and the restow says why.
  EXPECT_EQ(DcsClsRestowLoaderMedia(record_), DCS_STATUS_DESTINATION_FULL);
  EXPECT_TRUE(changer_.moves.empty());
  // Both bounds are tested: 1399 was read, so the walk really got that far, and nothing from 1400
  // on was.
  EXPECT_NE(std::find(changer_.statusReads.begin(), changer_.statusReads.end(), 1399u),
            changer_.statusReads.end());
  for (uint32_t element : changer_.statusReads) EXPECT_LT(element, 1400u);
  EXPECT_EQ(TraceLinesHolding("Failed to move loader media to empty slot"), 1u);
  Unpin();
}

// ---- Inventory changes ----

TEST_F(LoaderTest, InventoryCheckTellsWhichMarksWereSet) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  _tagDCSDEV* drive = Drive(1);
  // The answer depends on two marks, one on the loader and one on each drive. With neither set
  // there is nothing to do; with the loader's set the answer is SVC_OK and both stay.
  EXPECT_EQ(DcsClsCheckInventoryChanged(drive), DCS_STATUS_NO_REINIT);
  ASSERT_EQ(DcsClsLoaderInventoryChanged(loader_), SVC_OK);
  EXPECT_EQ(Drive(3)->inventoryChanged, 1u);
  EXPECT_EQ(DcsClsCheckInventoryChanged(drive), SVC_OK);
  EXPECT_EQ(DcsClsCheckInventoryChanged(drive), SVC_OK);  // until an inventory clears them
  record_->inventoryChanged.store(0);
  // Only the drive's mark is left now. It is taken as outdated, since an inventory has cleared the
  // loader's, so this call removes it and reports that; the next call finds no mark at all.
  EXPECT_EQ(DcsClsCheckInventoryChangedByHandle(drives_[1]), DCS_STATUS_NO_REINIT_CLEARED);
  EXPECT_EQ(drive->inventoryChanged, 0u);
  EXPECT_EQ(DcsClsCheckInventoryChanged(drive), DCS_STATUS_NO_REINIT);
  ReleaseHeld();
  Unpin();
}

TEST_F(LoaderTest, AChangedInventoryAsksForReinitAtEveryTickUntilCleared) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  ASSERT_NE(record_->reinitTimer, 0u);
  driveLog_.inventoryAttention.store(true);
  const std::string needs = "Ldr: Loader does need re-init";
  EXPECT_TRUE(TickUntil(needs, 1));
  // The second line shows that a tick does not use up the condition: it is reported again for as
  // long as the marks are set.
  EXPECT_TRUE(TickUntil(needs, 2));
  // What a successful inventory does: the condition is gone and both marks with it.
  driveLog_.inventoryAttention.store(false);
  record_->inventoryChanged.store(0);
  // The drives' marks are cleared by hand along with the loader's, as a mark left on the drive the
  // tick picks would give a different answer from the check.
  for (uint32_t i = 0; i < kDrives; ++i) Drive(i)->inventoryChanged = 0;
  EXPECT_TRUE(TickUntil("Ldr: Loader does not need re-init", 1));
  uint32_t count = 9;
  ASSERT_EQ(DcsClsGetLoaderAllocCount(record_, &count), SVC_OK);
  EXPECT_EQ(count, 0u) << "each tick gave its drive back";
  ReleaseHeld();
  Unpin();
}

TEST_F(LoaderTest, MagazineEjectMarksTheInventoryWhateverItsResult) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  // The changer has no magazine to eject.
  EXPECT_EQ(DcsClsEjectMagazine(Drive(0)), SVC_NOT_SUPPORTED);
  EXPECT_EQ(record_->inventoryChanged.load(), 1u);
  EXPECT_EQ(Drive(2)->inventoryChanged, 1u);
  ASSERT_EQ(DcsClsUnbindLoaderFromDevice(record_, drives_[0]), SVC_OK);
  EXPECT_EQ(DcsClsEjectMagazine(Drive(0)), SVC_BAD_ARGUMENT);
  ReleaseHeld();
  Unpin();
}

TEST_F(LoaderTest, ReinitIsAskedOnlyOfAnInitialisedLoader) {
  ASSERT_NO_FATAL_FAILURE(StartLoader());
  const uint32_t states[][2] = {{DCS_INIT_STATE_DONE, DCS_INIT_STATE_NONE},
                                {DCS_INIT_STATE_RUNNING, DCS_INIT_STATE_RUNNING},
                                {DCS_INIT_STATE_FAILED, DCS_INIT_STATE_FAILED}};
  for (const auto& state : states) {
    record_->initState = state[0];
    // The call succeeds in each of the three states, but only a finished initialisation is reset.
    // One that is running or has failed keeps its state.
    EXPECT_EQ(DcsClsScheduleLoaderReinitByDeviceHandle(drives_[0]), SVC_OK);
    EXPECT_EQ(record_->initState, state[1]) << state[0];
  }
  Unpin();
}

// ---- Diagnostics ----

TEST_F(LoaderTest, DiagnosticPageShowsInitStateAndDrives) {
  changer_.drives[0] = drives_[0];
  ASSERT_NO_FATAL_FAILURE(StartLoader(false));
  // Keeps the instance, and with it the list walked below, in place until the test ends; the pin
  // goes with the scope, before TearDown releases the loader.
  PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> instance(loader_);
  auto rows = [&] {
    std::vector<std::string> found;
    for (SVC_LIST_ITEM* item = instance->diagnostics.first; item != nullptr; item = item->next) {
      uint8_t kind = 0;
      char name[DIAG_NAME_BYTES];
      char value[DIAG_VALUE_BYTES];
      // The cast relies on the list link being at the start of a diagnostic element. Elements that
      // cannot be formatted are left out of the result and do not fail the test.
      if (LclFormatDiagnosticElement(reinterpret_cast<_tagSYSDIAG*>(item), sizeof name,
                                     sizeof value, &kind, name, value) == SVC_OK) {
        found.push_back(std::string(name) + "=" + value);
      }
    }
    return found;
  };
  auto has = [](const std::vector<std::string>& all, const std::string& row) {
    return std::find(all.begin(), all.end(), row) != all.end();
  };
  std::vector<std::string> shown = rows();
  EXPECT_TRUE(has(shown, "Drive elements=4")) << ::testing::PrintToString(shown);
  EXPECT_TRUE(has(shown, "Bound drives=1"));
  EXPECT_TRUE(has(shown, std::string("Initialisation=") + SvcGetMessagePtr(0x2801F0)));
  record_->initState = 7;
  // The list is formatted anew because the element shows the state at the time of the call. A
  // state without a text of its own appears as question marks.
  EXPECT_TRUE(has(rows(), "Initialisation=???"));
  Unpin();
}

}  // namespace
