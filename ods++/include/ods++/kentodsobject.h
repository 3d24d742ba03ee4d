// The class client of one object on a host's data stream: allocated on a task, opened by
// catalog path to read its data (backup) or to write it (restore). While open with buffers, a
// worker thread of its own moves buffers between the service and a bounded queue, so that the
// caller's reads and writes overlap with the round trips.
//
// A read starts without the worker: the caller asks for an object's first buffers itself,
// into the queue's entries, until they have brought a whole buffer's data (1 MiB); only then
// does the worker read ahead. Most objects are small files that end within that, and handing
// each of their few buffers across threads cost more than their round trips; a large object
// loses the overlap of its first MiB only. The requests and their order stay the same.
//
// The worker's kernel thread is started by the object's first run and waits between runs for
// the next, so an object reopened for each of many small files starts no thread per file (a
// new thread waits for the scheduler far longer than a waiting one takes to wake); it ends
// with the object, or after a second without a run.
//
// Lock order: a job's lock, then the queue lock. The worker and the caller share only the
// queue; every wait (a buffer, the worker's end) wakes on the queue's or the thread's event.
// The worker thread's mutex comes last: under it only a trace line is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "dtb++/kentpath.h"
#include "dtb++/kobjid.h"
#include "sup++/kcompression.h"
#include "sup++/kconnection.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kheapptr.h"
#include "sup++/kiobuffer.h"
#include "sup++/kqueue.h"
#include "sup++/kqword.h"
#include "sup++/kthread.h"
#include "sup++/kthroughputtimer.h"

namespace ODS {

enum ODS_OBJECT_MODE : uint32_t {
  ODS_MODE_READ = 1,
  ODS_MODE_READ_ALTERNATE = 2,
  ODS_MODE_WRITE = 3,
};

namespace OdsBuffer {

constexpr uint32_t OFF_TOTAL_LENGTH = 12;
constexpr uint32_t OFF_TAG = 60;
constexpr uint32_t OFF_LOGICAL_STREAM = 64;
constexpr uint32_t OFF_COMPRESSION = 72;
constexpr uint32_t OFF_CMP_SIZE = 76;
constexpr uint32_t OFF_UNC_SIZE = 80;
constexpr uint32_t OFF_DATA = 92;
constexpr uint32_t MAX_DATA = 1048576;
constexpr uint32_t TAG_COMPRESSED = 0x43544144;    // "DATC"
constexpr uint32_t TAG_UNCOMPRESSED = 0x55544144;  // "DATU"
constexpr uint32_t ATTRIBUTE_PATH_TAG = 4;
constexpr uint32_t STATUS_NOT_OPEN = 3002;
constexpr uint32_t STATUS_END_OF_OBJECT = 3085;
constexpr unsigned int THROUGHPUT_INTERVAL_MS = 1000;

struct Header {
  uint32_t tag = 0;
  uint32_t logicalStream = 0;
  uint32_t cmpSize = 0;
  uint32_t uncSize = 0;
};

// The header of a received buffer, `packet` being the bytes received: the stored size lies
// within them and both sizes within 1 MiB; a tag other than "DATC", "DATU" or 0 is refused.
// Status 36 otherwise.
Header Check(std::span<uint8_t const> packet);
// The buffer's data as a reader takes it: "DATC" decompressed when asked (to exactly its
// uncompressed size, else 36), any other buffer as stored, whatever its compression field says.
KB::KHeapPtr<unsigned char> TakeData(std::span<uint8_t const> packet, bool decompress,
                                     KB::KCompression& decompressor);
// The bytes received of a kernel I/O buffer: its total length, within its capacity.
std::span<uint8_t const> Received(_tagSYSIO const* buffer);

}  // namespace OdsBuffer

// An object's throughput timer. A start takes its first sample at once and leaves the kernel
// timer unarmed; the caller's first read or write one interval later arms it, and its ticks,
// the first of them due at once, are the samples after that one. What it reports is what a
// timer armed at the start reports, its ticks that much later: most objects are small files
// closed well within their first interval, and arming a timer for each cost it a kernel timer,
// a tick on the work pool that took only the first sample, and a close that waited for that
// tick, the only hand-offs to other threads that such an object's reads had.
class ObjectThroughputTimer : public KB::KThroughputTimer {
 public:
  ObjectThroughputTimer(unsigned int interval, char const* name);

  // Forgets throughput and samples and takes the first sample; the kernel timer is not armed.
  void Begin();
  // Arms the kernel timer once an interval has passed since Begin; the caller's thread only.
  void ArmWhenDue();
  // Also forgets a Begin whose timer is not armed yet.
  void Stop() override;
  using KB::KThroughputTimer::Stop;

 private:
  unsigned int const m_interval;
  // Written and read only by the object's caller, as Begin, ArmWhenDue and Stop are.
  bool m_armPending = false;
  uint32_t m_begun = 0;  // SvcGetTimeInMilliseconds at Begin
};

class KB_EXPORT KEntOdsObject : public KB::KThread {
 public:
  explicit KEntOdsObject(char const* name);
  KEntOdsObject(KB::KConnection const& connection, DTB::KObjId const& host, unsigned long long task,
                char const* name);
  // Cancels the queue and waits for the worker; neither closes nor releases the object.
  ~KEntOdsObject() override;

  void Start() override;
  void Stop(bool wait) override;
  void Stop() override;
  void Run() override;

  // `bufferCount` buffers of 1 MiB in the queue, 0 for none (then no worker runs, and Read and
  // Write give 36).
  virtual void Open(uint32_t mode, uint32_t flags, uint32_t compType, uint32_t argument,
                    DTB::KEntPath const& path, uint32_t bufferCount);
  // After a failed restore worker closes with flags 0 (the object is abandoned) and raises the
  // worker's status.
  virtual void Close(uint32_t flags);
  // Hands a filled buffer to the worker; the caller gets an empty one back.
  virtual void Write(KB::KIoBuffer& buffer);
  // Exchanges the next filled buffer with the caller's. Once the worker has ended and nothing
  // is left, raises its kept status (3085 at the end of the object).
  virtual void Read(KB::KIoBuffer& buffer);
  // Exactly `size` bytes of object data.
  virtual KB::KHeapPtr<unsigned char> Read(uint32_t size, bool decompress);

  virtual DTB::KEntPath GetObjectPath() const;
  virtual bool IsOpen() const;
  virtual bool IsAllocated() const;
  virtual operator unsigned long long() const;
  virtual void Allocate(KB::KConnection const& connection, DTB::KObjId const& host,
                        unsigned long long task);
  // Never throws.
  virtual void Release();
  virtual DTB::KObjId GetHostObjectId() const;
  virtual unsigned int GetBufferUsedEntryCount() const;
  virtual unsigned int GetBufferTotalEntryCount() const;
  virtual KB::KQword GetThroughput() const;
  virtual KB::KQword GetSizeProcessed() const;

 protected:
  void RunEnding() override;
  // Hands the run to the object's waiting thread, starting that thread first when none waits.
  void StartInternal() override;
  // How long the worker's thread waits for the next run before it ends; for the runs to come.
  void SetWorkerIdle(std::chrono::milliseconds idle);
  virtual void Run_Backup();
  virtual void Run_Restore();
  void NormalizeRestorePath(KB::KIoBuffer const& buffer);
  // The worker's kept status, 0 when it kept none; known without rethrowing the kept error
  // once its run has ended.
  uint32_t WorkerStatus() const;
  // Cancels and recycles the queue, then stops the worker and waits for it.
  void StopWorker();
  void RequireQueue(char const* function) const;
  // The monotonic clock the caller's own reads are paced with.
  virtual std::chrono::steady_clock::time_point ReadClock() const;

  unsigned long long GetConnection() const { return m_connection; }
  KB::KConnection const& GetConnectionObject() const { return m_connection; }
  KB::KThroughputTimer& Timer() { return m_timer; }

 private:
  static constexpr std::chrono::milliseconds WORKER_IDLE{1000};
  static constexpr std::chrono::milliseconds PUMP_END_REPORT{5000};
  // How long the thread watches for an expected run; an open's round trip is far shorter.
  static constexpr std::chrono::microseconds RUN_WATCH{500};

  // The data an object's reads bring on the caller's thread before the worker reads ahead.
  static constexpr uint64_t READ_AHEAD_AFTER = OdsBuffer::MAX_DATA;
  // The worker reads ahead only for a caller that spent at least 1/CALLER_AWAY_SHARE of a
  // read's time away before asking for the next buffer: for one that comes back at once there
  // is nothing to overlap, and each hand-off between the two threads costs more than it saves
  // (a wake-up of the sleeping caller per buffer, about a third of a loopback stream's rate).
  static constexpr int CALLER_AWAY_SHARE = 4;

  [[noreturn]] void RaiseQueueEnd(uint32_t fallback, char const* function) const;
  // A used or a free entry of the queue; where there is none, or the queue refuses, raises
  // the worker's kept status, else the queue's (66 when it has none).
  KB::KIoBuffer* TakeEntry(bool used, bool wait, char const* function);
  // One buffer read on the caller's thread; the worker is started to read ahead once the
  // object has brought READ_AHEAD_AFTER bytes and the caller was away long enough before this
  // read (a first read tells no pace). A failure ends the read as the worker's would.
  void ReadOwn(KB::KIoBuffer& buffer);
  // Ends the read with `status`, kept as the worker's end status.
  void EndOwnReads(uint32_t status);
  // The worker's thread: each requested run, until ended or idle too long.
  static uint32_t PumpEntry(uint32_t count, _tagVariant* args);
  void Pump();
  // Ends the waiting thread and returns once it no longer touches the object.
  void EndPump();
  // Tells the waiting thread that a run follows once the open has its answer: it wakes now and
  // watches for the run awake, so its wake-up overlaps the open's round trip.
  void ExpectRun();

  KB::KIoBuffer m_work;
  // What sized reads take from: the data of m_work as received, or decompressed into m_data.
  KB::KHeapPtr<unsigned char> m_data;
  unsigned char const* m_readData = nullptr;
  uint32_t m_readSize = 0;
  uint32_t m_readOffset = 0;
  KB::KCriticalSection m_queueLock;
  KB::KQueue<KB::KIoBuffer> m_queue;  // guarded by m_queueLock
  KB::KCompression m_decompressor;
  ObjectThroughputTimer m_timer;
  uint32_t m_mode = 0;
  DTB::KEntPath m_path;
  DTB::KObjId m_host;
  unsigned long long m_object = 0;
  KB::KConnection m_connection;
  unsigned long long m_task = 0;
  bool m_open = false;
  uint32_t m_bufferCount = 0;
  // Whether the caller makes this open's reads itself (the worker has not started for them and
  // the object has not ended), and the data they brought.
  bool m_ownReads = false;
  uint64_t m_ownBytes = 0;
  // When the caller's last own read of this open returned, and how long it took; no time
  // before the first.
  std::chrono::steady_clock::time_point m_ownReturned{};
  std::chrono::steady_clock::duration m_ownReadTime{};
  // The buffer in hand when the service failed a transfer, out of the queue as that run ends;
  // the next open gives it back instead of allocating another. Written by the worker before
  // its run ends, taken by the next open.
  std::unique_ptr<KB::KIoBuffer> m_spare;
  // The status the run ended with: the one its loop raises, else taken from the kept error as
  // the run ends; 0 from the start of each run.
  std::atomic<uint32_t> m_workerStatus{0};
  // Guarded by m_pumpMutex.
  std::mutex m_pumpMutex;
  std::condition_variable m_pumpChanged;
  bool m_pumpRunning = false;  // the thread exists
  bool m_runRequested = false;
  bool m_pumpEnd = false;
  bool m_runExpected = false;
  // Whether a run or the end was asked for, written with them under m_pumpMutex; read without
  // it by the thread that watches for its run.
  std::atomic<bool> m_pumpCalled{false};
  std::chrono::milliseconds m_workerIdle = WORKER_IDLE;
};

}  // namespace ODS
