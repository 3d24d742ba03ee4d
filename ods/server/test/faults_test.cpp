// The fault sweep of an object's life: the n-th allocation or resize of memory fails, for n
// from 1 on, until a run meets no fault. Every failure gives a status; a read that fails keeps
// its five full buffers and loses none of the queued data; nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "memory_int.h"
#include "obj_fixture.h"
#include "task_catalog.h"

namespace {

using namespace obj_fixture;

std::atomic<int64_t> g_countdown{-1};
std::atomic<bool> g_hit{false};

uint32_t FailingAllocate(uint64_t size, uint32_t kind, void** pointer) {
  if (g_countdown.fetch_sub(1) == 1) {
    g_hit.store(true);
    return SVC_NO_MEMORY;
  }
  return OsdAllocateMemory(size, kind, pointer);
}

// Counts the blocks of a pool buffer's size that the counting thread makes: the kernel's own
// threads may allocate meanwhile.
std::atomic<uint32_t> g_poolBlocks{0};
std::atomic<std::thread::id> g_countingThread{};

uint32_t CountingAllocate(uint64_t size, uint32_t kind, void** pointer) {
  constexpr uint64_t kBlockRoom = 65536;  // the I/O buffer's and the block's own headers
  if (std::this_thread::get_id() == g_countingThread.load() && size >= ODS_POOL_CAPACITY &&
      size < ODS_POOL_CAPACITY + kBlockRoom) {
    g_poolBlocks.fetch_add(1);
  }
  return OsdAllocateMemory(size, kind, pointer);
}

class ObjectFaultsTest : public OdsTest {
 protected:
  void TearDown() override {
    PrvSetOsAllocate(nullptr);
    PrvOdsSetCatalogCalls(nullptr);
    OdsTest::TearDown();
  }

  static void Arm(int64_t nth) {
    g_hit.store(false);
    g_countdown.store(nth);
    PrvSetOsAllocate(FailingAllocate);
  }

  static void Disarm() {
    PrvSetOsAllocate(nullptr);
    g_countdown.store(-1);
  }

  // One object's life before the count is taken: what the kernel keeps once made (handle
  // tables) is then in the count.
  void WarmUp(SVC_HANDLE connection) {
    testagent::SetContent("warm", "up");
    SVC_HANDLE object = 0;
    ASSERT_EQ(Allocate(connection, &object), SVC_OK);
    ASSERT_EQ(Open(connection, object, ODS_OPEN_BACKUP, PathOf(testagent::kFileClass, "warm")),
              SVC_OK);
    uint32_t end = 0;
    ReadAll(connection, object, &end);
    ASSERT_EQ(end, ODS_STATUS_END_OF_OBJECT);
    ASSERT_EQ(Release(connection, object), SVC_OK);
    Shrink(connection);
  }

  struct Handles {
    uint32_t semaphores;
    uint32_t contexts;
    bool operator==(const Handles&) const = default;
  };
  static Handles HandlesNow() {
    return {HandleCount(HANDLE_TYPE_SEM), HandleCount(HANDLE_TYPE_COMPRESS)};
  }
  // No object, task, lock, event or context of the object is left, and no buffer: the kernel's
  // own threads may hold a few small blocks more or less meanwhile.
  static void ExpectNothingLeft(const PRV_MEMORY_STATISTICS& before, const Handles& handles) {
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSTSK), 0u);
    EXPECT_TRUE(HandlesNow() == handles);
    PRV_MEMORY_STATISTICS after{};
    PrvGetMemoryStatistics(&after);
    EXPECT_LT(after.bytesInUse, before.bytesInUse + 16384);
  }

  // Until the object's producer has handed its first job to its compressors, or its pass has
  // ended: the allocations that make the compressors then come before any read's, so a given
  // count meets the same allocation in every run and the sweep skips none.
  static void AwaitCompressors(SVC_HANDLE handle) {
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
    auto* object = static_cast<_tagODSOBJECT*>(record);
    bool settled = false;
    for (int tries = 0; tries < 10000 && !settled; ++tries) {
      PrvLockObject(object);
      settled = object->serviceState != ODS_SERVICE_READING ||
                (object->compressors != nullptr && object->compressors->submitted != 0);
      PrvUnlockObject(object);
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
  }

  // The object's buffers: in its lists, its partial buffer and its compressors' jobs, each of
  // the pool's capacity.
  static void ExpectFullPool(SVC_HANDLE handle) {
    void* record = nullptr;
    ASSERT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
    auto* object = static_cast<_tagODSOBJECT*>(record);
    PrvLockObject(object);
    uint32_t buffers = 0;
    for (const ODS_BUFFER_LIST* list : {&object->freeList, &object->inUseList}) {
      for (uint32_t at = 0; at < list->count; ++at) {
        EXPECT_GE(list->slots[(list->first + at) % ODS_LIST_SLOTS]->capacity,
                  uint32_t{ODS_POOL_CAPACITY});
        ++buffers;
      }
    }
    if (const ODS_COMPRESSORS* compressors = object->compressors) {
      for (uint64_t job = compressors->committed; job != compressors->submitted; ++job) {
        const ODS_COMPRESS_JOB& held = compressors->jobs[job % ODS_LIST_SLOTS];
        for (const _tagSYSIO* buffer : {held.filled, held.second, held.result}) {
          if (buffer == nullptr) continue;
          EXPECT_GE(buffer->capacity, uint32_t{ODS_POOL_CAPACITY});
          ++buffers;
        }
      }
    }
    const bool producing = object->serviceState == ODS_SERVICE_READING;
    PrvUnlockObject(object);
    // A producer still at work may hold one or two buffers.
    EXPECT_GE(buffers + (producing ? 2 : 0), uint32_t{ODS_POOL_BUFFERS});
    EXPECT_LE(buffers, uint32_t{ODS_POOL_BUFFERS});
    ASSERT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record), SVC_OK);
  }
};

TEST_F(ObjectFaultsTest, EveryFailingAllocationOfAReadIsReportedAndLeavesNothing) {
  const std::string content = Text(2'600'000);
  testagent::SetContent("swept", content);
  SVC_HANDLE connection = Remote();
  ASSERT_NO_FATAL_FAILURE(WarmUp(connection));
  PRV_MEMORY_STATISTICS before{};
  PrvGetMemoryStatistics(&before);
  const Handles handles = HandlesNow();
  bool clean = false;
  uint32_t readFaults = 0;
  for (int64_t nth = 1; nth < 400 && !clean; ++nth) {
    SCOPED_TRACE(nth);
    Arm(nth);
    SVC_HANDLE object = 0;
    uint32_t status = Allocate(connection, &object);
    if (status == SVC_OK) {
      status = Open(connection, object, ODS_OPEN_BACKUP, PathOf(testagent::kFileClass, "swept"),
                    ODS_COMPRESS_ON);
    }
    if (status == SVC_OK) {
      ASSERT_NO_FATAL_FAILURE(AwaitCompressors(object));
    }
    std::string data;
    bool readFault = false;
    while (status == SVC_OK) {
      Buffer buffer = Read(connection, object);
      if (buffer.status == ODS_STATUS_END_OF_OBJECT) break;
      if (buffer.status != SVC_OK) {
        // The read's fault: the pool stays whole, and the rest of the object still comes.
        EXPECT_EQ(buffer.status, SVC_NO_MEMORY);
        Disarm();
        readFault = true;
        ++readFaults;
        ExpectFullPool(object);
        continue;
      }
      if (buffer.header.logStrId != 0) {
        EXPECT_EQ(buffer.header.tag, SYSDATA_TAG_COMPRESSED);
        EXPECT_EQ(buffer.header.offset, data.size());
        data += std::string(buffer.header.uncSize, '\0');
      }
    }
    const bool hit = g_hit.load();
    Disarm();
    if (status == SVC_OK) {
      EXPECT_EQ(data.size(), content.size());
      EXPECT_EQ(Close(connection, object), SVC_OK);
    } else {
      EXPECT_TRUE(hit) << "a failure without a fault: " << status;
    }
    if (object != 0) {
      EXPECT_EQ(Release(connection, object), SVC_OK);
    }
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSTSK), 0u);
    Shrink(connection);
    ExpectNothingLeft(before, handles);
    clean = !hit && !readFault;
  }
  EXPECT_TRUE(clean) << "the sweep did not reach a run without a fault";
  EXPECT_GT(readFaults, 0u) << "no fault met a READ_OBJECT";
}

TEST_F(ObjectFaultsTest, EveryFailingAllocationOfARestoreIsReportedAndLeavesNothing) {
  const std::string content = Random(1'500'000, 11);
  testagent::SetContent("target", content);
  SVC_HANDLE connection = Remote();
  SVC_HANDLE source = 0;
  ASSERT_EQ(Allocate(connection, &source), SVC_OK);
  ASSERT_EQ(Open(connection, source, ODS_OPEN_BACKUP, PathOf(testagent::kFileClass, "target")),
            SVC_OK);
  uint32_t end = 0;
  std::vector<Buffer> buffers = ReadAll(connection, source, &end);
  ASSERT_EQ(end, ODS_STATUS_END_OF_OBJECT);
  ASSERT_EQ(Release(connection, source), SVC_OK);
  ASSERT_NO_FATAL_FAILURE(WarmUp(connection));
  PRV_MEMORY_STATISTICS before{};
  PrvGetMemoryStatistics(&before);
  const Handles handles = HandlesNow();
  bool clean = false;
  uint32_t writeFaults = 0;
  for (int64_t nth = 1; nth < 400 && !clean; ++nth) {
    SCOPED_TRACE(nth);
    testagent::Reset();
    Arm(nth);
    SVC_HANDLE object = 0;
    uint32_t status = Allocate(connection, &object);
    if (status == SVC_OK) {
      status = Open(connection, object, ODS_OPEN_RESTORE, PathOf(testagent::kFileClass, "target"));
    }
    for (const Buffer& buffer : buffers) {
      if (status != SVC_OK) break;
      status = Write(connection, object, buffer.header, buffer.data);
      if (status == SVC_NO_MEMORY && g_hit.load()) {
        // A request refused for memory changed nothing; sent again, it goes.
        Disarm();
        ++writeFaults;
        status = Write(connection, object, buffer.header, buffer.data);
      }
    }
    const bool hit = g_hit.load();
    Disarm();
    if (object != 0) {
      uint32_t closed = Close(connection, object);
      if (status == SVC_OK) {
        EXPECT_EQ(closed, SVC_OK);
        EXPECT_TRUE(testagent::SeenOf("target").written == content);
      }
      EXPECT_EQ(Release(connection, object), SVC_OK);
    }
    if (status != SVC_OK) {
      EXPECT_TRUE(hit) << "a failure without a fault: " << status;
    }
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSOBJECT), 0u);
    EXPECT_EQ(HandleCount(HANDLE_TYPE_ODSTSK), 0u);
    Shrink(connection);
    ExpectNothingLeft(before, handles);
    clean = !hit;
  }
  EXPECT_TRUE(clean) << "the sweep did not reach a run without a fault";
  EXPECT_GT(writeFaults, 0u) << "no fault met a WRITE_OBJECT";
}

// An object of a shared task takes the pool its task's released objects left rather than
// clearing five fresh buffers; an object's own private task keeps nothing. The task's end frees
// what it kept.
TEST_F(ObjectFaultsTest, ObjectsOfATaskTakeThePoolItsReleasedObjectsLeft) {
  SVC_HANDLE connection = Remote();
  ASSERT_NO_FATAL_FAILURE(WarmUp(connection));
  PRV_MEMORY_STATISTICS before{};
  PrvGetMemoryStatistics(&before);
  const Handles handles = HandlesNow();
  // A catalog that grants every ticket: the task's catalog side is not what is shown here.
  PrvOdsSetCatalogCalls(&task_catalog::kCalls);
  _tagDTBTKT ticket{};
  SVC_HANDLE task = 0;
  ASSERT_EQ(PrvAllocateDummyOdsTask(0, 0x99, &ticket, &task), SVC_OK);
  struct Case {
    const char* what;
    SVC_HANDLE task;
    uint32_t madeAgain;  // pool blocks the second object makes
  };
  const Case cases[] = {{"the task's", task, 0}, {"a private task's", 0, ODS_POOL_BUFFERS}};
  g_countingThread.store(std::this_thread::get_id());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t round = 0; round < 2; ++round) {
      g_poolBlocks.store(0);
      PrvSetOsAllocate(CountingAllocate);
      SVC_HANDLE object = 0;
      ASSERT_EQ(PrvAllocateObjectHandle(c.task, &object), SVC_OK);
      Disarm();
      EXPECT_EQ(g_poolBlocks.load(), round == 0 ? uint32_t{ODS_POOL_BUFFERS} : c.madeAgain);
      ExpectFullPool(object);
      testagent::SetContent("pooled", Text(3000));
      const _tagDTBPATH path = PathOf(testagent::kFileClass, "pooled");
      ASSERT_EQ(PrvOpenObject(object, &path, ODS_OPEN_BACKUP, 0, 0, 0), SVC_OK);
      ASSERT_EQ(PrvReleaseObjectHandle(object), SVC_OK);
    }
  }
  EXPECT_EQ(PrvReleaseDummyOdsTask(task), SVC_OK);
  PrvOdsSetCatalogCalls(nullptr);
  ExpectNothingLeft(before, handles);
}

}  // namespace
