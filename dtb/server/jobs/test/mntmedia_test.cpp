// Tests of the mount code's media choice on a running task of the in-process catalog: the open
// mode by mount mode, write mode, formatted and unlisted media, open count and options; the
// rules a medium must pass (listing, skips, use once, expiry, full media, requests); the mounted
// medium's predecessor, parameter flag and encryption against the passphrase the catalog
// stores; new names in the media folder; the entry of a mounted medium; the bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../../dcs/client/test/calls/dcs_standin.h"
#include "../../client/dbcxctx_int.h"
#include "dbsxfind_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmntmed_int.h"
#include "dtb/mediatag.h"
#include "node_fixture.h"
#include "task_fixture.h"

namespace {

using namespace store_fixture;

constexpr uint32_t kFolderClass = 0x360;  // a media folder
// Byte offsets in the media control record. Medium writes there, and the test that takes in a
// foreign medium reads the passphrase back from kPassphraseAt.
constexpr uint32_t kDataModeAt = 1196;
constexpr uint32_t kAlgorithmAt = 1192;
constexpr uint32_t kPassphraseAt = 1200;
constexpr uint32_t kHintAt = 1584;
constexpr char kPassphrase[] = "correct horse battery";

class MountMediaTest : public task_fixture::RunningTaskTest {
 protected:
  void SetUp() override {
    RunningTaskTest::SetUp();
    if (HasFatalFailure()) return;
    folder_ = Add(home_, kFolderClass, "Media");
    ResetContext();
  }

  void TearDown() override {
    // A nonzero itemSize tells a list that was initialized; it is given back before the base
    // TearDown runs.
    if (list_.itemSize != 0) SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&list_));
    RunningTaskTest::TearDown();
  }

  // A fresh context of a backup: write mode, unlisted media accepted, used once.
  void ResetContext() {
    if (list_.itemSize != 0) SUP_IGNORE_STATUS(PrvTSKDeinitMediaList(&list_));
    // Zeroed before it is initialized anew, so nothing of the freed list, its itemSize included,
    // is left over.
    std::memset(&list_, 0, sizeof list_);
    ASSERT_EQ(SvcInitializeTaggedListEx(0, 0, DTB_TSK_MEDIA_BYTES, &list_), SVC_OK);
    context_ = DTBMNT_CTX{};
    context_.task = task_;
    context_.mediaList = &list_;
    context_.rules.acceptUnlisted = 1;
    context_.rules.useOnce = 1;
    context_.mediaFolder = folder_;
    std::strcpy(context_.mediaBaseName, "Weekly");
    device_ = DTBTSK_DEVICE{};
    std::strcpy(device_.head.name, "Drive 1");
  }

  // Puts an entry straight into the task's media list without touching the catalog. The entry
  // belongs to list_, so the pointer is dead after the next ResetContext.
  DTBTSK_MEDIA* List(const SVC_GUID& id, const char* name, uint32_t state = 0) {
    void* item = nullptr;
    EXPECT_EQ(SvcAddTaggedItemToLockedList(&list_, &id, &item), SVC_OK);
    auto* entry = static_cast<DTBTSK_MEDIA*>(item);
    std::strcpy(entry->head.name, name);
    entry->state = state;
    return entry;
  }

  // A medium whose control record holds the flags and, when encrypted, the texts.
  SVC_GUID Medium(const char* name, uint32_t flags, uint32_t dataMode = 0,
                  const char* passphrase = "", const char* hint = "",
                  const SVC_GUID* parent = nullptr) {
    SVC_GUID id = Add(parent != nullptr ? *parent : home_, OBJ_MEDIA, name);
    // The record starts as zeros and the texts are copied without their terminators, so they end
    // properly as long as they are shorter than their fields. Algorithm 7 is stored whatever the
    // data mode.
    std::vector<uint8_t> control(DTB_MEDIA_PROPERTY_BYTES);
    Put32(control.data() + DTB_MEDIA_FLAGS_AT, flags);
    Put32(control.data() + kDataModeAt, dataMode);
    Put32(control.data() + kAlgorithmAt, 7);
    std::memcpy(control.data() + kPassphraseAt, passphrase, std::strlen(passphrase));
    std::memcpy(control.data() + kHintAt, hint, std::strlen(hint));
    EXPECT_EQ(Put(engine_, id, DTB_MEDIA_PROPERTY, control), SVC_OK);
    return id;
  }

  uint32_t Flags(const SVC_GUID& id) {
    uint32_t flags = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(DtbClsGetMediaFlags(&engine_, &id, &flags), SVC_OK);
    }
    return flags;
  }

  SVC_GUID folder_{};
  SVC_TAGGED_LIST list_{};
  DTBMNT_CTX context_{};
  DTBTSK_DEVICE device_{};
};

// ---- Open modes ----

struct OpenCase {
  const char* what;
  uint32_t mode;
  uint32_t options;
  uint32_t openCount;
  uint32_t state;
  uint32_t expected;
};

// The low byte of the mount mode decides: 1 reads, 2 appends, 3 overwrites, 0 leaves it to the
// options, and above 3 gives 0. For mode 0, option value 0 appends, 2 overwrites, and 1 appends at
// the device's first open and overwrites later: with openCount 1 the result is 3. An overwrite
// turns into an append once this task has formatted the medium, so a second open keeps what was
// written. Bytes above the lowest pass through: 0x20000 with overwrite gives 0x20003.
TEST_F(MountMediaTest, OpenModeFollowsMountModeWriteModeAndEntry) {
  constexpr uint32_t F = DTB_MEDIA_FORMATTED;
  constexpr uint32_t U = DTB_MEDIA_UNLISTED_TAKEN;
  constexpr uint32_t P = DTB_MNT_OPEN_PLAIN;
  constexpr uint32_t B = DTB_MNT_OPEN_BOOTABLE;
  // Works by its absence: a write mode without this option gets DTB_MNT_OPEN_PLAIN added, and
  // reads are not affected.
  constexpr uint32_t K = DTB_MNT_OPTION_OPEN_FLAG;
  constexpr uint32_t Boot = DTB_MNT_OPTION_BOOTABLE;
  const OpenCase cases[] = {
      {"read", 1, 2, 0, 0, 1},
      {"read ignores options and entry", 1, Boot, 1, F, 1},
      {"read keeps the upper bytes", 0x500 | 1, 0, 0, 0, 0x501},
      {"fixed append, not formatted here", 2, K, 0, 0, 2},
      {"fixed overwrite, not formatted here", 3, K, 0, 0, 3},
      {"fixed overwrite, formatted here", 3, K, 0, F, 2},
      {"fixed overwrite, plain", 3, 0, 0, 0, 3 | P},
      {"fixed append, bootable", 2, K | Boot, 0, 0, 2 | B},
      {"append", 0, K, 0, 0, 2},
      {"append, plain", 0, 0, 0, 0, 2 | P},
      {"overwrite", 0, 2 | K, 0, 0, 3},
      {"overwrite, formatted here", 0, 2 | K, 0, F, 2},
      {"overwrite, taken unlisted", 0, 2 | K, 0, U, 2},
      {"append first, first open", 0, 1 | K, 0, 0, 2},
      {"append first, later open", 0, 1 | K, 1, 0, 3},
      {"append first, later open, unlisted", 0, 1 | K, 1, U, 2},
      {"overwrite, plain and bootable", 0, 2 | Boot, 0, 0, 3 | P | B},
      {"overwrite with upper bytes", 0x20000 | 0, 2 | K, 0, 0, 0x20003},
      {"fixed append with upper bytes", 0x20000 | 2, K, 0, 0, 0x20002},
      {"mount mode above 3", 4, 2 | Boot, 1, F, 0},
      {"mount mode above 3 keeps the upper bytes", 0x300 | 4, 0, 0, 0, 0x300},
  };
  for (const OpenCase& c : cases) {
    ResetContext();
    context_.mode = c.mode;
    context_.options = c.options;
    device_.openCount = c.openCount;
    DTBTSK_MEDIA* entry = List(SVC_GUID{{0x1002, 9, 9, 9}}, "Monday", c.state);
    uint32_t mode = 0xDEAD;
    EXPECT_EQ(PrvMNTGetDeviceOpenMode(&context_, &device_, entry, &mode), SVC_OK) << c.what;
    EXPECT_EQ(mode, c.expected) << c.what;
  }
}

// ---- Compatibility ----

struct CompatibleCase {
  const char* what;
  uint32_t mode;
  uint32_t options;
  bool listed;
  uint32_t state;  // of the entry when listed
  uint32_t flags;  // the catalog's media flags
  uint32_t acceptUnlisted;
  bool inLoader;
  bool requestOther;
  uint32_t expected;
  uint32_t selected;    // the device's selected mode on 0
  uint32_t entryState;  // the entry's state afterwards (when one exists)
};

// Shows which rules bar a medium and what lifts them. Expiry bars writing but not reading. A full
// medium refuses an append with 4008, yet passes when it is overwritten or was formatted by this
// task. State 0x20 bars a second use, 0x40 alone does not. An unlisted medium needs acceptUnlisted
// and, for a write, the force option; in a loader even that gives 1045.
TEST_F(MountMediaTest, MediumPassesTheRulesOrGetsTheirStatus) {
  constexpr uint32_t K = DTB_MNT_OPTION_OPEN_FLAG;
  constexpr uint32_t Force = DTB_MNT_OPTION_FORCE_APPEND;
  const CompatibleCase cases[] = {
      {"unlisted, not accepted", 0, K, false, 0, 0, 0, false, false, 1417, 0, 0},
      {"unlisted, prompt", 0, K, false, 0, 0, 1, false, false, 1415, 0, 0},
      {"unlisted in a loader", 0, K | Force, false, 0, 0, 1, true, false, 1045, 0, 0},
      {"unlisted, stand-alone", 0, 2 | K | Force, false, 0, 0, 1, false, false, 0, 2, 0x8},
      {"unlisted, read", 1, K, false, 0, 0, 1, false, false, 0, 1, 0},
      {"skipped", 0, K, true, 0x4, 0, 1, false, false, 1045, 0, 0x4},
      {"used once already", 0, K, true, 0x20, 0, 1, false, false, 1046, 0, 0x20},
      {"counted but not used", 0, K, true, 0x40, 0, 1, false, false, 0, 2, 0x40},
      {"expired, write", 0, K, true, 0, 0x2, 1, false, false, 1049, 0, 0},
      {"expired, read", 1, K, true, 0, 0x2, 1, false, false, 0, 1, 0},
      {"full, append", 0, K, true, 0, 0x1, 1, false, false, 4008, 0, 0},
      {"full, overwrite", 0, 2 | K, true, 0, 0x1, 1, false, false, 0, 3, 0},
      {"full, formatted here", 0, K, true, 0x80, 0x1, 1, false, false, 0, 2, 0x80},
      {"another requested", 0, K, true, 0, 0, 1, false, true, 1400, 0, 0},
      {"overwrite", 0, 2, true, 0, 0, 1, false, false, 0, 3 | DTB_MNT_OPEN_PLAIN, 0},
  };
  for (const CompatibleCase& c : cases) {
    ResetContext();
    context_.mode = c.mode;
    context_.options = c.options;
    context_.rules.acceptUnlisted = c.acceptUnlisted;
    if (c.inLoader) device_.state |= DTB_DEV_IN_LOADER;
    const SVC_GUID id = Medium(c.what, c.flags);
    if (c.listed) List(id, c.what, c.state);
    if (c.requestOther) context_.rules.requestedMedium = SVC_GUID{{0x1002, 1, 2, 3}};
    // A value the function does not choose, to show that a refusal leaves the selected mode alone.
    device_.selectedMode = 0xFFFF;
    EXPECT_EQ(LclMNTIsMediaCompatible(&context_, &device_, &id), c.expected) << c.what;
    DTBTSK_MEDIA* entry = nullptr;
    {
      const PrvTaskGuard lock(task_);
      entry = PrvMNTFindMedia(&context_, &id);
    }
    if (c.expected == 0) {
      // The forced stand-alone row asks for an overwrite and still selects 2: the entry made for
      // it has state 0x8 and the medium is opened for append.
      EXPECT_EQ(device_.selectedMode, c.selected) << c.what;
      ASSERT_NE(entry, nullptr) << c.what;
      EXPECT_EQ(entry->state, c.entryState) << c.what;
      EXPECT_STREQ(entry->head.name, c.what);
    } else {
      EXPECT_EQ(device_.selectedMode, 0xFFFFu) << c.what;
      EXPECT_EQ(entry != nullptr, c.listed) << c.what;
    }
    // Only a medium formatted by this task loses a stale full flag.
    const bool cleared = c.expected == 0 && (c.state & DTB_MEDIA_FORMATTED) != 0;
    // Flag 0x1 falls only in the row with state 0x80: 0x1 & ~1 leaves 0. The full medium that is
    // to be overwritten keeps its flag at this point.
    EXPECT_EQ(Flags(id), cleared ? c.flags & ~1u : c.flags) << c.what;
  }
}

// The task's connection serves one request at a time, and another device thread's request on
// it may be waiting in the catalog for the task lock: the check asks the catalog with the task
// lock given up. Before, it held the lock while it waited for the connection, and two device
// threads of one backup stood still for good.
TEST_F(MountMediaTest, TheCheckWaitsForTheTasksConnectionWithTheTaskLockGivenUp) {
  const SVC_GUID id = Medium("Busy", 0);
  List(id, "Busy", 0);
  SVC_HANDLE connection = 0;
  {
    DtbPinnedView view(task_->clientView);
    ASSERT_EQ(view.status(), SVC_OK);
    connection = view->record->connection;
  }
  uint8_t* packet = nullptr;
  // Takes up the connection until SvcReleaseCommand below, so a catalog request of the check has
  // to wait.
  ASSERT_EQ(SvcAllocateCommand(connection, DTB_SERVICE, 0, 0, &packet), SVC_OK)
      << "another device thread's request";
  const auto pins = [&] {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetHandleReferenceCount(HANDLE_TYPE_CONNECTION, connection, &count), SVC_OK);
    return count;
  };
  // The baseline is read after the command is allocated, so a reference held by the command is not
  // mistaken for the check's.
  const uint32_t held = pins();
  std::atomic<uint32_t> checked{0xFFFFFFFFu};
  std::thread check([&] { checked = LclMNTIsMediaCompatible(&context_, &device_, &id); });
  // The check pins the connection to wait for it, after its first pass under the task lock.
  EXPECT_TRUE(node_fixture::Eventually([&] { return pins() > held; }))
      << "the check never asked the catalog";
  // That request's handler now wants the task lock.
  std::promise<void> taken;
  std::future<void> gotLock = taken.get_future();
  std::thread handler([&] {
    const PrvTaskGuard lock(task_);
    taken.set_value();
  });
  // The wait is bounded, so a check that keeps the lock fails the expectation instead of hanging
  // the test here.
  EXPECT_EQ(gotLock.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the check held the task lock while it waited for the connection";
  // Read after the lock was obtained: the check is still waiting, so it gave up the lock during
  // the wait and not by having finished.
  EXPECT_EQ(checked.load(), 0xFFFFFFFFu) << "the check did not wait for the connection";
  // Must come before the joins, as the check cannot return while the connection is taken.
  ASSERT_EQ(SvcReleaseCommand(connection), SVC_OK);
  check.join();
  handler.join();
  EXPECT_EQ(checked.load(), SVC_OK);
}

TEST_F(MountMediaTest, AnUnknownMediumIsTheCatalogsError) {
  const SVC_GUID missing{{0x1002, 0x77, 0x77, 0x77}};
  EXPECT_NE(LclMNTIsMediaCompatible(&context_, &device_, &missing), SVC_OK);
  uint32_t count = 1;
  ASSERT_EQ(SvcGetNumberOfTaggedItemsInLockedList(&list_, &count), SVC_OK);
  EXPECT_EQ(count, 0u);
}

// ---- Mounted medium and encryption ----

struct CrsCase {
  const char* what;
  uint32_t mode;  // of the context
  uint32_t jobType;
  uint32_t jobAlgorithm;
  const char* jobPassphrase;
  uint32_t mediumType;
  uint64_t mediumAlgorithm;
  const char* storedPassphrase;
  uint32_t expected;
};

// In these rows 6006 reports a type mismatch, 6007 another algorithm and 6010 another passphrase.
// Job type 255 accepts an encrypted medium of type 1 or 2 but compares the algorithm for type 1
// alone: 8 against 7 fails there, while 8 against 99 passes for type 2. The passphrase rows
// include one character more and a bare beginning of the stored text, which catch a comparison
// that stops at the shorter length. A read compares nothing.
TEST_F(MountMediaTest, EncryptionOfTheMountedMediumMatchesTheJob) {
  const CrsCase cases[] = {
      {"plain job, plain medium", 0, 0, 0, "", 0, 0, "", 0},
      {"plain job, software medium", 0, 0, 0, "", 1, 7, kPassphrase, 6006},
      {"automatic, plain medium", 0, 255, 7, kPassphrase, 0, 0, "", 6006},
      {"automatic, software of another algorithm", 0, 255, 8, kPassphrase, 1, 7, kPassphrase, 6007},
      {"automatic, software", 0, 255, 7, kPassphrase, 1, 7, kPassphrase, 0},
      {"automatic, hardware", 0, 255, 8, kPassphrase, 2, 99, kPassphrase, 0},
      {"software job, hardware medium", 0, 1, 7, kPassphrase, 2, 7, kPassphrase, 6006},
      {"software, another algorithm", 0, 1, 8, kPassphrase, 1, 7, kPassphrase, 6007},
      {"software, another passphrase", 0, 1, 7, "correct horse battery!", 1, 7, kPassphrase, 6010},
      {"software, a shorter passphrase", 0, 1, 7, "correct horse", 1, 7, kPassphrase, 6010},
      {"hardware, another passphrase", 0, 2, 0, "other", 2, 0, kPassphrase, 6010},
      {"software, same passphrase", 0, 1, 7, kPassphrase, 1, 7, kPassphrase, 0},
      {"read never checks", 1, 0, 0, "", 1, 7, kPassphrase, 0},
      {"read, other passphrase", 1, 1, 7, "other", 1, 7, kPassphrase, 0},
  };
  for (const CrsCase& c : cases) {
    ResetContext();
    context_.mode = c.mode;
    context_.options = DTB_MNT_OPTION_OPEN_FLAG;
    context_.encryption.type = c.jobType;
    context_.encryption.algorithm = c.jobAlgorithm;
    std::strcpy(context_.encryption.passphrase, c.jobPassphrase);
    // The passphrase to compare with can come only from this record, because the device's keyText
    // is cleared below.
    const SVC_GUID id = Medium(c.what, 0, c.mediumType, c.storedPassphrase, "a hint");
    List(id, c.what);
    device_.currentMedium = id;
    device_.parameters.encryptionMode = c.mediumType;
    device_.parameters.encryptionAlgorithm = c.mediumAlgorithm;
    // The device controller hands out no key text.
    std::memset(device_.parameters.keyText, 0, sizeof device_.parameters.keyText);
    EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), c.expected) << c.what;
  }
}

// The task's settings say no encryption and the device's own say type 1. The check passes while
// device_.encryption is set and gives 6006 once it is null, so the pointer wins over the context
// and null falls back to it.
TEST_F(MountMediaTest, TheDevicesOwnEncryptionSettingsHold) {
  const SVC_GUID id = Medium("Own", 0, 1, kPassphrase);
  List(id, "Own");
  device_.currentMedium = id;
  device_.parameters.encryptionMode = 1;
  device_.parameters.encryptionAlgorithm = 7;
  context_.encryption.type = 0;
  DTBMNT_ENCRYPTION own{};
  own.type = 1;
  own.algorithm = 7;
  std::strcpy(own.passphrase, kPassphrase);
  device_.encryption = &own;
  EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), SVC_OK);
  device_.encryption = nullptr;
  EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), 6006u);
}

// The device starts with all three mismatches, and mending one at a time brings out the order:
// 1402 for the predecessor, then 1044 for the header revision, then 6006 for the encryption. With
// both rules off, a wrong predecessor and a low revision pass once the encryption agrees.
TEST_F(MountMediaTest, PredecessorAndParameterFlagComeBeforeEncryption) {
  const SVC_GUID id = Medium("Next", 0);
  List(id, "Next");
  device_.currentMedium = id;
  device_.expectedPredecessor = SVC_GUID{{1, 2, 3, 4}};
  device_.parameters.mediaSetGuid = SVC_GUID{{1, 2, 3, 5}};
  device_.parameters.encryptionMode = 1;  // would give 6006
  context_.rules.checkPredecessor = 1;
  context_.rules.checkParameterFlag = 1;
  EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), 1402u);
  device_.parameters.mediaSetGuid = device_.expectedPredecessor;
  device_.parameters.headerRevision = 1;
  EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), 1044u);
  device_.parameters.headerRevision = 3;
  EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), 6006u);
  context_.rules.checkPredecessor = 0;
  context_.rules.checkParameterFlag = 0;
  device_.parameters.mediaSetGuid = SVC_GUID{{9, 9, 9, 9}};
  device_.parameters.headerRevision = 0;
  device_.parameters.encryptionMode = 0;
  EXPECT_EQ(LclMNTIsMountedMediaCompatible(&context_, &device_), SVC_OK);
}

// ---- The mounted entry ----

TEST_F(MountMediaTest, AMountedEntryKeepsTypeAlgorithmAndTheStoredHintNeverThePassphrase) {
  const SVC_GUID known = Medium("Known", 0, 1, kPassphrase, "my dog's name");
  DTBTSK_MEDIA* entry = List(known, "Known");
  device_.currentMedium = known;
  device_.parameters.encryptionMode = 1;
  device_.parameters.encryptionAlgorithm = 7;
  std::strcpy(device_.parameters.keyText, "a key text that must not travel");
  {
    const PrvTaskGuard lock(task_);
    EXPECT_EQ(LclMNTSetMediaDeviceMounted(&context_, &device_), SVC_OK);
  }
  EXPECT_EQ(device_.mountedEntry, entry);
  EXPECT_NE(device_.state & DTB_DEV_MOUNTED, 0u);
  EXPECT_NE(entry->state & DTB_MEDIA_MOUNTED, 0u);
  EXPECT_EQ(entry->encryptionType, 1u);
  EXPECT_EQ(entry->encryptionAlgorithm, 7u);
  EXPECT_STREQ(entry->hint, "my dog's name");
  // The whole field is compared, so bytes left behind a leading zero would be caught as well.
  const std::vector<char> zeros(sizeof entry->passphrase, 0);
  EXPECT_EQ(std::memcmp(entry->passphrase, zeros.data(), zeros.size()), 0);

  {
    const PrvTaskGuard lock(task_);
    EXPECT_EQ(LclMNTSetMediaDeviceDismounted(&context_, &device_), SVC_OK);
  }
  // Dismounting moves the id from currentMedium to lastDismounted and clears the mounted bit on
  // both sides. The entry stays in the list; it loses only its tie to the device.
  EXPECT_TRUE(DtbSameObjectId(device_.lastDismounted, known));
  EXPECT_TRUE(DtbSameObjectId(device_.currentMedium, SVC_GUID{}));
  EXPECT_EQ(device_.mountedEntry, nullptr);
  EXPECT_EQ(device_.state & DTB_DEV_MOUNTED, 0u);
  EXPECT_EQ(entry->state & DTB_MEDIA_MOUNTED, 0u);
}

TEST_F(MountMediaTest, AForeignMediumsHintIsEmptyAndAnUnlistedOneIs1607) {
  // Added to the catalog from the medium: no hint was stored for it.
  const SVC_GUID foreign = Add(home_, OBJ_MEDIA, "Foreign");
  DTBTSK_MEDIA* entry = List(foreign, "Foreign");
  // Mounting has to replace this old hint by an empty one, not skip the field because nothing is
  // stored.
  std::strcpy(entry->hint, "stale");
  device_.currentMedium = foreign;
  device_.parameters.encryptionMode = 1;
  {
    const PrvTaskGuard lock(task_);
    EXPECT_EQ(LclMNTSetMediaDeviceMounted(&context_, &device_), SVC_OK);
    // No entry carries this id, so the second call fails and must leave mountedEntry null.
    device_.currentMedium = SVC_GUID{{0x1002, 5, 5, 5}};
    device_.mountedEntry = nullptr;
    EXPECT_EQ(LclMNTSetMediaDeviceMounted(&context_, &device_), 1607u);
  }
  EXPECT_STREQ(entry->hint, "");
  EXPECT_EQ(device_.mountedEntry, nullptr);
}

// ---- Names ----

std::string BuildName(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t* status) {
  char name[DTB_MNT_MEDIA_NAME_BYTES] = {};
  uint32_t depth = 0;
  {
    const PrvTaskGuard lock(context->task);
    *status = LclMNTBuildMediaName(context, device, sizeof name, name);
    // Read while the guard is still held: 1 means the guard's own hold and nothing more, so a
    // function that let the lock go has taken it back exactly once.
    depth = context->task->lockDepth;
  }
  EXPECT_EQ(depth, 1u) << "the task lock is held again on return";
  return name;
}

TEST_F(MountMediaTest, NewNamesCountOnFromTheLastNumberUsed) {
  // The base and :1 are taken in the folder, so :2 is the first free name; once that is added too,
  // the counter moves on to 3.
  Add(folder_, OBJ_MEDIA, "Weekly");
  Add(folder_, OBJ_MEDIA, "Weekly:1");
  Add(home_, OBJ_MEDIA, "Weekly:2");  // outside the folder: does not count
  uint32_t status = 1;
  EXPECT_EQ(BuildName(&context_, &device_, &status), "Weekly:2");
  EXPECT_EQ(status, SVC_OK);
  Add(folder_, OBJ_MEDIA, "Weekly:2");
  EXPECT_EQ(BuildName(&context_, &device_, &status), "Weekly:3");
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(context_.nameCounter, 3u);
}

TEST_F(MountMediaTest, AFreeBaseNameIsTakenAsItIs) {
  uint32_t status = 1;
  EXPECT_EQ(BuildName(&context_, &device_, &status), "Weekly");
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(context_.nameCounter, 0u);
}

// Two drives of a task format blank media at once: a name one of them formats under is not in
// the catalog until its format ends, and the other must not take it meanwhile.
TEST_F(MountMediaTest, ANameAnotherDeviceFormatsUnderIsNotTakenAgain) {
  // A build given such a record claims the name it returns until it is unclaimed. The records are
  // locals, so both claims have to be off the context before the test ends.
  DTBMNT_NAMING first{};
  DTBMNT_NAMING second{};
  char name[DTB_MNT_MEDIA_NAME_BYTES] = {};
  {
    const PrvTaskGuard lock(task_);
    ASSERT_EQ(LclMNTBuildMediaName(&context_, &device_, sizeof name, name, &first), SVC_OK);
    EXPECT_STREQ(name, "Weekly");
    EXPECT_STREQ(first.name, "Weekly");
    ASSERT_EQ(LclMNTBuildMediaName(&context_, &device_, sizeof name, name, &second), SVC_OK);
    EXPECT_STREQ(name, "Weekly:1") << "the first device's name is claimed";
    EXPECT_STREQ(second.name, "Weekly:1");
    // A format that failed gives its name back; one that ended leaves it in the catalog.
    LclMNTUnclaimMediaName(&context_, &first);
    LclMNTUnclaimMediaName(&context_, &second);
    EXPECT_EQ(context_.naming, nullptr);
  }
  // The second format is taken as ended and the first as failed: Weekly:1 is in the catalog, while
  // Weekly is free again and is given out although a numbered name was handed out before.
  Add(folder_, OBJ_MEDIA, "Weekly:1");
  uint32_t status = 1;
  EXPECT_EQ(BuildName(&context_, &device_, &status), "Weekly");
  EXPECT_EQ(status, SVC_OK);
}

TEST_F(MountMediaTest, NoNameAfterNumber9999) {
  Add(folder_, OBJ_MEDIA, "Weekly");
  // The next number is 9999, which is taken, and there is none after it; the base is occupied too,
  // so no name remains and the status is 62.
  context_.nameCounter = 9998;
  Add(folder_, OBJ_MEDIA, "Weekly:9999");
  uint32_t status = 0;
  BuildName(&context_, &device_, &status);
  EXPECT_EQ(status, 62u);
}

TEST_F(MountMediaTest, ALongBaseIsCutAfterAWholeCharacter) {
  // 252 ASCII bytes, then a three-byte character: "base:1" must fit 255 bytes.
  std::string base(252, 'w');
  base += "\xE2\x82\xAC";
  // The base fills all 255 bytes. Adding :1 needs two of them, but cutting two would split the
  // three-byte character, so it goes whole: 252 + 2 gives a name of 254 bytes.
  ASSERT_EQ(base.size(), 255u);
  std::strcpy(context_.mediaBaseName, base.c_str());
  Add(folder_, OBJ_MEDIA, base.c_str());
  uint32_t status = 1;
  const std::string name = BuildName(&context_, &device_, &status);
  EXPECT_EQ(status, SVC_OK);
  EXPECT_EQ(name, std::string(252, 'w') + ":1");
  EXPECT_LE(name.size(), 255u);
}

// A job's media text and base name fields need not be terminated: one that fills its field is
// cut after the last whole character, never inside one.
TEST_F(MountMediaTest, MediaTextsFillingTheirFieldsAreCutAfterAWholeCharacter) {
  struct Case {
    std::string field;  // the field's bytes; shorter ones are terminated
    std::string text;   // what the mount context holds
  };
  const std::string euro = "\xE2\x82\xAC";
  // At most 127 bytes are kept. With 125 letters and the three-byte character the field's 128
  // bytes are full, and a cut at 127 would fall inside it, so 125 remain. With 124 letters the
  // same character ends at 127 and stays; only the z goes.
  const Case texts[] = {
      {"B\xC3\xA4nder", "B\xC3\xA4nder"},
      {std::string(127, 'a'), std::string(127, 'a')},
      {std::string(127, 'a') + "b", std::string(127, 'a')},
      {std::string(126, 'a') + "\xC3\xA4", std::string(126, 'a')},
      {std::string(125, 'a') + euro, std::string(125, 'a')},
      {std::string(124, 'a') + euro + "z", std::string(124, 'a') + euro},
      {std::string(124, 'a') + "\xF0\x9F\x93\xBC", std::string(124, 'a')},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(testing::PrintToString(c.field));
    ASSERT_LE(c.field.size(), size_t{DTB_MNT_MEDIA_TEXT_BYTES});
    char text[DTB_MNT_MEDIA_TEXT_BYTES] = {};
    std::memcpy(text, c.field.data(), c.field.size());
    char name[DTB_MNT_MEDIA_NAME_BYTES] = {};
    // The name field is filled to its last byte on each row, ending in the three-byte character,
    // so the expected base loses exactly those three bytes.
    std::memset(name, 'n', sizeof name);
    std::memcpy(name + sizeof name - euro.size(), euro.data(), euro.size());
    // Filled so that a missing terminator would show as extra characters in the text.
    std::memset(context_.mediaText, 'X', sizeof context_.mediaText);
    PrvMNTSetMediaTexts(&context_, name, text);
    EXPECT_EQ(std::string(context_.mediaText), c.text);
    EXPECT_EQ(std::string(context_.mediaBaseName),
              std::string(DTB_MNT_MEDIA_NAME_BYTES - euro.size(), 'n'));
  }
}

// A present name is kept when it holds the base anywhere, as Weekly:7 and Old Weekly set do, or
// when renaming is off. Monday does not hold the base, so with renaming on it becomes Weekly,
// which is free because this test adds no object to the folder.
TEST_F(MountMediaTest, AnOverwrittenMediumKeepsANameHoldingTheBase) {
  struct Case {
    const char* present;
    uint32_t rename;
    const char* expected;
  };
  const Case cases[] = {
      {"Weekly:7", 1, "Weekly:7"},
      {"Old Weekly set", 1, "Old Weekly set"},
      {"Monday", 1, "Weekly"},
      {"Monday", 0, "Monday"},
  };
  for (const Case& c : cases) {
    ResetContext();
    context_.rules.renameOnOverwrite = c.rename;
    const SVC_GUID id{{0x1002, 4, 4, 4}};
    List(id, c.present);
    device_.currentMedium = id;
    uint32_t status = 1;
    EXPECT_EQ(BuildName(&context_, &device_, &status), c.expected) << c.present;
    EXPECT_EQ(status, SVC_OK);
  }
}

// ---- Bookkeeping ----

TEST_F(MountMediaTest, BookkeepingOfRunningUsedAndRequestedMedia) {
  // On an empty list the answer is yes, as no entry speaks against it.
  EXPECT_EQ(PrvMNTAreAllMediaRunning(&context_, 0), 1u);
  context_.rules.acceptUnlisted = 0;
  // With unlisted media not accepted, an empty list has nothing left to offer, so it counts as
  // used up.
  EXPECT_EQ(PrvMNTHaveAllMediaBeenUsed(&context_, &device_), 1u);
  DTBTSK_MEDIA* entry = nullptr;
  {
    const PrvTaskGuard lock(task_);
    EXPECT_EQ(PrvMNTFindFirstUnusedMedia(&context_, &device_, &entry), 0u);
  }

  const SVC_GUID a{{0x1002, 1, 1, 1}};
  const SVC_GUID b{{0x1002, 2, 2, 2}};
  const SVC_GUID c{{0x1002, 3, 3, 3}};
  // One running, one counted and one untouched entry. Running and counted both make a medium count
  // as used, so the third is the first unused one.
  DTBTSK_MEDIA* first = List(a, "A", DTB_MEDIA_RUNNING);
  DTBTSK_MEDIA* second = List(b, "B", DTB_MEDIA_COUNTED);
  DTBTSK_MEDIA* third = List(c, "C");
  EXPECT_EQ(PrvMNTIsMediaRunning(&context_, first), 1u);
  EXPECT_EQ(PrvMNTIsMediaRunning(&context_, second), 0u);
  EXPECT_EQ(PrvMNTAreAllMediaRunning(&context_, 0), 0u);
  EXPECT_EQ(PrvMNTHasMediaBeenUsed(&context_, second), 1u);
  EXPECT_EQ(PrvMNTHasMediaBeenUsed(&context_, third), 0u);
  EXPECT_EQ(PrvMNTHasMediaBeenUsedById(&context_, &a), 1u);
  const SVC_GUID unknown{{0x1002, 8, 8, 8}};
  EXPECT_EQ(PrvMNTHasMediaBeenUsedById(&context_, &unknown), 0u);
  EXPECT_EQ(PrvMNTHaveAllMediaBeenUsed(&context_, &device_), 0u);

  {
    const PrvTaskGuard lock(task_);
    EXPECT_EQ(PrvMNTFindFirstUnusedMedia(&context_, &device_, &entry), 1u);
    EXPECT_EQ(entry, third);
    // No request is set yet, which is an error and not an empty answer.
    EXPECT_NE(PrvMNTGetRequestedMedia(&context_, &device_, &entry), SVC_OK);
    context_.rules.requestedMedium = a;
    EXPECT_EQ(PrvMNTGetRequestedMedia(&context_, nullptr, &entry), SVC_OK);
    EXPECT_EQ(entry, first);
    // A request comes before the search: the requested medium is returned although it is running.
    EXPECT_EQ(PrvMNTFindFirstUnusedMedia(&context_, &device_, &entry), 1u);
    EXPECT_EQ(entry, first);
    // A device's own rules name its own request.
    DTBMNT_RULES own = context_.rules;
    own.requestedMedium = b;
    device_.rules = &own;
    EXPECT_EQ(PrvMNTGetRequestedMedia(&context_, &device_, &entry), SVC_OK);
    EXPECT_EQ(entry, second);
    device_.rules = nullptr;
    third->state |= DTB_MEDIA_USED;
    // The request has to go as well, or the requested medium would still be found although the
    // three entries are used by now.
    context_.rules.requestedMedium = SVC_GUID{};
    EXPECT_EQ(PrvMNTFindFirstUnusedMedia(&context_, &device_, &entry), 0u);
  }
  EXPECT_EQ(PrvMNTHaveAllMediaBeenUsed(&context_, &device_), 1u);
  // While unlisted media are accepted another one may still come, so the media are not used up.
  context_.rules.acceptUnlisted = 1;
  EXPECT_EQ(PrvMNTHaveAllMediaBeenUsed(&context_, &device_), 0u);
}

// ---- Formatting and adding media, against the device controller stand-in ----

class MountMediaDeviceTest : public MountMediaTest {
 protected:
  void SetUp() override {
    MountMediaTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dcs_standin::Install(&dcs_, &instance_), SVC_OK);
    // The answer has to be queued before the call that asks for it.
    CanBody(DCS_REQUEST_ALLOCATE, dcs_standin::Body(DCS_ALLOCATE_REPLY_BYTES).U64(20, 0xD0D0));
    ASSERT_EQ(
        EntDcsAllocateDeviceEx(task_->clientView, &dcs_standin::kDrive, task_->handle, 0, &handle_),
        SVC_OK);
    device_.head.item.tag = dcs_standin::kDrive;
    device_.deviceHandle = handle_;
    device_.expectedPredecessor = SVC_GUID{{7, 7, 7, 7}};
    std::lock_guard<std::mutex> hold(dcs_.lock);
    // Drops the requests of the allocation, so a test's log starts with what it causes itself.
    dcs_.log.clear();
  }

  void TearDown() override {
    if (handle_ != 0) SUP_IGNORE_STATUS(EntDcsReleaseDeviceEx(handle_, 1));
    dcs_standin::Uninstall(instance_);
    MountMediaTest::TearDown();
  }

  void Can(uint32_t request, const dcs_standin::Canned& answer) {
    std::lock_guard<std::mutex> hold(dcs_.lock);
    dcs_.script[request].push_back(answer);
  }
  void CanBody(uint32_t request, const dcs_standin::Body& body) {
    Can(request, dcs_standin::Canned{SVC_OK, body.bytes(), 0, false});
  }
  void CanControls(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      CanBody(DCS_REQUEST_CONTROL_OBJECT, dcs_standin::Body(DCS_CONTROL_OBJECT_REPLY_BYTES));
  }
  // The foreign medium's parameters as the device controller reports them.
  void CanParameters(const DCSMED& medium) {
    std::vector<uint8_t> body(DCS_MEDIA_RECORD_BYTES);
    ASSERT_EQ(DcsClsPut_DCSMED(&medium, DCS_MEDIA_RECORD_BYTES, body.data()), SVC_OK);
    Can(DCS_REQUEST_GET_MEDIA_PARAM, dcs_standin::Canned{SVC_OK, body, 0, false});
  }
  // Returns copies taken under the lock, in log order. A caller that points into a packet must
  // keep the returned vector.
  std::vector<dcs_standin::Received> LogOf(uint32_t request) {
    std::lock_guard<std::mutex> hold(dcs_.lock);
    std::vector<dcs_standin::Received> found;
    for (const dcs_standin::Received& received : dcs_.log)
      if (received.id == request) found.push_back(received);
    return found;
  }
  uint32_t ListCount() {
    uint32_t count = 0;
    EXPECT_EQ(SvcGetNumberOfTaggedItemsInLockedList(&list_, &count), SVC_OK);
    return count;
  }
  bool InFolder(const char* name, SVC_GUID* found = nullptr) {
    SVC_GUID id{};
    uint32_t status = 0;
    {
      const PrvDatabaseGuard lock;
      EXPECT_TRUE(lock.held());
      status = DtbClsFindObject(&engine_, &folder_, name, 0, &id);
    }
    if (found != nullptr) *found = id;
    return status == SVC_OK;
  }

  DCSMED Foreign() {
    DCSMED medium{};
    std::strcpy(medium.name, "Foreign tape");
    medium.mediaGuid = SVC_GUID{{0xAB, 0xCD, 0xEF, 0x12}};
    // Matches the expected predecessor, so the medium passes that check unless a test changes it.
    medium.mediaSetGuid = device_.expectedPredecessor;
    return medium;
  }

  dcs_standin::State dcs_;
  SVC_HANDLE instance_ = 0;
  SVC_HANDLE handle_ = 0;
};

TEST_F(MountMediaDeviceTest, AFormattedMediumJoinsTheListUnderItsNewName) {
  Add(folder_, OBJ_MEDIA, "Weekly");
  context_.options = DTB_MNT_OPTION_BOOTABLE;
  context_.rules.moveOnOverwrite = 1;
  context_.encryption.type = 1;
  context_.encryption.algorithm = 7;
  std::strcpy(context_.encryption.passphrase, kPassphrase);
  std::strcpy(context_.encryption.hint, "the usual");
  std::strcpy(context_.mediaText, "Monthly set");
  const SVC_GUID formatted{{0x1002, 0x66, 0x66, 0x66}};
  CanBody(DCS_REQUEST_FORMAT, dcs_standin::Body(DCS_FORMAT_REPLY_BYTES).Guid(20, formatted));
  DTBTSK_MEDIA* entry = nullptr;
  ASSERT_EQ(LclMNTFormatMedia(&context_, &device_, &entry), SVC_OK);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(DtbSameObjectId(entry->head.item.tag, formatted));
  EXPECT_STREQ(entry->head.name, "Weekly:1");
  EXPECT_EQ(entry->state, uint32_t{DTB_MEDIA_FORMATTED});
  EXPECT_EQ(task_->lockDepth, 0u);

  const auto sent = LogOf(DCS_REQUEST_FORMAT);
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t* packet = sent[0].packet.data();
  // Offsets written with M count from here: the name at M + 4156 is packet byte 4204.
  constexpr uint32_t M = 48;            // the media record
  EXPECT_EQ(Get32(packet + 28), 0x3u);  // bootable, move on overwrite
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(packet + 32), folder_));
  EXPECT_EQ(Get32(packet + M + 12), 255u);
  EXPECT_EQ(Get32(packet + M + 48), 2u);  // the options lack 0x8000
  EXPECT_EQ(Get32(packet + M + 52), 1u);
  EXPECT_EQ(Get32(packet + M + 56), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(packet + M + 72), kPassphrase);
  EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(packet + M + 2072), device_.expectedPredecessor));
  EXPECT_STREQ(reinterpret_cast<const char*>(packet + M + 4156), "Weekly:1");
  EXPECT_STREQ(reinterpret_cast<const char*>(packet + M + 4412), "Monthly set");
}

// The device controller's own status comes through, and no entry is made for a medium that was not
// formatted.
TEST_F(MountMediaDeviceTest, AFailedFormatLeavesTheListAsItWas) {
  Can(DCS_REQUEST_FORMAT, dcs_standin::Canned{4010, {}, 0, false});
  DTBTSK_MEDIA* entry = nullptr;
  EXPECT_EQ(LclMNTFormatMedia(&context_, &device_, &entry), 4010u);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(ListCount(), 0u);
  EXPECT_EQ(task_->lockDepth, 0u);
}

TEST_F(MountMediaDeviceTest, OnlyAMediumToBeOverwrittenIsFormattedAgain) {
  const SVC_GUID id{{0x1002, 0x31, 0x31, 0x31}};
  DTBTSK_MEDIA* entry = List(id, "Weekly");
  device_.currentMedium = id;
  context_.options = DTB_MNT_OPTION_OPEN_FLAG;  // append
  EXPECT_EQ(LclMNTReFormatMedia(&context_, &device_, entry), SVC_OK);
  context_.options = DTB_MNT_OPTION_OPEN_FLAG | DTB_MNT_WRITE_OVERWRITE;
  entry->state = DTB_MEDIA_FORMATTED;
  EXPECT_EQ(LclMNTReFormatMedia(&context_, &device_, entry), SVC_OK);
  // Both calls so far had to return without a request: the first would append, the second found
  // the medium formatted by this task already.
  EXPECT_TRUE(LogOf(DCS_REQUEST_FORMAT).empty());
  entry->state = 0;
  const SVC_GUID formatted{{0x1002, 0x67, 0x67, 0x67}};
  CanBody(DCS_REQUEST_FORMAT, dcs_standin::Body(DCS_FORMAT_REPLY_BYTES).Guid(20, formatted));
  EXPECT_EQ(LclMNTReFormatMedia(&context_, &device_, entry), SVC_OK);
  ASSERT_EQ(LogOf(DCS_REQUEST_FORMAT).size(), 1u);
  // The present name holds the base: it is kept.
  EXPECT_STREQ(
      reinterpret_cast<const char*>(LogOf(DCS_REQUEST_FORMAT)[0].packet.data() + 48 + 4156),
      "Weekly");
}

TEST_F(MountMediaDeviceTest, AForeignMediumBecomesACatalogMedium) {
  DCSMED medium = Foreign();
  medium.encryptionMode = 1;
  medium.encryptionAlgorithm = 7;
  context_.encryption.type = 1;
  std::strcpy(context_.encryption.passphrase, kPassphrase);
  CanParameters(medium);
  CanControls(3);
  Can(DCS_REQUEST_BIND_PHY_MEDIA_ID, dcs_standin::Canned{SVC_OK, {}, 0, false});
  DTBTSK_MEDIA* entry = nullptr;
  ASSERT_EQ(LclMNTAddMediaToDatabase(&context_, &device_, &entry), SVC_OK);
  SVC_GUID added{};
  ASSERT_TRUE(InFolder("Foreign tape", &added));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(DtbSameObjectId(entry->head.item.tag, added));
  EXPECT_STREQ(entry->head.name, "Foreign tape");
  EXPECT_TRUE(DtbSameObjectId(entry->creatingDevice, dcs_standin::kDrive));
  SVC_GUID mapped{};
  // The medium's own unique id now leads to the new object, so a lookup by mediaGuid finds it.
  EXPECT_EQ(EntMapMediaUniqueId(task_->clientView, &medium.mediaGuid, &mapped), SVC_OK);
  EXPECT_TRUE(DtbSameObjectId(mapped, added));
  std::vector<uint8_t> control(DTB_MEDIA_PROPERTY_BYTES);
  ASSERT_EQ(Get(engine_, added, DTB_MEDIA_PROPERTY, &control), SVC_OK);
  // The passphrase comes from the job's context, as the medium's parameters were given none.
  EXPECT_STREQ(reinterpret_cast<const char*>(control.data() + kPassphraseAt), kPassphrase);
  // Dismounted, mounted as the new object, bound, and dismounted at the end.
  EXPECT_EQ(LogOf(DCS_REQUEST_CONTROL_OBJECT).size(), 3u);
  EXPECT_EQ(LogOf(DCS_REQUEST_BIND_PHY_MEDIA_ID).size(), 1u);
}

// The number of scripted control answers picks the step that fails: none refuses the first
// dismount, one lets it pass and refuses the mount, two reach the bind, which has no answer. The
// predecessor row needs one answer, for its closing dismount. On each row the object, its
// association and the list entry must be absent afterwards.
TEST_F(MountMediaDeviceTest, AFailedAddLeavesNoMediaObjectBehind) {
  struct Case {
    const char* what;
    bool predecessor;
    uint32_t controls;
    bool bind;
    uint32_t expected;
  };
  const Case cases[] = {
      {"wrong predecessor", false, 1, false, 1402},
      {"dismount refused", true, 0, false, SVC_NOT_HANDLED},
      {"mount refused", true, 1, false, SVC_NOT_HANDLED},
      {"bind refused", true, 2, false, SVC_NOT_HANDLED},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> hold(dcs_.lock);
      // Answers left unused by one row would otherwise serve the next.
      dcs_.script.clear();
      dcs_.log.clear();
    }
    DCSMED medium = Foreign();
    if (!c.predecessor) medium.mediaSetGuid = SVC_GUID{{8, 8, 8, 8}};
    CanParameters(medium);
    CanControls(c.controls);
    DTBTSK_MEDIA* entry = nullptr;
    EXPECT_EQ(LclMNTAddMediaToDatabase(&context_, &device_, &entry), c.expected) << c.what;
    EXPECT_EQ(entry, nullptr) << c.what;
    EXPECT_FALSE(InFolder("Foreign tape")) << c.what;
    SVC_GUID mapped{};
    SUP_IGNORE_STATUS(EntMapMediaUniqueId(task_->clientView, &medium.mediaGuid, &mapped));
    EXPECT_NE(EntCheckObjectId(&mapped), SVC_OK) << c.what << ": the association went too";
    EXPECT_EQ(ListCount(), 0u) << c.what;
    // The medium is dismounted at the end whatever failed.
    const auto controls = LogOf(DCS_REQUEST_CONTROL_OBJECT);
    ASSERT_FALSE(controls.empty()) << c.what;
    EXPECT_EQ(Get32(controls.back().packet.data() + 28), uint32_t{DCS_CONTROL_DISMOUNT}) << c.what;
  }
}

}  // namespace
