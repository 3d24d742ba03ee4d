// A data-stream object and its buffer worker. Received buffers come from another node, so each
// header is checked against the bytes received before the data is used.
#include "ods++/kentodsobject.h"

#include <algorithm>

#include "ods/stream.h"
#include "sup++/kwatch.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"

namespace ODS {

namespace OdsBuffer {

std::span<uint8_t const> Received(_tagSYSIO const* buffer) {
  if (buffer == nullptr) return {};
  auto const* packet = reinterpret_cast<uint8_t const*>(buffer + 1);
  if (buffer->capacity < OFF_TOTAL_LENGTH + 4) return {};
  uint32_t length = bytes::GetU32(packet + OFF_TOTAL_LENGTH);
  return {packet, std::min(length, buffer->capacity)};
}

Header Check(std::span<uint8_t const> packet) {
  if (packet.size() < OFF_DATA) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Check");
  Header header;
  header.tag = bytes::GetU32(packet.data() + OFF_TAG);
  header.logicalStream = bytes::GetU32(packet.data() + OFF_LOGICAL_STREAM);
  header.cmpSize = bytes::GetU32(packet.data() + OFF_CMP_SIZE);
  header.uncSize = bytes::GetU32(packet.data() + OFF_UNC_SIZE);
  bool knownTag = header.tag == TAG_COMPRESSED || header.tag == TAG_UNCOMPRESSED || header.tag == 0;
  if (!knownTag || header.cmpSize > packet.size() - OFF_DATA || header.cmpSize > MAX_DATA ||
      header.uncSize > MAX_DATA) {
    KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Check");
  }
  return header;
}

KB::KHeapPtr<unsigned char> TakeData(std::span<uint8_t const> packet, bool decompress,
                                     KB::KCompression& decompressor) {
  Header header = Check(packet);
  uint8_t const* data = packet.data() + OFF_DATA;
  if (header.tag != TAG_COMPRESSED || !decompress) {
    return KB::KHeapPtr<unsigned char>(data, header.cmpSize, "KHeapPtr");
  }
  try {
    return decompressor.Decompress(data, header.cmpSize, header.uncSize);
  } catch (KB::KError const&) {
    // A block that does not decode to its announced size is a damaged buffer.
    KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "TakeData");
  }
}

}  // namespace OdsBuffer

using namespace OdsBuffer;

namespace {

// One buffer from the service into `entry`, its header checked: a header that does not hold
// answers 36, a failed transfer its own status.
uint32_t ReadChecked(KB::KConnection const& connection, unsigned long long object,
                     KB::KIoBuffer& entry, Header* header) {
  uint32_t status = EntOdsReadBuffer(connection, object, entry);
  if (status != SVC_OK) return status;
  try {
    *header = Check(Received(entry.operator->()));
  } catch (KB::KError const&) {
    return SVC_BAD_ARGUMENT;
  }
  return SVC_OK;
}

}  // namespace

ObjectThroughputTimer::ObjectThroughputTimer(unsigned int interval, char const* name)
    : KB::KThroughputTimer(interval, name), m_interval(interval) {}

void ObjectThroughputTimer::Begin() {
  Stop();
  CalculateThroughput();
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&m_begun));
  m_armPending = true;
}

// Started as the throughput timer's start starts it, without forgetting the first sample.
void ObjectThroughputTimer::ArmWhenDue() {
  if (!m_armPending) return;
  uint32_t now = 0;
  if (SvcGetTimeInMilliseconds(&now) != SVC_OK || now - m_begun < m_interval) return;
  m_armPending = false;
  KB::KThread::Start();
}

void ObjectThroughputTimer::Stop() {
  m_armPending = false;
  KB::KThroughputTimer::Stop();
}

KEntOdsObject::KEntOdsObject(char const* name)
    : KB::KThread(name),
      m_work("KIoBuffer"),
      m_data("KHeapPtr"),
      m_queueLock("KCriticalSection"),
      m_queue(m_queueLock, "KQueue"),
      m_decompressor("KCompression"),
      m_timer(THROUGHPUT_INTERVAL_MS, "KThroughputTimer"),
      m_path("KEntPath") {}

KEntOdsObject::KEntOdsObject(KB::KConnection const& connection, DTB::KObjId const& host,
                             unsigned long long task, char const* name)
    : KEntOdsObject(name) {
  Allocate(connection, host, task);
}

KEntOdsObject::~KEntOdsObject() {
  StopWorker();
  EndPump();
  m_timer.Stop();
}

void KEntOdsObject::Start() {
  KB::KThread::Start();
}
void KEntOdsObject::Stop(bool wait) {
  KB::KThread::Stop(wait);
}
void KEntOdsObject::Stop() {
  KB::KThread::Stop();
}

// ---- the worker's thread ----

// The thread is started outside the mutex, which stays the last lock taken.
void KEntOdsObject::StartInternal() {
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(m_pumpMutex);
    m_runRequested = true;
    m_pumpCalled.store(true);
    if (!m_pumpRunning) {
      m_pumpRunning = true;
      m_pumpEnd = false;
      start = true;
    }
  }
  if (!start) {
    // Woken outside the mutex, so that the thread does not wake into it held.
    m_pumpChanged.notify_all();
    return;
  }
  _tagVariant self = SelfVariant();
  uint32_t status = SvcAllocateThread(PumpEntry, GetDerivedName(), STACK_SIZE, 1, &self);
  if (status == SVC_OK) return;
  {
    std::lock_guard<std::mutex> hold(m_pumpMutex);
    m_runRequested = false;
    m_pumpCalled.store(m_pumpEnd);
    m_pumpRunning = false;
  }
  m_pumpChanged.notify_all();
  KB_RAISE(KB::TRACE_CRITICAL, status, "StartInternal");
}

void KEntOdsObject::SetWorkerIdle(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> hold(m_pumpMutex);
  m_workerIdle = idle;
}

uint32_t KEntOdsObject::PumpEntry(uint32_t, _tagVariant* args) {
  static_cast<KEntOdsObject*>(args[0].value.pointer)->Pump();
  return SVC_OK;
}

// The object may be gone as soon as the thread is seen ended, so clearing m_pumpRunning under
// the mutex is its last touch. A run asked for is always run, also when the end was asked
// meanwhile: its starter waits for it.
void KEntOdsObject::Pump() {
  std::unique_lock<std::mutex> hold(m_pumpMutex);
  for (;;) {
    (void)m_pumpChanged.wait_for(hold, m_workerIdle,
                                 [this] { return m_runRequested || m_pumpEnd || m_runExpected; });
    if (m_runExpected && !m_runRequested && !m_pumpEnd) {
      // Woken ahead of the run: watched for awake, else waited for as before.
      m_runExpected = false;
      hold.unlock();
      (void)KB::WatchFor(RUN_WATCH, [this] { return m_pumpCalled.load(); });
      hold.lock();
      continue;
    }
    m_runExpected = false;
    if (!m_runRequested) break;  // ended, or no run came for a while
    m_runRequested = false;
    m_pumpCalled.store(m_pumpEnd);
    hold.unlock();
    m_workerStatus.store(SVC_OK);
    try {
      RunInternal();
    } catch (...) {
      // RunInternal keeps what the run throws; only a failure to take its own lock gets here.
      Msg(KB::TRACE_CRITICAL, "KEntOdsObject: Thread \"%s\" ended by an exception",
          GetDerivedName());
      SetActive(false);
    }
    hold.lock();
  }
  m_pumpRunning = false;
  m_pumpChanged.notify_all();
}

// Called once the run has ended, so the thread only has to see the end.
void KEntOdsObject::EndPump() {
  std::unique_lock<std::mutex> hold(m_pumpMutex);
  m_pumpEnd = true;
  m_pumpCalled.store(true);
  m_pumpChanged.notify_all();
  while (!m_pumpChanged.wait_for(hold, PUMP_END_REPORT, [this] { return !m_pumpRunning; })) {
    Msg(KB::TRACE_RESOURCE, "KEntOdsObject: Still waiting for thread \"%s\" to end",
        GetDerivedName());
  }
}

// Only a thread that waits can be woken ahead; a new one is started by the run itself.
void KEntOdsObject::ExpectRun() {
  {
    std::lock_guard<std::mutex> hold(m_pumpMutex);
    if (!m_pumpRunning || m_runRequested) return;
    m_runExpected = true;
  }
  m_pumpChanged.notify_all();
}

void KEntOdsObject::StopWorker() {
  m_queue.Reset();
  Stop();
}

uint32_t KEntOdsObject::WorkerStatus() const {
  return m_workerStatus.load();
}

// Every read of an object ends here, with 3085 at the object's end: raised as KB_RAISE raises,
// but with the error built where it is thrown and its summary formatted only for a trace class
// that is written, since for a small file the raise cost more than the rest of the class
// layer's part in its read.
void KEntOdsObject::RaiseQueueEnd(uint32_t fallback, char const* function) const {
  uint32_t status = WorkerStatus();
  uint32_t code = status != SVC_OK ? status : fallback;
  unsigned int const line = __LINE__;
  if (SvcIsMessageEnabled(KB::TRACE_SUP_EXC) != 0) {
    KB::KError::Raise(KB::TRACE_SUP_EXC, code, line, __FILE__, function);
  }
  throw KB::KError(KB::TRACE_SUP_EXC, code, KB::KErrorBase::KB_ERROR, line, __FILE__, function,
                   nullptr);
}

KB::KIoBuffer* KEntOdsObject::TakeEntry(bool used, bool wait, char const* function) {
  KB::KIoBuffer* entry = nullptr;
  try {
    entry = used ? m_queue.GetUsedEntry(wait) : m_queue.GetFreeEntry(wait);
  } catch (KB::KError const& error) {
    RaiseQueueEnd(error.GetCcode(), function);
  }
  if (entry == nullptr) RaiseQueueEnd(SVC_STOP_REQUESTED, function);
  return entry;
}

std::chrono::steady_clock::time_point KEntOdsObject::ReadClock() const {
  return std::chrono::steady_clock::now();
}

void KEntOdsObject::RequireQueue(char const* function) const {
  if (!m_open) KB_RAISE(KB::TRACE_CRITICAL, STATUS_NOT_OPEN, function);
  if (m_bufferCount == 0) KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, function);
}

// ---- allocation and the open ----

void KEntOdsObject::Allocate(KB::KConnection const& connection, DTB::KObjId const& host,
                             unsigned long long task) {
  Release();
  m_connection = connection;
  m_task = task;
  m_host = host;
  SVC_HANDLE object = 0;
  uint32_t status = EntOdsAllocateObject(m_connection, m_task, &object);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "Allocate");
  m_object = object;
}

void KEntOdsObject::Release() {
  try {
    Close(0);
  } catch (KB::KError const&) {
    // The object goes whatever its close answered.
  }
  if (m_object != 0) SUP_IGNORE_STATUS(EntOdsReleaseObject(m_connection, m_object));
  m_object = 0;
}

void KEntOdsObject::Open(uint32_t mode, uint32_t flags, uint32_t compType, uint32_t argument,
                         DTB::KEntPath const& path, uint32_t bufferCount) {
  StopWorker();
  m_timer.Stop();
  bool ownReads = mode == ODS_MODE_READ || mode == ODS_MODE_READ_ALTERNATE;
  if (bufferCount != 0 && !ownReads) ExpectRun();
  uint32_t status = EntOdsOpenObject(m_connection, m_object, mode, flags, compType, argument,
                                     static_cast<_tagDTBPATH const*>(path));
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "Open");
  m_open = true;
  m_path = path;
  m_mode = mode;
  // Nothing of an earlier object's last buffer is left for a sized read of this one.
  m_readOffset = 0;
  m_readSize = 0;
  m_readData = nullptr;
  m_bufferCount = bufferCount;
  if (bufferCount == 0) return;
  if (m_spare != nullptr) m_queue.SubmitFreeEntry(m_spare.release(), false);
  m_queue.Initialize(bufferCount, false);
  m_workerStatus.store(SVC_OK);
  m_ownBytes = 0;
  m_ownReturned = {};
  m_ownReadTime = {};
  m_ownReads = ownReads;
  if (!ownReads) Start();
  m_timer.Begin();
}

void KEntOdsObject::Close(uint32_t flags) {
  if (!m_open) return;
  // The restore worker still sends the filled buffers left; the read worker ends at once.
  m_queue.SetCancelled();
  Stop();
  m_timer.Stop();
  m_open = false;
  uint32_t workerStatus = WorkerStatus();
  bool failedRestore = m_mode == ODS_MODE_WRITE && m_bufferCount != 0 && workerStatus != SVC_OK;
  // An object whose data did not all arrive is abandoned, never kept as complete.
  uint32_t status = EntOdsCloseObject(m_connection, m_object, failedRestore ? 0 : flags);
  if (failedRestore) KB_RAISE(KB::TRACE_CRITICAL, workerStatus, "Close");
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "Close");
}

// ---- the worker ----

// Whatever ends the worker, waiting callers wake once its status is kept, and see that status;
// this runs before the run lets its owner see it ended, so the queue is still there.
void KEntOdsObject::RunEnding() {
  if (m_workerStatus.load() == SVC_OK) {
    try {
      CheckRunError();
    } catch (KB::KError const& error) {
      m_workerStatus.store(error.GetCcode());
    }
  }
  m_queue.SetComplete();
}

void KEntOdsObject::Run() {
  switch (m_mode) {
    case ODS_MODE_READ:
    case ODS_MODE_READ_ALTERNATE:
      return Run_Backup();
    case ODS_MODE_WRITE:
      return Run_Restore();
    default:
      KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Run");
  }
}

void KEntOdsObject::Run_Backup() {
  while (!IsTerminated()) {
    KB::KIoBuffer* entry = m_queue.GetFreeEntry(true);
    if (entry == nullptr) return;
    Header header;
    uint32_t status = ReadChecked(m_connection, m_object, *entry, &header);
    if (status != SVC_OK) {
      m_spare.reset(entry);
      m_workerStatus.store(status);
      // The object's end is how every read run ends, and the reader raises it: the run ends
      // without an error of its own, so the reader waits for no throw.
      if (status == STATUS_END_OF_OBJECT) return;
      KB_RAISE(KB::TRACE_SUP_EXC, status, "Run_Backup");
    }
    m_queue.SubmitUsedEntry(entry, false);
  }
}

void KEntOdsObject::Run_Restore() {
  while (true) {
    // A close cancels the queue and lets the worker send what is left before it ends.
    if (IsTerminated() && !m_queue.IsCancelled()) return;
    KB::KIoBuffer* entry = nullptr;
    try {
      entry = m_queue.GetUsedEntry(true);
    } catch (KB::KError const& error) {
      if (error.GetCcode() == SVC_STOP_REQUESTED) return;  // cancelled with nothing left
      throw;
    }
    if (entry == nullptr) return;
    uint32_t status = EntOdsWriteBuffer(m_connection, m_object, *entry);
    if (status != SVC_OK) {
      m_spare.reset(entry);
      m_workerStatus.store(status);
      KB_RAISE(KB::TRACE_CRITICAL, status, "Run_Restore");
    }
    m_queue.SubmitFreeEntry(entry, false);
  }
}

// ---- the caller's side ----

void KEntOdsObject::Read(KB::KIoBuffer& buffer) {
  RequireQueue("Read");
  m_timer.ArmWhenDue();
  if (m_ownReads) return ReadOwn(buffer);
  KB::KIoBuffer* entry = TakeEntry(true, true, "Read");
  entry->Swap(buffer);
  m_queue.SubmitFreeEntry(entry, false);
}

// The entry in hand while the worker starts is the caller's next buffer: the worker fills the
// queue's other entries with the buffers after it.
void KEntOdsObject::ReadOwn(KB::KIoBuffer& buffer) {
  KB::KIoBuffer* entry = TakeEntry(false, false, "Read");
  auto const asked = ReadClock();
  // The caller's time since the last buffer is what reading ahead would overlap.
  bool const callerAway = m_ownReturned != std::chrono::steady_clock::time_point{} &&
                          (asked - m_ownReturned) * CALLER_AWAY_SHARE >= m_ownReadTime;
  Header header;
  uint32_t status = ReadChecked(m_connection, m_object, *entry, &header);
  m_ownReturned = ReadClock();
  m_ownReadTime = m_ownReturned - asked;
  if (status != SVC_OK) {
    m_queue.SubmitFreeEntry(entry, false);
    EndOwnReads(status);
    RaiseQueueEnd(status, "Read");
  }
  m_ownBytes += header.uncSize;
  if (m_ownBytes >= READ_AHEAD_AFTER && callerAway) {
    try {
      Start();
    } catch (KB::KError const& error) {
      // The buffer in hand is not handed out: a later read must not skip it.
      m_queue.SubmitFreeEntry(entry, false);
      EndOwnReads(error.GetCcode());
      throw;
    }
    m_ownReads = false;
  }
  entry->Swap(buffer);
  // Back at the front, so that the caller's own reads go on with the same few buffers, which
  // the processor's caches still hold, instead of turning through every entry of the queue.
  m_queue.SubmitFreeEntry(entry, true);
}

void KEntOdsObject::EndOwnReads(uint32_t status) {
  m_ownReads = false;
  m_workerStatus.store(status);
  m_queue.SetComplete();
}

KB::KHeapPtr<unsigned char> KEntOdsObject::Read(uint32_t size, bool decompress) {
  KB::KHeapPtr<unsigned char> result("KHeapPtr");
  while (result.Size() < size) {
    if (m_readOffset >= m_readSize) {
      m_readSize = 0;
      Read(m_work);
      std::span<uint8_t const> packet = Received(m_work.operator->());
      Header header = Check(packet);
      if (header.tag == TAG_COMPRESSED && decompress) {
        m_data = TakeData(packet, decompress, m_decompressor);
        m_readData = static_cast<unsigned char const*>(m_data.GetVoidPtr());
        m_readSize = m_data.Size();
      } else {
        // Raw data is read where it was received.
        m_readData = packet.data() + OFF_DATA;
        m_readSize = header.cmpSize;
      }
      m_readOffset = 0;
      continue;
    }
    uint32_t count = std::min(size - result.Size(), m_readSize - m_readOffset);
    result.Add(m_readData + m_readOffset, count);
    m_readOffset += count;
    m_timer.ReportData(count);
  }
  return result;
}

void KEntOdsObject::Write(KB::KIoBuffer& buffer) {
  RequireQueue("Write");
  m_timer.ArmWhenDue();
  uint32_t workerStatus = IsActive() ? SVC_OK : WorkerStatus();
  if (workerStatus != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, workerStatus, "Write");
  if (buffer.GetLogicalStreamId() == 0) NormalizeRestorePath(buffer);
  m_timer.ReportData(buffer.GetCmpSize());
  KB::KIoBuffer* entry = TakeEntry(false, true, "Write");
  entry->Swap(buffer);
  m_queue.SubmitUsedEntry(entry, false);
}

// The attribute record names the object's catalog path under tag 4; a path that does not pass
// the path record's checks is refused and the path kept.
void KEntOdsObject::NormalizeRestorePath(KB::KIoBuffer const& buffer) {
  uint32_t stored = buffer.GetCmpSize();
  if (stored != buffer.GetUncSize()) return;
  SVC_ATTRIBUTE_BUFFER* attributes = nullptr;
  uint32_t status = SvcAllocateAttributeBuffer(&attributes);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "NormalizeRestorePath");
  void* data = nullptr;
  uint32_t length = 0;
  status = SvcRawWriteToAttributeBuffer(&attributes, 0, stored, buffer.GetDataPtr());
  if (status == SVC_OK) status = SvcSeekToTag(attributes, ATTRIBUTE_PATH_TAG);
  if (status == SVC_OK) status = SvcPeekAtNextTag(attributes, nullptr, &length);
  if (status == SVC_OK) status = SvcGetTagPtr(attributes, &data);
  if (status == SVC_OK && DTB::KEntPath::CheckRecord(data, length) != SVC_OK) {
    status = SVC_BAD_ARGUMENT;
  }
  if (status == SVC_OK)
    m_path = DTB::KEntPath(static_cast<_tagDTBPATH const*>(data), length, "KEntPath");
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(attributes));
  if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "NormalizeRestorePath");
}

// ---- state ----

DTB::KEntPath KEntOdsObject::GetObjectPath() const {
  return m_path;
}
bool KEntOdsObject::IsOpen() const {
  return m_open;
}
bool KEntOdsObject::IsAllocated() const {
  return m_object != 0;
}
KEntOdsObject::operator unsigned long long() const {
  return m_object;
}
DTB::KObjId KEntOdsObject::GetHostObjectId() const {
  return m_host;
}
unsigned int KEntOdsObject::GetBufferUsedEntryCount() const {
  return m_queue.GetUsedEntryCount();
}
unsigned int KEntOdsObject::GetBufferTotalEntryCount() const {
  return m_queue.GetTotalEntryCount();
}
KB::KQword KEntOdsObject::GetThroughput() const {
  return m_timer.GetThroughput();
}
KB::KQword KEntOdsObject::GetSizeProcessed() const {
  return m_timer.GetCurrentBytesProcessed();
}

}  // namespace ODS
