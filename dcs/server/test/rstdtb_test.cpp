// Tests of the catalog restore from a medium against a scripted medium, the drive of the import
// tests and a data stream that records what it is sent: which objects reach the stream, how
// each one ends, and that the medium's catalog object is where it was after success and after
// a failure at each set-up step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dcsxmed_int.h"
#include "dcsxstrm_int.h"
#include "dtb/class.h"
#include "dtb/status.h"
#include "handle_fixture.h"
#include "icr_media.h"
#include "sup/bytes.h"
#include "task_fixture.h"
#include "trace_int.h"
#include "traced_signals.h"

namespace {

using namespace dcs_fixture;
using namespace icr_media;
using namespace std::chrono_literals;

constexpr uint32_t kTime = 1700000000;
constexpr uint32_t kCatalogClass = 1648;
constexpr uint32_t kOtherClass = 0x300;
// 0x88 is 136 in decimal, the number that opens the expected entry "move 136 256": the medium
// going back under the parent that GetParent names.
constexpr uint32_t kHomeFolder = 0x88;

// One entry for each OpenObject. closeFlags starts at 0xDEAD so that an object left unclosed
// differs both from an abandoned one (0) and from a committed one (1024).
struct StreamObject {
  std::string path;
  uint32_t mode = 0;
  std::vector<uint32_t> written;  // logStrId of each record
  uint32_t closeFlags = 0xDEAD;
};

// connections and allocated go up on acquire and down on release, and ExpectNothingHeld wants both
// at 0. They are unsigned, so one release too many wraps to a huge value and fails the check just
// as a leak does.
struct Stream {
  std::vector<StreamObject> objects;
  uint32_t writeFailsAt = kNever;  // the index (over all writes) of the refused one
  uint32_t writes = 0;
  uint32_t connections = 0;
  uint32_t allocated = 0;
  uint32_t getPath = SVC_OK;
  bool known = false;  // the catalog has a parent for the mounted medium
};

// The call table holds plain functions without a context argument, so they find the test's Stream
// through this pointer. It has to be set before a task starts and may be cleared once the device's
// tasks are stopped.
Stream* g_stream = nullptr;

// Answers with a status alone and leaves the path buffer untouched.
uint32_t GetPath(SVC_HANDLE, const SVC_GUID*, uint32_t, _tagDTBPATH*) {
  return g_stream->getPath;
}
uint32_t GetParent(SVC_HANDLE, const SVC_GUID*, SVC_GUID* parent) {
  // An unknown medium leaves *parent unwritten, so the caller has just the status to go by.
  if (!g_stream->known) return SVC_NOT_FOUND;
  *parent = SVC_GUID{{kHomeFolder}};
  return SVC_OK;
}
uint32_t ConnectOwn(SVC_HANDLE* connection) {
  // The step is asked before the count goes up: a connect that fails hands out no connection and
  // so owes no release.
  const uint32_t status = Step("connect");
  if (status != SVC_OK) return status;
  ++g_stream->connections;
  *connection = 0x6600;
  return SVC_OK;
}
uint32_t ReleaseConnection(SVC_HANDLE) {
  --g_stream->connections;
  return SVC_OK;
}
uint32_t AllocateObject(SVC_HANDLE, SVC_HANDLE task, SVC_HANDLE* object) {
  // The catalog restore allocates its stream objects under task 0, not under the task handle
  // 0x3300 that Start passes.
  EXPECT_EQ(task, 0u);
  // The handle written next depends on how many objects were opened so far: 0x700 at first, 0x701
  // once one was opened. The later calls ignore it and work on objects.back(), so this stream
  // models one open object at a time.
  ++g_stream->allocated;
  *object = 0x700 + g_stream->objects.size();
  return SVC_OK;
}
uint32_t OpenObject(SVC_HANDLE, SVC_HANDLE, uint32_t mode, uint32_t, uint32_t, uint32_t,
                    const _tagDTBPATH* path) {
  StreamObject object;
  object.mode = mode;
  // The object's name is read as a zero-terminated string from byte 32 of the path structure. For
  // the path root/catalog that is "catalog", without the root.
  object.path = reinterpret_cast<const char*>(path) + 32;
  g_stream->objects.push_back(object);
  return SVC_OK;
}
uint32_t WriteBuffer(SVC_HANDLE, SVC_HANDLE, _tagSYSIO** buffer) {
  // The index is compared before it is raised, so writeFailsAt = 1 refuses the second write of the
  // whole run. A refused write is counted but leaves no entry in written.
  if (g_stream->writes++ == g_stream->writeFailsAt) return kFault;
  // The packet starts right behind the _tagSYSIO header, and logStrId lies at its byte 64. back()
  // needs an object, so a write has to follow an open.
  g_stream->objects.back().written.push_back(
      bytes::GetU32(reinterpret_cast<const uint8_t*>(*buffer + 1) + 64));
  return SVC_OK;
}
uint32_t CloseObject(SVC_HANDLE, SVC_HANDLE, uint32_t flags) {
  // Goes to the object opened last, so a close has to come before the next open. The flags are the
  // test's evidence of how the object ended: 1024 commits, 0 abandons.
  g_stream->objects.back().closeFlags = flags;
  return SVC_OK;
}
uint32_t ReleaseObject(SVC_HANDLE, SVC_HANDLE) {
  --g_stream->allocated;
  return SVC_OK;
}

// Filled by position, so the order here has to follow the members of DCS_RSTDTB_CALLS.
const DCS_RSTDTB_CALLS kRstDtbCalls = {GetPath,           GetParent,      ConnectOwn,
                                       ReleaseConnection, AllocateObject, OpenObject,
                                       WriteBuffer,       CloseObject,    ReleaseObject};

// An object's attribute record: its class and the path root/<name>.
SourceRecord Attributes(uint32_t phyStrId, uint32_t classId, const std::string& name) {
  SVC_ATTRIBUTE_BUFFER* block = nullptr;
  EXPECT_EQ(SvcAllocateAttributeBuffer(&block), SVC_OK);
  uint8_t word[4];
  // The class goes in as four bytes under tag 3 and the path under tag 4. The restore has to read
  // both back from this record to choose the object and to name it.
  bytes::PutU32(word, classId);
  EXPECT_EQ(SvcPutTagBytes(&block, 3, 4, word), SVC_OK);
  const std::vector<uint8_t> path = PathRecord(name);
  EXPECT_EQ(SvcPutTagBytes(&block, 4, static_cast<uint32_t>(path.size()), path.data()), SVC_OK);
  // Taken after the last put: SvcPutTagBytes gets the address of block and so can replace it,
  // which would leave an earlier pointer stale.
  const auto* bytes = reinterpret_cast<const uint8_t*>(block + 1);
  // The logStrId of 0 sets the attribute record apart from the content records, which carry 1. A
  // whole object therefore shows up in written as {0, 1, 1}.
  SourceRecord record = Rec("DATU", 0, phyStrId);
  // The bytes are copied into the record before the block that holds them is released.
  record.data.assign(bytes, bytes + block->usedLength);
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(block));
  return record;
}

// One object: begin, attribute record, two content records, end with the backup status.
std::vector<SourceRecord> Stored(uint32_t phyStrId, uint32_t classId, const std::string& name,
                                 uint32_t status = 0) {
  // Five records for each object, which the record indexes in the cases count on: the first object
  // fills 0 to 4, the second 5 to 9, and index 2 is the first object's first content record.
  return {Rec("OBGN", 0, phyStrId), Attributes(phyStrId, classId, name), DataRec(phyStrId, "a"),
          DataRec(phyStrId, "b"), EndRec(kTime, phyStrId, "", 0, status)};
}

class RstDtbTest : public task_fixture::AllocatedDriveTest {
 protected:
  void SetUp() override {
    AllocatedDriveTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // lines below would go on and use device_ although it may not be set.
    if (HasFatalFailure()) return;
    ASSERT_EQ(EntCheckParentClass(kRootClass, kChildClass), SVC_OK);
    // Names the signal that counts as the end of this task, which Run waits for through
    // world_.ended.
    world_.endCode = DCS_SIG_ICR_FINISHED;
    g_world = &world_;
    g_drive = &drive_;
    g_stream = &stream_;
    drive_.device = device_;
    // Kept in a member because PrvDcsSetIcrCalls gets its address, and the task calls through the
    // table after SetUp has returned.
    calls_ = WithSetPosition();
    PrvDcsSetIcrCalls(&calls_);
    PrvDcsSetImportCalls(&kImportCalls);
    PrvDcsSetRstDtbCalls(&kRstDtbCalls);
    // The media fields belong to the shared device, so they are changed under its lock. The name
    // set here comes back in the "add" entry of the medium that the task catalogs itself.
    PrvDcsLockDevice(&device_->common);
    std::strcpy(device_->media.name, "Tape 9");
    device_->media.mediaGuid = kUnique;
    device_->media.encryptionMode = 0;
    device_->media.mediaObjectId = SVC_GUID{};
    PrvDcsUnlockDevice(&device_->common);
  }

  // The tasks are stopped first, since a running one still calls through the tables into g_world,
  // g_drive and g_stream. device_ is null if SetUp failed early, and the base comes last because
  // it takes down the drive itself.
  void TearDown() override {
    if (device_ != nullptr) SUP_IGNORE_STATUS(PrvDcsStopDeviceTasks(device_));
    PrvDcsSetRstDtbCalls(nullptr);
    PrvDcsSetImportCalls(nullptr);
    PrvDcsSetIcrCalls(nullptr);
    g_world = nullptr;
    g_drive = nullptr;
    g_stream = nullptr;
    AllocatedDriveTest::TearDown();
  }

  // A known medium: it mounts at once and has a folder.
  void Known() {
    stream_.known = true;
    // One answer for each of the two mounts that the set-up makes.
    drive_.mounts = {SVC_OK, SVC_OK};
  }

  // Gives back what the start itself answers. A failure in the set-up steps shows here already,
  // while the objects are read by the task afterwards. The text arrays are writable because the
  // call takes them so and wipes the passphrase.
  uint32_t Start() {
    char password[DCS_IMPORT_PASSWORD_BYTES] = "pw";
    char passphrase[DCS_PASSPHRASE_BYTES] = "";
    char message[DCS_REPLY_TEXT_BYTES];
    const SVC_GUID job = Object("A");
    return DcsClsRestoreDatabase(device_, 0x3300, &job, 0, password, passphrase, sizeof message,
                                 message);
  }

  // Being void, it can use ASSERT, but a failure ends just this function, so callers have to check
  // for it before they look at results.
  void Run() {
    ASSERT_EQ(Start(), SVC_OK);
    {
      // The lock is held in its own block so that it is free again before the tasks are stopped; a
      // task that still has to reach the world could not finish otherwise.
      std::unique_lock<std::mutex> hold(world_.mutex);
      ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
    }
    // The end signal arrives while the task may still be letting go of its resources. Stopping
    // waits for the task, and after that the counts of ExpectNothingHeld are final.
    ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
    ExpectNothingHeld();
  }

  void ExpectNothingHeld() {
    EXPECT_EQ(drive_.streamBuffers, 0);
    EXPECT_EQ(drive_.opens, 0);
    EXPECT_EQ(drive_.locks, 0);
    EXPECT_EQ(stream_.connections, 0u);
    EXPECT_EQ(stream_.allocated, 0u);
    EXPECT_EQ(PrvDcsTaskCount(), 0u);
  }

  // Signal 81's statuses in turn.
  std::vector<uint32_t> Ends() {
    std::vector<uint32_t> ends;
    for (const Signal& s : world_.signals) {
      if (s.code == DCS_SIG_ICR_OBJECT_END) ends.push_back(s.status);
    }
    return ends;
  }

  // Appends, so several calls lay their objects on one medium in call order.
  void Add(const std::vector<SourceRecord>& records) {
    world_.source.insert(world_.source.end(), records.begin(), records.end());
  }

  World world_;
  Drive drive_;
  Stream stream_;
  DCS_ICR_CALLS calls_{};
};

TEST_F(RstDtbTest, OnlyCatalogObjectsReachTheStreamAndAGoodEndCommits) {
  Known();
  Add(Stored(1, kOtherClass, "other"));
  Add(Stored(2, kCatalogClass, "catalog"));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_EQ(stream_.objects.size(), 1u);
  const StreamObject& object = stream_.objects[0];
  EXPECT_EQ(object.path, "catalog");
  EXPECT_EQ(object.mode, 3u);
  // The value is the logStrId of each write in order, so a missing, doubled or reordered record
  // shows.
  EXPECT_EQ(object.written, (std::vector<uint32_t>{0, 1, 1})) << "attributes, then the content";
  EXPECT_EQ(object.closeFlags, 1024u);
  EXPECT_EQ(Ends(), (std::vector<uint32_t>{0}));
  // The object of the other class is skipped without a begin signal, just as it has no end in
  // Ends().
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_OBJECT_BEGIN), 1u);
  EXPECT_EQ(drive_.openFlags, uint32_t{DCS_OPEN_READ});
  for (const Signal& s : world_.signals) {
    if (s.code == DCS_SIG_ICR_OBJECT_END) {
      // Byte 172 of an end signal holds the flags. The mask leaves other flags out of this check.
      EXPECT_EQ(bytes::GetU32(s.record.data() + 172) & DCS_RSTDTB_FIRST_RESTORED,
                uint32_t{DCS_RSTDTB_FIRST_RESTORED});
    }
  }
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

// How objects end, and what the task ends with.
struct StoredObject {
  // The arguments of Stored as plain data, so that a case can list its objects in braces.
  uint32_t phyStrId;
  uint32_t classId;
  const char* name;
  uint32_t status = 0;
};

struct EndCase {
  const char* name;
  std::vector<StoredObject> objects;
  uint32_t writeFailsAt;
  size_t damaged;  // a record index passed over as damage (npos: none)
  std::vector<uint32_t> closeFlags;
  std::vector<uint32_t> ends;
  uint32_t status;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class RstDtbEndTest : public RstDtbTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RstDtbEndTest, EachObjectEndsAsItsRecordsSay) {
  const EndCase& c = GetParam();
  Known();
  for (const StoredObject& o : c.objects) Add(Stored(o.phyStrId, o.classId, o.name, o.status));
  // The index runs over the whole source, so it can be applied after all objects were added.
  if (c.damaged != std::string::npos) world_.source[c.damaged].damaged = true;
  stream_.writeFailsAt = c.writeFailsAt;
  ASSERT_NO_FATAL_FAILURE(Run());
  std::vector<uint32_t> flags;
  for (const StreamObject& object : stream_.objects) flags.push_back(object.closeFlags);
  EXPECT_EQ(flags, c.closeFlags);
  EXPECT_EQ(Ends(), c.ends);
  EXPECT_EQ(world_.EndStatus(), c.status);
}

// In the write error case the writes count from 0: the attributes of "c" are write 0 and its first
// content record is write 1, which is refused. "c" closes with 0, "d" commits with 1024, and one
// restored object is enough for SVC_OK. With the backup status 5 nothing is restored, so the task
// ends with DCS_STATUS_NO_CATALOG_OBJECT.
INSTANTIATE_TEST_SUITE_P(
    Cases, RstDtbEndTest,
    ::testing::Values(EndCase{"no catalog object",
                              {{1, kOtherClass, "x"}},
                              kNever,
                              std::string::npos,
                              {},
                              {},
                              DCS_STATUS_NO_CATALOG_OBJECT},
                      EndCase{"an end with a backup status abandons",
                              {{1, kCatalogClass, "c", 5}},
                              kNever,
                              std::string::npos,
                              {0},
                              {5},
                              DCS_STATUS_NO_CATALOG_OBJECT},
                      EndCase{"a write error abandons and the next object goes on",
                              {{1, kCatalogClass, "c"}, {1, kCatalogClass, "d"}},
                              1,
                              std::string::npos,
                              {0, 1024},
                              {kFault, 0},
                              SVC_OK},
                      EndCase{"a damaged record abandons the open object",
                              {{1, kCatalogClass, "c"}, {2, kCatalogClass, "d"}},
                              kNever,
                              2,
                              {0, 1024},
                              {DCS_STATUS_DAMAGED_MEDIA, 0},
                              SVC_OK}));

// The whole object begin and end records: an end carries its status and, from the first
// object restored on, the flag that one was.
TEST_F(RstDtbTest, ObjectBeginAndEndSignalsCarryTheirFieldsInTheirBytes) {
  Known();
  Add(Stored(1, kCatalogClass, "c"));
  Add(Stored(1, kCatalogClass, "d"));
  Add(Stored(1, kCatalogClass, "e"));
  // Write 1 is the first content record of "c", so the first object fails and the two behind it
  // are restored.
  stream_.writeFailsAt = 1;
  ASSERT_NO_FATAL_FAILURE(Run());
  // Whatever is not put in stays zero, and whole records are compared, so a stray byte anywhere in
  // a signal fails the test.
  auto head = [&](uint32_t code) {
    std::vector<uint8_t> record(DCS_SIG_RECORD_BYTES, 0);
    bytes::PutU32(record.data(), code);
    bytes::PutU64(record.data() + 4, 0x3300);
    DtbPutObjectId(record.data() + 52, PrvDcsObjectId(&device_->common));
    return record;
  };
  auto end = [&](uint32_t flags, uint32_t status) {
    std::vector<uint8_t> record = head(DCS_SIG_ICR_OBJECT_END);
    bytes::PutU32(record.data() + 172, flags);
    bytes::PutU32(record.data() + 212, status);
    return record;
  };
  const uint32_t first = DCS_RSTDTB_FIRST_RESTORED;
  // "c" ends before anything was restored, so its flags are 0. The flag is set from the good end
  // of "d" on and stays set for "e".
  const std::vector<std::vector<uint8_t>> expected = {
      head(DCS_SIG_ICR_OBJECT_BEGIN), end(0, kFault),
      head(DCS_SIG_ICR_OBJECT_BEGIN), end(first, SVC_OK),
      head(DCS_SIG_ICR_OBJECT_BEGIN), end(first, SVC_OK)};
  std::vector<std::vector<uint8_t>> sent;
  for (const Signal& s : world_.signals) {
    if (s.code == DCS_SIG_ICR_OBJECT_BEGIN || s.code == DCS_SIG_ICR_OBJECT_END)
      sent.push_back(s.record);
  }
  EXPECT_EQ(sent, expected);
}

TEST_F(RstDtbTest, AKnownMediumIsBackInItsFolderAfterwardsAndNeverDeleted) {
  Known();
  Add(Stored(1, kCatalogClass, "c"));
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::string media = "move " + std::to_string(0x1002) + " 256";
  // 0x1002 is 4098, so the medium moves to folder 4098 for the run and then to 136, its home. The
  // list is compared whole, so a "delete" would show as an extra entry.
  EXPECT_EQ(drive_.catalog, (std::vector<std::string>{media, "move 136 256"}));
}

TEST_F(RstDtbTest, AMediumTheTaskAddedLeavesTheCatalogAgain) {
  // Known() is not called: GetParent answers SVC_NOT_FOUND and both mounts report an unknown
  // medium, which makes the task add it and take it out again.
  drive_.mounts = {DCS_MEDIA_STATUS_UNKNOWN, DCS_MEDIA_STATUS_UNKNOWN};
  Add(Stored(1, kCatalogClass, "c"));
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(drive_.catalog, (std::vector<std::string>{"add 865 256 Tape 9", "unique", "delete"}));
}

// A failure at any set-up step: the known medium goes home, nothing is held.
class RstDtbSetupTest : public RstDtbTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RstDtbSetupTest, AFailedStepLeavesTheMediumWhereItWasAndNothingHeld) {
  Known();
  // The parameter counts the set-up steps from 0, so 0 fails the connect and 6 the positioning.
  drive_.failStep = GetParam();
  // The fault comes back from the start call itself, so there is no task to wait for.
  EXPECT_EQ(Start(), kFault) << "step " << GetParam();
  EXPECT_EQ(world_.EndStatus(), kFault);
  ExpectNothingHeld();
  for (const std::string& entry : drive_.catalog) EXPECT_NE(entry, "delete");
  // A step that fails before the first move leaves the list empty, and then the medium needs no
  // way back.
  if (!drive_.catalog.empty()) {
    EXPECT_EQ(drive_.catalog.back(), "move 136 256") << "home again";
  }
}

// connect, buffer, mount, mount, lock, open, position
INSTANTIATE_TEST_SUITE_P(Steps, RstDtbSetupTest, ::testing::Range(0u, 7u));

TEST_F(RstDtbTest, WithoutTheCatalogsOwnObjectNothingStarts) {
  stream_.getPath = SVC_NOT_FOUND;
  EXPECT_EQ(Start(), uint32_t{SVC_NOT_FOUND});
  // The path is looked up before the first set-up step, so neither a connection nor a mount has to
  // be undone.
  EXPECT_TRUE(drive_.steps.empty());
  ExpectNothingHeld();
}

TEST_F(RstDtbTest, TheRequestIsServedOnlyToTheDrivesHolder) {
  // The body is the request without its packet header, and the drive's handle is its first field.
  // The other fields stay zero, since the request is refused before they matter.
  std::vector<uint8_t> body(uint32_t{DCS_RSTDTB_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), handle_);
  EXPECT_EQ(Send(Remote(), DCS_REQUEST_RSTDTB, body).status, DTB_STATUS_NO_RIGHTS);
  // Tries each length from 0 to one byte short of the whole, sent by the drive's owner so that the
  // rights cannot be the reason.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    const std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_RSTDTB, shorter).status, SVC_BAD_ARGUMENT) << cut;
  }
  EXPECT_TRUE(drive_.steps.empty());
  EXPECT_TRUE(world_.signals.empty());
}

// Every signal of the catalog restore is traced in class 110 as it is sent, in the order the
// catalog got them.
TEST_F(RstDtbTest, EverySignalIsTracedInClass110BeforeItIsSent) {
  Known();
  Add(Stored(1, kOtherClass, "other"));
  Add(Stored(2, kCatalogClass, "catalog"));
  handle_fixture::TraceLines trace;
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace);
  // Called without ASSERT_NO_FATAL_FAILURE so that a failed run does not leave the test here: the
  // sink points at the local trace and has to be taken off first.
  Run();
  PrvSetTraceSink(nullptr, nullptr);
  if (HasFatalFailure()) return;
  const std::vector<uint32_t> traced = traced_signals::Codes(trace, 110u);
  std::vector<uint32_t> sent;
  for (const Signal& s : world_.signals) sent.push_back(s.code);
  EXPECT_EQ(traced, sent);
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_OBJECT_BEGIN), 1u);
  EXPECT_EQ(world_.CountOf(DCS_SIG_ICR_FINISHED), 1u);
}

// The formatter's passphrase check takes the passphrase's length and writes its result into
// the buffer that follows: both are the task's, never a constant.
std::string g_compared;
// Copies of what the compare function saw, read by the test once the task is stopped.
std::string g_result;

uint32_t CompareLikeTheFormatter(_tagDCSDEV*, const char* passphrase, uint32_t length,
                                 const char* result) {
  g_compared.assign(passphrase, length);
  // Clears the whole room, so the buffer has to be writable over its full size. The zeros also end
  // the text: the next line copies four characters without a terminator.
  std::memset(const_cast<char*>(result), 0, DCS_MEDIA_ONE_TIME_TEXT_BYTES);
  std::memcpy(const_cast<char*>(result), "hint", 4);
  g_result = result;
  return SVC_OK;
}

TEST_F(RstDtbTest, ThePassphraseIsComparedWholeWithARoomForTheFormattersResult) {
  Known();
  // A local copy of the table with one entry replaced. The task calls through it, so it has to
  // stay in place until the tasks are stopped.
  DCS_IMPORT_CALLS calls = kImportCalls;
  calls.comparePassphrase = CompareLikeTheFormatter;
  PrvDcsSetImportCalls(&calls);
  char password[DCS_IMPORT_PASSWORD_BYTES] = "";
  char passphrase[DCS_PASSPHRASE_BYTES] = "Right-Key";
  char message[DCS_REPLY_TEXT_BYTES];
  const SVC_GUID job = Object("A");
  // Start() is not used because the test needs the passphrase array afterwards to see it wiped.
  // EXPECT instead of ASSERT lets the test go on to stop the tasks and put the shared table back.
  EXPECT_EQ(DcsClsRestoreDatabase(device_, 0x3300, &job, 0, password, passphrase, sizeof message,
                                  message),
            SVC_OK);
  {
    std::unique_lock<std::mutex> hold(world_.mutex);
    EXPECT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
  }
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  PrvDcsSetImportCalls(&kImportCalls);
  EXPECT_EQ(g_compared, "Right-Key");
  EXPECT_EQ(g_result, "hint");
  EXPECT_EQ(passphrase[0], '\0') << "wiped once compared";
}

}  // namespace
