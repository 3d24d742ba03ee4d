// The data stream's client calls against the stand-in module serving the data stream: what
// each call sends, what it makes of canned replies, malformed ones included, scans, and the
// buffers lent to the connection in place.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "memory_int.h"
#include "ods/protocol.h"
#include "ods/stream.h"
#include "standin_kernel.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace {

using Bytes = std::vector<uint8_t>;
using standin_client::Logged;

constexpr uint32_t Stream(uint32_t request) {
  return uint32_t{ZSD_CALL_STREAM} + request;
}
constexpr SVC_HANDLE kTask = 0x7000400000000042ull;
constexpr SVC_HANDLE kObject = 0x7000200000000009ull;
constexpr SVC_HANDLE kScan = 0x7000100000000003ull;
// Start value for out-parameters of calls that must fail. It is neither zero nor a handle a reply
// here carries, so a call that clears its out-parameter on failure is noticed as well as one that
// fills it.
constexpr SVC_HANDLE kUntouched = 0xA5A5A5A5A5A5A5A5ull;
constexpr _tagDTBTKT kTicket{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 0xCAFEBABE, 0x0BADF00D};
constexpr SVC_GUID kJob{{1, 2, 3, 4}};

// The packet starts right behind the _tagSYSIO structure: `buffer + 1` steps over the whole
// structure, not over one byte. The offsets 60, 76 and 92 used in the tests count from here,
// packet header included.
uint8_t* PacketOf(_tagSYSIO* buffer) {
  return reinterpret_cast<uint8_t*>(buffer + 1);
}

// A packet offset of a logged request body.
uint32_t U32At(const Logged& call, uint32_t at) {
  // The logged blob starts behind the 20-byte packet header, so packet offset 84 is blob byte 64.
  // Nothing is bounds-checked: `at` must be 20 or more, and the blob's size has to be checked
  // before.
  return bytes::GetU32(call.blob.data() + at - 20);
}

// The structure is zeroed and at most its size less one byte is copied, so the name stays
// terminated; a longer one is cut.
_tagDTBOBJECT Object(const std::string& name) {
  _tagDTBOBJECT object{};
  object.classId = 0x603;
  std::strncpy(object.name, name.c_str(), sizeof object.name - 1);
  return object;
}

// A SCAN reply body with the records.
Bytes ScanReply(const std::vector<std::string>& names, int count = -1) {
  // Built as a whole packet because the put functions count from the packet's start. The records
  // go in first, from the end of the fixed part on, since the fixed part states how many bytes
  // they take.
  Bytes packet(8192, 0);
  uint32_t at = ODS_SCAN_REPLY_FIXED_BYTES;
  for (const std::string& name : names) {
    const _tagDTBOBJECT object = Object(name);
    EXPECT_EQ(OdsPutScanRecord(&object, 8192, packet.data(), &at), SVC_OK);
  }
  // A negative `count` stands for the true number of records. Another value goes into the reply
  // unchecked: `ScanReply({"a"}, 2)` announces two records and holds one.
  const ODS_SCAN_REPLY reply{
      kScan, count < 0 ? static_cast<uint32_t>(names.size()) : static_cast<uint32_t>(count),
      at - ODS_SCAN_REPLY_FIXED_BYTES};
  uint32_t length = 0;
  EXPECT_EQ(OdsPutReply_SCAN(&reply, 8192, packet.data(), &length), SVC_OK);
  // The 20 header bytes are cut off, since Script takes a reply's body.
  return Bytes(packet.begin() + 20, packet.begin() + length);
}

// Passed to a scan as the callback's user pointer: it gathers what was delivered and decides what
// the callback answers.
struct Found {
  std::vector<std::string> names;
  uint32_t answer = SVC_OK;  // what the callback returns
};

// Notes the name before answering, so the record at which a scan was stopped is in the list too:
// with answer 66 and records a and b, the list is just a.
uint32_t Collect(const void* object, void* user) {
  auto* found = static_cast<Found*>(user);
  found->names.push_back(static_cast<const _tagDTBOBJECT*>(object)->name);
  return found->answer;
}

// The helpers are public because the lambdas of the dropped-connection test reach them through an
// OdsClientTest pointer, which protected access would not allow from a derived test class.
class OdsClientTest : public standin_kernel::StandInKernelTest {
 public:
  // Fills the whole capacity, not just the `length` asked for, so bytes a call fails to overwrite
  // stay recognisable. The caller owns the buffer; after a failed allocation the result is null
  // and the test is marked as failed.
  _tagSYSIO* NewBuffer(uint32_t length, uint8_t fill) {
    _tagSYSIO* buffer = nullptr;
    EXPECT_EQ(SvcAllocateIOBuffer(length, &buffer), SVC_OK);
    if (buffer != nullptr) std::memset(PacketOf(buffer), fill, buffer->capacity);
    return buffer;
  }
  // A buffer as read from media: SYSDATA at 60, `cmpSize` data bytes at 92.
  _tagSYSIO* DataBuffer(uint32_t tag, uint32_t cmpSize, uint32_t uncSize) {
    // The sizes go into the header unchecked, whatever the buffer holds, so a test can build
    // headers the client has to refuse. The data bytes stay 0xEE until the test writes its own.
    _tagSYSIO* buffer = NewBuffer(ODS_DATA_HEADER_BYTES + 64, 0xEE);
    const SYSDATA header{tag, 1, 0, 0, cmpSize, uncSize, 0};
    // Offsets are from the packet's start. The fields run from 60 without a gap, six of 4 bytes
    // and then the 8-byte offset at 84, and so end at 92 where the data starts.
    bytes::PutU32(PacketOf(buffer) + 60, header.tag);
    bytes::PutU32(PacketOf(buffer) + 64, header.logStrId);
    bytes::PutU32(PacketOf(buffer) + 76, header.cmpSize);
    bytes::PutU32(PacketOf(buffer) + 80, header.uncSize);
    bytes::PutU32(PacketOf(buffer) + 68, header.phyStrId);
    bytes::PutU32(PacketOf(buffer) + 72, header.compType);
    bytes::PutU64(PacketOf(buffer) + 84, header.offset);
    return buffer;
  }
};

TEST_F(OdsClientTest, TaskCallsSendTheirBodiesAndTakeTheTaskHandle) {
  // The answer has to be queued before the call that takes it. The braces hold the values of the
  // reply, here the task handle.
  Script(Stream(ODS_REQUEST_ALLOCATE_TASK), SVC_OK, {kTask});
  SVC_HANDLE task = 0;
  ASSERT_EQ(EntOdsAllocateTask(connection_, &kJob, 0xAB, 0x11, 0x22, 0x5EED, &kTicket, &task),
            SVC_OK);
  EXPECT_EQ(task, kTask);
  const std::vector<Logged> allocations = CallsOf(Stream(ODS_REQUEST_ALLOCATE_TASK));
  ASSERT_EQ(allocations.size(), 1u);
  // 68 body bytes end the packet at 88. The ticket fills its last 24 bytes, from `issuer` at 64 to
  // `check2` at 84, so checking its first and last field pins its place.
  EXPECT_EQ(allocations[0].blob.size(), 68u);
  EXPECT_EQ(allocations[0].words, (std::vector<uint64_t>{ZsdGuidWord(kJob, 0), ZsdGuidWord(kJob, 1),
                                                         0xAB, 0x11, 0x22, 0x5EED}));
  EXPECT_EQ(bytes::GetU64(allocations[0].blob.data() + 64 - 20), kTicket.issuer);
  EXPECT_EQ(U32At(allocations[0], 84), kTicket.check2);

  Script(Stream(ODS_REQUEST_RELEASE_TASK), SVC_OK);
  Script(Stream(ODS_REQUEST_RUN_BACKUP_TASK), SVC_OK);
  EXPECT_EQ(EntOdsRunBackupTask(connection_, kTask, 1), SVC_OK);
  EXPECT_EQ(EntOdsReleaseTask(connection_, kTask, 7), SVC_OK);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_RUN_BACKUP_TASK))[0].words,
            (std::vector<uint64_t>{kTask, 1}));
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_RELEASE_TASK))[0].words, (std::vector<uint64_t>{kTask, 7}));
  // An answer of the service is the call's answer.
  Script(Stream(ODS_REQUEST_RELEASE_TASK), 66);
  EXPECT_EQ(EntOdsReleaseTask(connection_, kTask, 0), 66u);
}

TEST_F(OdsClientTest, EachTaskMessageGoesWithItsNumber) {
  // The message numbers are written as literals, so a changed constant in the client fails here
  // instead of changing both sides alike. All nine calls take the connection and the task, and
  // share one request.
  const std::vector<std::pair<std::function<uint32_t(SVC_HANDLE, SVC_HANDLE)>, uint32_t>> cases = {
      {EntOdsSnapBegin, 16},   {EntOdsSnapEnd, 17},      {EntOdsBackupBegin, 32},
      {EntOdsBackupEnd, 33},   {EntOdsRestoreBegin, 48}, {EntOdsRestoreEnd, 49},
      {EntOdsVerifyBegin, 64}, {EntOdsVerifyEnd, 65},    {EntOdsRestoreSelection, 80},
  };
  for (const auto& [call, message] : cases) {
    Script(Stream(ODS_REQUEST_TASK), SVC_OK);
    EXPECT_EQ(call(connection_, kTask), SVC_OK) << message;
  }
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_TASK));
  // Stops the test on a wrong count, because the loop below indexes `sent` by the cases.
  ASSERT_EQ(sent.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sent[i].words, (std::vector<uint64_t>{cases[i].second, kTask}));
}

// A view handle that does not pin: its status, and no request goes.
TEST_F(OdsClientTest, AnUnpinnableViewSendsNoDummyTask) {
  // No answer is scripted, as the call has to end before it sends. The sentinel shows that the
  // failure leaves the out-parameter alone.
  SVC_HANDLE task = kUntouched;
  const uint32_t status =
      EntOdsAllocateDummyTask(connection_, 0x6000200000000077ull, &kTicket, &task);
  EXPECT_NE(status, SVC_OK);
  EXPECT_EQ(task, kUntouched);
  EXPECT_TRUE(CallsOf(Stream(ODS_REQUEST_ALLOCATE_DUMMY_TASK)).empty());
}

TEST_F(OdsClientTest, ObjectCallsWriteEveryByteSoNothingOfAnEarlierPacketLeaves) {
  // The ticket of a task allocation fills the connection's buffer first.
  Script(Stream(ODS_REQUEST_ALLOCATE_TASK), SVC_OK, {kTask});
  SVC_HANDLE task = 0;
  ASSERT_EQ(EntOdsAllocateTask(connection_, &kJob, 1, 2, 3, 4, &kTicket, &task), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {kObject});
  SVC_HANDLE object = 0;
  ASSERT_EQ(EntOdsAllocateObject(connection_, 0, &object), SVC_OK);
  EXPECT_EQ(object, kObject);
  Script(Stream(ODS_REQUEST_READ_OBJECT), ODS_STATUS_END_OF_OBJECT);
  _tagSYSIO* buffer = nullptr;
  EXPECT_EQ(EntOdsGetReadBuffer(connection_, kObject, &buffer), ODS_STATUS_END_OF_OBJECT);
  // The bodies are compared byte for byte, not by their decoded words, since leftovers could sit
  // between the fields. This body covers packet bytes 20 to 59, where the task allocation had its
  // job and numbers. The read request further down covers 20 to 99 and so also the ticket's place,
  // 64 to 87.
  const Logged allocate = CallsOf(Stream(ODS_REQUEST_OBJECT))[0];
  ASSERT_EQ(allocate.blob.size(), 40u);
  Bytes allocateBody(40, 0);  // operation 1 and task 0; offset 52 zero as well
  bytes::PutU32(allocateBody.data(), ODS_OBJECT_ALLOCATE);
  EXPECT_EQ(allocate.blob, allocateBody);
  const Logged read = CallsOf(Stream(ODS_REQUEST_READ_OBJECT))[0];
  ASSERT_EQ(read.blob.size(), 80u);
  // The object handle in the first 8 bytes and 72 zero bytes behind it.
  Bytes expected(80, 0);
  bytes::PutU64(expected.data(), kObject);
  EXPECT_EQ(read.blob, expected);
}

TEST_F(OdsClientTest, OpenAndCloseCarryTheirFields) {
  _tagDTBPATH path{};
  ASSERT_EQ(EntGetPathFromString("/Host/C:/data", sizeof path, &path), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK);
  Script(Stream(ODS_REQUEST_OBJECT), SVC_OK, {0});
  EXPECT_EQ(EntOdsOpenObject(connection_, kObject, ODS_OPEN_RESTORE, 0x20, 1, 0xA1, &path), SVC_OK);
  EXPECT_EQ(EntOdsCloseObject(connection_, kObject, ODS_CLOSE_KEEP), SVC_OK);
  EXPECT_EQ(EntOdsReleaseObject(connection_, kObject), SVC_OK);
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_OBJECT));
  ASSERT_EQ(sent.size(), 3u);
  // Operation 2 is the open. The open mode, 0x20, 1 and 0xA1 follow in the order of the call's
  // arguments, and the path comes behind the 40 fixed bytes in its own length, not in the size of
  // _tagDTBPATH.
  EXPECT_EQ(sent[0].words, (std::vector<uint64_t>{2, kObject, 0, 3, 0x20, 1, 0xA1}));
  EXPECT_EQ(sent[0].blob.size(), 40u + EntGetPathLength(&path));
  EXPECT_EQ(std::memcmp(sent[0].blob.data() + 40, &path, EntGetPathLength(&path)), 0);
  // The close takes no path, yet its body has 8 bytes behind the fixed 40, as many as a path's
  // length and count take without components.
  EXPECT_EQ(sent[1].blob.size(), 48u);
  // ODS_CLOSE_KEEP travels as the fifth word, the place where the open has its 0x20.
  EXPECT_EQ(sent[1].words, (std::vector<uint64_t>{3, kObject, 0, 0, 0x400, 0, 0}));
  EXPECT_EQ(sent[2].words[0], 4u);
}

TEST_F(OdsClientTest, AScanAnsweringTwoWithThreeRecordsCallsBackThreeTimesAndReturnsZero) {
  // The end-of-scan status comes together with records: it marks the last page, not an empty one.
  // The three records are delivered first, and the caller then gets SVC_OK instead of the status.
  Script(Stream(ODS_REQUEST_SCAN), ODS_STATUS_END_OF_SCAN, {}, ScanReply({"a", "b", "c"}));
  Script(Stream(ODS_REQUEST_SCAN), SVC_OK);  // the close
  Found found;
  EXPECT_EQ(EntOdsScanObjects(connection_, kScan, 6, "/Host/C:", Collect, &found), SVC_OK);
  EXPECT_EQ(found.names, (std::vector<std::string>{"a", "b", "c"}));
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_SCAN));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].words, (std::vector<uint64_t>{ODS_SCAN_FIRST, 0, kScan, 6}));
  EXPECT_EQ(sent[1].words, (std::vector<uint64_t>{ODS_SCAN_CLOSE, 0, kScan, 6}));
  // The close carries the same path as the read.
  EXPECT_EQ(Bytes(sent[0].blob.begin() + 24, sent[0].blob.end()),
            Bytes(sent[1].blob.begin() + 24, sent[1].blob.end()));
  // More than the 24 fixed bytes and a path's 8-byte head, so at least part of a component was
  // sent.
  EXPECT_GT(sent[0].blob.size(), 24u + 8u);
}

// The host picks its agents by the path's classes: a record's components reach it with theirs,
// where the text form can only send class 0.
TEST_F(OdsClientTest, AScanOfAPathRecordCarriesItsComponentsClasses) {
  _tagDTBPATH path{};
  const std::pair<uint32_t, const char*> components[] = {{0x403, "host"}, {0x6F0, "Sets"}};
  for (const auto& [classId, name] : components) {
    _tagDTBCOMP component{};
    component.classId = classId;
    std::snprintf(component.name, sizeof component.name, "%s", name);
    ASSERT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
  }
  Script(Stream(ODS_REQUEST_SCAN), ODS_STATUS_END_OF_SCAN, {}, ScanReply({"a"}));
  Script(Stream(ODS_REQUEST_SCAN), SVC_OK);  // the close
  Found found;
  EXPECT_EQ(EntOdsScanObjectsEx(connection_, kScan, 0, &path, Collect, &found), SVC_OK);
  EXPECT_EQ(found.names, (std::vector<std::string>{"a"}));
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_SCAN));
  ASSERT_EQ(sent.size(), 2u);
  const Bytes record(sent[0].blob.begin() + 24, sent[0].blob.end());
  // Only the bytes the path really uses are expected on the wire, not the whole structure.
  const Bytes expected(reinterpret_cast<const uint8_t*>(&path),
                       reinterpret_cast<const uint8_t*>(&path) + EntGetPathLength(&path));
  EXPECT_EQ(record, expected);
  // 0 length, 4 count, 8 the first component's class; the second follows its padded name.
  ASSERT_GE(record.size(), 8u + 8u + 8u + 8u);
  EXPECT_EQ(bytes::GetU32(record.data() + 4), 2u);
  EXPECT_EQ(bytes::GetU32(record.data() + 8), 0x403u);
  EXPECT_EQ(bytes::GetU32(
                record.data() + 8 +
                EntGetPathComponentLength(reinterpret_cast<const _tagDTBCOMP*>(record.data() + 8))),
            0x6F0u);
  // A path whose length is ODS_PATH_MAX_BYTES is already refused, as is a null one.
  _tagDTBPATH tooLong{};
  tooLong.length = ODS_PATH_MAX_BYTES;
  EXPECT_EQ(EntOdsScanObjectsEx(connection_, kScan, 0, &tooLong, Collect, &found),
            SVC_BAD_ARGUMENT);
  EXPECT_EQ(EntOdsScanObjectsEx(connection_, kScan, 0, nullptr, Collect, &found), SVC_BAD_ARGUMENT);
}

TEST_F(OdsClientTest, AScanReadsOnWhileTheHostAsksAndEndsAsTheRulesSay) {
  // One row is one complete scan: the pages the host answers with, in order, what the callback
  // returns, and what must come out of it.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> replies;
    uint32_t callbackAnswer;
    uint32_t status;
    std::vector<std::string> found;
    // The first word of each request sent: 2 is the first read, 3 a further one and 4 the close.
    // All rows end in 4, so the host gets its close however the scan ended.
    std::vector<uint64_t> operations;
  };
  // An end-of-scan status from the host turns into SVC_OK, but the same number from the callback
  // is handed on and stops the scan. A page that asks to read on without holding a record is
  // refused, as it would let a scan go round without progress. With one record and a count of 2
  // not even "a" is delivered: the page is checked as a whole before the first callback.
  const Case cases[] = {
      {"two pages",
       {{SVC_OK, ScanReply({"a"})}, {ODS_STATUS_END_OF_SCAN, ScanReply({"b"})}},
       SVC_OK,
       SVC_OK,
       {"a", "b"},
       {2, 3, 4}},
      {"a callback's own 2 is its answer",
       {{SVC_OK, ScanReply({"a", "b"})}},
       ODS_STATUS_END_OF_SCAN,
       ODS_STATUS_END_OF_SCAN,
       {"a"},
       {2, 4}},
      {"a callback's other answer",
       {{ODS_STATUS_END_OF_SCAN, ScanReply({"a", "b"})}},
       66,
       66,
       {"a"},
       {2, 4}},
      {"more asked without records",
       {{SVC_OK, ScanReply({})}},
       SVC_OK,
       SVC_BAD_ARGUMENT,
       {},
       {2, 4}},
      {"a count beyond the records",
       {{ODS_STATUS_END_OF_SCAN, ScanReply({"a"}, 2)}},
       SVC_OK,
       SVC_BAD_ARGUMENT,
       {},
       {2, 4}},
      {"the host's failure", {{1001, {}}}, SVC_OK, 1001, {}, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the answers and the log of the row before. Without it CallsOf would return earlier
    // rows' requests too, and the operations would not match.
    ASSERT_EQ(standin_client::Ask(SVC_SERVICE_DCS, ZSD_REQUEST_RESET, {}).status, SVC_OK);
    for (const auto& [status, body] : c.replies) Script(Stream(ODS_REQUEST_SCAN), status, {}, body);
    // The answer for the close. It is queued behind the pages because answers to the same request
    // are taken in order.
    Script(Stream(ODS_REQUEST_SCAN), SVC_OK);
    Found found;
    found.answer = c.callbackAnswer;
    EXPECT_EQ(EntOdsScanObjects(connection_, kScan, 0, "/Host", Collect, &found), c.status);
    EXPECT_EQ(found.names, c.found);
    std::vector<uint64_t> operations;
    for (const Logged& call : CallsOf(Stream(ODS_REQUEST_SCAN)))
      operations.push_back(call.words[0]);
    EXPECT_EQ(operations, c.operations);
  }
}

TEST_F(OdsClientTest, ScansAreAllocatedAndReleasedWithTheirHandles) {
  Script(Stream(ODS_REQUEST_SCAN), SVC_OK, {kScan});
  SVC_HANDLE scan = 0;
  ASSERT_EQ(EntOdsAllocateScan(connection_, kTask, &scan), SVC_OK);
  EXPECT_EQ(scan, kScan);
  Script(Stream(ODS_REQUEST_SCAN), SVC_OK, {0});
  EXPECT_EQ(EntOdsReleaseScan(connection_, kScan), SVC_OK);
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_SCAN));
  ASSERT_EQ(sent.size(), 2u);
  // The allocation names the task and no scan, the release the scan and no task. Neither carries a
  // path, so the body is just the 24 fixed bytes.
  EXPECT_EQ(sent[0].words, (std::vector<uint64_t>{ODS_SCAN_ALLOCATE, kTask, 0, 0}));
  EXPECT_EQ(sent[0].blob.size(), 24u);
  EXPECT_EQ(sent[1].words, (std::vector<uint64_t>{ODS_SCAN_RELEASE, 0, kScan, 0}));
}

// Each reply too short for its layout gives 36 and leaves the out-parameter as it was.
TEST_F(OdsClientTest, MalformedRepliesGiveThirtySixWithTheOutsUnchanged) {
  // The status of these replies is SVC_OK, so nothing but the length can make the calls fail. The
  // 0x11 fill would show up in the out-parameter if a handle were taken from a reply that is too
  // short.
  struct Case {
    const char* name;
    uint32_t request;
    Bytes reply;
    // Brings calls with different arguments to one shape: connection in, handle out.
    std::function<uint32_t(SVC_HANDLE, SVC_HANDLE*)> call;
  };
  const Case cases[] = {
      {"task allocation", ODS_REQUEST_ALLOCATE_TASK, Bytes(7, 0x11),
       [](SVC_HANDLE c, SVC_HANDLE* out) {
         return EntOdsAllocateTask(c, &kJob, 1, 2, 3, 4, &kTicket, out);
       }},
      {"object allocation", ODS_REQUEST_OBJECT, Bytes(39, 0x11),
       [](SVC_HANDLE c, SVC_HANDLE* out) { return EntOdsAllocateObject(c, 0, out); }},
      {"scan allocation", ODS_REQUEST_SCAN, Bytes(11, 0x11),
       [](SVC_HANDLE c, SVC_HANDLE* out) { return EntOdsAllocateScan(c, 1, out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(Stream(c.request), SVC_OK, {}, c.reply);
    SVC_HANDLE out = kUntouched;
    EXPECT_EQ(c.call(connection_, &out), SVC_BAD_ARGUMENT);
    EXPECT_EQ(out, kUntouched);
  }
}

TEST_F(OdsClientTest, AReadBufferIsSwappedWithTheCallersAndAMalformedOneIsNot) {
  // A successful read trades buffers: the caller leaves with the one holding the reply, and the
  // connection keeps the caller's. From then on the test owns what `mine` points to and must not
  // release `original`.
  _tagSYSIO* mine = NewBuffer(SVC_PACKET_DEFAULT_LENGTH, 0x77);
  _tagSYSIO* const original = mine;
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {5});
  ASSERT_EQ(EntOdsReadBuffer(connection_, kObject, &mine), SVC_OK);
  EXPECT_NE(mine, original);
  EXPECT_EQ(bytes::GetU32(PacketOf(mine) + 76), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(PacketOf(mine)[92 + i], ZsdImageByte(i));
  _tagSYSIO* held = nullptr;
  ASSERT_EQ(SvcGetConnectionIOBuffer(connection_, &held), SVC_OK);
  EXPECT_EQ(held, original);

  // cmpSize beyond the reply: 36, and the caller keeps the buffer it had.
  Bytes damaged(72 + 10, 0);
  // The reply has the 72 bytes up to packet offset 92 and 10 data bytes, while both sizes claim
  // 11: one byte more than arrived. The sizes agree with each other, so only the comparison with
  // the reply's length can refuse it.
  bytes::PutU32(damaged.data() + 76 - 20, 11);
  bytes::PutU32(damaged.data() + 80 - 20, 11);
  Script(Stream(ODS_REQUEST_READ_OBJECT), SVC_OK, {}, damaged);
  _tagSYSIO* before = mine;
  EXPECT_EQ(EntOdsReadBuffer(connection_, kObject, &mine), SVC_BAD_ARGUMENT);
  EXPECT_EQ(mine, before);
  EXPECT_EQ(SvcReleaseIOBuffer(mine), SVC_OK);
  // The connection is free again.
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  EXPECT_EQ(EntOdsSnapBegin(connection_, kTask), SVC_OK);
}

TEST_F(OdsClientTest, WritingABufferLendsItAndGivesItBack) {
  _tagSYSIO* buffer = DataBuffer(SYSDATA_TAG_UNCOMPRESSED, 5, 5);
  for (uint32_t i = 0; i < 5; ++i) PacketOf(buffer)[92 + i] = static_cast<uint8_t>(0x30 + i);
  _tagSYSIO* const original = buffer;
  const uint64_t digest = ZsdDigest(PacketOf(buffer) + 92, 5);  // the reply comes back in it
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  ASSERT_EQ(EntOdsWriteBuffer(connection_, kObject, &buffer), SVC_OK);
  // Unlike a read, a write does not trade buffers: the caller gets the same one back and still
  // owns it.
  EXPECT_EQ(buffer, original);
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].blob.size(), 77u);  // 92 + cmpSize
  EXPECT_EQ(sent[0].words, (std::vector<uint64_t>{kObject, 5, 5, digest}));
  EXPECT_EQ(sent[0].blob[52 - 20], 0);  // bytes 28..59 zero though the buffer held 0xEE
  // Blob bytes 8 to 39 are packet bytes 28 to 59, between the object handle and the SYSDATA
  // header. The client has to clear them, or the buffer's old contents would go out with the
  // request.
  EXPECT_EQ(Bytes(sent[0].blob.begin() + 8, sent[0].blob.begin() + 40), Bytes(32, 0));

  // A header beyond the buffer or out of bounds: 36 before anything is sent.
  struct Case {
    const char* name;
    uint32_t tag, cmpSize, uncSize;
  };
  // The first row has equal sizes of exactly 1 MiB, so it breaks neither the size limit nor the
  // rule that uncompressed data has equal sizes, which leaves the capacity. The second is tagged
  // compressed, where the two sizes may differ. The third fits the buffer, and only the unequal
  // sizes are wrong.
  const Case refused[] = {
      {"data beyond the capacity", SYSDATA_TAG_UNCOMPRESSED, 1 << 20, 1 << 20},
      {"cmpSize above 1 MiB", SYSDATA_TAG_COMPRESSED, (1 << 20) + 1, 10},
      {"sizes differ", SYSDATA_TAG_UNCOMPRESSED, 5, 6},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    _tagSYSIO* bad = DataBuffer(c.tag, c.cmpSize, c.uncSize);
    _tagSYSIO* const kept = bad;
    EXPECT_EQ(EntOdsWriteBuffer(connection_, kObject, &bad), SVC_BAD_ARGUMENT);
    // A refused buffer stays with the caller, who has to release it.
    EXPECT_EQ(bad, kept);
    EXPECT_EQ(SvcReleaseIOBuffer(bad), SVC_OK);
  }
  // Still the one write from above: none of the refused ones reached the service.
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).size(), 1u);

  // An empty buffer goes as 92 bytes.
  _tagSYSIO* empty = DataBuffer(SYSDATA_TAG_UNCOMPRESSED, 0, 0);
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  EXPECT_EQ(EntOdsWriteBuffer(connection_, kObject, &empty), SVC_OK);
  // 92 less the 20 header bytes. EntOdsWriteBuffer does send an empty buffer, whereas
  // EntOdsPutWriteBuffer sends nothing for one. The log still holds the first write, hence
  // `back()`.
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).back().blob.size(), 72u);
  EXPECT_EQ(SvcReleaseIOBuffer(empty), SVC_OK);
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

TEST_F(OdsClientTest, ThePutOfAWriteBufferSetsItsLengthAndSendsNothingWhenEmpty) {
  // The lent buffer belongs to the connection. The test gives it back with the put and does not
  // release it itself.
  _tagSYSIO* lent = nullptr;
  ASSERT_EQ(EntOdsGetWriteBuffer(connection_, kObject, &lent), SVC_OK);
  // cmpSize 0: nothing is sent, and the connection is free again.
  bytes::PutU32(PacketOf(lent) + 76, 0);
  bytes::PutU32(PacketOf(lent) + 80, 0);
  EXPECT_EQ(EntOdsPutWriteBuffer(connection_, kObject, lent), SVC_OK);
  EXPECT_TRUE(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).empty());

  // This get would not succeed if the empty put had left the connection occupied.
  ASSERT_EQ(EntOdsGetWriteBuffer(connection_, kObject, &lent), SVC_OK);
  const SYSDATA header{SYSDATA_TAG_UNCOMPRESSED, 1, 0, 0, 300, 300, 0};
  ASSERT_EQ(OdsClsPut_SYSDATA(&header, SYSDATA_BYTES, PacketOf(lent) + 60), SVC_OK);
  Script(Stream(ODS_REQUEST_WRITE_OBJECT), SVC_OK);
  EXPECT_EQ(EntOdsPutWriteBuffer(connection_, kObject, lent), SVC_OK);
  const std::vector<Logged> sent = CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT));
  ASSERT_EQ(sent.size(), 1u);
  // The put takes the length from the header's cmpSize: 92 + 300 makes a packet of 392 bytes, of
  // which 372 are body.
  EXPECT_EQ(sent[0].blob.size(), 372u);  // 92 + 300, not the 100 it was allocated with

  // Above 1 MiB: 36, nothing sent, the connection free again.
  ASSERT_EQ(EntOdsGetWriteBuffer(connection_, kObject, &lent), SVC_OK);
  // Tagged as compressed so that uncSize, which is left as it is, need not match and the limit on
  // cmpSize decides.
  bytes::PutU32(PacketOf(lent) + 60, SYSDATA_TAG_COMPRESSED);
  bytes::PutU32(PacketOf(lent) + 76, (1 << 20) + 1);
  EXPECT_EQ(EntOdsPutWriteBuffer(connection_, kObject, lent), SVC_BAD_ARGUMENT);
  EXPECT_EQ(CallsOf(Stream(ODS_REQUEST_WRITE_OBJECT)).size(), 1u);
  Script(Stream(ODS_REQUEST_TASK), SVC_OK);
  EXPECT_EQ(EntOdsSnapEnd(connection_, kTask), SVC_OK);
}

}  // namespace

namespace {

// What the memory tracker counts in use. An I/O buffer left behind adds at least its smallest
// capacity, twice the margin a check allows.
constexpr uint64_t kMargin = SVC_IOBUFFER_MIN_CAPACITY / 2;
// Takes no handle, so the figure is not that of one connection; what counts is the difference
// between two readings.
uint64_t BytesInUse() {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  return statistics.bytesInUse;
}

// The connection goes away inside each request that lends a buffer: the caller's buffer comes
// back, each buffer stays with exactly one owner, and none is left behind.
TEST_F(OdsClientTest, ADroppedConnectionInsideAnInPlaceRequestGivesTheCallersBufferBack) {
  // Each case checks the ownership its own call promises and releases just what is the caller's at
  // the end. An ASSERT inside a lambda leaves the lambda, not the test, so the checks after `run`
  // still take place.
  struct Case {
    const char* name;
    std::function<void(OdsClientTest*, SVC_HANDLE)> run;
  };
  const Case cases[] = {
      {"write",
       [](OdsClientTest* test, SVC_HANDLE connection) {
         _tagSYSIO* buffer = test->DataBuffer(SYSDATA_TAG_UNCOMPRESSED, 5, 5);
         _tagSYSIO* const original = buffer;
         EXPECT_NE(EntOdsWriteBuffer(connection, kObject, &buffer), SVC_OK);
         EXPECT_EQ(buffer, original);
         _tagSYSIO* own = nullptr;
         EXPECT_EQ(SvcGetConnectionIOBuffer(connection, &own), SVC_OK);
         // The connection must have its own buffer back. If it still held the caller's, the
         // release below would free a buffer that the connection releases again later.
         EXPECT_NE(own, original);
         EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
       }},
      {"read",
       [](OdsClientTest* test, SVC_HANDLE connection) {
         _tagSYSIO* buffer = test->NewBuffer(SVC_PACKET_DEFAULT_LENGTH, 0x77);
         _tagSYSIO* const original = buffer;
         EXPECT_NE(EntOdsReadBuffer(connection, kObject, &buffer), SVC_OK);
         // The trade takes place only on success, so after the drop the caller still has the
         // buffer it came with.
         EXPECT_EQ(buffer, original);
         EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
       }},
      {"put of a write buffer",
       [](OdsClientTest*, SVC_HANDLE connection) {
         _tagSYSIO* lent = nullptr;
         ASSERT_EQ(EntOdsGetWriteBuffer(connection, kObject, &lent), SVC_OK);
         const SYSDATA header{SYSDATA_TAG_UNCOMPRESSED, 1, 0, 0, 8, 8, 0};
         ASSERT_EQ(OdsClsPut_SYSDATA(&header, SYSDATA_BYTES, PacketOf(lent) + 60), SVC_OK);
         EXPECT_NE(EntOdsPutWriteBuffer(connection, kObject, lent), SVC_OK);
         _tagSYSIO* own = nullptr;
         EXPECT_EQ(SvcGetConnectionIOBuffer(connection, &own), SVC_OK);
         // Here the buffer was the connection's from the start, so it has to be back there, and
         // the test releases nothing.
         EXPECT_EQ(own, lent);
       }},
      {"get of a read buffer",
       [](OdsClientTest*, SVC_HANDLE connection) {
         _tagSYSIO* out = nullptr;
         EXPECT_NE(EntOdsGetReadBuffer(connection, kObject, &out), SVC_OK);
         // With no buffer lent there is nothing to put back.
         EXPECT_EQ(out, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request follows from the case's name: "read" and "get of a read buffer" contain "read",
    // the two others do not. A new case needs a name that fits, or the drop is scripted for a
    // request it does not send.
    const uint32_t request = std::string(c.name).find("read") != std::string::npos
                                 ? ODS_REQUEST_READ_OBJECT
                                 : ODS_REQUEST_WRITE_OBJECT;
    Script(Stream(request), ZSD_STATUS_DROP);
    SVC_HANDLE connection = 0;
    // A connection for each case, since the drop uses it up; the fixture's own is left out of it.
    ASSERT_EQ(SvcAllocateConnectionEx(nullptr, "Test: Dropped", SVC_CONNECT_LOCAL, &connection),
              SVC_OK);
    // Read after the connection is allocated and again before it is released, so the connection's
    // buffer is in both figures and a difference comes from the call alone.
    const uint64_t before = BytesInUse();
    c.run(this, connection);
    // The connection keeps the one buffer it had, and no other is left.
    const uint64_t after = BytesInUse();
    EXPECT_LT(after, before + kMargin) << before << " before, " << after;
    EXPECT_EQ(SvcReleaseConnection(connection), SVC_OK);
  }
}

}  // namespace
