// Backups: the queue's service order, the records each stream writes, the signals the catalog
// gets and the throttler's streams, against a catalog and a device controller of the test's
// own (the backup call table) and the test agent's objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_world.h"
#include "blocked_thread.h"
#include "conn_int.h"
#include "dccx_int.h"
#include "dcs/device.h"
#include "dcs/protocol.h"
#include "dtb/alert.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "handle_int.h"
#include "obj_fixture.h"
#include "osux_fixture.h"
#include "sup/instance.h"
#include "sup/service.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "testagent.h"

namespace {

using obj_fixture::OdsTest;
using namespace backup_world;  // NOLINT(google-build-using-namespace)

class BackupTest : public OdsTest {
 protected:
  void SetUp() override {
    OdsTest::SetUp();
    if (HasFatalFailure()) return;
    UseWorld(&world_, &kWorldCalls, &catalog_);
    {
      PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SupportInstance());
      ASSERT_EQ(support.status(), SVC_OK);
      support->objectId = Id(0xD0);
    }
    task_catalog::g_compression = 0;
    root_ = Add(Id(1), SVC_GUID{}, testagent::kDirectoryClass, "root", 0);
    _tagDTBTKT ticket{};
    ASSERT_EQ(PrvAllocateOdsTask(0, &job_, kCatalogTask, 0x99, 0, kStartTime, &ticket, &task_),
              SVC_OK);
  }

  void TearDown() override {
    for (ODS_BACKUP_STREAM* stream : made_) Drop(stream);
    if (task_ != 0) SUP_IGNORE_STATUS(PrvReleaseOdsTask(task_, 0));
    LeaveWorld();
    OdsTest::TearDown();
  }

  _tagODSTSK* Task() { return TaskRecord(task_); }

  // A catalog object under the parent; flags are the selection flags, the key its size.
  SVC_GUID Add(const SVC_GUID& id, const SVC_GUID& parent, uint32_t classId, const char* name,
               uint32_t flags, uint64_t key = 0) {
    return world_.Add(id, parent, classId, name, flags, key);
  }

  SVC_GUID File(uint32_t n, const std::string& name, const std::string& content, uint64_t key = 0) {
    testagent::SetContent(name, content);
    return Add(Id(n), root_, testagent::kFileClass, name.c_str(), ODS_SELECT_OBJECT, key);
  }

  // A stream of the task by hand, with its device slot and connection, queue entries ready.
  ODS_BACKUP_STREAM* MakeStream(bool startThread) {
    auto* stream = new ODS_BACKUP_STREAM();
    stream->taskHandle = task_;
    EXPECT_EQ(PrvGetOdsTaskEx(task_, &stream->task), SVC_OK);
    stream->device = kDevice;
    stream->deviceStream = kSlot;
    EXPECT_EQ(PrvAllocateObjectHandle(task_, &stream->object), SVC_OK);
    EXPECT_EQ(AllocateCursor(kTaskView, &stream->cursor), SVC_OK);
    EXPECT_EQ(LclAllocateQueueEntries(stream), SVC_OK);
    if (startThread) {
      EXPECT_EQ(LclStartQueueThread(stream), SVC_OK);
    }
    made_.push_back(stream);
    return stream;
  }

  void Drop(ODS_BACKUP_STREAM* stream) {
    LclReleaseQueue(stream);
    SUP_IGNORE_STATUS(PrvReleaseObjectHandle(stream->object));
    SUP_IGNORE_STATUS(ReleaseCursor(kTaskView, stream->cursor));
    SVC_HANDLE handle = stream->taskHandle;
    SUP_IGNORE_STATUS(PrvPutOdsTaskEx(handle, &stream->task));
    delete stream;
  }

  void Release(ODS_BACKUP_STREAM* stream) {
    made_.erase(std::find(made_.begin(), made_.end(), stream));
    Drop(stream);
  }

  // A stream whose every entry was written once, with the object, and none reported yet; null
  // when that failed.
  ODS_BACKUP_STREAM* EveryEntryWritten(const SVC_GUID& id) {
    ODS_BACKUP_STREAM* stream = MakeStream(false);
    for (uint32_t i = 0; i < ODS_QUEUE_ENTRIES; ++i) {
      if (Submit(stream, id) != SVC_OK) return nullptr;
    }
    if (LclStartQueueThread(stream) != SVC_OK) return nullptr;
    if (OdsClsWaitForStreamObjects(stream, 0) != SVC_OK) return nullptr;
    return world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).empty() ? stream : nullptr;
  }

  // Makes the object the stream's current one, its path from the catalog, and submits it.
  uint32_t Submit(ODS_BACKUP_STREAM* stream, const SVC_GUID& id) {
    EXPECT_EQ(GetObject(nullptr, &id, &stream->current), SVC_OK);
    EXPECT_EQ(GetPath(nullptr, &id, sizeof stream->path, &stream->path), SVC_OK);
    return OdsClsBackupObject(stream);
  }

  // The records' tags and, for the object records, the name of the object they were for.
  std::vector<uint32_t> Tags() {
    std::vector<uint32_t> tags;
    for (const Record& record : world_.Records()) tags.push_back(record.tag);
    return tags;
  }

  // The object ids of the signals of the code, in order.
  std::vector<std::string> ObjectsOf(uint32_t code) {
    std::vector<std::string> ids;
    for (const Signal& signal : world_.SignalsOf(code)) {
      ids.push_back(Key(signal.record.currentObjectId));
    }
    return ids;
  }

  uint32_t RunBackup(uint32_t enforce = 0) { return PrvTask_RunBackup(task_, enforce); }

  bool BackupEnded() { return backup_world::BackupEnded(task_); }

  static constexpr SVC_GUID kNone{};
  ODS_CATALOG_CALLS catalog_{};
  World world_;
  SVC_GUID job_ = Id(0xB0);
  SVC_GUID root_{};
  SVC_HANDLE task_ = 0;
  std::vector<ODS_BACKUP_STREAM*> made_;
};

constexpr uint32_t OBGN = ODS_RECORD_OBGN;
constexpr uint32_t OEND = ODS_RECORD_OEND;
constexpr uint32_t SBGN = ODS_RECORD_SBGN;
constexpr uint32_t SEND = ODS_RECORD_SEND;
constexpr uint32_t DATU = SYSDATA_TAG_UNCOMPRESSED;
constexpr uint32_t DATC = SYSDATA_TAG_COMPRESSED;

// ---- The queue ----

// Keys 5, 9, 1, 9, 3 queued before the thread takes any: largest first with equal keys in
// submission order; served one head, three tails, then the head again.
TEST_F(BackupTest, AnUnorderedQueueServesOneLargestThenThreeSmallest) {
  const uint64_t keys[] = {5, 9, 1, 9, 3};
  std::vector<SVC_GUID> ids;
  for (uint32_t i = 0; i < 5; ++i) {
    ids.push_back(File(10 + i, "k" + std::to_string(i), "", keys[i]));
  }
  ODS_BACKUP_STREAM* stream = MakeStream(false);
  ASSERT_EQ(OdsClsSetOrderEnforcement(stream, 0), SVC_OK);
  for (const SVC_GUID& id : ids) ASSERT_EQ(Submit(stream, id), SVC_OK);
  std::vector<SVC_GUID> queued;
  for (ODS_QUEUE_ENTRY* at = stream->queueList.first; at != nullptr; at = at->next) {
    queued.push_back(at->objectId);
  }
  const std::vector<SVC_GUID> expectQueued = {ids[1], ids[3], ids[0], ids[4], ids[2]};
  ASSERT_EQ(queued.size(), expectQueued.size());
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(Key(queued[i]), Key(expectQueued[i])) << i;

  ASSERT_EQ(LclStartQueueThread(stream), SVC_OK);
  ASSERT_EQ(OdsClsWaitForStreamObjects(stream, 0), SVC_OK);
  const std::vector<std::string> written = ObjectsOf(ODS_SIG_SET_CURRENT_OBJECT);
  const std::vector<std::string> expectWritten = {Key(ids[1]), Key(ids[2]), Key(ids[4]),
                                                  Key(ids[0]), Key(ids[3])};
  EXPECT_EQ(written, expectWritten);
}

TEST_F(BackupTest, OrderEnforcementWritesInSubmissionOrder) {
  const uint64_t keys[] = {5, 9, 1, 9, 3};
  struct Case {
    const char* name;
    uint32_t stream;
    uint32_t task;
  };
  const Case cases[] = {{"stream", 1, 0}, {"task", 0, 1}};
  uint32_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.signals.clear();
    std::vector<std::string> ids;
    ODS_BACKUP_STREAM* stream = MakeStream(false);
    ASSERT_EQ(OdsClsSetOrderEnforcement(stream, c.stream), SVC_OK);
    Task()->enforceOrder.store(c.task);
    for (uint64_t key : keys) {
      const SVC_GUID id = File(n, "o" + std::to_string(n), "", key);
      ++n;
      ids.push_back(Key(id));
      ASSERT_EQ(Submit(stream, id), SVC_OK);
    }
    ASSERT_EQ(LclStartQueueThread(stream), SVC_OK);
    ASSERT_EQ(OdsClsWaitForStreamObjects(stream, 0), SVC_OK);
    EXPECT_EQ(ObjectsOf(ODS_SIG_SET_CURRENT_OBJECT), ids);
    Release(stream);
    Task()->enforceOrder.store(0);
  }
}

TEST_F(BackupTest, ASkippedObjectQueuesNothing) {
  ODS_BACKUP_STREAM* stream = MakeStream(false);
  const SVC_GUID id =
      Add(Id(20), root_, testagent::kFileClass, "skip", ODS_SELECT_OBJECT | ODS_SELECT_SKIP);
  ASSERT_EQ(Submit(stream, id), SVC_OK);
  EXPECT_EQ(stream->queueList.first, nullptr);
}

// All 256 entries queued: the next submission waits until the thread frees one.
TEST_F(BackupTest, The257thSubmissionWaitsForAFreeEntry) {
  ODS_BACKUP_STREAM* stream = MakeStream(false);
  const SVC_GUID id = File(21, "many", "");
  for (uint32_t i = 0; i < ODS_QUEUE_ENTRIES; ++i) ASSERT_EQ(Submit(stream, id), SVC_OK);
  EXPECT_EQ(stream->freeList.first, nullptr);
  blocked_thread::Call last([&] { return Submit(stream, id); });
  EXPECT_TRUE(last.WaitUntilBlocked());
  EXPECT_FALSE(last.Ended());
  EXPECT_EQ(stream->noFreeCount, 1u);
  ASSERT_EQ(LclStartQueueThread(stream), SVC_OK);
  EXPECT_EQ(last.Result(), SVC_OK);
  ASSERT_EQ(OdsClsWaitForStreamObjects(stream, 0), SVC_OK);
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_SET_CURRENT_OBJECT).size(), ODS_QUEUE_ENTRIES + 1u);
}

// Once every entry was used, a submission reports the completion of the entry it takes, without
// waiting for the catalog's answer. A refusal of that report comes back when its slot comes round
// again: that submission answers the refusal and its entry goes back free, unwritten, and so does
// every later one.
TEST_F(BackupTest, AReportRefusedFailsTheSubmissionThatReusesItsSlotWhichQueuesNothing) {
  const SVC_GUID id = File(25, "recycled", "");
  ODS_BACKUP_STREAM* stream = EveryEntryWritten(id);
  ASSERT_NE(stream, nullptr);
  world_.answer = [](DTBTSK_SIG& record) -> uint32_t {
    return record.code == ODS_SIG_OBJECT_COMPLETE ? 4000u : uint32_t{SVC_OK};
  };
  EXPECT_EQ(Submit(stream, id), SVC_OK);
  world_.answer = nullptr;
  for (uint32_t i = 1; i < ODS_POSTED_REPORTS; ++i) EXPECT_EQ(Submit(stream, id), SVC_OK);
  EXPECT_EQ(Submit(stream, id), 4000u);
  EXPECT_EQ(Submit(stream, id), 4000u);
  EXPECT_EQ(OdsClsWaitForStreamObjects(stream, 0), 4000u);
  // The refused submissions wrote nothing, and the refused report is not sent again.
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_SET_CURRENT_OBJECT).size(),
            uint32_t{ODS_QUEUE_ENTRIES} + ODS_POSTED_REPORTS);
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).size(), uint32_t{ODS_POSTED_REPORTS});
}

// The end of the walk waits for every report's answer: a refusal among them is its result, and
// stays so for a wait that a caller passed over.
TEST_F(BackupTest, AReportRefusedIsTheResultOfTheNextWaitForTheStreamsObjects) {
  const SVC_GUID id = File(26, "reported", "");
  ODS_BACKUP_STREAM* stream = EveryEntryWritten(id);
  ASSERT_NE(stream, nullptr);
  world_.answer = [](DTBTSK_SIG& record) -> uint32_t {
    return record.code == ODS_SIG_OBJECT_COMPLETE ? 4001u : uint32_t{SVC_OK};
  };
  EXPECT_EQ(Submit(stream, id), SVC_OK);
  EXPECT_EQ(OdsClsWaitForStreamObjects(stream, 0), 4001u);
  world_.answer = nullptr;
  EXPECT_EQ(OdsClsWaitForStreamObjects(stream, 0), 4001u);
  EXPECT_EQ(Submit(stream, id), 4001u);
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).size(), 1u);
}

// Both are queued before the queue thread starts: a submission takes the entry freed last, so
// one made after the first object was written could take that object's entry.
TEST_F(BackupTest, AnObjectWaitGivesTheStoredStatusOr3020) {
  ODS_BACKUP_STREAM* stream = MakeStream(false);
  const SVC_GUID good = File(30, "good", "abc");
  const SVC_GUID bad = File(31, "bad", "abc");
  testagent::FailOpen("bad", 1234);
  ASSERT_EQ(Submit(stream, good), SVC_OK);
  ASSERT_EQ(Submit(stream, bad), SVC_OK);
  ASSERT_EQ(LclStartQueueThread(stream), SVC_OK);
  EXPECT_EQ(OdsClsWaitForObjectToComplete(stream, &good), SVC_OK);
  EXPECT_EQ(OdsClsWaitForObjectToComplete(stream, &bad), 1234u);
  const SVC_GUID never = Id(99);
  EXPECT_EQ(OdsClsWaitForObjectToComplete(stream, &never), ODS_STATUS_NOT_FOUND);
}

// ---- Records of one object ----

TEST_F(BackupTest, ObjectRecordsFollowTheObjectsRead) {
  struct Case {
    const char* name;
    std::string content;
    uint32_t failAfter;  // buffers before the read fails; ~0u: no failure
    uint32_t failOpen;
    uint32_t compression;
    std::vector<uint32_t> tags;
    uint32_t endStatus;          // OEND's logStrId
    uint32_t reported;           // signal 25 or 26
    uint32_t failStatus;         // signal 25's status
    uint32_t refuseCurrent = 0;  // the catalog's answer to the object's signal 24
  };
  const std::string big = obj_fixture::Random(3 * 1024 * 1024 + 17, 7);
  const Case cases[] = {
      {"empty", "", ~0u, 0, 0, {OBGN, DATU, OEND}, 0, ODS_SIG_OBJECT_COMPLETE, 0},
      {"failed open", "x", ~0u, 2222, 0, {}, 0, ODS_SIG_OBJECT_FAIL, 2222},
      // The attribute block, then the two data buffers the read gave before it failed.
      {"failed after two",
       big,
       2,
       0,
       0,
       {OBGN, DATU, DATU, DATU, OEND},
       4321,
       ODS_SIG_OBJECT_FAIL,
       4321},
      // The attribute block compresses; the random data goes out raw, marked as tried.
      {"incompressible",
       obj_fixture::Random(4096, 3),
       ~0u,
       0,
       1,
       {OBGN, DATC, DATU, OEND},
       0,
       ODS_SIG_OBJECT_COMPLETE,
       0},
      // The answer to signal 24 comes while the object's records go out: the end record and
      // the report carry the refusal.
      {"current object refused",
       "y",
       ~0u,
       0,
       0,
       {OBGN, DATU, DATU, OEND},
       3333,
       ODS_SIG_OBJECT_FAIL,
       3333,
       3333},
  };
  uint32_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "rec" + std::to_string(n);
    const SVC_GUID id = File(n++, name, c.content);
    if (c.failOpen != 0) testagent::FailOpen(name, c.failOpen);
    if (c.failAfter != ~0u) testagent::FailData(name, c.failAfter, 4321);
    task_catalog::g_compression = c.compression;
    std::memset(Task()->jobOptions + 16, 0, 4);
    bytes::PutU32(Task()->jobOptions + 16, c.compression);
    {
      std::lock_guard<std::mutex> hold(world_.mutex);
      world_.records.clear();
      world_.signals.clear();
    }
    world_.answer = [&c](DTBTSK_SIG& record) -> uint32_t {
      return record.code == ODS_SIG_SET_CURRENT_OBJECT ? c.refuseCurrent : uint32_t{SVC_OK};
    };
    ODS_BACKUP_STREAM* stream = MakeStream(true);
    ASSERT_EQ(Submit(stream, id), SVC_OK);
    ASSERT_EQ(OdsClsWaitForStreamObjects(stream, 0), SVC_OK);
    Release(stream);  // reports the completion
    world_.answer = nullptr;
    const std::vector<Record> records = world_.Records();
    std::vector<uint32_t> tags;
    for (const Record& record : records) tags.push_back(record.tag);
    EXPECT_EQ(tags, c.tags);
    for (const Record& record : records) {
      EXPECT_EQ(record.mode, 0u);
      EXPECT_EQ(record.phyStrId, kSlot);
      if (record.tag == OBGN) {
        EXPECT_EQ(record.compType, c.compression);
      }
      if ((record.tag == DATU || record.tag == DATC) && c.compression != 0) {
        EXPECT_EQ(record.compType, 1u);
      }
    }
    if (!records.empty() && records.back().tag == OEND) {
      EXPECT_EQ(records.back().logStrId, c.endStatus);
    }
    const std::vector<Signal> reported = world_.SignalsOf(c.reported);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(Key(reported[0].record.currentObjectId), Key(id));
    if (c.reported == ODS_SIG_OBJECT_FAIL) {
      EXPECT_EQ(bytes::GetU32(reported[0].bytes.data() + 212), c.failStatus);
    }
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_OBJECT_FAIL).size() +
                  world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).size(),
              1u);
  }
}

// Signal 26 names the object's records: the begin record's media and both frame positions.
TEST_F(BackupTest, TheCompletionCarriesTheRecordsPositions) {
  osux_fixture::TraceCapture trace;
  const SVC_GUID id = File(50, "placed", "some bytes");
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  ASSERT_EQ(Submit(stream, id), SVC_OK);
  ASSERT_EQ(OdsClsWaitForStreamObjects(stream, 0), SVC_OK);
  Release(stream);
  const std::vector<Record> records = world_.Records();
  ASSERT_GE(records.size(), 2u);
  ASSERT_EQ(records.front().tag, OBGN);
  ASSERT_EQ(records.back().tag, OEND);
  const std::vector<Signal> done = world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE);
  ASSERT_EQ(done.size(), 1u);
  const uint8_t* bytes = done[0].bytes.data();
  const SVC_GUID media = DtbGetObjectId(bytes + 140);
  EXPECT_EQ(Key(media), Key(Id(0xAAA)));
  EXPECT_EQ(bytes::GetU64(bytes + 156), records.front().position);
  EXPECT_EQ(bytes::GetU64(bytes + 164), records.back().position);
  EXPECT_EQ(bytes::GetU32(bytes + 0), ODS_SIG_OBJECT_COMPLETE);
  EXPECT_EQ(bytes::GetU64(bytes + 4), kCatalogTask);
  // The traces show the 64-bit task id and object key as numbers, and the fields after them
  // their own values.
  char signal[64];
  std::snprintf(signal, sizeof signal, "Ods: Signal %u on task %016llx",
                unsigned{ODS_SIG_OBJECT_COMPLETE}, static_cast<unsigned long long>(kCatalogTask));
  std::vector<std::string> texts;
  for (const auto& line : trace.Lines()) texts.push_back(line.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(signal)), texts.end())
      << testing::PrintToString(texts);
}

// Completions go out when an entry is taken back, so the walk may report one while the queue
// thread has begun the next object. Each completion carries at 204 the data bytes of its own
// object: the one reported then, and the last one, reported at the queue's release.
TEST_F(BackupTest, EachCompletionCarriesTheBytesOfItsOwnObject) {
  const SVC_GUID first = File(52, "first", obj_fixture::Random(300000, 5));
  const SVC_GUID second = File(53, "second", obj_fixture::Random(70000, 6));
  ODS_BACKUP_STREAM* stream = MakeStream(false);
  ASSERT_EQ(OdsClsSetOrderEnforcement(stream, 1), SVC_OK);
  ASSERT_EQ(Submit(stream, first), SVC_OK);
  ASSERT_EQ(Submit(stream, second), SVC_OK);
  std::atomic<uint32_t> pending{~0u};
  world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
    if (record.code == ODS_SIG_SET_CURRENT_OBJECT &&
        SvcCompareGuid(&record.currentObjectId, &second) == 0)
      pending.store(OdsClsSignalPendingComplete(stream));
    return SVC_OK;
  };
  ASSERT_EQ(LclStartQueueThread(stream), SVC_OK);
  ASSERT_EQ(OdsClsWaitForStreamObjects(stream, 0), SVC_OK);
  world_.answer = nullptr;
  EXPECT_EQ(pending.load(), SVC_OK);
  Release(stream);
  // The data bytes of each object, from its begin record to its end record.
  std::map<std::string, uint64_t> written;
  const SVC_GUID order[] = {first, second};
  size_t object = 0;
  for (const Record& record : world_.Records()) {
    ASSERT_LT(object, 2u) << "a record after the second object's end";
    if (record.tag == OBGN) written[Key(order[object])] = 0;
    if (record.tag == DATU || record.tag == DATC) written[Key(order[object])] += record.cmpSize;
    if (record.tag == OEND) ++object;
  }
  ASSERT_EQ(object, 2u);
  ASSERT_NE(written[Key(first)], written[Key(second)]);
  const std::vector<Signal> done = world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE);
  ASSERT_EQ(done.size(), 2u);
  for (const Signal& signal : done) {
    const std::string id = Key(signal.record.currentObjectId);
    EXPECT_EQ(bytes::GetU64(signal.bytes.data() + 204), written[id])
        << (id == Key(first) ? "first" : "second");
  }
}

// A buffer goes out with mode 0 and the stream's slot; tag 0 (raw data the compressor gave up
// on) goes out as "DATU"; an unknown tag or more than 1 MiB is refused.
TEST_F(BackupTest, DataRecordsCarryModeZeroAndAKnownTag) {
  struct Case {
    const char* name;
    uint32_t tag;
    uint32_t cmpSize;
    uint32_t status;
    uint32_t sentTag;
  };
  const Case cases[] = {
      {"compressed", DATC, 100, SVC_OK, DATC},
      {"stored", DATU, SYSDATA_MAX_DATA, SVC_OK, DATU},
      {"raw after a failed compression", 0, 100, SVC_OK, DATU},
      {"unknown tag", 0x41414141, 100, SVC_BAD_ARGUMENT, 0},
      {"over 1 MiB", DATU, SYSDATA_MAX_DATA + 1, SVC_BAD_ARGUMENT, 0},
  };
  ODS_BACKUP_STREAM stream{};
  stream.deviceStream = kSlot;
  _tagSYSIO* buffer = nullptr;
  ASSERT_EQ(SvcAllocateIOBuffer(ODS_POOL_CAPACITY, &buffer), SVC_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SYSDATA header{c.tag, 1, 99, 1, c.cmpSize, c.cmpSize, 4096};
    PrvSetHeader(buffer, header);
    bytes::PutU32(PrvPacket(buffer) + ODS_RECORD_MODE_AT, 1);
    SYSDATA sent{};
    EXPECT_EQ(LclPrepareDataRecord(&stream, buffer, &sent), c.status);
    if (c.status != SVC_OK) continue;
    const SYSDATA stored = PrvGetHeader(buffer);
    EXPECT_EQ(stored.tag, c.sentTag);
    EXPECT_EQ(stored.phyStrId, kSlot);
    EXPECT_EQ(stored.logStrId, 1u);
    EXPECT_EQ(stored.compType, 1u);
    EXPECT_EQ(stored.offset, 4096u);
    EXPECT_EQ(bytes::GetU32(PrvPacket(buffer) + ODS_RECORD_MODE_AT), 0u);
  }
  EXPECT_EQ(SvcReleaseIOBuffer(buffer), SVC_OK);
}

// ---- The records as the device controller receives them ----

// A device controller of the test's own in this process, reached by the shipped client calls:
// it answers a connect with kHandle and each LTF_WRITE with the next frame position and
// kMedia, and keeps every request as it came.
class Controller {
 public:
  static constexpr uint64_t kHandle = 0x0DC5000000AB12CDull;
  static constexpr uint64_t kFirstPosition = 0x30000;
  static constexpr uint32_t kInstanceType = 0x7006;
  struct Request {
    uint32_t command;
    std::vector<uint8_t> packet;  // the kernel's header included
    uint64_t position;            // given to an LTF_WRITE
  };

  Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller() {
    if (instance_ != 0) {
      EXPECT_EQ(SvcStopAndReleaseInstance(instance_), SVC_OK);
    }
    PrvDcsSetTargetResolver(nullptr);
    PrvDcsSetConnectionOpener(nullptr);
    Current() = nullptr;
  }

  uint32_t Start() {
    Current() = this;
    PrvDcsSetTargetResolver(Resolve);
    PrvDcsSetConnectionOpener(Open);
    const uint32_t status =
        SvcAllocateVirtualInstance(0, "dcs", kInstanceType, 0, Entry, &instance_);
    return status == SVC_OK ? SvcStartInstance(instance_, 0) : status;
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

  static SVC_GUID Media() { return Id(0xAAB); }

 private:
  static Controller*& Current() {
    static Controller* current = nullptr;
    return current;
  }

  // The device is its own target; the connection is one in this process.
  static uint32_t Resolve(SVC_HANDLE, const SVC_GUID* object, SVC_GUID* target,
                          _tagDTBTKT* ticket) {
    *target = *object;
    *ticket = {};
    return SVC_OK;
  }
  static uint32_t Open(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE* connection) {
    return PrvAllocateConnection(PRV_CONNECTION_LOCAL, connection);
  }

  static uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
    switch (command) {
      case IOCMD_START: {
        const uint32_t status = SvcRegisterService(instance, "dcs", DCS_SERVICE_ID, 0);
        return status == SVC_OK ? SvcUpdateLoadState(instance, INSTANCE_RUNNING) : status;
      }
      case IOCMD_STOP:
        SUP_IGNORE_STATUS(SvcDeregisterService(instance));
        SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPED));
        return SVC_OK;
      case SVC_IOCMD_SERVICE_REQUEST:
        return Current()->Serve(arguments);
      default:
        return SVC_NOT_HANDLED;
    }
  }

  uint32_t Serve(SVC_VARIANT* arguments) {
    const SVC_HANDLE connection = arguments[SVC_REQUEST_ARG_CONNECTION].value.handle;
    const uint32_t command = arguments[SVC_REQUEST_ARG_COMMAND].value.u32;
    const uint32_t length = arguments[SVC_REQUEST_ARG_LENGTH].value.u32;
    const auto* packet =
        static_cast<const uint8_t*>(arguments[SVC_REQUEST_ARG_PACKET].value.pointer);
    if (packet == nullptr || length < SVC_PACKET_HEADER_BYTES) return SVC_BAD_ARGUMENT;
    uint32_t total = SVC_PACKET_HEADER_BYTES;
    uint64_t position = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      switch (command) {
        case DCS_REQUEST_ALLOCATE:
          total = DCS_ALLOCATE_REPLY_BYTES;
          break;
        case DCS_REQUEST_LTF_WRITE:
          total = DCS_LTF_WRITE_REPLY_BYTES;
          position = kFirstPosition + written_++;
          break;
        case DCS_REQUEST_CONTROL_OBJECT:
          total = DCS_CONTROL_OBJECT_REPLY_BYTES;
          break;
        case DCS_REQUEST_RELEASE:
          break;
        default:
          return SVC_NOT_HANDLED;
      }
      requests_.push_back({command, std::vector<uint8_t>(packet, packet + length), position});
    }
    uint8_t* reply = nullptr;
    uint32_t status = SvcResizeConnectionBuffer(connection, total, &reply);
    if (status != SVC_OK) return status;
    std::memset(reply + SVC_PACKET_HEADER_BYTES, 0, total - SVC_PACKET_HEADER_BYTES);
    if (command == DCS_REQUEST_ALLOCATE) bytes::PutU64(reply + 20, kHandle);
    if (command == DCS_REQUEST_LTF_WRITE) {
      bytes::PutU64(reply + 28, position);
      const SVC_GUID media = Media();
      for (uint32_t word = 0; word < 4; ++word)
        bytes::PutU32(reply + 36 + 4 * word, media.data[word]);
      bytes::PutU32(reply + 52, 4000);
    }
    status = SvcSetCommandLength(reply, total);
    return status;
  }

  SVC_HANDLE instance_ = 0;
  std::mutex lock_;
  std::vector<Request> requests_;
  uint64_t written_ = 0;
};

constexpr ODS_BACKUP_CALLS ControllerCalls() {
  ODS_BACKUP_CALLS calls = kWorldCalls;
  calls.connectDevice = EntDcsConnectDevice;
  calls.disconnectDevice = EntDcsDisconnectDevice;
  calls.writeHeader = EntDcsLtfWriteHeader;
  calls.postBuffer = EntDcsLtfPostBuffer;
  calls.postHeader = EntDcsLtfPostHeader;
  calls.settleDevice = EntDcsSettleDeviceRequests;
  calls.flushWrite = EntDcsFlushWrite;
  return calls;
}
constexpr ODS_BACKUP_CALLS kControllerCalls = ControllerCalls();

// The fixed part of an LTF_WRITE from byte 20 as the protocol lays it down: the device handle,
// the reply's fields zero, mode 0, then the record header with the tag's four letters in
// their order, and at 84 the 64-bit offset.
std::vector<uint8_t> FixedPart(const char (&tag)[5], uint32_t logStrId, uint32_t phyStrId,
                               uint32_t compType, uint64_t offset) {
  std::vector<uint8_t> part(DCS_DATA_HEADER_BYTES, 0);
  bytes::PutU64(part.data() + 20, Controller::kHandle);
  std::memcpy(part.data() + 60, tag, 4);
  bytes::PutU32(part.data() + 64, logStrId);
  bytes::PutU32(part.data() + 68, phyStrId);
  bytes::PutU32(part.data() + 72, compType);
  bytes::PutU64(part.data() + 84, offset);
  return {part.begin() + SVC_PACKET_HEADER_BYTES, part.end()};
}

// A stream of two objects through the shipped client, compression on: the device controller
// gets the connect for the device the catalog named, the four kinds of header record with
// their fields at their offsets and nothing behind the fixed part, the data records between
// them, the flush after "SEND" and the disconnect; signal 26 names the positions and the
// medium its replies gave.
TEST_F(BackupTest, TheDeviceControllerReceivesTheRecordsAsLaidDown) {
  Controller controller;
  ASSERT_EQ(controller.Start(), SVC_OK);
  PrvOdsSetBackupCalls(&kControllerCalls);
  task_catalog::g_compression = 1;
  bytes::PutU32(Task()->jobOptions + 16, 1);
  world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
  const SVC_GUID good = File(76, "gold", obj_fixture::Text(5000));
  const SVC_GUID bad = File(77, "tarnished", obj_fixture::Text(size_t{3} << 20));
  testagent::FailData("tarnished", 1, 4321);
  world_.streams.push_back({Id(0x500), {root_}, 0, 0});
  ASSERT_EQ(RunBackup(1), SVC_OK);
  ASSERT_TRUE(BackupEnded());

  const std::vector<Controller::Request> got = controller.Requests();
  ASSERT_GE(got.size(), 4u);
  const Controller::Request& connect = got.front();
  ASSERT_EQ(connect.command, DCS_REQUEST_ALLOCATE);
  ASSERT_GE(connect.packet.size(), 40u);
  EXPECT_EQ(bytes::GetU32(connect.packet.data() + 20), 2u);  // connect to an allocated drive
  EXPECT_EQ(Key(DtbGetObjectId(connect.packet.data() + 24)), Key(Id(0x901)));
  EXPECT_EQ(got[got.size() - 2].command, DCS_REQUEST_CONTROL_OBJECT);
  EXPECT_EQ(got.back().command, DCS_REQUEST_RELEASE);

  std::vector<std::vector<uint8_t>> headers;
  std::vector<uint64_t> positions;  // of the header records
  size_t data = 0;
  for (size_t at = 1; at + 2 < got.size(); ++at) {
    SCOPED_TRACE(at);
    const Controller::Request& request = got[at];
    ASSERT_EQ(request.command, DCS_REQUEST_LTF_WRITE);
    const std::vector<uint8_t>& packet = request.packet;
    ASSERT_GE(packet.size(), size_t{DCS_DATA_HEADER_BYTES});
    const std::string tag(reinterpret_cast<const char*>(packet.data()) + 60, 4);
    if (tag == "DATC" || tag == "DATU") {
      ++data;
      EXPECT_EQ(bytes::GetU64(packet.data() + 20), Controller::kHandle);
      EXPECT_TRUE(std::all_of(packet.begin() + 28, packet.begin() + 60,
                              [](uint8_t byte) { return byte == 0; }));
      EXPECT_EQ(bytes::GetU32(packet.data() + 68), kSlot);
      EXPECT_EQ(bytes::GetU32(packet.data() + 72), 1u);
      EXPECT_EQ(packet.size(), size_t{DCS_DATA_HEADER_BYTES} + bytes::GetU32(packet.data() + 76));
      continue;
    }
    headers.emplace_back(packet.begin() + SVC_PACKET_HEADER_BYTES,
                         packet.begin() + DCS_DATA_HEADER_BYTES);
    positions.push_back(request.position);
    EXPECT_TRUE(std::all_of(packet.begin() + DCS_DATA_HEADER_BYTES, packet.end(), [](uint8_t byte) {
      return byte == 0;
    })) << tag;
  }
  const std::vector<std::vector<uint8_t>> expected = {
      FixedPart("SBGN", kStartTime, kSlot, 0, 0), FixedPart("OBGN", 0, kSlot, 1, 0),
      FixedPart("OEND", 0, kSlot, 0, 0),          FixedPart("OBGN", 0, kSlot, 1, 0),
      FixedPart("OEND", 4321, kSlot, 0, 0),       FixedPart("SEND", kStartTime, kSlot, 0, 0),
  };
  EXPECT_EQ(headers, expected);
  // Each object's attribute block and its data; the failing one's single buffer.
  EXPECT_GE(data, 4u);

  const std::vector<Signal> done = world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Key(done[0].record.currentObjectId), Key(good));
  ASSERT_EQ(positions.size(), expected.size());
  const uint8_t* completion = done[0].bytes.data();
  EXPECT_EQ(Key(DtbGetObjectId(completion + 140)), Key(Controller::Media()));
  EXPECT_EQ(bytes::GetU64(completion + 156), positions[1]);
  EXPECT_EQ(bytes::GetU64(completion + 164), positions[2]);
  const std::vector<Signal> failed = world_.SignalsOf(ODS_SIG_OBJECT_FAIL);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Key(failed[0].record.currentObjectId), Key(bad));
  EXPECT_EQ(bytes::GetU32(failed[0].bytes.data() + 212), 4321u);
  EXPECT_TRUE(world_.SignalsOf(ODS_SIG_STREAM_STOP).empty());
}

// ---- Streams ----

// A directory root with bit 27 and its files: the stream writes its sequence and each object
// once; the signals name the device at 52, the stream at 116, the slot at 132.
TEST_F(BackupTest, AStreamWritesBeginObjectsAndEnd) {
  world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
  const SVC_GUID a = File(60, "a", "alpha");
  const SVC_GUID b = File(61, "b", "");
  world_.streams.push_back({Id(0x500), {root_}, 0, 0});
  ASSERT_EQ(RunBackup(1), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  const std::vector<uint32_t> tags = Tags();
  const std::vector<uint32_t> expected = {SBGN, OBGN, DATU, DATU, OEND, OBGN, DATU, OEND, SEND};
  EXPECT_EQ(tags, expected);
  const std::vector<Record> records = world_.Records();
  EXPECT_EQ(records.front().logStrId, kStartTime);
  EXPECT_EQ(records.back().logStrId, kStartTime);
  // Reported when the free entries are taken back: each object once, in whatever order the
  // device's answers let the entries go back.
  std::vector<std::string> completed = ObjectsOf(ODS_SIG_OBJECT_COMPLETE);
  std::sort(completed.begin(), completed.end());
  std::vector<std::string> both{Key(a), Key(b)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(completed, both);
  const std::vector<uint32_t> codes = world_.Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), ODS_SIG_ALLOCATE_STREAM);
  EXPECT_EQ(codes.back(), ODS_SIG_RELEASE_STREAM);
  const std::vector<Signal> current = world_.SignalsOf(ODS_SIG_SET_CURRENT_OBJECT);
  ASSERT_EQ(current.size(), 2u);
  const uint8_t* bytes = current[0].bytes.data();
  EXPECT_EQ(bytes::GetU32(bytes), ODS_SIG_SET_CURRENT_OBJECT);
  EXPECT_EQ(bytes::GetU64(bytes + 4), kCatalogTask);
  EXPECT_EQ(Key(DtbGetObjectId(bytes + 20)), Key(job_));
  EXPECT_EQ(Key(DtbGetObjectId(bytes + 36)), Key(Id(0xD0)));
  EXPECT_EQ(Key(DtbGetObjectId(bytes + 52)), Key(Id(0x901)));
  EXPECT_EQ(Key(DtbGetObjectId(bytes + 84)), Key(root_));
  EXPECT_EQ(Key(DtbGetObjectId(bytes + 100)), Key(a));
  EXPECT_EQ(Key(DtbGetObjectId(bytes + 116)), Key(Id(0x500)));
  EXPECT_EQ(bytes::GetU32(bytes + 132), kSlot);
  EXPECT_EQ(world_.connects, 1u);
  EXPECT_EQ(world_.disconnects, 1u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
}

TEST_F(BackupTest, AStreamWithoutSelectedObjectsIsBeginAndEnd) {
  world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
  Add(Id(62), root_, testagent::kFileClass, "unselected", 0);
  world_.streams.push_back({Id(0x500), {root_}, 0, 0});
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{SBGN, SEND}));
}

// The same root in two streams: the first backs it up, the second has none left and is never
// told to the catalog.
TEST_F(BackupTest, ARootNamedTwiceIsWrittenOnce) {
  const SVC_GUID a = File(63, "once", "bytes");
  world_.streams.push_back({Id(0x500), {a}, 0, 0});
  world_.streams.push_back({Id(0x501), {a, a}, 0, 0});
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_STREAM).size(), 1u);
  for (const Signal& signal : world_.SignalsOf(ODS_SIG_ALLOCATE_STREAM)) {
    EXPECT_EQ(Key(signal.record.deviceId), Key(Id(0x500)));
  }
  EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_COMPLETE), (std::vector<std::string>{Key(a)}));
}

// 60 streams held at their first record: 51 exist, the throttler asks no further until one
// ends; then all 60 run, and the throttler's trace counts them.
TEST_F(BackupTest, AtMost51StreamsLiveAtOnce) {
  osux_fixture::TraceCapture trace;
  for (uint32_t i = 0; i < 60; ++i) {
    const SVC_GUID root = File(100 + i, "s" + std::to_string(i), "x");
    world_.streams.push_back({Id(0x600 + i), {root}, 0, 0});
  }
  world_.holdHeaders = true;
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(world_.Until([&] { return world_.live == ODS_STREAMS_LIVE; }));
  {
    std::lock_guard<std::mutex> hold(world_.mutex);
    EXPECT_EQ(world_.capacities.size(), size_t{ODS_STREAMS_LIVE});
    world_.holdHeaders = false;
  }
  world_.changed.notify_all();
  ASSERT_TRUE(BackupEnded());
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_STREAM).size(), 60u);
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_RELEASE_STREAM).size(), 60u);
  EXPECT_EQ(world_.mostLive, ODS_STREAMS_LIVE);
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_STREAM_CREATION_ERROR).size(), 0u);
  const std::vector<std::string> lines = trace.Texts(ODS_TRACE_BACKUP);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "OdsBkp: Started 60 stream(s)"), 1)
      << testing::PrintToString(lines);
  EXPECT_TRUE(trace.Texts(ODS_TRACE_CRITICAL).empty());
}

TEST_F(BackupTest, AStreamAnswerTooLargeForTheBufferIsAskedAgain) {
  const SVC_GUID a = File(70, "r1", "1");
  const SVC_GUID b = File(71, "r2", "2");
  const SVC_GUID c = File(72, "r3", "3");
  world_.streams.push_back({Id(0x500), {a, b, c}, 0, 0});
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  EXPECT_EQ(world_.capacities, (std::vector<uint32_t>{1, 3, 3}));
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_OBJECT_COMPLETE).size(), 3u);
}

// The count a stream answer names: up to 327,680 roots the buffer grows to it and the same
// stream is asked again; a larger count, or a second 123 for a buffer that already holds the
// count, ends the throttler with 36 and signal 30 (the node, 5111). The trace counts the
// streams started either way.
TEST_F(BackupTest, AStreamAnswersRootCountIsBounded) {
  struct Case {
    const char* name;
    uint32_t count;
    bool alwaysTooSmall;
    std::vector<uint32_t> capacities;
    bool fails;
  };
  const Case cases[] = {
      {"the most one answer carries", 327680, false, {1, 327680, 327680}, false},
      {"one more", 327681, false, {1}, true},
      {"a million", 1000000, false, {1}, true},
      {"too small again for a buffer that holds it", 3, true, {1, 3}, true},
  };
  const SVC_GUID a = File(73, "r1", "1");
  // Roots past the first repeat this one, which nothing selects: the stream keeps only `a`.
  const SVC_GUID unselected = Add(Id(74), root_, testagent::kFileClass, "r0", 0);
  uint32_t n = 0x500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.NewRun();
    World::Stream stream{Id(n++), {a, unselected}, 0, c.count};
    stream.alwaysTooSmall = c.alwaysTooSmall;
    world_.streams.push_back(stream);
    osux_fixture::TraceCapture trace;
    ASSERT_EQ(RunBackup(), SVC_OK);
    ASSERT_TRUE(BackupEnded());
    EXPECT_EQ(world_.capacities, c.capacities);
    const std::vector<Signal> failed = world_.SignalsOf(ODS_SIG_STREAM_CREATION_ERROR);
    const std::vector<std::string> lines = trace.Texts(ODS_TRACE_BACKUP);
    const std::vector<std::string> critical = trace.Texts(ODS_TRACE_CRITICAL);
    if (!c.fails) {
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(critical.empty()) << testing::PrintToString(critical);
      EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_STREAM).size(), 1u);
      EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_COMPLETE), (std::vector<std::string>{Key(a)}));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "OdsBkp: Started 1 stream(s)"), 1)
          << testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(bytes::GetU32(failed[0].bytes.data() + 212), 5111u);
    EXPECT_EQ(Key(DtbGetObjectId(failed[0].bytes.data() + 36)), Key(Id(0xD0)));
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_STREAM).size(), 0u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OdsBkp: Started 0 stream(s)"), 1)
        << testing::PrintToString(lines);
    // The failure's trace names the status, 36.
    ASSERT_EQ(critical.size(), 1u) << testing::PrintToString(critical);
    EXPECT_EQ(critical[0].rfind("OdsBkp: Failed to start one or more streams ", 0), 0u);
    EXPECT_NE(critical[0].find("36"), std::string::npos) << critical[0];
  }
}

// Two polls report two active streams: the stream waits and writes nothing until the third
// reports one.
TEST_F(BackupTest, WaitForLastWritesNothingWhileOthersAreActive) {
  const SVC_GUID a = File(74, "last", "1");
  world_.streams.push_back({Id(0x500), {a}, 1, 0});
  uint32_t polls = 0;
  bool wroteEarly = false;
  world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
    if (record.code == ODS_SIG_STREAM_POLL) {
      std::lock_guard<std::mutex> hold(world_.mutex);
      ++polls;
      if (polls <= 3 && !world_.records.empty()) wroteEarly = true;
      record.words[4] = polls < 3 ? 2 : 1;
    }
    return record.code == ODS_SIG_STREAM_STOP ? 2u : uint32_t{SVC_OK};
  };
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  EXPECT_FALSE(wroteEarly);
  EXPECT_GE(polls, 3u);
  EXPECT_EQ(world_.waitedMs, 2u * ODS_THROTTLE_MS);
  EXPECT_EQ(Tags().front(), SBGN);
}

// The device answers: an invalid device is asked for again each second; a busy init is tried
// again a second after it was asked, however long the catalog held its answer; a slot the
// controller cannot have gives the device back.
TEST_F(BackupTest, DeviceAnswersAreRepeatedOnTheClock) {
  struct Case {
    const char* name;
    uint32_t invalidDevices;
    uint32_t busyInits;
    uint32_t badSlots;
    uint32_t heldMs;  // how long the catalog held each busy answer
    uint32_t waited;
    uint32_t releases;  // signal 20 before the stream's own
  };
  const Case cases[] = {
      {"invalid device", 3, 0, 0, 0, 3 * ODS_SIGNAL_REPEAT_MS, 0},
      {"busy init", 0, 3, 0, 0, 3 * ODS_SIGNAL_REPEAT_MS, 0},
      // A held answer counts against the repeat: the asks stay a second apart.
      {"busy init held 300 ms", 0, 3, 0, 300, 3 * (ODS_SIGNAL_REPEAT_MS - 300), 0},
      {"busy init held a second", 0, 3, 0, ODS_SIGNAL_REPEAT_MS, 0, 0},
      {"slot 128", 0, 0, 1, 0, ODS_THROTTLE_MS, 1},
  };
  uint32_t n = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.NewRun();
    const SVC_GUID a = File(n, "d" + std::to_string(n), "1");
    world_.streams.push_back({Id(0x500 + n), {a}, 0, 0});
    ++n;
    uint32_t invalid = c.invalidDevices, busy = c.busyInits, bad = c.badSlots;
    world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
      std::lock_guard<std::mutex> hold(world_.mutex);
      if (record.code == ODS_SIG_ALLOCATE_DEVICE && invalid > 0) {
        --invalid;
        record.streamId = SVC_GUID{};
      }
      if (record.code == ODS_SIG_INIT_DEVICE && busy > 0) {
        --busy;
        world_.answeringMs += c.heldMs;
        return ODS_STATUS_DEVICE_BUSY;
      }
      if (record.code == ODS_SIG_INIT_DEVICE && bad > 0) {
        --bad;
        record.deviceStream = ODS_DEVICE_SLOT_MAX + 1;
      }
      return record.code == ODS_SIG_STREAM_STOP ? 2u : uint32_t{SVC_OK};
    };
    ASSERT_EQ(RunBackup(), SVC_OK);
    ASSERT_TRUE(BackupEnded());
    EXPECT_EQ(world_.waitedMs, c.waited);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_DEVICE).size(), 1u + c.invalidDevices + c.badSlots);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_INIT_DEVICE).size(), 1u + c.busyInits + c.badSlots);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_RELEASE_DEVICE).size(), 1u + c.releases);
    EXPECT_EQ(Tags(), (std::vector<uint32_t>{SBGN, OBGN, DATU, DATU, OEND, SEND}));
    for (const Record& record : world_.Records()) EXPECT_EQ(record.phyStrId, kSlot);
  }
}

// A refused record ends the pass without "SEND"; the catalog's answer to signal 27 decides:
// 0 runs the stream again on a new device, 2 ends it. Every object is reported once per pass.
TEST_F(BackupTest, ADeviceFailureStopsThePassAndTheCatalogDecides) {
  struct Case {
    const char* name;
    uint32_t refuse;
    uint32_t answer;
    uint32_t passes;
  };
  const Case cases[] = {
      {"start over", 4, 0, 2},
      {"stop", 4, 2, 1},
      {"stop at the first record", 1, 2, 1},
  };
  uint32_t n = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.NewRun();
    world_.children.clear();
    world_.refuseRecord = c.refuse;
    world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < 3; ++i, ++n) {
      ids.push_back(Key(File(n, "f" + std::to_string(n), "data" + std::to_string(n))));
    }
    world_.streams.push_back({Id(0x500 + n), {root_}, 0, 0});
    uint32_t stops = 0;
    world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
      if (record.code != ODS_SIG_STREAM_STOP) return SVC_OK;
      ++stops;
      return stops == 1 ? c.answer : 2;
    };
    ASSERT_EQ(RunBackup(1), SVC_OK);
    ASSERT_TRUE(BackupEnded());
    const std::vector<Signal> stopped = world_.SignalsOf(ODS_SIG_STREAM_STOP);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(bytes::GetU32(stopped[0].bytes.data() + 212), world_.refuseStatus);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_DEVICE).size(), c.passes);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_RELEASE_STREAM).size(), 1u);
    const std::vector<uint32_t> tags = Tags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), SEND), c.passes - 1);
    // Each pass reports each object once, failed or complete.
    std::map<std::string, uint32_t> reports;
    for (const std::string& id : ObjectsOf(ODS_SIG_OBJECT_FAIL)) ++reports[id];
    for (const std::string& id : ObjectsOf(ODS_SIG_OBJECT_COMPLETE)) ++reports[id];
    const std::vector<std::string> completed = ObjectsOf(ODS_SIG_OBJECT_COMPLETE);
    // The object whose record failed is reported in that pass; the walk may stop before it
    // submits the others, which that pass then does not report. A later pass reports all.
    uint32_t reported = 0;
    for (const std::string& id : ids) {
      reported += reports[id];
      if (c.refuse == 1) {
        EXPECT_EQ(reports[id], 0u);  // nothing was queued before the first record failed
      } else {
        EXPECT_LE(reports[id], c.passes);
        EXPECT_GE(reports[id], c.passes - 1);
      }
      if (c.passes == 2) {
        EXPECT_EQ(std::count(completed.begin(), completed.end(), id), 1);
      }
    }
    if (c.refuse != 1) {
      EXPECT_GE(reported, 1u + (c.passes - 1) * static_cast<uint32_t>(ids.size()));
    }
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
  }
}

// The device refuses every Nth record for the first two passes; the catalog answers the first
// signal 27 with 0 and the second with the row's answer, and the device then takes everything.
// A refused pass writes no "SEND", tells the catalog once with the device's status and reports
// each object at most once, the refused one failed with that status; a pass started over on a
// good device completes every object once; a stop leaves no object handle.
TEST_F(BackupTest, ADeviceRefusingEveryNthRecordFailsEachPassItMeets) {
  struct Case {
    const char* name;
    uint32_t every;
    uint32_t lastAnswer;      // to the second signal 27
    uint32_t completedFirst;  // objects written whole before the refusal, in each refused pass
    // Records on the medium in each refused pass when a header record is refused: nothing goes
    // behind it, not even the next object's begin record after a refused end record.
    uint32_t keptPerPass;
  };
  constexpr uint32_t kAnyKept = ~0u;  // a refused data record may have others sent behind it
  // A stream of three objects is SBGN, per object OBGN, two data records, OEND: every 2nd
  // refuses a begin record, every 3rd a data record, every 5th an end record, every 6th the
  // second object's begin after the first was written whole, and every 9th the second object's
  // end record, sent without waiting while the third object is due.
  const Case cases[] = {
      {"every 2nd, start over", 2, 0, 0, 1}, {"every 3rd, start over", 3, 0, 0, kAnyKept},
      {"every 5th, stop", 5, 2, 0, 4},       {"every 6th, start over", 6, 0, 1, 5},
      {"every 2nd, stop", 2, 2, 0, 1},       {"every 9th, start over", 9, 0, 1, 8},
  };
  constexpr uint32_t kRefusedPasses = 2;
  uint32_t n = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.NewRun();
    world_.children.clear();
    world_.refuseRecord = 0;
    world_.refuseEvery = c.every;
    world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < 3; ++i, ++n) {
      ids.push_back(Key(File(n, "e" + std::to_string(n), "data" + std::to_string(n))));
    }
    world_.streams.push_back({Id(0x500 + n), {root_}, 0, 0});
    uint32_t stops = 0;
    world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
      if (record.code != ODS_SIG_STREAM_STOP) return SVC_OK;
      if (++stops < kRefusedPasses) return SVC_OK;
      std::lock_guard<std::mutex> hold(world_.mutex);
      world_.refuseEvery = 0;
      return stops == kRefusedPasses ? c.lastAnswer : 2u;
    };
    ASSERT_EQ(RunBackup(1), SVC_OK);
    ASSERT_TRUE(BackupEnded());
    world_.answer = nullptr;
    const uint32_t passes = c.lastAnswer == 0 ? kRefusedPasses + 1 : kRefusedPasses;

    const std::vector<Signal> stopped = world_.SignalsOf(ODS_SIG_STREAM_STOP);
    ASSERT_EQ(stopped.size(), kRefusedPasses);
    for (const Signal& signal : stopped) {
      EXPECT_EQ(bytes::GetU32(signal.bytes.data() + 212), world_.refuseStatus);
    }
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_ALLOCATE_DEVICE).size(), passes);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_RELEASE_STREAM).size(), 1u);
    const std::vector<uint32_t> tags = Tags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), SBGN), passes);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), SEND), passes - kRefusedPasses);
    if (passes > kRefusedPasses) {
      EXPECT_EQ(tags.back(), SEND);
    }
    if (c.keptPerPass != kAnyKept) {
      std::vector<uint32_t> kept;
      for (uint32_t tag : tags) {
        if (tag == SBGN) kept.push_back(0);
        ASSERT_FALSE(kept.empty());
        ++kept.back();
      }
      ASSERT_EQ(kept.size(), passes);
      for (uint32_t pass = 0; pass < kRefusedPasses; ++pass) EXPECT_EQ(kept[pass], c.keptPerPass);
    }

    // The signals of each pass: a pass ends with its signal 27, the last one with the stream.
    struct Pass {
      std::map<std::string, uint32_t> reports;  // 25 and 26 per object
      std::vector<std::string> completed;
      std::vector<std::string> failed;
      std::vector<uint32_t> failStatus;
    };
    std::vector<Pass> seen(1);
    {
      std::lock_guard<std::mutex> hold(world_.mutex);
      for (const Signal& signal : world_.signals) {
        const uint32_t code = signal.record.code;
        const std::string id = Key(signal.record.currentObjectId);
        if (code == ODS_SIG_OBJECT_FAIL || code == ODS_SIG_OBJECT_COMPLETE)
          ++seen.back().reports[id];
        if (code == ODS_SIG_OBJECT_COMPLETE) seen.back().completed.push_back(id);
        if (code == ODS_SIG_OBJECT_FAIL) {
          seen.back().failed.push_back(id);
          seen.back().failStatus.push_back(bytes::GetU32(signal.bytes.data() + 212));
        }
        if (code == ODS_SIG_STREAM_STOP) seen.emplace_back();
      }
    }
    ASSERT_EQ(seen.size(), kRefusedPasses + 1);
    for (uint32_t pass = 0; pass < kRefusedPasses; ++pass) {
      SCOPED_TRACE("refused pass " + std::to_string(pass + 1));
      for (const auto& [id, count] : seen[pass].reports) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
        EXPECT_EQ(count, 1u);
      }
      // Those written whole before the refusal are complete; the object whose record was
      // refused fails with the device's status, as do those still queued behind it.
      const std::vector<std::string> before(ids.begin(), ids.begin() + c.completedFirst);
      EXPECT_EQ(seen[pass].completed, before);
      const std::vector<std::string>& failed = seen[pass].failed;
      EXPECT_NE(std::find(failed.begin(), failed.end(), ids[c.completedFirst]), failed.end());
      for (uint32_t status : seen[pass].failStatus) EXPECT_EQ(status, world_.refuseStatus);
    }
    const Pass& last = seen.back();
    if (passes > kRefusedPasses) {
      std::vector<std::string> completed = last.completed, all = ids;
      std::sort(completed.begin(), completed.end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(completed, all);
      EXPECT_TRUE(last.failStatus.empty());
    } else {
      EXPECT_TRUE(last.reports.empty());
    }
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
    std::lock_guard<std::mutex> hold(world_.mutex);
    EXPECT_EQ(world_.live, 0u);
    EXPECT_TRUE(world_.cursors.empty());
    EXPECT_EQ(world_.connects, world_.disconnects);
  }
}

// The data records of an object go out without waiting for their answers, at most a window of
// them unanswered. A record refused is seen when the window is full or at the object's end,
// whichever comes first: the object fails with the device's status and gets no "OEND", the
// records sent behind the refused one stay on the medium in the order they were sent, and the
// stream tells the catalog once. The clean row gives the object's layout the others refuse in.
TEST_F(BackupTest, ADataRecordRefusedInTheWindowFailsItsObjectBeforeItsEnd) {
  struct Case {
    const char* name;
    bool refuse;
    bool last;      // the object's last data record, else its second one
    size_t behind;  // data records the medium took after the refused one
  };
  const Case cases[] = {
      {"every record answered", false, false, 0},
      {"seen when the window is full", true, false, SVC_POSTED_WINDOW},
      {"seen at the object's end", true, true, 0},
  };
  constexpr size_t kDataMiB = 18;
  size_t cleanRecords = 0;
  uint32_t n = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.NewRun();
    world_.children.clear();
    world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
    std::string content(kDataMiB << 20, '\0');
    for (size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>(at * 131 + n);
    const std::string id = Key(File(n, "w" + std::to_string(n), content));
    ++n;
    world_.streams.push_back({Id(0x500 + n), {root_}, 0, 0});
    // SBGN, OBGN, the data records, OEND, SEND: the last data record is the third from the end.
    const uint32_t refused = !c.refuse ? 0u : c.last ? static_cast<uint32_t>(cleanRecords - 2) : 4u;
    world_.refuseRecord = refused;
    world_.answer = [](DTBTSK_SIG& record) -> uint32_t {
      return record.code == ODS_SIG_STREAM_STOP ? 2u : uint32_t{SVC_OK};
    };
    ASSERT_EQ(RunBackup(1), SVC_OK);
    ASSERT_TRUE(BackupEnded());
    world_.answer = nullptr;
    world_.refuseRecord = 0;

    const std::vector<Record> records = world_.Records();
    const std::vector<uint32_t> tags = Tags();
    if (!c.refuse) {
      ASSERT_GT(records.size(), 2 + SVC_POSTED_WINDOW + 3);
      EXPECT_EQ(tags.back(), SEND);
      EXPECT_EQ(tags[tags.size() - 2], OEND);
      EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_COMPLETE), std::vector<std::string>{id});
      cleanRecords = records.size();
      continue;
    }
    ASSERT_NE(cleanRecords, 0u);
    // Everything sent but the refused record, and nothing after the object's records.
    ASSERT_EQ(records.size(), refused - 1 + c.behind);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), OEND), 0);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), SEND), 0);
    // The data of one logical stream comes in the order it was read, one record short.
    std::vector<uint64_t> offsets;
    for (const Record& record : records) {
      if (record.tag == DATU && record.logStrId == records.back().logStrId) {
        offsets.push_back(record.offset);
      }
    }
    ASSERT_GE(offsets.size(), 2u);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end());
    EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_COMPLETE), std::vector<std::string>{});
    EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_FAIL), std::vector<std::string>{id});
    const std::vector<Signal> failed = world_.SignalsOf(ODS_SIG_OBJECT_FAIL);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(bytes::GetU32(failed[0].bytes.data() + 212), world_.refuseStatus);
    const std::vector<Signal> stopped = world_.SignalsOf(ODS_SIG_STREAM_STOP);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(bytes::GetU32(stopped[0].bytes.data() + 212), world_.refuseStatus);
  }
}

// ---- Checks and signals of a stream ----

TEST_F(BackupTest, ACancelBitInAnAnswerMakesTheNextCheck66) {
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  world_.answer = [](DTBTSK_SIG& record) -> uint32_t {
    record.taskFlags = ODS_TASK_CANCELLED;
    return SVC_OK;
  };
  ASSERT_EQ(PrvSig_BkpSetStreamRoot(stream), SVC_OK);
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), ODS_STATUS_CANCELLED);
  EXPECT_EQ(OdsClsCheckTaskCancel(stream->task, 0), ODS_STATUS_CANCELLED);
}

// Signal 24 goes out without waiting: its answer's task flags count once it is read.
TEST_F(BackupTest, ACancelBitInAPostedAnswerCountsOnceTheAnswerIsSettled) {
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  world_.answer = [](DTBTSK_SIG& record) -> uint32_t {
    if (record.code == ODS_SIG_SET_CURRENT_OBJECT) record.taskFlags = ODS_TASK_CANCELLED;
    return SVC_OK;
  };
  ODS_QUEUE_ENTRY entry{};
  entry.objectId = Id(0x77);
  ASSERT_EQ(PrvSig_BkpPostCurrentObject(stream, &entry), SVC_OK);
  // The answer is still on its way.
  EXPECT_EQ(stream->task->flags.load() & ODS_TASK_CANCELLED, 0u);
  EXPECT_EQ(PrvSig_BkpSettleCurrentObject(stream), SVC_OK);
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), ODS_STATUS_CANCELLED);
  EXPECT_EQ(OdsClsCheckTaskCancel(stream->task, 0), ODS_STATUS_CANCELLED);
  // A settle with nothing owed answers at once.
  EXPECT_EQ(PrvSig_BkpSettleCurrentObject(stream), SVC_OK);
}

// The release cancels the task while a stream waits for the catalog's answer: an answer that
// pauses the task must not take that cancel back, or the paused streams would never end.
TEST_F(BackupTest, AnAnswerGivenBeforeALocalCancelDoesNotUndoIt) {
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  _tagODSTSK* task = stream->task;
  world_.answer = [task](DTBTSK_SIG& record) -> uint32_t {
    task->flags.fetch_or(ODS_TASK_CANCELLED);
    record.taskFlags = ODS_TASK_PAUSED;
    return SVC_OK;
  };
  ASSERT_EQ(PrvSig_BkpSetStreamRoot(stream), SVC_OK);
  ASSERT_NE(task->flags.load() & ODS_TASK_CANCELLED, 0u);
  EXPECT_NE(task->flags.load() & ODS_TASK_PAUSED, 0u);
  EXPECT_EQ(OdsClsCheckTaskCancel(task, 0), ODS_STATUS_CANCELLED);
}

TEST_F(BackupTest, ThePollThresholdFollowsTheRateAndStaysBounded) {
  struct Case {
    uint32_t previous;
    uint32_t rate;
    uint32_t threshold;
  };
  const Case cases[] = {
      {0, 0, 0},
      {100, 300, 2000},
      {0xFFFFFFFF, 0xFFFFFFFF, ODS_POLL_THRESHOLD_MAX},
      {0, 61441, ODS_POLL_THRESHOLD_MAX},
  };
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    stream->previousRate.store(c.previous);
    stream->rate.store(c.rate);
    const size_t before = world_.SignalsOf(ODS_SIG_STREAM_POLL).size();
    ASSERT_EQ(OdsClsCheckTaskFlagsEx(stream, 1), SVC_OK);
    EXPECT_EQ(world_.SignalsOf(ODS_SIG_STREAM_POLL).size(), before + 1);
    EXPECT_EQ(stream->threshold.load(), c.threshold);
    EXPECT_EQ(stream->previousRate.load(), c.rate);
  }
  // Below the threshold nothing is sent.
  stream->threshold.store(100);
  stream->sinceSignal.store(99);
  const size_t before = world_.SignalsOf(ODS_SIG_STREAM_POLL).size();
  ASSERT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_STREAM_POLL).size(), before);
}

// A check's poll goes out without waiting: while its answer is owed the checks send no other,
// its answer counts at a later check, and a refusal is that check's status.
TEST_F(BackupTest, AChecksPollIsAnsweredAtALaterCheck) {
  constexpr uint32_t kRefused = 1001;
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  uint32_t pollStatus = SVC_OK;
  world_.answer = [&pollStatus](DTBTSK_SIG& record) -> uint32_t {
    if (record.code != ODS_SIG_STREAM_POLL) return SVC_OK;
    record.words[4] = 3;
    return pollStatus;
  };
  const auto polls = [&] { return world_.SignalsOf(ODS_SIG_STREAM_POLL).size(); };
  // A signal that waits for its answer reads the answers owed before it.
  const auto deliver = [&] { ASSERT_EQ(PrvSig_BkpSetStreamRoot(stream), SVC_OK); };
  ASSERT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  EXPECT_EQ(polls(), 1u);
  deliver();
  EXPECT_EQ(stream->activeStreams.load(), 3u);
  pollStatus = kRefused;
  ASSERT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  EXPECT_EQ(polls(), 2u);
  deliver();
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), kRefused);
  EXPECT_EQ(polls(), 2u);
  // The refusal was told once; the next check polls again.
  pollStatus = SVC_OK;
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  EXPECT_EQ(polls(), 3u);
  // A cancel in a posted poll's answer is the check's once the answer is read.
  world_.answer = [](DTBTSK_SIG& record) -> uint32_t {
    if (record.code == ODS_SIG_STREAM_POLL) record.taskFlags = ODS_TASK_CANCELLED;
    return SVC_OK;
  };
  ASSERT_EQ(SettleSignals(kTaskView), SVC_OK);
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), SVC_OK);
  EXPECT_EQ(polls(), 4u);
  ASSERT_EQ(SettleSignals(kTaskView), SVC_OK);
  EXPECT_EQ(OdsClsCheckTaskFlags(stream), ODS_STATUS_CANCELLED);
}

// A submission after the queue thread stopped on a device failure answers at once.
TEST_F(BackupTest, ASubmissionAfterTheQueueStoppedReturnsAtOnce) {
  world_.refuseRecord = 1;
  ODS_BACKUP_STREAM* stream = MakeStream(true);
  const SVC_GUID a = File(95, "first", "x");
  ASSERT_EQ(Submit(stream, a), SVC_OK);
  EXPECT_EQ(OdsClsWaitForStreamObjects(stream, 0), world_.refuseStatus);
  EXPECT_EQ(Submit(stream, a), world_.refuseStatus);
  Release(stream);
  EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_FAIL), (std::vector<std::string>{Key(a)}));
}

TEST_F(BackupTest, RunBackupRefusesADummyTask) {
  SVC_HANDLE dummy = 0;
  _tagDTBTKT ticket{};
  ASSERT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &dummy), SVC_OK);
  EXPECT_EQ(PrvTask_RunBackup(dummy, 0), SVC_BAD_ARGUMENT);
  EXPECT_EQ(PrvReleaseDummyOdsTask(dummy), SVC_OK);
}

// The release cancels the backup and waits for its threads: nothing is left behind.
TEST_F(BackupTest, ReleasingTheTaskEndsItsBackup) {
  for (uint32_t i = 0; i < 20; ++i) {
    const SVC_GUID root = File(200 + i, "t" + std::to_string(i), obj_fixture::Text(100000));
    world_.streams.push_back({Id(0x700 + i), {root}, 0, 0});
  }
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(world_.Until([&] { return world_.live >= 1; }));
  ASSERT_EQ(PrvReleaseOdsTask(task_, 0), SVC_OK);
  task_ = 0;
  EXPECT_EQ(HandleCount(ODS_HANDLE_TASK), 0u);
  EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
  std::lock_guard<std::mutex> hold(world_.mutex);
  EXPECT_EQ(world_.live, 0u);
  EXPECT_TRUE(world_.cursors.empty());
}

// ---- Task messages ----

using testagent::ClassMessage;

uint32_t Message(SVC_HANDLE task, uint32_t message) {
  return PrvOdsTaskMessage(message, task);
}

// Each class that began an activity is told its end once, from the highest class down; a
// second begin calls no class again.
TEST_F(BackupTest, TaskMessagesBeginAndEndEachClassOnce) {
  const uint32_t dir = testagent::kDirectoryClass, file = testagent::kFileClass;
  struct Case {
    const char* name;
    std::vector<uint32_t> messages;
    std::vector<ClassMessage> seen;
  };
  const Case cases[] = {
      {"backup twice",
       {ODS_MSG_BEGIN_BACKUP, ODS_MSG_BEGIN_BACKUP, ODS_MSG_END_BACKUP, ODS_MSG_END_BACKUP},
       {{IOCMD_ODS_BEGIN_BACKUP, dir},
        {IOCMD_ODS_BEGIN_BACKUP, file},
        {IOCMD_ODS_END_BACKUP, file},
        {IOCMD_ODS_END_BACKUP, dir}}},
      {"snapshot",
       {ODS_MSG_BEGIN_SNAPSHOT, ODS_MSG_END_SNAPSHOT},
       {{IOCMD_ODS_BEGIN_SNAPSHOT, dir},
        {IOCMD_ODS_BEGIN_SNAPSHOT, file},
        {IOCMD_ODS_END_SNAPSHOT, file},
        {IOCMD_ODS_END_SNAPSHOT, dir}}},
      {"verify",
       {ODS_MSG_BEGIN_VERIFY, ODS_MSG_END_VERIFY},
       {{IOCMD_ODS_BEGIN_VERIFY, dir},
        {IOCMD_ODS_BEGIN_VERIFY, file},
        {IOCMD_ODS_END_VERIFY, file},
        {IOCMD_ODS_END_VERIFY, dir}}},
      {"end without begin", {ODS_MSG_END_RESTORE}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testagent::Reset();
    for (std::atomic<uint32_t>& bits : Task()->classBits) bits.store(0);
    for (uint32_t message : c.messages) EXPECT_EQ(Message(task_, message), SVC_OK);
    std::vector<ClassMessage> seen;
    for (const ClassMessage& message : testagent::ClassMessages()) {
      if (message.command != IOCMD_ODS_ADD_FILTER) seen.push_back(message);
    }
    EXPECT_EQ(seen, c.seen);
  }
  EXPECT_EQ(Task()->verify, 1u);
  // The restore selection's bit is never cleared.
  EXPECT_EQ(Message(task_, ODS_MSG_RESTORE_SELECTION), SVC_OK);
  EXPECT_EQ(Message(task_, ODS_MSG_BEGIN_RESTORE), SVC_OK);
  EXPECT_EQ(Message(task_, ODS_MSG_END_RESTORE), SVC_OK);
  for (uint32_t classId : {dir, file}) {
    EXPECT_EQ(Task()->classBits[classId].load(), uint32_t{ODS_BEGIN_RESTORE_SELECTION});
  }
  EXPECT_EQ(Message(task_, 99), SVC_NOT_HANDLED);
  // No task: nothing is sent.
  testagent::Reset();
  EXPECT_NE(Message(0x4242, ODS_MSG_BEGIN_BACKUP), SVC_OK);
  EXPECT_TRUE(testagent::ClassMessages().empty());
}

// A class driver's line goes to its task's job log, in the error section; a task without a job
// log (this fixture's) and no task at all are refused and write nothing.
TEST_F(BackupTest, AClassDriversLineGoesToTheJobLogOfItsTask) {
  _tagDTBTKT ticket{};
  SVC_HANDLE logged = 0;
  ASSERT_EQ(PrvAllocateOdsTask(0, &job_, kCatalogTask, 0x99, 0x10C, kStartTime, &ticket, &logged),
            SVC_OK);
  {
    std::lock_guard<std::mutex> hold(world_.mutex);
    world_.journal.clear();
  }
  EXPECT_EQ(OdsClsLogStringError(TaskRecord(logged), 3027, "host/File System/C:/pipe"), SVC_OK);
  EXPECT_EQ(OdsClsLogStringError(Task(), 3266, "no job log"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OdsClsLogStringError(nullptr, 3266, "no task"), SVC_BAD_ARGUMENT);
  EXPECT_EQ(OdsClsLogStringError(TaskRecord(logged), 3266, nullptr), SVC_BAD_ARGUMENT);
  EXPECT_EQ(world_.journal, std::vector<std::string>{"log 3027 host/File System/C:/pipe"});
  EXPECT_EQ(PrvReleaseOdsTask(logged, 0), SVC_OK);
}

// The restore's end raises the reboot alerts the objects asked for, 3254 before 3255, each
// followed by its job-log line; in recovery mode none.
TEST_F(BackupTest, EndRestoreRaisesTheRebootAlerts) {
  Add(Id(0xD0), SVC_GUID{}, 1027, "hostA", 0);
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t drMode;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"both", 6, 0, {"alert 3254", "log 3254 hostA", "alert 3255", "log 3255 hostA"}},
      {"node only", 2, 0, {"alert 3255", "log 3255 hostA"}},
      {"none", 0, 0, {}},
      {"recovery mode", 6, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(world_.mutex);
      world_.journal.clear();
      world_.alerts.clear();
      world_.drMode = c.drMode;
    }
    testagent::Reset();
    Task()->restoreEndFlags.store(c.flags);
    ASSERT_EQ(Message(task_, ODS_MSG_BEGIN_RESTORE), SVC_OK);
    ASSERT_EQ(Message(task_, ODS_MSG_END_RESTORE), SVC_OK);
    EXPECT_EQ(world_.journal, c.journal);
    const std::vector<ClassMessage> seen = testagent::ClassMessages();
    EXPECT_EQ(std::count(seen.begin(), seen.end(),
                         ClassMessage{IOCMD_ODS_END_RESTORE, testagent::kFileClass}),
              1);
  }
  // The records of the first case, byte by byte.
  world_.drMode = 0;
  world_.alerts.clear();
  Task()->restoreEndFlags.store(6);
  ASSERT_EQ(Message(task_, ODS_MSG_BEGIN_RESTORE), SVC_OK);
  ASSERT_EQ(Message(task_, ODS_MSG_END_RESTORE), SVC_OK);
  ASSERT_EQ(world_.alerts.size(), 2u);
  std::vector<uint8_t> first(DTB_ALERT_RECORD_BYTES), second(DTB_ALERT_RECORD_BYTES);
  bytes::PutU32(first.data(), 3254);
  bytes::PutU32(first.data() + 4, 0x11020001);
  DtbPutObjectId(first.data() + 8, job_);
  DtbPutObjectId(first.data() + 24, Id(0xD0));
  bytes::PutU32(second.data(), 3255);
  bytes::PutU32(second.data() + 4, 0x1020001);
  DtbPutObjectId(second.data() + 8, Id(0xD0));
  EXPECT_EQ(world_.alerts[0], first);
  EXPECT_EQ(world_.alerts[1], second);
}

// ---- Walks ----

// A container with bits 26 and 27 goes before its children; one without 27 is not walked; an
// object with walk bit 2 is passed over and leaves the path as it was.
TEST_F(BackupTest, TheWalkSubmitsContainersBeforeTheirChildren) {
  const uint32_t container = ODS_SELECT_CONTAINER;
  const SVC_GUID top = Add(Id(300), root_, testagent::kDirectoryClass, "top",
                           container | ODS_SELECT_OBJECT | ODS_SELECT_CHILDREN);
  const SVC_GUID inner = File(301, "inner", "i");
  world_.objects[Key(inner)].parentObjectId = top;
  world_.children[Key(root_)].pop_back();
  world_.children[Key(top)].push_back(inner);
  const SVC_GUID closed =
      Add(Id(302), root_, testagent::kDirectoryClass, "closed", container | ODS_SELECT_OBJECT);
  const SVC_GUID hidden = Add(Id(303), closed, testagent::kFileClass, "hidden", ODS_SELECT_OBJECT);
  const SVC_GUID passed = File(304, "passed", "p");
  world_.objects[Key(passed)].imageFlags = ODS_WALK_SKIP;
  world_.objects[Key(root_)].flags = container | ODS_SELECT_CHILDREN;

  ODS_BACKUP_STREAM* stream = MakeStream(false);
  ASSERT_EQ(GetObject(nullptr, &root_, &stream->current), SVC_OK);
  const uint32_t length = stream->path.length, count = stream->path.count;
  ASSERT_EQ(OdsClsProcessBackupObject(stream), SVC_OK);
  EXPECT_EQ(stream->path.length, length);
  EXPECT_EQ(stream->path.count, count);
  std::vector<std::string> queued;
  for (ODS_QUEUE_ENTRY* at = stream->queueList.first; at != nullptr; at = at->next) {
    queued.push_back(Key(at->objectId));
  }
  EXPECT_EQ(queued, (std::vector<std::string>{Key(top), Key(inner)}));
  EXPECT_EQ(std::count(queued.begin(), queued.end(), Key(hidden)), 0);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), Key(closed)), 0);
  // The child's path holds its container.
  ODS_QUEUE_ENTRY* child = stream->queueList.first->next;
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->path.count, 3u);

  stream->current = world_.objects[Key(passed)];
  ASSERT_EQ(OdsClsProcessBackupObject(stream), SVC_OK);
  EXPECT_EQ(stream->path.length, length);
  EXPECT_EQ(stream->queueList.first->next->next, nullptr);
}

// A refused next child, asked for ahead of the child before it, fails the walk exactly where
// the request asked for after that child had been processed did: the same objects queued, the
// same status, the cursor's pushes undone. The rows refuse it at the top level before a
// container, after the container whose walk came between the request and its answer, inside
// the container and at its end.
TEST_F(BackupTest, ANextChildAskedAheadFailsAsTheWaitedOneDid) {
  const uint32_t container = ODS_SELECT_CONTAINER | ODS_SELECT_OBJECT | ODS_SELECT_CHILDREN;
  const SVC_GUID a = File(310, "a", "a");
  const SVC_GUID dir = Add(Id(311), root_, testagent::kDirectoryClass, "dir", container);
  const SVC_GUID d1 = Add(Id(312), dir, testagent::kFileClass, "d1", ODS_SELECT_OBJECT);
  const SVC_GUID d2 = Add(Id(313), dir, testagent::kFileClass, "d2", ODS_SELECT_OBJECT);
  const SVC_GUID b = File(314, "b", "b");
  world_.objects[Key(root_)].flags = ODS_SELECT_CONTAINER | ODS_SELECT_CHILDREN;
  for (const char* name : {"d1", "d2"}) testagent::SetContent(name, name);

  struct Case {
    const char* name;
    SVC_GUID refusedAfter;  // zeros: none refused
    std::vector<SVC_GUID> queued;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"none refused", SVC_GUID{}, {a, dir, d1, d2, b}, SVC_OK},
      {"before the container", a, {a}, 1001},
      {"after the container's walk", dir, {a, dir, d1, d2}, 1001},
      {"inside the container", d1, {a, dir, d1}, 1001},
      {"at the container's end", d2, {a, dir, d1, d2}, 1001},
  };
  ODS_BACKUP_CALLS waited = kWorldCalls;
  waited.postNextChild = nullptr;
  for (const Case& c : cases) {
    for (const ODS_BACKUP_CALLS* calls :
         {&kWorldCalls, static_cast<const ODS_BACKUP_CALLS*>(&waited)}) {
      SCOPED_TRACE(std::string(c.name) + (calls == &waited ? ", waited" : ", asked ahead"));
      PrvOdsSetBackupCalls(calls);
      world_.refuseNextAfter =
          SvcCompareGuid(&c.refusedAfter, &kNone) != 0 ? Key(c.refusedAfter) : "";
      ODS_BACKUP_STREAM* stream = MakeStream(false);
      ASSERT_EQ(GetObject(nullptr, &root_, &stream->current), SVC_OK);
      EXPECT_EQ(OdsClsProcessBackupObject(stream), c.status);
      std::vector<std::string> queued;
      for (ODS_QUEUE_ENTRY* at = stream->queueList.first; at != nullptr; at = at->next) {
        queued.push_back(Key(at->objectId));
      }
      std::vector<std::string> expected;
      for (const SVC_GUID& id : c.queued) expected.push_back(Key(id));
      EXPECT_EQ(queued, expected);
      {
        std::lock_guard<std::mutex> hold(world_.mutex);
        // Every answer asked for ahead was taken before the walk returned.
        EXPECT_TRUE(world_.postedNext.empty());
        EXPECT_EQ(world_.cursors[stream->cursor].size(), 1u);
      }
      Release(stream);
    }
  }
  PrvOdsSetBackupCalls(&kWorldCalls);
}

// ---- Object commands ----

// A folder of the test's own that object commands write their lines into.
class CommandLog {
 public:
  explicit CommandLog(const std::string& name)
      : folder_(testing::TempDir() + "/odscmd-" + name + std::to_string(getpid())) {
    std::filesystem::remove_all(folder_);
    EXPECT_TRUE(std::filesystem::create_directories(folder_));
  }
  ~CommandLog() { std::filesystem::remove_all(folder_); }
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // The object's pre, post and fail commands, each writing its kind and the name.
  void Commands(World& world, const SVC_GUID& id, const std::string& name) {
    std::lock_guard<std::mutex> hold(world.mutex);
    world.commands[Key(id)] =
        Line("pre-" + name) + "|" + Line("post-" + name) + "|" + Line("fail-" + name);
  }

  std::vector<std::string> Lines() const {
    std::ifstream log(folder_ + "/log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  // A command line that writes `what` into the log.
  std::string Line(const std::string& what) const {
    return "echo " + what + " >> '" + folder_ + "/log'";
  }

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// A container without bit 27 runs its own pre and post commands; none of its children is
// touched, their commands included.
TEST_F(BackupTest, AContainerWithoutSelectedChildrenRunsItsCommandsAlone) {
  osux_fixture::TraceCapture trace;
  CommandLog log("closed");
  const SVC_GUID closed = Add(Id(310), SVC_GUID{}, testagent::kDirectoryClass, "closed",
                              ODS_SELECT_CONTAINER | ODS_SELECT_OBJECT | ODS_SELECT_COMMAND);
  testagent::SetContent("hidden", "h");
  const SVC_GUID hidden =
      Add(Id(311), closed, testagent::kFileClass, "hidden", ODS_SELECT_OBJECT | ODS_SELECT_COMMAND);
  log.Commands(world_, closed, "closed");
  log.Commands(world_, hidden, "hidden");
  world_.streams.push_back({Id(0x500), {closed}, 0, 0});
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"pre-closed", "post-closed"}));
  EXPECT_EQ(Tags(), (std::vector<uint32_t>{SBGN, SEND}));
  EXPECT_TRUE(world_.SignalsOf(ODS_SIG_SET_CURRENT_OBJECT).empty());
  const std::vector<std::string> walk = trace.Texts(ODS_TRACE_WALK);
  ASSERT_EQ(walk.size(), 1u) << testing::PrintToString(walk);
  EXPECT_EQ(walk[0].rfind("OdsWlk: Not walking container no children selected", 0), 0u);
}

// Two streams, the machine walked by the first: the second writes its object only once the
// first has ended, and the machine's post command runs once, after both streams ended.
TEST_F(BackupTest, AMachinesPostCommandRunsOnceAfterTheLastStream) {
  CommandLog log("machine");
  const SVC_GUID host = Add(Id(0x400), SVC_GUID{}, ODS_CLASS_MACHINE, "host",
                            ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER | ODS_SELECT_COMMAND);
  world_.objects[Key(root_)].parentObjectId = host;
  world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
  world_.children[Key(host)].push_back(root_);
  const SVC_GUID a = File(410, "a", "alpha");
  // The second stream's root lies below the host but is not one of the children its walk sees.
  const SVC_GUID other = Add(Id(411), SVC_GUID{}, testagent::kDirectoryClass, "other",
                             ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER);
  world_.objects[Key(other)].parentObjectId = host;
  testagent::SetContent("b", "beta");
  const SVC_GUID b = Add(Id(412), other, testagent::kFileClass, "b", ODS_SELECT_OBJECT);
  for (const SVC_GUID& id : {a, b}) world_.objects[Key(id)].flags |= ODS_SELECT_COMMAND;
  log.Commands(world_, host, "host");
  log.Commands(world_, a, "a");
  log.Commands(world_, b, "b");
  world_.streams.push_back({Id(0x500), {host}, 0, 0});
  world_.streams.push_back({Id(0x501), {other}, 0, 0});
  std::atomic<uint32_t> releasedAfterPost{0};
  std::atomic<bool> heldSecond{false};
  world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
    if (record.code == ODS_SIG_SET_CURRENT_OBJECT &&
        SvcCompareGuid(&record.currentObjectId, &b) == 0) {
      heldSecond = world_.Until([&] {
        return std::any_of(world_.signals.begin(), world_.signals.end(),
                           [](const Signal& s) { return s.record.code == ODS_SIG_RELEASE_STREAM; });
      });
    }
    if (record.code == ODS_SIG_RELEASE_STREAM) {
      const std::vector<std::string> lines = log.Lines();
      if (std::find(lines.begin(), lines.end(), "post-host") != lines.end()) ++releasedAfterPost;
    }
    return record.code == ODS_SIG_STREAM_STOP ? 2u : uint32_t{SVC_OK};
  };
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  world_.answer = nullptr;
  EXPECT_TRUE(heldSecond.load());
  EXPECT_EQ(world_.SignalsOf(ODS_SIG_RELEASE_STREAM).size(), 2u);
  EXPECT_EQ(releasedAfterPost.load(), 0u);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "post-host") << testing::PrintToString(lines);
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"post-a", "post-b", "post-host", "pre-a", "pre-b",
                                              "pre-host"}));
  std::vector<std::string> completed = ObjectsOf(ODS_SIG_OBJECT_COMPLETE);
  std::sort(completed.begin(), completed.end());
  std::vector<std::string> both{Key(a), Key(b)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(completed, both);
}

// Commands of objects with bit 13 write their kind into the folder: a single object's post or
// fail command follows its own result, a container's its children's, a machine's post command
// runs once after the last stream. A file name never reaches the shell.
TEST_F(BackupTest, ObjectCommandsFollowTheirObjectsResults) {
  CommandLog log("results");
  const uint32_t withCommand = ODS_SELECT_OBJECT | ODS_SELECT_COMMAND;
  // The host object, its container root_ (through the machine walk), files below it.
  const SVC_GUID host = Add(Id(0x400), SVC_GUID{}, ODS_CLASS_MACHINE, "host",
                            ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER | ODS_SELECT_COMMAND);
  world_.objects[Key(root_)].parentObjectId = host;
  world_.objects[Key(root_)].flags =
      ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER | ODS_SELECT_COMMAND;
  world_.children[Key(host)].push_back(root_);
  const SVC_GUID good = File(401, "good", "g");
  const SVC_GUID bad = File(402, "bad", "b");
  const SVC_GUID odd = File(403, "x\";touch y;\"", "o");
  testagent::FailOpen("bad", 2222);
  for (const SVC_GUID& id : {good, bad, odd}) world_.objects[Key(id)].flags = withCommand;
  log.Commands(world_, host, "host");
  log.Commands(world_, root_, "root");
  log.Commands(world_, good, "good");
  log.Commands(world_, bad, "bad");
  world_.commands[Key(odd)] = "|cd '" + log.folder() + "' && " + log.Line("post-odd") + "|";
  world_.streams.push_back({Id(0x500), {host}, 0, 0});
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  const std::vector<std::string> expected = {"pre-host",  "pre-root",  "pre-good",
                                             "post-good", "pre-bad",   "fail-bad",
                                             "post-odd",  "fail-root", "post-host"};
  EXPECT_EQ(log.Lines(), expected);
  EXPECT_FALSE(std::filesystem::exists(log.folder() + "/y"));
  EXPECT_FALSE(std::filesystem::exists("y"));
}

// The device refuses an object's begin record: that pass's wait for the object answers the
// device's status, so its fail command runs, not its post command; the catalog clears the stop
// (signal 27 answered 0) and the next pass writes the object and runs its post command.
TEST_F(BackupTest, AnObjectLostWithItsPassRunsItsFailCommand) {
  CommandLog log("lost");
  world_.objects[Key(root_)].flags = ODS_SELECT_CHILDREN | ODS_SELECT_CONTAINER;
  const SVC_GUID lost = File(420, "lost", "bytes");
  world_.objects[Key(lost)].flags |= ODS_SELECT_COMMAND;
  log.Commands(world_, lost, "lost");
  world_.streams.push_back({Id(0x500), {root_}, 0, 0});
  world_.refuseRecord = 2;  // the first pass's "OBGN"
  uint32_t stops = 0;
  world_.answer = [&](DTBTSK_SIG& record) -> uint32_t {
    if (record.code != ODS_SIG_STREAM_STOP) return SVC_OK;
    return ++stops == 1 ? uint32_t{SVC_OK} : 2u;
  };
  ASSERT_EQ(RunBackup(), SVC_OK);
  ASSERT_TRUE(BackupEnded());
  world_.answer = nullptr;
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"pre-lost", "fail-lost", "pre-lost", "post-lost"}));
  EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_FAIL), (std::vector<std::string>{Key(lost)}));
  EXPECT_EQ(ObjectsOf(ODS_SIG_OBJECT_COMPLETE), (std::vector<std::string>{Key(lost)}));
}

}  // namespace
