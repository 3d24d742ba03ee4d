// Tests of the restore and verify task against a scripted medium, a catalog that hands out
// items and records every signal, and a host that records what it is sent: what each object's
// records lead to, how damage and mismatches fail objects, and who may start the task.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../ltf/ltfstream.h"
#include "dcsxltf_int.h"
#include "dcsxsig_int.h"
#include "dcsxtask_int.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "fault_int.h"
#include "handle_fixture.h"
#include "sup/bytes.h"
#include "task_fixture.h"
#include "trace_int.h"
#include "traced_signals.h"

namespace {

using namespace dcs_fixture;
using namespace std::chrono_literals;

constexpr uint32_t kRestoreJob = 0x341;
constexpr uint32_t kVerifyJob = 0x342;
// Sets bit 56, so a position needs both of its 32-bit halves, and one that loses its upper half
// matches no record.
constexpr uint64_t kFrameKind = uint64_t{1} << 56;
constexpr SVC_HANDLE kHostTask = 77;
// Answered both by a seek beyond the medium and by a read at its end, and expected unchanged as
// the failure status of the object concerned.
constexpr uint32_t kEndOfData = 4042;

// One scripted record. Tests address records by their index in the medium, which PositionOf turns
// into a position.
struct MediumRecord {
  uint32_t tag;
  uint32_t logStrId;  // "OEND": the object's backup status
  uint32_t phyStrId;
  std::vector<uint8_t> data;
};

uint64_t PositionOf(size_t index) {
  // Record 3 lies at 0x0100000000000300, which a DCS_POSITION holds as first = 0x300 and second =
  // 0x01000000. The steps of 0x100 leave values between two records that belong to none.
  return kFrameKind | (uint64_t{index} * 0x100);
}

// What the catalog hands out for one DCS_SIG_RV_NEXT_ITEM; SignalTask writes these fields into the
// reply.
struct Item {
  SVC_GUID object;
  uint64_t position;
  SVC_HANDLE hostTask;
  uint32_t flags;
};

// The fields that tests look at, decoded from a signal on arrival. The whole bytes are kept beside
// it in World::records.
struct Sent {
  uint32_t code;
  SVC_GUID object;
  uint32_t slot;
  uint32_t status;
  uint64_t bytesDone;
};

// What the host saw of one object. The 0xDEAD in closeFlags tells an object that was not closed
// from one closed with 0 or 1024.
struct HostObject {
  uint32_t mode = 0;
  uint32_t closeFlags = 0xDEAD;
  bool closed = false;
  std::vector<std::vector<uint8_t>> written;  // data of each record sent
  std::deque<std::vector<uint8_t>> live;      // a verify's records of the live object
};

// The world the task sees; one at a time, reached through `g_world` by the call table.
struct World {
  // Held by the calls that share data with the waiting test. The drive calls use medium and cursor
  // without it, so a test has to fill the medium before the task starts.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MediumRecord> medium;
  size_t cursor = 0;
  std::deque<Item> items;
  std::vector<Sent> sent;
  uint32_t taskFlags = 0;
  uint32_t option = 0;
  uint32_t authenticate = SVC_OK;
  uint32_t connects = 0;
  uint32_t disconnects = 0;
  uint32_t catalogReleases = 0;
  std::map<SVC_HANDLE, HostObject> objects;
  std::vector<SVC_HANDLE> objectOrder;
  // Each AllocateObject takes the front list. Objects beyond the last list have no live records,
  // so their first read meets the end.
  std::deque<std::deque<std::vector<uint8_t>>> liveObjects;  // handed to objects in order
  SVC_HANDLE nextObject = 100;
  uint32_t writeFailure = SVC_OK;  // the next write answers this once
  bool changeMedium = false;
  uint32_t pausedAnswers = 0;  // flag checks answered "paused" before the task may go on
  bool ended = false;
  _tagDTBTKT ticket{};                        // the one authenticated
  SVC_HANDLE runView = 0;                     // the view bound
  std::vector<std::vector<uint8_t>> records;  // every signal as sent
  std::deque<uint32_t> pathAnswers;           // what the next path reads answer, then 0
  std::vector<std::string> hostEvents;        // path reads, opens and closes in their order

  // Takes no lock itself, because MediaId calls it with the mutex held and a std::mutex cannot be
  // locked twice by one thread. Tests call it after the task was stopped.
  uint32_t CountOf(uint32_t code) {
    uint32_t count = 0;
    for (const Sent& s : sent) count += s.code == code ? 1 : 0;
    return count;
  }
  std::vector<uint32_t> FailStatuses() {
    std::vector<uint32_t> statuses;
    for (const Sent& s : sent) {
      if (s.code == DCS_SIG_RV_OBJECT_FAILED) statuses.push_back(s.status);
    }
    return statuses;
  }
  // The first end signal counts. 0xDEAD means that none was sent, so a missing end cannot pass for
  // SVC_OK.
  uint32_t EndStatus() {
    for (const Sent& s : sent) {
      if (s.code == DCS_SIG_RV_DEVICE_END) return s.status;
    }
    return 0xDEAD;
  }
};

// The table's functions have no context argument and find the running test's world here. It has to
// be set before a task starts.
World* g_world = nullptr;

uint32_t AllocateContext(SVC_HANDLE* context) {
  *context = 11;
  return SVC_OK;
}
uint32_t Authenticate(SVC_HANDLE, const _tagDTBTKT* ticket) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  // Copied before the answer, so the ticket can be checked even when the test has it refused.
  g_world->ticket = *ticket;
  return g_world->authenticate;
}
uint32_t ConnectView(SVC_HANDLE, SVC_HANDLE runView, SVC_HANDLE* view) {
  {
    std::lock_guard<std::mutex> hold(g_world->mutex);
    g_world->runView = runView;
  }
  *view = runView;
  return SVC_OK;
}
uint32_t GetOption(SVC_HANDLE, const SVC_GUID*, uint32_t* value) {
  *value = g_world->option;
  return SVC_OK;
}
// A path names its object by the object id's first byte, which every byte of a test's id holds.
uint32_t GetPath(SVC_HANDLE, const SVC_GUID* object, uint32_t, _tagDTBPATH* path) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  World& w = *g_world;
  const uint8_t n = reinterpret_cast<const uint8_t*>(object)[0];
  uint32_t status = SVC_OK;
  // Each read uses up one scripted answer, and once the list is empty each read succeeds. {SVC_OK,
  // DTB_STATUS_NO_RIGHTS} thus fails the second read alone, and a third one works.
  if (!w.pathAnswers.empty()) {
    status = w.pathAnswers.front();
    w.pathAnswers.pop_front();
  }
  w.hostEvents.push_back("path " + std::to_string(n) + (status != SVC_OK ? " failed" : ""));
  // The path's first byte carries the object's number to OpenObject, which writes it into its
  // "open" event. An object opened with another one's path therefore shows up by number.
  if (status == SVC_OK) reinterpret_cast<uint8_t*>(path)[0] = n;
  return status;
}
void ReleaseCatalog(SVC_HANDLE, SVC_HANDLE) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  // Run expects exactly one release for each task, and a refused start has to make one too.
  ++g_world->catalogReleases;
}

// Plays the catalog's side of each signal: it notes the record, then turns the same buffer into
// the reply. The lock covers the whole exchange, so a test that waits for the end sees all signals
// sent before it.
uint32_t SignalTask(SVC_HANDLE, uint8_t* record) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  const uint32_t code = bytes::GetU32(record);
  // Offsets in the signal: object at 100, slot at 132, bytes done at 204, status at 212.
  w.sent.push_back({code, DtbGetObjectId(record + 100), bytes::GetU32(record + 132),
                    bytes::GetU32(record + 212), bytes::GetU64(record + 204)});
  w.records.emplace_back(record, record + DCS_SIG_RECORD_BYTES);
  // The record is both request and reply. It is cleared after both copies were taken, so the task
  // finds in it just what is put in below, not its own old fields.
  std::memset(record, 0, DCS_SIG_RECORD_BYTES);
  uint32_t flags = w.taskFlags;
  // Bit 1 of the flags means paused. The count goes down just for flag requests, so pausedAnswers
  // = 3 gives three paused answers and lets the fourth one through.
  if (code == DCS_SIG_RV_GET_FLAGS && w.pausedAnswers > 0) {
    --w.pausedAnswers;
    flags |= 1;
  }
  // Each reply carries the flags, whatever the signal was, so a stop set in taskFlags is seen with
  // the first answer.
  bytes::PutU32(record + 224, flags);
  if (code == DCS_SIG_RV_ALLOCATE_STREAM) record[116] = 0x5A;
  // With no items left the object, host task and position stay zero in the reply, and that is how
  // the task learns of the list's end.
  if (code == DCS_SIG_RV_NEXT_ITEM && !w.items.empty()) {
    const Item item = w.items.front();
    w.items.pop_front();
    DtbPutObjectId(record + 100, item.object);
    bytes::PutU64(record + 12, item.hostTask);
    bytes::PutU64(record + 156, item.position);
    bytes::PutU32(record + 176, item.flags);
  }
  // Set under the same lock that the waiting test holds while it checks, so the wake-up cannot be
  // missed.
  if (code == DCS_SIG_RV_DEVICE_END) {
    w.ended = true;
    w.changed.notify_all();
  }
  return SVC_OK;
}

uint32_t ConnectHost(SVC_HANDLE, const SVC_GUID*, const _tagDTBTKT*, SVC_HANDLE* connection,
                     SVC_HANDLE* dummy) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  // Counted first, so the handles are 901, 902 and so on, and a reconnect gets a handle of its
  // own.
  ++g_world->connects;
  *connection = 900 + g_world->connects;
  *dummy = 5;
  return SVC_OK;
}
void DisconnectHost(SVC_HANDLE, SVC_HANDLE) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  ++g_world->disconnects;
}
// The host serves only the task the item's ticket allocated.
uint32_t AllocateObject(SVC_HANDLE, SVC_HANDLE hostTask, SVC_HANDLE* object) {
  // Refused before anything is stored, so a wrong host task leaves objects and objectOrder empty.
  if (hostTask != kHostTask) return DTB_STATUS_NO_RIGHTS;
  std::lock_guard<std::mutex> hold(g_world->mutex);
  World& w = *g_world;
  *object = w.nextObject++;
  w.objects[*object] = HostObject{};
  // Keeps the order of allocation, so a test can reach its first or second object without knowing
  // the handles.
  w.objectOrder.push_back(*object);
  if (!w.liveObjects.empty()) {
    w.objects[*object].live = w.liveObjects.front();
    w.liveObjects.pop_front();
  }
  return SVC_OK;
}
uint32_t OpenObject(SVC_HANDLE, SVC_HANDLE object, uint32_t mode, uint32_t, uint32_t, uint32_t,
                    const _tagDTBPATH* path) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  g_world->objects[object].mode = mode;
  g_world->hostEvents.push_back("open " +
                                std::to_string(reinterpret_cast<const uint8_t*>(path)[0]));
  return SVC_OK;
}
// Reads the data length from byte 76 of the packet, where Fill puts it, and copies the data out,
// since the buffer belongs to the task and may be used again.
std::vector<uint8_t> DataOf(const _tagSYSIO* buffer) {
  const auto* packet = reinterpret_cast<const uint8_t*>(buffer + 1);
  const uint32_t size = bytes::GetU32(packet + 76);
  return std::vector<uint8_t>(packet + DCS_LTF_DATA_AT, packet + DCS_LTF_DATA_AT + size);
}
uint32_t WriteBuffer(SVC_HANDLE, SVC_HANDLE object, _tagSYSIO** buffer) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  // Gives the failure once and resets it in the same step, so the next write works. The refused
  // record does not appear in written.
  if (g_world->writeFailure != SVC_OK) return std::exchange(g_world->writeFailure, SVC_OK);
  g_world->objects[object].written.push_back(DataOf(*buffer));
  return SVC_OK;
}
// Builds a packet behind the buffer's header. The buffer needs room for DCS_LTF_DATA_AT bytes plus
// the data, because nothing here checks its size.
void Fill(_tagSYSIO* buffer, uint32_t tag, uint32_t logStrId, uint32_t phyStrId,
          const std::vector<uint8_t>& data) {
  auto* packet = reinterpret_cast<uint8_t*>(buffer + 1);
  std::memset(packet, 0, DCS_LTF_DATA_AT);
  bytes::PutU32(packet + 60, tag);
  bytes::PutU32(packet + 64, logStrId);
  bytes::PutU32(packet + 68, phyStrId);
  bytes::PutU32(packet + 76, static_cast<uint32_t>(data.size()));
  bytes::PutU32(packet + 80, static_cast<uint32_t>(data.size()));
  // An empty vector may give a null data(), which memcpy must not get even for a length of zero.
  if (!data.empty()) std::memcpy(packet + DCS_LTF_DATA_AT, data.data(), data.size());
}
uint32_t GetReadBuffer(SVC_HANDLE, SVC_HANDLE object, _tagSYSIO** buffer) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  auto& live = g_world->objects[object].live;
  // The host's answer once its object has no more records. A verify compares the two ends too: a
  // host with records left over fails the object as much as a differing byte.
  if (live.empty()) return 3085;
  // The buffer passes to the task, which gives it back through PutReadBuffer, where it is
  // released. Its size limits the live records of a test.
  uint32_t status = SvcAllocateIOBuffer(0x1000, buffer);
  if (status != SVC_OK) return status;
  Fill(*buffer, LtfTag("DATU"), 7, 1, live.front());
  live.pop_front();
  return SVC_OK;
}
uint32_t PutReadBuffer(SVC_HANDLE, SVC_HANDLE, _tagSYSIO* buffer) {
  return SvcReleaseIOBuffer(buffer);
}
uint32_t CloseObject(SVC_HANDLE, SVC_HANDLE object, uint32_t flags) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  g_world->objects[object].closeFlags = flags;
  g_world->objects[object].closed = true;
  g_world->hostEvents.push_back("close");
  return SVC_OK;
}
uint32_t ReleaseObject(SVC_HANDLE, SVC_HANDLE) {
  return SVC_OK;
}
uint32_t GetPosition(_tagDCSDEV*, uint32_t, DCS_POSITION* position) {
  // The position of the record that the next read will return, not of the one read last.
  const uint64_t value = PositionOf(g_world->cursor);
  *position = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  return SVC_OK;
}
// A position past the medium's end, as a drive answers a seek beyond its recorded data.
uint32_t SetPosition(_tagDCSDEV*, const DCS_POSITION* position) {
  // Puts the two halves together again, the lower one in first and the upper one in second, as
  // GetPosition split them.
  const uint64_t value = uint64_t{position->first} | uint64_t{position->second} << 32;
  // The bound includes size() itself: the place right behind the last record can be sought, and
  // the read there then meets the end of data.
  for (size_t i = 0; i <= g_world->medium.size(); ++i) {
    if (PositionOf(i) != value) continue;
    g_world->cursor = i;
    return SVC_OK;
  }
  // On a medium of three records, index 3 can be sought and fails at the read, while index 7 fails
  // here with the same status. A value between two records is a bad argument instead.
  return value > PositionOf(g_world->medium.size()) ? kEndOfData : uint32_t{SVC_BAD_ARGUMENT};
}
uint32_t ReadRecord(_tagDCSDEV*, _tagSYSIO** record) {
  World& w = *g_world;
  // At the end the cursor stays where it is, so reading again gives the same answer.
  if (w.cursor >= w.medium.size()) return kEndOfData;
  const MediumRecord& r = w.medium[w.cursor++];
  Fill(*record, r.tag, r.logStrId, r.phyStrId, r.data);
  return SVC_OK;
}
// The medium changes once the catalog's list ended the first time, if the test says so.
uint32_t MediaId(_tagDCSDEV*, SVC_GUID* media) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  *media = SVC_GUID{};
  // The first ask gets the test's single item and the second the end of the list, so from the
  // second on the medium reports another id. That id then stays, so the task sees one change and
  // not a new one at each look.
  if (g_world->changeMedium && g_world->CountOf(DCS_SIG_RV_NEXT_ITEM) >= 2) {
    std::memset(media, 0x77, sizeof *media);
  }
  return SVC_OK;
}

// Filled by position, so the order has to follow the members of DCS_RSTVER_CALLS.
const DCS_RSTVER_CALLS kCalls = {AllocateContext, Authenticate,   ConnectView, GetOption,
                                 GetPath,         ReleaseCatalog, SignalTask,  ConnectHost,
                                 DisconnectHost,  AllocateObject, OpenObject,  WriteBuffer,
                                 GetReadBuffer,   PutReadBuffer,  CloseObject, ReleaseObject,
                                 GetPosition,     SetPosition,    ReadRecord,  MediaId};

MediumRecord Begin(uint32_t phy) {
  return {LtfTag("OBGN"), 7, phy, {}};
}
MediumRecord Data(uint32_t phy, std::vector<uint8_t> bytes) {
  return {LtfTag("DATU"), 7, phy, std::move(bytes)};
}
// The backup status travels in the end record's logStrId field, so End(2, 5) ends stream 2 with
// status 5.
MediumRecord End(uint32_t phy, uint32_t status = 0) {
  return {LtfTag("OEND"), status, phy, {}};
}

class RstVerTest : public task_fixture::AllocatedDriveTest {
 protected:
  void SetUp() override {
    AllocatedDriveTest::SetUp();
    // A fatal failure in the base SetUp does not stop this function by itself, and the device may
    // then be missing.
    if (HasFatalFailure()) return;
    g_world = &world_;
    PrvDcsSetRstVerCalls(&kCalls);
  }

  void TearDown() override {
    // Stops the tasks while the table and g_world are still in place, because a running task uses
    // both. The check covers a SetUp that failed before it had a device.
    if (device_ != nullptr) SUP_IGNORE_STATUS(PrvDcsStopDeviceTasks(device_));
    PrvDcsSetRstVerCalls(nullptr);
    g_world = nullptr;
    AllocatedDriveTest::TearDown();
  }

  SVC_GUID Id(uint8_t n) {
    SVC_GUID id{};
    // All bytes are equal, so the id reads the same in any byte order and its first byte alone
    // tells the object's number.
    std::memset(&id, n, sizeof id);
    return id;
  }

  DCS_RSTVER_REQUEST Request(uint32_t jobClass) {
    DCS_RSTVER_REQUEST request{};
    request.device = handle_;
    request.task = 3;
    request.view = 4;
    request.jobClass = jobClass;
    request.ticket = ada_;
    request.job = Id(0xA0);
    request.drive = Object("A");
    request.media = Id(0xB0);
    return request;
  }

  // Within the fixture this name hides the struct Item, and the braces build the entry without
  // naming it. index counts medium records, so the item of an object is the index of its begin
  // record.
  void Item(uint8_t n, size_t index, uint32_t flags = 0, SVC_HANDLE task = kHostTask) {
    world_.items.push_back({Id(n), PositionOf(index), task, flags});
  }

  // Runs the task to its end.
  void Run(uint32_t jobClass) {
    // Starts the task and waits for its end signal, which comes before the task itself is gone.
    // The lock is let go in its own block, then the stop waits for the task, and after that the
    // world can be read without the lock.
    const DCS_RSTVER_REQUEST request = Request(jobClass);
    ASSERT_EQ(PrvTask_RunRstVer(device_, &request), SVC_OK);
    {
      std::unique_lock<std::mutex> hold(world_.mutex);
      ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
    }
    ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
    EXPECT_EQ(world_.catalogReleases, 1u);
  }

  World world_;
};

TEST_F(RstVerTest, AMediaOnlyVerifyReadsEveryObjectWithoutAHost) {
  // These option bits make the verify read the medium alone, so neither liveObjects nor a host
  // task matters.
  world_.option = 8 | 1;
  // Both objects use phyStrId 1 one after the other and so share a slot, which is why a single
  // stream is allocated for the two.
  world_.medium = {Begin(1), Data(1, {1, 2, 3}), End(1), Begin(1), Data(1, {4}), End(1)};
  Item(1, 0);
  Item(2, 3);
  ASSERT_NO_FATAL_FAILURE(Run(kVerifyJob));
  EXPECT_EQ(world_.connects, 0u);
  EXPECT_TRUE(world_.hostEvents.empty()) << "no path is read either";
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 2u);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_ALLOCATE_STREAM), 1u) << "the slot keeps its stream";
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_RELEASE_STREAM), 1u) << "released at the end";
  EXPECT_TRUE(world_.FailStatuses().empty());
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
  std::vector<uint64_t> done;
  for (const Sent& s : world_.sent) {
    if (s.code == DCS_SIG_RV_OBJECT_COMPLETE) done.push_back(s.bytesDone);
  }
  // The bytes start again for each object: 3 for the first and 1 for the second, not 4.
  EXPECT_EQ(done, (std::vector<uint64_t>{3, 1}));
}

TEST_F(RstVerTest, ARestoreSendsEveryRecordAndCommitsOnlyAGoodEnd) {
  // The second object starts at record 4, which is the index its item names, and ends with status
  // 5.
  world_.medium = {Begin(1), Data(1, {9, 9}), Data(1, {8}), End(1),
                   Begin(2), Data(2, {7}),    End(2, 5)};
  Item(1, 0);
  Item(2, 4);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  ASSERT_EQ(world_.objectOrder.size(), 2u);
  const HostObject& good = world_.objects[world_.objectOrder[0]];
  const HostObject& bad = world_.objects[world_.objectOrder[1]];
  EXPECT_EQ(good.mode, 3u);
  EXPECT_EQ(good.written, (std::vector<std::vector<uint8_t>>{{9, 9}, {8}}));
  // 1024 is the commit. The second object was sent its record as well, but the status in its end
  // turns the close into 0.
  EXPECT_EQ(good.closeFlags, 1024u);
  EXPECT_EQ(bad.closeFlags, 0u) << "a backup status in the end record abandons";
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 1u);
  EXPECT_EQ(world_.FailStatuses(), (std::vector<uint32_t>{5}));
  // A failed object is reported by its own signal and does not change how the task ends.
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

// Faults of the medium and of the host, each failing just the objects it touches.
struct FailCase {
  // Also used as the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  uint32_t jobClass;
  std::vector<MediumRecord> medium;
  // Record indexes, one for each item. The objects are numbered from 1 in this order.
  std::vector<size_t> items;
  std::deque<std::deque<std::vector<uint8_t>>> live;
  std::vector<uint32_t> failures;
  uint32_t completes;
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class RstVerFailTest : public RstVerTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RstVerFailTest, FailsTheObjectsConcernedAndGoesOn) {
  const FailCase& c = GetParam();
  world_.medium = c.medium;
  world_.liveObjects = c.live;
  uint8_t n = 1;
  for (size_t at : c.items) Item(n++, at);
  ASSERT_NO_FATAL_FAILURE(Run(c.jobClass));
  EXPECT_EQ(world_.FailStatuses(), c.failures);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), c.completes);
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
  uint32_t committed = 0;
  // An object left open (0xDEAD) or abandoned (0) does not count, so the sum equals the completes
  // just when each completed object was committed.
  for (const auto& entry : world_.objects) committed += entry.second.closeFlags == 1024u ? 1 : 0;
  EXPECT_EQ(committed, c.completes) << "only a whole object commits";
}

// Worked cases: an item at a record that is no begin fails with 4409, be it data or zeros. In
// BegunAgainBeforeItsEnd the begin at index 2 fails the open object with 4408 and still serves the
// second item. In the interleaved case the data of stream 200 belongs to neither open object, so
// the damage may be in either of them and both fail with 4409.
INSTANTIATE_TEST_SUITE_P(
    Faults, RstVerFailTest,
    ::testing::Values(FailCase{"NoObjectAtTheItem",
                               kRestoreJob,
                               {Data(1, {1}), Begin(1), End(1)},
                               {0, 1},
                               {},
                               {4409},
                               1},
                      // An append open cut the medium after the first object: what stood
                      // behind it is gone, where the append's zeros stand as much as past
                      // them, and inside an object as much as at its begin.
                      FailCase{"ItemPastTheMediumsEnd",
                               kVerifyJob,
                               {Begin(1), Data(1, {1}), End(1)},
                               {0, 3, 7},
                               {{{1}}},
                               {kEndOfData, kEndOfData},
                               1},
                      FailCase{"ZerosWhereTheItemBegan",
                               kVerifyJob,
                               {Begin(1), Data(1, {1}), End(1), {0, 0, 0, {}}, {0, 0, 0, {}}},
                               {0, 3},
                               {{{1}}},
                               {4409},
                               1},
                      FailCase{"MediumEndsInsideTheObject",
                               kVerifyJob,
                               {Begin(1), Data(1, {1})},
                               {0},
                               {{{1}, {2}}},
                               {kEndOfData},
                               0},
                      FailCase{"BegunAgainBeforeItsEnd",
                               kRestoreJob,
                               {Begin(1), Data(1, {1}), Begin(1), End(1)},
                               {0, 2},
                               {},
                               {4408},
                               1},
                      FailCase{"DamagedRecordBetweenInterleavedObjects",
                               kRestoreJob,
                               {Begin(1), Begin(2), Data(200, {1}), Data(1, {2}), End(1), End(2)},
                               {0, 1},
                               {},
                               {4409, 4409},
                               0},
                      FailCase{"HostLongerByOneRecord",
                               kVerifyJob,
                               {Begin(1), Data(1, {1}), End(1)},
                               {0},
                               {{{1}, {2}}},
                               {4410},
                               0},
                      FailCase{"HostDiffersInOneByte",
                               kVerifyJob,
                               {Begin(1), Data(1, {1, 2}), End(1)},
                               {0},
                               {{{1, 3}}},
                               {4410},
                               0},
                      FailCase{"HostMatches",
                               kVerifyJob,
                               {Begin(1), Data(1, {1, 2}), End(1)},
                               {0},
                               {{{1, 2}}},
                               {},
                               1}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// The pending item's path is read while the host finishes the object before it, so that its
// open need not wait for the catalog; each object opens with its own path, and a read ahead
// that failed is read again at the open, which fails the object as it would have.
struct PathCase {
  const char* name;
  uint32_t jobClass;
  std::vector<MediumRecord> medium;
  std::vector<std::pair<size_t, uint32_t>> items;  // position, item flags
  std::deque<std::deque<std::vector<uint8_t>>> live;
  std::deque<uint32_t> pathAnswers;
  // The exact order of the host's calls, which is what shows that a path was read before the close
  // of the object in front.
  std::vector<std::string> hostEvents;
  std::vector<uint32_t> failures;
  uint32_t completes;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class RstVerPathTest : public RstVerTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RstVerPathTest, ThePathsReadAheadOpenTheirOwnObjects) {
  const PathCase& c = GetParam();
  world_.medium = c.medium;
  world_.liveObjects = c.live;
  world_.pathAnswers = c.pathAnswers;
  uint8_t n = 1;
  // The numbers given here are the ones that appear in the events: the second item is object 2 and
  // gives "path 2" and "open 2".
  for (const auto& [at, flags] : c.items) Item(n++, at, flags);
  ASSERT_NO_FATAL_FAILURE(Run(c.jobClass));
  EXPECT_EQ(world_.hostEvents, c.hostEvents);
  EXPECT_EQ(world_.FailStatuses(), c.failures);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), c.completes);
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

// All three objects use phyStrId 1, so each later item has to wait for the slot until the object
// before it is finished. That wait is the time the read ahead makes use of.
const std::vector<MediumRecord> kThreeInOneSlot = {
    Begin(1), Data(1, {1}), End(1), Begin(1), Data(1, {2}), End(1), Begin(1), Data(1, {3}), End(1)};

// In the second case the answers run out after the failed read ahead, so the retry at the open
// succeeds. In the third case the retry fails too: object 2 is failed once, without an open or a
// close, and object 3 follows. In the verify case the item flagged 0x10 completes without any host
// event, which is why two live lists serve three items.
INSTANTIATE_TEST_SUITE_P(
    ReadAhead, RstVerPathTest,
    ::testing::Values(PathCase{"EachNextItemWhileTheHostFinishes",
                               kRestoreJob,
                               kThreeInOneSlot,
                               {{0, 0}, {3, 0}, {6, 0}},
                               {},
                               {},
                               {"path 1", "open 1", "path 2", "close", "open 2", "path 3", "close",
                                "open 3", "close"},
                               {},
                               3},
                      PathCase{"AFailedReadAheadIsReadAgainAtTheOpen",
                               kRestoreJob,
                               kThreeInOneSlot,
                               {{0, 0}, {3, 0}, {6, 0}},
                               {},
                               {SVC_OK, DTB_STATUS_NO_RIGHTS},
                               {"path 1", "open 1", "path 2 failed", "close", "path 2", "open 2",
                                "path 3", "close", "open 3", "close"},
                               {},
                               3},
                      PathCase{"APathThatCannotBeReadFailsItsObjectAtTheOpen",
                               kRestoreJob,
                               kThreeInOneSlot,
                               {{0, 0}, {3, 0}, {6, 0}},
                               {},
                               {SVC_OK, DTB_STATUS_NO_RIGHTS, DTB_STATUS_NO_RIGHTS},
                               {"path 1", "open 1", "path 2 failed", "close", "path 2 failed",
                                "path 3", "open 3", "close"},
                               {DTB_STATUS_NO_RIGHTS},
                               2},
                      PathCase{"NoneForAVerifysItemThatContactsNoHost",
                               kVerifyJob,
                               {Begin(1), Data(1, {1}), End(1), Begin(2), Data(2, {2}), End(2),
                                Begin(3), Data(3, {3}), End(3)},
                               {{0, 0}, {3, 0x10}, {6, 0}},
                               {{{1}}, {{3}}},
                               {},
                               {"path 1", "open 1", "close", "path 3", "open 3", "close"},
                               {},
                               3}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(RstVerTest, AHostLostMidObjectFailsItAbandonedAndTheNextObjectReconnects) {
  // The first write gets status 51 and later ones work, so the loss touches the first object
  // alone.
  world_.writeFailure = 51;
  world_.medium = {Begin(1), Data(1, {1}), End(1), Begin(1), Data(1, {2}), End(1)};
  Item(1, 0);
  Item(2, 3);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  EXPECT_EQ(world_.FailStatuses(), (std::vector<uint32_t>{51}));
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 1u);
  // The connection is not used again after the failure: the second object gets one of its own.
  EXPECT_EQ(world_.connects, 2u);
  ASSERT_EQ(world_.objectOrder.size(), 2u);
  EXPECT_EQ(world_.objects[world_.objectOrder[0]].closeFlags, 0u) << "abandoned, not committed";
  EXPECT_EQ(world_.objects[world_.objectOrder[1]].closeFlags, 1024u);
}

TEST_F(RstVerTest, AMediumChangeAsksTheCatalogForItemsAgain) {
  world_.changeMedium = true;
  world_.medium = {Begin(1), End(1)};
  // MediaId counts on exactly one item here: its change is due at the second ask, which has to be
  // the list's end.
  Item(1, 0);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  // First list end on the old medium, then once more on the new one.
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_NEXT_ITEM), 3u);
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

uint32_t g_pauses = 0;
// Stands in for the task's wait and returns at once, so the test does not spend the pauses in real
// time. Waits of another length pass the same point and are left out of the count.
uint64_t CountedPause(void*, uint64_t, uint64_t milliseconds, uint64_t) {
  if (milliseconds == 1000) ++g_pauses;
  return SVC_TIMEOUT;
}

TEST_F(RstVerTest, APausedJobIsAskedAgainAfterEachPauseUntilItGoesOn) {
  g_pauses = 0;
  PrvSetTestProbe(kDcsTaskWaitPoint, CountedPause, nullptr);
  // Three paused answers, each followed by one pause, then a fourth answer that lets the job go
  // on.
  world_.pausedAnswers = 3;
  world_.medium = {Begin(1), End(1)};
  Item(1, 0);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  // The probe is taken off once the run is over, so that tests after this one wait normally again.
  PrvClearTestPoint(kDcsTaskWaitPoint);
  EXPECT_EQ(g_pauses, 3u);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_GET_FLAGS), 4u) << "the first and one after each pause";
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 1u);
}

TEST_F(RstVerTest, TheCatalogHearsOfTheOpenObjectOnce2MiBWereRead) {
  const std::vector<uint8_t> mebibyte(1u << 20, 0x42);
  // After the second record 1 MiB and 1 byte were read, which is too little for a report. The
  // third brings it to 2 MiB and 1 byte and passes the mark, and the last single byte does not
  // cause another one.
  world_.medium = {Begin(1),          Data(1, mebibyte), Data(1, {1}),
                   Data(1, mebibyte), Data(1, {2}),      End(1)};
  Item(1, 0);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  std::vector<Sent> checks;
  for (const Sent& s : world_.sent) {
    if (s.code == DCS_SIG_RV_GET_FLAGS) checks.push_back(s);
  }
  ASSERT_EQ(checks.size(), 2u) << "the first and one after 2048 KB, not one per record";
  EXPECT_EQ(checks[1].slot, 1u);
  const SVC_GUID first = Id(1);
  EXPECT_EQ(std::memcmp(&checks[1].object, &first, sizeof first), 0);
  // 2097153 bytes: the two large records and the single byte between them.
  EXPECT_EQ(checks[1].bytesDone, (2u << 20) + 1) << "reported before the last record";
}

TEST_F(RstVerTest, AnItemOnAHostTaskOfAnotherTicketOpensNothing) {
  world_.medium = {Begin(1), End(1)};
  // 78 instead of the 77 that AllocateObject serves, so the host refuses before it has created an
  // object.
  Item(1, 0, 0, kHostTask + 1);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  EXPECT_EQ(world_.FailStatuses(), (std::vector<uint32_t>{DTB_STATUS_NO_RIGHTS}));
  EXPECT_TRUE(world_.objects.empty());
}

TEST_F(RstVerTest, WithItemsLeftOpenAtTheListEndReadingGoesOnToTheirEnd) {
  // Object 2 begins inside object 1. Its item is taken while the first is still open, so the
  // catalog's list ends with both objects unfinished.
  world_.medium = {Begin(1), Begin(2), Data(1, {1}), End(1), Data(2, {2}), End(2)};
  Item(1, 0);
  Item(2, 1);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 2u);
  EXPECT_EQ(world_.EndStatus(), SVC_OK);
}

TEST_F(RstVerTest, AStopFlagEndsTheTaskWith66BeforeAnyItem) {
  // Bit 2 asks for the stop. It comes with each reply, so the task learns of it before its first
  // ask for an item.
  world_.taskFlags = 2;
  world_.medium = {Begin(1), End(1)};
  Item(1, 0);
  ASSERT_NO_FATAL_FAILURE(Run(kRestoreJob));
  EXPECT_EQ(world_.EndStatus(), SVC_STOP_REQUESTED);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_NEXT_ITEM), 0u);
}

TEST_F(RstVerTest, ATicketTheCatalogRefusesIsTheStatusAndNothingStarts) {
  world_.authenticate = DTB_STATUS_NO_RIGHTS;
  // Taken before the start, to show below that a refused start gives back the pins it took on the
  // drive.
  const uint32_t pins = PinCount(drive1_);
  const DCS_RSTVER_REQUEST request = Request(kRestoreJob);
  EXPECT_EQ(PrvTask_RunRstVer(device_, &request), DTB_STATUS_NO_RIGHTS);
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  // The catalog context was allocated before the ticket was checked, so the refused start still
  // has to release it.
  EXPECT_EQ(world_.catalogReleases, 1u);
  EXPECT_TRUE(world_.sent.empty());
  EXPECT_TRUE(PinsSettleAt(drive1_, pins));
}

// The request as its bytes lie on the wire: the ticket and view reach the catalog, the job
// class chooses the verify, and the task, job, drive and medium are in every signal.
TEST_F(RstVerTest, TheRequestsFieldsReachTheTaskFromTheirOffsets) {
  world_.option = 8 | 1;  // media only: no host is needed
  world_.medium = {Begin(1), Data(1, {1, 2}), End(1)};
  Item(1, 0);
  std::vector<uint8_t> body(uint32_t{DCS_RSTVER_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  // Shifted back by the header's length, so the offsets below count from the start of the packet
  // as they do on the wire. The first one used is 20, where the body begins.
  uint8_t* at = body.data() - SVC_PACKET_HEADER_BYTES;
  bytes::PutU64(at + 20, handle_);
  // The values differ from field to field, and many from byte to byte, so a field read at a wrong
  // offset or in a wrong byte order does not match.
  bytes::PutU64(at + 28, 0x0102030405060708ull);  // task
  bytes::PutU64(at + 36, 0x4444);                 // view
  bytes::PutU64(at + 44, 0x5555);                 // job log
  bytes::PutU32(at + 52, 1700000000);             // start time
  bytes::PutU64(at + 56, 0x1111222233334444ull);  // ticket: issuer, connection, checks
  bytes::PutU64(at + 64, 0x5555666677778888ull);
  bytes::PutU32(at + 72, 0x99AABBCC);
  bytes::PutU32(at + 76, 0xDDEEFF00);
  bytes::PutU32(at + 80, kVerifyJob);
  DtbPutObjectId(at + 84, Id(0xA0));   // job
  // Deliberately not the id of the drive the handle stands for: the signals have to carry the id
  // from the request.
  DtbPutObjectId(at + 100, Id(0xD0));  // drive
  DtbPutObjectId(at + 116, Id(0xB0));  // medium
  ASSERT_EQ(Send(owner_, DCS_REQUEST_RSTVER, body).status, SVC_OK);
  {
    std::unique_lock<std::mutex> hold(world_.mutex);
    ASSERT_TRUE(world_.changed.wait_for(hold, 10s, [&] { return world_.ended; }));
  }
  ASSERT_EQ(PrvDcsStopDeviceTasks(device_), SVC_OK);
  EXPECT_EQ(world_.ticket.issuer, 0x1111222233334444ull);
  EXPECT_EQ(world_.ticket.connection, 0x5555666677778888ull);
  EXPECT_EQ(world_.ticket.check1, 0x99AABBCCu);
  EXPECT_EQ(world_.ticket.check2, 0xDDEEFF00u);
  EXPECT_EQ(world_.runView, 0x4444u);
  EXPECT_EQ(world_.connects, 0u) << "a verify, media only";
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 1u);
  ASSERT_FALSE(world_.records.empty());
  for (const std::vector<uint8_t>& record : world_.records) {
    // Adds the signal's code to a failure message, which otherwise would not tell which record of
    // the loop was wrong.
    SCOPED_TRACE(bytes::GetU32(record.data()));
    // The fields each signal shares: task at 4, job at 20, drive at 52, medium at 68.
    EXPECT_EQ(bytes::GetU64(record.data() + 4), 0x0102030405060708ull);
    EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(record.data() + 20), Id(0xA0)));
    EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(record.data() + 52), Id(0xD0)));
    EXPECT_TRUE(DtbSameObjectId(DtbGetObjectId(record.data() + 68), Id(0xB0)));
  }
}

TEST_F(RstVerTest, TheRequestIsServedOnlyToTheDrivesHolderAndWhole) {
  std::vector<uint8_t> body(uint32_t{DCS_RSTVER_REQUEST_BYTES} - SVC_PACKET_HEADER_BYTES);
  bytes::PutU64(body.data(), handle_);
  const SVC_HANDLE stranger = Remote();
  // Sent whole and with a valid handle, so the sender is the one thing wrong with it.
  EXPECT_EQ(Send(stranger, DCS_REQUEST_RSTVER, body).status, DTB_STATUS_NO_RIGHTS);
  // Covers each length below the full one, sent by the owner so that the length is the reason for
  // the refusal.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    std::vector<uint8_t> shorter(body.begin(), body.begin() + cut);
    EXPECT_EQ(Send(owner_, DCS_REQUEST_RSTVER, shorter).status, SVC_BAD_ARGUMENT) << cut;
  }
  EXPECT_EQ(PrvDcsTaskCount(), 0u);
  EXPECT_TRUE(world_.sent.empty());
}

// Every signal is traced as it is sent, in the task's own class: a restore's in 300, a verify's
// in 301, in the order the catalog got them.
struct TraceCase {
  uint32_t jobClass;
  uint32_t option;
  uint32_t traceClass;
};

class RstVerTraceTest : public RstVerTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(RstVerTraceTest, EverySignalIsTracedInTheTasksClassBeforeItIsSent) {
  const TraceCase& c = GetParam();
  world_.option = c.option;
  world_.medium = {Begin(1), Data(1, {1, 2}), End(1), Begin(2), Data(2, {3}), End(2)};
  Item(1, 0);
  Item(2, 3);
  handle_fixture::TraceLines trace;
  // The sink keeps a pointer to the local trace. Run is therefore called plainly, and the sink is
  // taken off before a failed run can leave the test.
  PrvSetTraceSink(&handle_fixture::TraceLines::Sink, &trace);
  Run(c.jobClass);
  PrvSetTraceSink(nullptr, nullptr);
  if (HasFatalFailure()) return;
  const std::vector<uint32_t> traced = traced_signals::Codes(trace, c.traceClass);
  std::vector<uint32_t> sent;
  for (const Sent& s : world_.sent) sent.push_back(s.code);
  // Compares whole lists, so a signal that is missing from the trace, traced twice or out of order
  // fails.
  EXPECT_EQ(traced, sent);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_OBJECT_COMPLETE), 2u);
  EXPECT_EQ(world_.CountOf(DCS_SIG_RV_DEVICE_END), 1u);
}

// The verify runs on the medium alone, so no live records have to be scripted for it and both
// kinds can share one medium.
INSTANTIATE_TEST_SUITE_P(Kinds, RstVerTraceTest,
                         ::testing::Values(TraceCase{kRestoreJob, 0, 300},
                                           TraceCase{kVerifyJob, 8 | 1, 301}));

}  // namespace
