// Tests of the media import task against a scripted medium, a drive whose mount, password and
// passphrase answers the test sets, and a recording catalog: how an unknown medium enters the
// catalog, what the passwords refuse, the media sessions and instances rebuilt, the objects
// passed over, and that a failure at any set-up step leaves nothing held.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "dcsxmed_int.h"
#include "dtb/class.h"
#include "dtb/status.h"
#include "icr_media.h"
#include "task_fixture.h"

namespace {

using namespace dcs_fixture;
using namespace icr_world;
using namespace icr_media;
using namespace std::chrono_literals;

// Whole literal strings in the session test spell this value out ("open 1700000000"), so changing
// it here means changing them too. The second time lies 3600 later, which keeps the two sessions'
// records apart when they are compared.
constexpr uint32_t kFirstTime = 1700000000;
constexpr uint32_t kSecondTime = 1700003600;

// Tests address these sixteen records by index, so inserting or removing one shifts their
// expectations. The three object ends stand at 4, 11 and 13, and the second session begins at 8.
// The first session holds one object in stream 1, the second holds two in stream 2. Enumerate
// passes the index on as the object's position, which is where the expected instance locations
// come from.
std::vector<SourceRecord> TwoSessions() {
  return {Rec("BSES", 0xFFFF),
          Rec("SBGN", kFirstTime, 1),
          Rec("OBGN", 0, 1),
          DataRec(1, "one"),
          EndRec(kFirstTime, 1, "first.txt", 0x11),
          Rec("SEND", kFirstTime, 1),
          Rec("ESES"),
          Rec("CSES"),
          Rec("BSES", 0xFFFF),
          Rec("SBGN", kSecondTime, 2),
          Rec("OBGN", 0, 2),
          EndRec(kSecondTime, 2, "second.txt", 0x22),
          Rec("OBGN", 0, 2),
          EndRec(kSecondTime, 2, "third.txt", 0x33),
          Rec("SEND", kSecondTime, 2),
          Rec("ESES")};
}

// Runs the import against three recorders: the world for signals and catalog sessions, the drive
// for mounts and media objects, and the allocated device for the state the two share. Start makes
// the request alone; Run also waits for the end signal, stops the tasks and checks that everything
// was given back.
class ImportTest : public task_fixture::AllocatedDriveTest {
 protected:
  // The check for a fatal failure is needed because an ASSERT in the base set-up returns only from
  // that function; without it the lines below would use a device that may not exist.
  void SetUp() override {
    AllocatedDriveTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntCheckParentClass(kRootClass, kChildClass), SVC_OK);
    // This has to be set before a task can run: SignalTask compares each signal's code with it,
    // and only a match sets `ended` and wakes the wait in Run.
    world_.endCode = DCS_SIG_ICR_FINISHED;
    g_world = &world_;
    g_drive = &drive_;
    drive_.device = device_;
    // The table is kept in a fixture member so that the pointer handed over next stays good until
    // TearDown takes it back.
    calls_ = WithSetPosition();
    PrvDcsSetIcrCalls(&calls_);
    PrvDcsSetImportCalls(&kImportCalls);
    // The media fields are shared with task threads, so they are written under the device lock, as
    // Enumerate does when it changes the medium. The name comes back in the expected catalog entry
    // "add 865 256 Tape 7".
    PrvDcsLockDevice(&device_->common);
    std::strcpy(device_->media.name, "Tape 7");
    device_->media.mediaGuid = kUnique;
    device_->media.encryptionMode = 0;
    device_->media.mediaObjectId = SVC_GUID{};
    PrvDcsUnlockDevice(&device_->common);
    folder_.data[0] = 0x77;
  }

  // Tasks are stopped first because the call tables reach the world and the drive through the
  // global pointers; a task still running after those are cleared would go through null. The
  // device is tested for null since a failed base set-up may have left none.
  void TearDown() override {
    if (device_ != nullptr) SUP_IGNORE_STATUS(PrvDcsStopDeviceTasks(device_));
    PrvDcsSetImportCalls(nullptr);
    PrvDcsSetIcrCalls(nullptr);
    g_world = nullptr;
    g_drive = nullptr;
    AllocatedDriveTest::TearDown();
  }

  // Both secrets are copied into fixture buffers because the call is expected to wipe what it was
  // given, and tests look at those buffers afterwards. strncpy pads with zeros up to the last
  // byte, which stays zero from the initialiser, so the text is ended even when it is cut.
  uint32_t Start(const char* password = "pw", const char* passphrase = "") {
    std::strncpy(password_, password, sizeof password_ - 1);
    std::strncpy(passphrase_, passphrase, sizeof passphrase_ - 1);
    const SVC_GUID job = Object("A");
    char message[DCS_REPLY_TEXT_BYTES];
    // Filled with a non-zero byte so that the loop below proves that the call cleared the whole
    // reply text, on success and on refusal alike.
    std::memset(message, 'x', sizeof message);
    const uint32_t status = DcsClsImportMedia(device_, 0x3300, 0x55, &job, password_, passphrase_,
                                              &folder_, 0, sizeof message, message);
    for (char c : message) EXPECT_EQ(c, 0) << "the reply's text is never the medium's";
    return status;
  }

  // The ASSERTs here return only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to keep from checking results of an import that never ended.
  void Run() {
    ASSERT_EQ(Start(), SVC_OK);
    {
      // SignalTask sets `ended` under this mutex, so testing it under the same mutex cannot miss
      // the wake-up. The scope ends before the stop below, since a task that still calls into the
      // world needs the mutex to finish.
      std::unique_lock<std::mutex> hold(world_.mutex);
      ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
    }
    // The end signal shows only that a result was reported. The counters are read after the stop,
    // when no task can still be changing them.
    ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
    ExpectNothingHeld();
  }

  // Expects each count of things taken to be back at zero. The last session entry must begin with
  // "close", as in "close 501"; an import that opened no session has no entry, and back() on an
  // empty vector would be undefined.
  void ExpectNothingHeld() {
    EXPECT_EQ(drive_.streamBuffers, 0);
    EXPECT_EQ(drive_.opens, 0);
    EXPECT_EQ(drive_.locks, 0);
    EXPECT_EQ(PrvDcsTaskCount(), 0u);
    if (!world_.sessions.empty()) {
      EXPECT_EQ(world_.sessions.back().substr(0, 5), "close") << "no session is left open";
    }
  }

  World world_;
  Drive drive_;
  DCS_ICR_CALLS calls_{};
  SVC_GUID folder_{};
  char password_[DCS_IMPORT_PASSWORD_BYTES] = {};
  char passphrase_[DCS_PASSPHRASE_BYTES] = {};
};

TEST_F(ImportTest, AnUnknownMediumIsAddedUnderTheFolderAndMountedAgain) {
  // Two answers are queued because the set-up mounts twice, as the step list of ImportSetupTest
  // shows.
  drive_.mounts = {DCS_MEDIA_STATUS_UNKNOWN, DCS_MEDIA_STATUS_UNKNOWN};
  ASSERT_NO_FATAL_FAILURE(Run());
  using S = std::vector<std::string>;
  EXPECT_EQ(drive_.catalog, (S{"add 865 256 Tape 7", "unique"}));
  ASSERT_EQ(drive_.addParents.size(), 1u);
  EXPECT_EQ(drive_.addParents[0].data[0], 0x77u) << "placed under the request's folder";
  EXPECT_EQ(drive_.passwordSeen, "pw");
  EXPECT_EQ(drive_.openFlags, uint32_t{DCS_IMPORT_OPEN_FLAGS});
  for (char c : password_) EXPECT_EQ(c, 0) << "wiped once compared";
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

TEST_F(ImportTest, AKnownMediumIsMovedUnderTheFolder) {
  // No mount answers are queued here, so the drive replies with its defaults. The medium then
  // counts as known, and the catalog sees a move and no add.
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(drive_.catalog, (std::vector<std::string>{"move 119 256"}));
}

// Encrypted media need the passphrase; the settings go with the new object.
struct CryptCase {
  const char* name;
  const char* passphrase;
  uint32_t passphraseAnswer;
  // Expected twice: as the return value of the request and as the status in the end signal.
  uint32_t status;
  std::vector<std::string> catalog;
};

// GoogleTest finds this overload by argument type and prints the case's name in a failure message
// instead of the bytes of the struct.
void PrintTo(const CryptCase& c, std::ostream* os) {
  *os << c.name;
}

class ImportCryptTest : public ImportTest, public ::testing::WithParamInterface<CryptCase> {};

TEST_P(ImportCryptTest, TheRequestStatusTellsThePassphraseProblem) {
  const CryptCase& c = GetParam();
  PrvDcsLockDevice(&device_->common);
  device_->media.encryptionMode = 2;
  device_->media.encryptionAlgorithm = 9;
  PrvDcsUnlockDevice(&device_->common);
  drive_.mounts = {DCS_STATUS_WRONG_PASSPHRASE, DCS_STATUS_WRONG_PASSPHRASE};
  drive_.passphrase = c.passphraseAnswer;
  EXPECT_EQ(Start("pw", c.passphrase), c.status);
  // Only an accepted request leaves a task to wait for. A refused one must have sent its end
  // signal as well, because EndStatus gives 0xDEAD when none was recorded and that matches no
  // expected status.
  if (c.status == SVC_OK) {
    std::unique_lock<std::mutex> hold(world_.mutex);
    ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
  }
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  EXPECT_EQ(drive_.catalog, c.catalog);
  EXPECT_EQ(world_.EndStatus(), c.status);
  for (char ch : passphrase_) EXPECT_EQ(ch, 0) << "wiped once used";
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportCryptTest,
    ::testing::Values(CryptCase{"with the passphrase",
                                "secret",
                                SVC_OK,
                                SVC_OK,
                                {"add 865 256 Tape 7", "unique", "crypt 2 9"}},
                      CryptCase{"without a passphrase", "", SVC_OK, SVC_BAD_ARGUMENT, {}},
                      CryptCase{"a wrong passphrase",
                                "wrong",
                                DCS_STATUS_WRONG_PASSPHRASE,
                                DCS_STATUS_WRONG_PASSPHRASE,
                                {}}));

TEST_F(ImportTest, AWrongPasswordIsRefusedBeforeAnythingIsAdded) {
  drive_.mounts = {DCS_MEDIA_STATUS_UNKNOWN, DCS_MEDIA_STATUS_UNKNOWN};
  drive_.password = DCS_STATUS_WRONG_PASSPHRASE;
  EXPECT_EQ(Start("bad"), uint32_t{DCS_STATUS_WRONG_PASSPHRASE});
  // Checked together with the end status: the refusal is reported like any other end, but no
  // catalog entry may come before it.
  EXPECT_TRUE(drive_.catalog.empty());
  EXPECT_EQ(world_.EndStatus(), uint32_t{DCS_STATUS_WRONG_PASSPHRASE});
  for (char c : password_) EXPECT_EQ(c, 0);
  ExpectNothingHeld();
}

TEST_F(ImportTest, EachBackupSessionGetsAMediaSessionTimedByItsStreamBegin) {
  world_.source = TwoSessions();
  ASSERT_NO_FATAL_FAILURE(Run());
  using S = std::vector<std::string>;
  EXPECT_EQ(world_.sessions, (S{"open 1700000000", "close 500", "open 1700003600", "close 501"}));
  ASSERT_EQ(world_.instances.size(), 3u);
  EXPECT_EQ(world_.paths, (S{"first.txt", "second.txt", "third.txt"}));
  // The world numbers sessions from 500. The single object of the first backup session belongs to
  // 500, the two of the second to 501, and the locations are the indices of their end records in
  // TwoSessions.
  const uint64_t sessions[] = {500, 501, 501};
  const uint32_t times[] = {kFirstTime, kSecondTime, kSecondTime};
  const uint64_t at[] = {4, 11, 13};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(world_.instances[i].session, sessions[i]);
    EXPECT_EQ(world_.instances[i].record.backupTime, times[i]);
    EXPECT_EQ(world_.instances[i].record.location, at[i]);
  }
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_IMPORTED), 3u);
  EXPECT_EQ(drive_.logs, (S{"warning Tape 7"})) << "one spanned-media warning";
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

// The whole records: each imported object with its path's object and its end offset, the
// medium change with the new medium, the end with its status; every other byte zero.
TEST_F(ImportTest, TheSignalsCarryTheirFieldsInTheirBytes) {
  world_.source = TwoSessions();
  world_.changeMediumAt = 8;
  ASSERT_NO_FATAL_FAILURE(Run());
  // Builds the part common to the signals: the code at 0, the 0x3300 that Start passed at 4 and
  // the device's object id at 52. The rest stays zero, so comparing whole records also catches a
  // stray byte.
  auto head = [&](uint32_t code) {
    std::vector<uint8_t> record(DCS_SIG_RECORD_BYTES, 0);
    bytes::PutU32(record.data(), code);
    bytes::PutU64(record.data() + 4, 0x3300);
    DtbPutObjectId(record.data() + 52, PrvDcsObjectId(&device_->common));
    return record;
  };
  std::vector<std::vector<uint8_t>> expected;
  const uint64_t offsets[] = {0x11, 0x22, 0x33};
  for (uint32_t i = 0; i < 3; ++i) {
    // The medium changes at record 8, after the first object's end at 4 and before the second's at
    // 11, so its signal must come between those two imports.
    if (i == 1) {
      expected.push_back(head(DCS_SIG_ICR_MEDIA_CHANGE));
      DtbPutObjectId(expected.back().data() + 140, SVC_GUID{{0x99}});
    }
    expected.push_back(head(DCS_SIG_ICR_IMPORTED));
    // AddPath answers with the number of paths so far as the object id, which gives the first
    // object id 1, the second 2 and the third 3.
    DtbPutObjectId(expected.back().data() + 100, SVC_GUID{{i + 1}});
    bytes::PutU64(expected.back().data() + 188, offsets[i]);
  }
  expected.push_back(head(DCS_SIG_ICR_FINISHED));
  std::vector<std::vector<uint8_t>> sent;
  for (const Signal& s : world_.signals) {
    // Queries for the task flags are left out, so the expected sequence does not depend on how
    // often the task asks.
    if (s.code != DCS_SIG_ICR_GET_FLAGS) sent.push_back(s.record);
  }
  EXPECT_EQ(sent, expected);
}

TEST_F(ImportTest, ObjectsThatCannotBeAddedArePassedOverAndTheImportIsNoSuccess) {
  world_.source = TwoSessions();
  // Enumerate turns "-" into an object event without tag 4, whereas ".." arrives as a well-formed
  // path record. The two cases therefore fail at different checks, and only the third object gets
  // through.
  world_.source[4].path = "-";    // no path tag
  world_.source[11].path = "..";  // a name that must not reach the catalog
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(world_.paths, (std::vector<std::string>{"third.txt"}));
  EXPECT_EQ(world_.instances.size(), 1u);
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_IMPORTED), 1u);
  EXPECT_NE(world_.EndStatus(), SVC_OK);
  EXPECT_EQ(drive_.logs.back(), "count 2");
}

TEST_F(ImportTest, AMediumChangeIsSignalledOnceWithTheNewMedium) {
  world_.source = TwoSessions();
  world_.changeMediumAt = 8;
  ASSERT_NO_FATAL_FAILURE(Run());
  std::vector<uint32_t> changes;
  for (const Signal& s : world_.signals) {
    // Only the first word of the new medium's id, at 140, is read; Enumerate sets that word to
    // 0x99.
    if (s.code == DCS_SIG_ICR_MEDIA_CHANGE) changes.push_back(bytes::GetU32(s.record.data() + 140));
  }
  EXPECT_EQ(changes, (std::vector<uint32_t>{0x99})) << "the mounted medium is no change";
}

// A failure at each step of the set-up is the request's status and leaves nothing held.
class ImportSetupTest : public ImportTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ImportSetupTest, AFailedStepIsTheStatusAndLeavesNothingHeld) {
  drive_.failStep = GetParam();
  // Taken before the request, so the comparison below is against whatever the fixture already had
  // pinned and not against zero.
  const uint32_t pins = PinCount(drive1_);
  EXPECT_EQ(Start(), kFault) << "step " << GetParam();
  EXPECT_EQ(world_.EndStatus(), kFault);
  EXPECT_TRUE(PinsSettleAt(drive1_, pins)) << "no pin is left behind";
  ExpectNothingHeld();
}

// buffer, mount, mount, lock, new media, bind, open, position
INSTANTIATE_TEST_SUITE_P(Steps, ImportSetupTest, ::testing::Range(0u, 8u));

TEST_F(ImportTest, TheRequestIsServedOnlyToTheDrivesHolderAndWhole) {
  std::vector<uint8_t> body(uint32_t{DCS_IMPORT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), handle_);
  const SVC_HANDLE stranger = Remote();
  EXPECT_EQ(Send(stranger, DCS_REQUEST_IMPORT, body).status, DTB_STATUS_NO_RIGHTS);
  // Tries each length from 0 to one byte short of the whole body, so a request that stops in the
  // middle of any field is refused, including those too short to hold the handle.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_IMPORT, shorter).status, SVC_BAD_ARGUMENT) << cut;
  }
  // These requests are turned away before the import begins: no drive step is taken and, unlike
  // with a wrong password, not even an end signal is sent.
  EXPECT_TRUE(drive_.steps.empty());
  EXPECT_TRUE(world_.signals.empty());
}

TEST_F(ImportTest, AWrongPasswordOverTheWireAnswersWithAZeroText) {
  drive_.password = DCS_STATUS_WRONG_PASSPHRASE;
  std::vector<uint8_t> body(uint32_t{DCS_IMPORT_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), handle_);
  // The password field starts at body offset 60, after the handle at 0 and the fields left zero
  // here.
  std::memcpy(body.data() + 60, "41424344", 8);
  const DcsReply reply = Send(owner_, DCS_REQUEST_IMPORT, body);
  EXPECT_EQ(reply.status, uint32_t{DCS_STATUS_WRONG_PASSPHRASE});
  ASSERT_EQ(reply.packet.size(), size_t{DCS_TEXT_REPLY_BYTES});
  for (size_t i = SVC_PACKET_HEADER_BYTES; i < reply.packet.size(); ++i) {
    EXPECT_EQ(reply.packet[i], 0) << i;
  }
}

}  // namespace
