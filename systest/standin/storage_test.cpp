// Storage operations of the media jobs, run by catalog tasks against the device controller
// stand-in: media of a loader shared by two drives, each taken by one drive, moved in,
// operated and moved back to its own slot; a stand-alone drive that moves nothing; the erase
// mode and format option word sent; identify's moves; the waits of an asynchronous operation
// (finished, dead connection, machine gone, stop) and the catalog copy sequencing of signals
// 80 and 81.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbsxlogin_int.h"
#include "dbsxstor_int.h"
#include "dbsxtsklist_int.h"
#include "dtb/status.h"
#include "element_fixture.h"
#include "global_int.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/scramble.h"
#include "trace_int.h"

namespace {

using element_fixture::ElementJobTest;
using element_fixture::ElementList;
using standin_client::Logged;
using standin_fixture::JobRun;

using element_fixture::kTapeDrive;

constexpr SVC_HANDLE kDriveA = 0x7001;
constexpr SVC_HANDLE kDriveB = 0x7002;
constexpr uint32_t kSlot = 0x253;
constexpr uint32_t kEject = 0x354;
constexpr uint32_t kUserFolder = 0x301;

class StorageTest : public ElementJobTest {};

// Two drives of one loader share five media: each medium goes into one drive, is formatted
// there and comes back to its own slot from the same drive.
TEST_F(StorageTest, TwoDrivesTakeEachMediumOnceAndPutItBackInItsSlot) {
  ElementList list;
  DTBELJ_ELEMENT& a = list.Add(kTapeDrive, 0, "Drive A", kDriveA, true);
  DTBELJ_ELEMENT& b = list.Add(kTapeDrive, 1, "Drive B", kDriveB, true);
  for (uint32_t i = 0; i < 5; ++i)
    list.Add(kSlot, 100 + i, ("Slot " + std::to_string(i)).c_str(), 0, true);
  ScriptOk(DCS_CONTROL_MOVE, 10);
  ScriptOk(DCS_CONTROL_LOCK_MEDIA, 5);
  ScriptOk(DCS_CONTROL_UNLOCK_MEDIA, 5);
  ScriptOk(ZsdRequestCall(DCS_REQUEST_FORMAT), 5, {0x1002, 0x77});
  uint32_t statusA = SVC_NOT_HANDLED;
  uint32_t statusB = SVC_NOT_HANDLED;
  const JobRun run = RunWith(0x350, &list, 0, [&](DTBTASK*, DTBELJ_CTX* context) {
    std::thread other([&] { statusB = PrvPerformStrOps(context, &b); });
    statusA = PrvPerformStrOps(context, &a);
    other.join();
    return SVC_OK;
  });
  EXPECT_EQ(statusA, SVC_OK);
  EXPECT_EQ(statusB, SVC_OK);
  EXPECT_EQ(run.figures.completedCount, 5u);
  EXPECT_EQ(run.figures.failedCount, 0u);
  // Per slot: one move in to some drive, one move back from the same drive.
  const std::vector<Logged> moves = Calls(DCS_CONTROL_MOVE);
  ASSERT_EQ(moves.size(), 10u);
  std::map<uint64_t, std::vector<const Logged*>> bySlot;
  for (const Logged& move : moves) {
    ASSERT_EQ(move.words.size(), 2u);
    const uint64_t slot = move.words[0] >= 100 ? move.words[0] : move.words[1];
    bySlot[slot].push_back(&move);
  }
  ASSERT_EQ(bySlot.size(), 5u);
  for (const auto& [slot, pair] : bySlot) {
    ASSERT_EQ(pair.size(), 2u) << slot;
    const Logged& in = *pair[0];
    const Logged& back = *pair[1];
    EXPECT_EQ(in.words[0], slot);
    EXPECT_EQ(back.words[1], slot);
    EXPECT_EQ(in.handle, back.handle) << slot;
    const uint64_t drive = in.handle == kDriveA ? 0 : 1;
    EXPECT_EQ(in.words[1], drive);
    EXPECT_EQ(back.words[0], drive);
  }
  // The format's first option word carries 0x2 whatever the job stored.
  for (const Logged& format : Calls(ZsdRequestCall(DCS_REQUEST_FORMAT))) {
    ASSERT_FALSE(format.words.empty());
    EXPECT_EQ(format.words[0] & 0x2, 0x2u);
  }
  for (size_t i = 2; i < list.entries.size(); ++i) {
    EXPECT_EQ(list.entries[i].flags & (DTB_ELEMENT_MOVED_IN | DTB_ELEMENT_LOCKED), 0u);
    EXPECT_NE(list.entries[i].flags & DTB_ELEMENT_DONE, 0u);
  }
  Release(run.handle);
}

struct EraseCase {
  const char* name;
  uint32_t option;
  uint64_t mode;
};

class EraseModeTest : public StorageTest, public ::testing::WithParamInterface<EraseCase> {};

// A stand-alone drive erases the medium it holds: locked and unlocked, never moved.
TEST_P(EraseModeTest, AStandAloneDriveErasesInPlaceWithTheModeOfTheOption) {
  const EraseCase& c = GetParam();
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  ScriptOk(DCS_CONTROL_LOCK_MEDIA, 1);
  ScriptOk(DCS_CONTROL_UNLOCK_MEDIA, 1);
  ScriptOk(DCS_CONTROL_ERASE, 1);
  uint32_t status = SVC_NOT_HANDLED;
  const JobRun run = RunWith(0x352, &list, 0, [&](DTBTASK*, DTBELJ_CTX* context) {
    PutJobWord(0x1020B, 0, c.option, 4);
    status = PrvPerformStrOps(context, &drive);
    return SVC_OK;
  });
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(run.figures.completedCount, 1u);
  EXPECT_TRUE(Calls(DCS_CONTROL_MOVE).empty());
  EXPECT_EQ(Calls(DCS_CONTROL_LOCK_MEDIA).size(), 1u);
  EXPECT_EQ(Calls(DCS_CONTROL_UNLOCK_MEDIA).size(), 1u);
  const std::vector<Logged> erases = Calls(DCS_CONTROL_ERASE);
  ASSERT_EQ(erases.size(), 1u);
  ASSERT_EQ(erases[0].words.size(), 1u);
  EXPECT_EQ(erases[0].words[0], c.mode);
  Release(run.handle);
}

INSTANTIATE_TEST_SUITE_P(Options, EraseModeTest,
                         ::testing::Values(EraseCase{"Zero", 0, 1}, EraseCase{"One", 1, 0},
                                           EraseCase{"Other", 7, 0}),
                         [](const ::testing::TestParamInfo<EraseCase>& info) {
                           return info.param.name;
                         });

// A format job names its media folder either by id or as the logged home, which is the home of
// the job's user: the task's own login knows no home, so the folder the device controller gets
// is read from the user's login record.
struct FolderCase {
  const char* name;
  bool loggedHome;
};

class FormatFolderTest : public StorageTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FormatFolderTest, TheFormatGetsTheFolderOfTheJobsUser) {
  const FolderCase& c = GetParam();
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  ScriptOk(DCS_CONTROL_LOCK_MEDIA, 1);
  ScriptOk(DCS_CONTROL_UNLOCK_MEDIA, 1);
  ScriptOk(ZsdRequestCall(DCS_REQUEST_FORMAT), 1, {0x1002, 0x77});
  const SVC_GUID userHome = Add(root_, kUserFolder, "User home");
  const SVC_GUID other = Add(root_, kUserFolder, "Media");
  const SVC_GUID named = c.loggedHome ? SVC_GUID{{0x1002, 0, 0, 0xFFFF0006}} : other;
  uint32_t status = SVC_NOT_HANDLED;
  const JobRun run = RunWith(0x350, &list, 0, [&](DTBTASK* task, DTBELJ_CTX* context) {
    std::vector<uint8_t> record(DTB_USER_RECORD_BYTES);
    DtbPutObjectId(record.data() + DTB_UR_CONTAINER, userHome);
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsPutProperty(&engine_, &task->userId, DTB_USER_RECORD_PROPERTY,
                                  DTB_USER_RECORD_BYTES, 0, record.data()),
                SVC_OK);
    }
    for (uint32_t w = 0; w < 4; ++w) PutJobWord(0x10212, 16 + 4 * w, named.data[w], 416);
    status = PrvPerformStrOps(context, &drive);
    return SVC_OK;
  });
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(run.figures.completedCount, 1u);
  EXPECT_EQ(run.figures.failedCount, 0u);
  const std::vector<Logged> formats = Calls(ZsdRequestCall(DCS_REQUEST_FORMAT));
  ASSERT_EQ(formats.size(), 1u);
  ASSERT_GE(formats[0].words.size(), 7u);
  const SVC_GUID wanted = c.loggedHome ? userHome : other;
  EXPECT_EQ(formats[0].words[5], ZsdGuidWord(wanted, 0));
  EXPECT_EQ(formats[0].words[6], ZsdGuidWord(wanted, 1));
  Release(run.handle);
}

INSTANTIATE_TEST_SUITE_P(Folders, FormatFolderTest,
                         ::testing::Values(FolderCase{"LoggedHome", true},
                                           FolderCase{"ById", false}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                           return info.param.name;
                         });

// Identify neither moves a slot's medium in nor locks it. A medium the identification loaded
// goes back to its slot also when a later step fails: the medium it names is no object of the
// catalog, so its line cannot be written, and the element fails with that.
TEST_F(StorageTest, IdentifyNeitherMovesInNorLocksAndPutsBackWhatItLoaded) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, true);
  drive.key = AddDrive(AddMachine("Identifying"));
  list.Add(kSlot, 104, "Slot", 0, true);
  standIn_.Script(DCS_CONTROL_IDENTIFY_ELEMENT, {SVC_OK, {0x1002, 0x77, 1, 0}, {}, 0, 0, 0});
  DCSMED media{};
  std::vector<uint8_t> record(DCS_MEDIA_RECORD_BYTES);
  ASSERT_EQ(DcsClsPut_DCSMED(&media, DCS_MEDIA_RECORD_BYTES, record.data()), SVC_OK);
  standIn_.Script(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM), {SVC_OK, {}, record, 0, 0, 0});
  ScriptOk(DCS_CONTROL_MOVE, 1);
  uint32_t status = SVC_NOT_HANDLED;
  const JobRun run = RunWith(0x359, &list, DTB_ELJ_IDENTIFY, [&](DTBTASK*, DTBELJ_CTX* context) {
    status = PrvPerformStrOps(context, &drive);
    return SVC_OK;
  });
  EXPECT_EQ(status, SVC_OK);
  EXPECT_TRUE(Calls(DCS_CONTROL_LOCK_MEDIA).empty());
  const std::vector<Logged> identified = Calls(DCS_CONTROL_IDENTIFY_ELEMENT);
  ASSERT_EQ(identified.size(), 1u);
  ASSERT_EQ(identified[0].words.size(), 2u);
  EXPECT_EQ(identified[0].words[0], 104u);
  EXPECT_EQ(identified[0].words[1], 14u);
  EXPECT_EQ(Calls(ZsdRequestCall(DCS_REQUEST_GET_MEDIA_PARAM)).size(), 1u);
  const std::vector<Logged> moves = Calls(DCS_CONTROL_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].words, (std::vector<uint64_t>{0, 104}));
  EXPECT_EQ(run.figures.failedCount, 1u);
  EXPECT_EQ(list.entries[1].result, uint32_t{DTB_STATUS_INVALID_OBJECT_ID});
  Release(run.handle);
}

// A failed move in fails the element with the move's status; nothing is locked or released.
TEST_F(StorageTest, AFailedMoveInFailsTheElementAndReleasesNothing) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, true);
  list.Add(kSlot, 100, "Slot", 0, true);
  standIn_.Script(DCS_CONTROL_MOVE, {4418, {}, {}, 0, 0, 0});
  const JobRun run = RunWith(0x35F, &list, 0, [&](DTBTASK*, DTBELJ_CTX* context) {
    return PrvPerformStrOps(context, &drive);
  });
  EXPECT_EQ(run.status, SVC_OK);
  EXPECT_EQ(run.figures.failedCount, 1u);
  EXPECT_EQ(Calls(DCS_CONTROL_MOVE).size(), 1u);
  EXPECT_TRUE(Calls(DCS_CONTROL_LOCK_MEDIA).empty());
  EXPECT_TRUE(Calls(DCS_CONTROL_RETENSION).empty());
  EXPECT_EQ(list.entries[1].result, 4418u);
  Release(run.handle);
}

TEST_F(StorageTest, AClassWithoutAStorageOperationGetsThree) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  const JobRun run = RunWith(kEject, &list, 0, [&](DTBTASK*, DTBELJ_CTX* context) {
    return PrvPerformStrOps(context, &drive);
  });
  EXPECT_EQ(run.status, SVC_NOT_HANDLED);
  EXPECT_TRUE(Calls(DCS_CONTROL_LOCK_MEDIA).empty());
  Release(run.handle);
}

// ---- The wait of an asynchronous operation ----

DTBTSK_SIG DriveSignal(uint32_t kind, const DTBELJ_ELEMENT& drive) {
  DTBTSK_SIG signal{};
  signal.code = kind;
  signal.streamId = drive.key;
  return signal;
}

uint32_t Handle(DTBTASK* task, DTBTSK_SIG* signal) {
  uint32_t status = 0;
  {
    const PrvTaskGuard lock(task);
    status = PrvCatch_StrSignal(task, signal);
  }
  return status;
}

TEST_F(StorageTest, ADeadConnectionEndsTheWaitWith51) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  standIn_.Script(ZSD_CALL_IS_CONNECTION_DEAD, {SVC_CONNECTION_DEAD, {}, {}, 0, 0, 0});
  uint32_t status = 0;
  const JobRun run = RunWith(0x351, &list, DTB_ELJ_IMPORT, [&](DTBTASK*, DTBELJ_CTX* context) {
    status = PrvStrWaitForAsyncFinished(context, &drive);
    return SVC_OK;
  });
  EXPECT_EQ(status, SVC_CONNECTION_DEAD);
  Release(run.handle);
}

// A drive whose machine is not registered is not waited for: 1037, and the device
// controller's connection is marked dead.
TEST_F(StorageTest, AnUnregisteredMachineEndsTheWaitWith1037) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  drive.key = AddDrive(AddMachine("Gone"));
  ScriptOk(ZSD_CALL_MARK_CONNECTION_DEAD, 1);
  uint32_t status = 0;
  const JobRun run = RunWith(0x351, &list, DTB_ELJ_IMPORT, [&](DTBTASK*, DTBELJ_CTX* context) {
    status = PrvStrWaitForAsyncFinished(context, &drive);
    return SVC_OK;
  });
  EXPECT_EQ(status, uint32_t{DTB_STATUS_MACHINE_UNREACHABLE});
  const std::vector<Logged> marked = Calls(ZSD_CALL_MARK_CONNECTION_DEAD);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].handle, kDriveA);
  Release(run.handle);
}

// A registered, silent machine is waited for until signal 68 reports the end, whose status
// is the operation's; a stop ends such a wait with 66.
TEST_F(StorageTest, ARegisteredDriveWaitsUntilTheFinishedSignal) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  const SVC_GUID machine = RegisterServedHost("Served", SVC_GUID{{0x1002, 0x5A53, 9, 9}});
  drive.key = AddDrive(machine);
  constexpr uint32_t kReported = 4054;
  uint32_t status = 0;
  uint32_t signalled = SVC_NOT_HANDLED;
  uint32_t stopped = 0;
  const JobRun run = RunWith(0x351, &list, DTB_ELJ_IMPORT, [&](DTBTASK* task, DTBELJ_CTX* context) {
    std::atomic<bool> waiting{true};
    std::thread finisher([&] {
      DTBTSK_SIG signal = DriveSignal(DTB_SIG_IMP_RSTDTB_FINISHED, drive);
      signal.words[14] = kReported;
      signalled = Handle(task, &signal);
      waiting.store(false);
    });
    status = PrvStrWaitForAsyncFinished(context, &drive);
    finisher.join();
    // Not finished again, then stopped: the wait ends with the stop.
    {
      const PrvTaskGuard lock(task);
      drive.finished = 0;
    }
    EXPECT_EQ(Control(job_, DTB_CONTROL_STOP), SVC_OK);
    stopped = PrvStrWaitForAsyncFinished(context, &drive);
    return SVC_OK;
  });
  EXPECT_EQ(signalled, SVC_OK);
  EXPECT_EQ(status, kReported);
  EXPECT_EQ(stopped, uint32_t{SVC_STOP_REQUESTED});
  EXPECT_TRUE(Calls(ZSD_CALL_MARK_CONNECTION_DEAD).empty());
  Release(run.handle);
}

// The trace lines of a run, and the moment an asynchronous operation's one-drive device list
// (its mount context) was built.
struct ListBuilt {
  std::mutex mutex;
  std::condition_variable changed;
  bool built = false;

  std::vector<std::string> lines;  // every trace line while installed

  static void Sink(uint32_t, const char* line, void* context) {
    auto* self = static_cast<ListBuilt*>(context);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->lines.emplace_back(line);
    if (std::string(line).find("Tsk: List") == std::string::npos) return;
    self->built = true;
    self->changed.notify_all();
  }
  // Whether the drive's mount context was built within the bound.
  bool WaitBuilt() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, standin_fixture::kBound, [&] { return built; });
  }
};

struct SpanCase {
  const char* name;
  std::vector<uint32_t> slots;  // listed, the first one taken
  uint32_t loaded;              // the medium the import ended on came from
  size_t signalled;             // the entry whose result is signalled
};

class SpanTest : public StorageTest, public ::testing::WithParamInterface<SpanCase> {};

// An import that ends on another medium of the library: the element of that medium takes
// over the moves and the lock, gets the result and goes back to its own slot.
TEST_P(SpanTest, AnImportEndingOnAnotherMediumPutsThatMediumBackInItsOwnSlot) {
  const SpanCase& c = GetParam();
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, true);
  const SVC_GUID machine = RegisterServedHost("Importer", SVC_GUID{{0x1002, 0x5A53, 9, 8}});
  drive.key = AddDrive(machine);
  ASSERT_NO_FATAL_FAILURE(RegisterDrive(drive.key));
  for (uint32_t slot : c.slots) list.Add(kSlot, slot, std::to_string(slot).c_str(), 0, true);
  ScriptOk(DCS_CONTROL_MOVE, 2);
  ScriptOk(DCS_CONTROL_LOCK_MEDIA, 1);
  ScriptOk(DCS_CONTROL_UNLOCK_MEDIA, 1);
  ScriptOk(ZSD_CALL_IMPORT_MEDIA, 1);
  ListBuilt listed;
  PrvSetTraceSink(ListBuilt::Sink, &listed);
  uint32_t status = SVC_NOT_HANDLED;
  bool mounted = false;
  const JobRun run = RunWith(0x351, &list, DTB_ELJ_IMPORT, [&](DTBTASK* task, DTBELJ_CTX* context) {
    std::thread device([&] {
      if (!listed.WaitBuilt()) return;
      // The media change of the running import loaded another slot's medium.
      {
        const PrvTaskGuard lock(task);
        mounted = drive.mount != nullptr && drive.devices != nullptr;
        DTBTSK_DEVICE* entry = nullptr;
        if (mounted && SvcFindTaggedItemInLockedList(drive.devices, &drive.key,
                                                     reinterpret_cast<void**>(&entry)) == SVC_OK)
          entry->loadedElement = c.loaded;
      }
      DTBTSK_SIG finished = DriveSignal(DTB_SIG_IMP_RSTDTB_FINISHED, drive);
      EXPECT_EQ(Handle(task, &finished), SVC_OK);
    });
    status = PrvPerformStrOps(context, &drive);
    device.join();
    return SVC_OK;
  });
  PrvSetTraceSink(nullptr, nullptr);
  EXPECT_TRUE(mounted);
  EXPECT_EQ(status, SVC_OK);
  const std::vector<Logged> imports = Calls(ZSD_CALL_IMPORT_MEDIA);
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].handle, kDriveA);
  EXPECT_EQ(imports[0].task, run.handle);
  std::vector<std::vector<uint64_t>> moves;
  for (const Logged& move : Calls(DCS_CONTROL_MOVE)) moves.push_back(move.words);
  EXPECT_EQ(moves, (std::vector<std::vector<uint64_t>>{{c.slots[0], 0}, {0, c.loaded}}));
  EXPECT_EQ(Calls(DCS_CONTROL_UNLOCK_MEDIA).size(), 1u);
  for (size_t i = 1; i < list.entries.size(); ++i) {
    EXPECT_EQ((list.entries[i].flags & DTB_ELEMENT_DONE) != 0, i == c.signalled) << i;
    EXPECT_EQ(list.entries[i].flags & (DTB_ELEMENT_MOVED_IN | DTB_ELEMENT_LOCKED), 0u) << i;
  }
  EXPECT_EQ(list.entries[c.signalled].result, 0u);
  EXPECT_EQ(drive.mount, nullptr);
  EXPECT_EQ(run.figures.completedCount, 1u);
  Release(run.handle);
}

// The second medium is listed: its element gets the result. It is not (the mount's media
// change found it in no listed slot): the first element keeps the result, and the medium still
// goes back where it came from, not into the first element's slot.
INSTANTIATE_TEST_SUITE_P(Media, SpanTest,
                         ::testing::Values(SpanCase{"Listed", {100, 101}, 101, 2},
                                           SpanCase{"NotListed", {100}, 105, 1}),
                         [](const ::testing::TestParamInfo<SpanCase>& info) {
                           return info.param.name;
                         });

// ---- Catalog copies ----

TEST_F(StorageTest, AnOlderCatalogCopyOnALaterMediumIsSkipped) {
  ElementList list;
  DTBELJ_ELEMENT& a = list.Add(kTapeDrive, 0, "Drive A", kDriveA, true);
  DTBELJ_ELEMENT& b = list.Add(kTapeDrive, 1, "Drive B", kDriveB, true);
  std::vector<uint32_t> answers;
  const JobRun run = RunWith(0x35A, &list, 0, [&](DTBTASK* task, DTBELJ_CTX*) {
    DTBTSK_SIG begin5 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, a);
    begin5.deviceStream = 5;
    answers.push_back(Handle(task, &begin5));
    DTBTSK_SIG end5 = DriveSignal(DTB_SIG_RSTDTB_END, a);
    end5.deviceStream = 5;
    answers.push_back(Handle(task, &end5));
    DTBTSK_SIG begin3 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, b);
    begin3.deviceStream = 3;
    answers.push_back(Handle(task, &begin3));
    // An end of a copy that is not the current one changes nothing.
    DTBTSK_SIG end3 = DriveSignal(DTB_SIG_RSTDTB_END, b);
    end3.deviceStream = 3;
    answers.push_back(Handle(task, &end3));
    DTBTSK_SIG begin7 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, b);
    begin7.deviceStream = 7;
    answers.push_back(Handle(task, &begin7));
    return SVC_OK;
  });
  EXPECT_EQ(answers, (std::vector<uint32_t>{0, 0, 2, 0, 0}));
  Release(run.handle);
}

// While one drive restores a copy, another drive's copy waits; the first drive's end
// releases it, with or without signal 81, and a stop ends the wait at once with 66.
TEST_F(StorageTest, ACopyWaitsForTheCurrentOneAndAStopEndsTheWait) {
  ElementList list;
  DTBELJ_ELEMENT& a = list.Add(kTapeDrive, 0, "Drive A", kDriveA, true);
  DTBELJ_ELEMENT& b = list.Add(kTapeDrive, 1, "Drive B", kDriveB, true);
  uint32_t second = SVC_NOT_HANDLED;
  uint32_t third = 0;
  const JobRun run = RunWith(0x35A, &list, 0, [&](DTBTASK* task, DTBELJ_CTX* context) {
    DTBTSK_SIG begin5 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, a);
    begin5.deviceStream = 5;
    EXPECT_EQ(Handle(task, &begin5), SVC_OK);
    std::thread waiter([&] {
      DTBTSK_SIG begin6 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, b);
      begin6.deviceStream = 6;
      second = Handle(task, &begin6);
    });
    // Drive A's copy ends with an error: the next copy goes on, none counts as restored.
    DTBTSK_SIG end5 = DriveSignal(DTB_SIG_RSTDTB_END, a);
    end5.deviceStream = 5;
    end5.words[14] = 4054;
    EXPECT_EQ(Handle(task, &end5), SVC_OK);
    waiter.join();
    EXPECT_EQ(context->currentCopy, 6u);
    EXPECT_EQ(context->lastCopy, 0u);
    EXPECT_EQ(Control(job_, DTB_CONTROL_STOP), SVC_OK);
    DTBTSK_SIG begin9 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, a);
    begin9.deviceStream = 9;
    third = Handle(task, &begin9);
    return SVC_OK;
  });
  EXPECT_EQ(second, SVC_OK);
  EXPECT_EQ(third, uint32_t{SVC_STOP_REQUESTED});
  Release(run.handle);
}

// The import's password and passphrase reach the device controller's request and no trace
// line, in the clear or scrambled, whatever trace classes are on.
TEST_F(StorageTest, AnImportsSecretsReachTheRequestAndNoTraceLine) {
  ElementList list;
  DTBELJ_ELEMENT& drive = list.Add(kTapeDrive, 0, "Drive", kDriveA, false);
  const SVC_GUID machine = RegisterServedHost("Secretive", SVC_GUID{{0x1002, 0x5A53, 9, 6}});
  drive.key = AddDrive(machine);
  ASSERT_NO_FATAL_FAILURE(RegisterDrive(drive.key));
  ScriptOk(DCS_CONTROL_LOCK_MEDIA, 1);
  ScriptOk(DCS_CONTROL_UNLOCK_MEDIA, 1);
  ScriptOk(ZSD_CALL_IMPORT_MEDIA, 1);
  const std::string password = "pw-hunter2";
  const std::string passphrase = "open sesame";
  char scrambled[64] = {};
  ASSERT_EQ(SvcEncrypt2(scrambled, password.c_str(), sizeof scrambled), SVC_OK);
  ListBuilt listed;
  const JobRun run = RunWith(0x351, &list, DTB_ELJ_IMPORT, [&](DTBTASK* task, DTBELJ_CTX* context) {
    std::vector<uint8_t> settings(528);
    std::memcpy(settings.data() + 16, scrambled, std::strlen(scrambled));
    std::memcpy(settings.data() + 144, passphrase.c_str(), passphrase.size());
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsPutProperty(&engine_, &job_, 0x10214, 528, 0, settings.data()), SVC_OK);
    }
    PrvSetTraceSink(ListBuilt::Sink, &listed);
    std::thread device([&] {
      if (!listed.WaitBuilt()) return;
      DTBTSK_SIG finished = DriveSignal(DTB_SIG_IMP_RSTDTB_FINISHED, drive);
      EXPECT_EQ(Handle(task, &finished), SVC_OK);
    });
    EXPECT_EQ(PrvPerformStrOps(context, &drive), SVC_OK);
    device.join();
    PrvSetTraceSink(nullptr, nullptr);
    return SVC_OK;
  });
  EXPECT_EQ(run.figures.completedCount, 1u);
  const std::vector<Logged> imports = Calls(ZSD_CALL_IMPORT_MEDIA);
  ASSERT_EQ(imports.size(), 1u);
  const std::string sent(imports[0].blob.begin(), imports[0].blob.end());
  EXPECT_NE(sent.find(passphrase), std::string::npos);
  std::lock_guard<std::mutex> hold(listed.mutex);
  EXPECT_FALSE(listed.lines.empty());
  for (const std::string& line : listed.lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
    EXPECT_EQ(line.find(scrambled), std::string::npos) << line;
  }
  Release(run.handle);
}

// A drive whose catalog restore ends without reporting its copy's end lets another drive's
// copy go on at once.
TEST_F(StorageTest, ARestoreEndingWithoutItsCopyEndReleasesTheNextCopy) {
  ElementList list;
  DTBELJ_ELEMENT& a = list.Add(kTapeDrive, 0, "Drive A", kDriveA, false);
  DTBELJ_ELEMENT& b = list.Add(kTapeDrive, 1, "Drive B", kDriveB, false);
  const SVC_GUID machine = RegisterServedHost("Restorer", SVC_GUID{{0x1002, 0x5A53, 9, 7}});
  a.key = AddDrive(machine);
  ASSERT_NO_FATAL_FAILURE(RegisterDrive(a.key));
  ScriptOk(DCS_CONTROL_LOCK_MEDIA, 1);
  ScriptOk(DCS_CONTROL_UNLOCK_MEDIA, 1);
  ScriptOk(ZSD_CALL_RESTORE_DATABASE, 1);
  ListBuilt listed;
  PrvSetTraceSink(ListBuilt::Sink, &listed);
  uint32_t first = SVC_NOT_HANDLED;
  uint32_t second = SVC_NOT_HANDLED;
  uint32_t current = 0;
  const JobRun run = RunWith(0x35A, &list, 0, [&](DTBTASK* task, DTBELJ_CTX* context) {
    std::thread device([&] {
      if (!listed.WaitBuilt()) return;
      DTBTSK_SIG begin5 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, a);
      begin5.deviceStream = 5;
      first = Handle(task, &begin5);
      std::thread other([&] {
        DTBTSK_SIG begin6 = DriveSignal(DTB_SIG_RSTDTB_BEGIN, b);
        begin6.deviceStream = 6;
        second = Handle(task, &begin6);
      });
      DTBTSK_SIG finished = DriveSignal(DTB_SIG_IMP_RSTDTB_FINISHED, a);
      EXPECT_EQ(Handle(task, &finished), SVC_OK);
      other.join();
    });
    EXPECT_EQ(PrvPerformStrOps(context, &a), SVC_OK);
    device.join();
    {
      const PrvTaskGuard lock(task);
      current = context->currentCopy;
    }
    return SVC_OK;
  });
  PrvSetTraceSink(nullptr, nullptr);
  EXPECT_EQ(Calls(ZSD_CALL_RESTORE_DATABASE).size(), 1u);
  EXPECT_EQ(first, SVC_OK);
  EXPECT_EQ(second, SVC_OK);
  EXPECT_EQ(current, 6u);
  EXPECT_EQ(run.figures.completedCount, 1u);
  Release(run.handle);
}

// A copy whose end asks for a restart raises the restart alert; in recovery mode there is no
// product to restart, and no alert.
TEST_F(StorageTest, ACopyEndAskingForARestartRaisesTheAlertOutsideRecoveryMode) {
  ElementList list;
  DTBELJ_ELEMENT& a = list.Add(kTapeDrive, 0, "Drive A", kDriveA, true);
  uint32_t count = 0;
  ASSERT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ALERT, &count), SVC_OK);
  std::vector<uint32_t> alerts;
  std::atomic<uint32_t>& flags = SvcGetGlobalDataEx()->startFlags;
  const JobRun run = RunWith(0x35A, &list, 0, [&](DTBTASK* task, DTBELJ_CTX*) {
    for (uint32_t recovery : {0u, 1u}) {
      const uint32_t saved = flags.load();
      if (recovery != 0) flags.store(saved | SVC_START_DR_MODE);
      DTBTSK_SIG begin = DriveSignal(DTB_SIG_RSTDTB_BEGIN, a);
      begin.deviceStream = 4 + recovery;
      EXPECT_EQ(Handle(task, &begin), SVC_OK);
      DTBTSK_SIG end = DriveSignal(DTB_SIG_RSTDTB_END, a);
      end.deviceStream = 4 + recovery;
      end.words[4] = DTB_STR_RESTART_FLAG;
      EXPECT_EQ(Handle(task, &end), SVC_OK);
      flags.store(saved);
      uint32_t now = 0;
      EXPECT_EQ(SvcGetHandleCountOfType(HANDLE_TYPE_ALERT, &now), SVC_OK);
      alerts.push_back(now);
    }
    return SVC_OK;
  });
  EXPECT_EQ(alerts, (std::vector<uint32_t>{count + 1, count + 1}));
  Release(run.handle);
}

// Records from a device controller that is wrong or hostile: any fields, the drive named or
// not, never a crash, and the copy sequencing still sound afterwards.
TEST_F(StorageTest, ArbitrarySignalRecordsGetAStatus) {
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const uint32_t kinds[] = {DTB_SIG_IMP_COMPLETED_OBJECT, DTB_SIG_IMP_RSTDTB_FINISHED,
                            DTB_SIG_IMP_RSTDTB_MEDIA_CHANGE, DTB_SIG_RSTDTB_BEGIN,
                            DTB_SIG_RSTDTB_END};
  for (uint32_t jobClass : {0x351u, 0x35Au}) {
    SCOPED_TRACE(jobClass);
    ElementList list;
    DTBELJ_ELEMENT& a = list.Add(kTapeDrive, 0, "Drive A", kDriveA, true);
    list.Add(kTapeDrive, 1, "Drive B", kDriveB, true);
    list.Add(kSlot, 100, "Slot", 0, true);
    std::vector<uint32_t> last;
    const auto work = [&](DTBTASK* task, DTBELJ_CTX* context) {
      for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> bytes(sizeof(DTBTSK_SIG));
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        DTBTSK_SIG signal{};
        std::memcpy(&signal, bytes.data(), sizeof signal);
        signal.code = kinds[random() % std::size(kinds)];
        signal.task = task->handle;
        const uint32_t pick = random() % 3;
        if (pick < 2) signal.streamId = list.entries[pick].key;
        // A begin from another drive rightly waits for the current copy's end: one drive
        // begins them all here.
        if (signal.code == DTB_SIG_RSTDTB_BEGIN) signal.streamId = a.key;
        SUP_IGNORE_STATUS(Handle(task, &signal));
      }
      // Whatever came before, a drive's copy that begins and ends is taken in order.
      {
        const PrvTaskGuard lock(task);
        context->lastCopy = 0;
      }
      for (uint32_t kind : {DTB_SIG_RSTDTB_BEGIN, DTB_SIG_RSTDTB_END}) {
        DTBTSK_SIG signal = DriveSignal(kind, a);
        signal.deviceStream = 9;
        last.push_back(Handle(task, &signal));
      }
      DTBTSK_SIG older = DriveSignal(DTB_SIG_RSTDTB_BEGIN, a);
      older.deviceStream = 8;
      last.push_back(Handle(task, &older));
      return uint32_t{SVC_OK};
    };
    const uint32_t flags = jobClass == 0x351u ? uint32_t{DTB_ELJ_IMPORT} : 0u;
    const JobRun run = RunWith(jobClass, &list, flags, work);
    EXPECT_EQ(last, (std::vector<uint32_t>{0, 0, 2}));
    Release(run.handle);
  }
}

}  // namespace
