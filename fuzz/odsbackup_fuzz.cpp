// Fuzzes a backup's answers: every catalog signal answer (its status, task flags, device id,
// device slot and stream count), every answer of the stream list (its status, root count,
// roots and wait-for-last word) and every device reply (connect, record writes with their
// positions and media id, flushes) come from the input, over a small tree of the test agent's
// files. Each input's backup ends by itself or by its task's release, which leaves no thread,
// cursor or object behind.
//
// Input: byte 0 bit 0 enforces submission order; the rest is read in turn by the answers. An
// answer past the input cancels (signals) or ends (the rest) the backup.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dtb/client.h"
#include "dtb/records.h"
#include "fault_int.h"
#include "global_int.h"
#include "handle_int.h"
#include "ods_fuzz_node.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxtask_int.h"
#include "sup/guid.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "task_catalog.h"
#include "testagent.h"

namespace {

using ods_fuzz_node::Require;

constexpr size_t kInputLimit = 4096;
constexpr uint32_t kFiles = 3;
constexpr SVC_HANDLE kDevice = 0x5151;
constexpr uint32_t kMostStreamAnswers = 8;
constexpr auto kNaturalEnd = std::chrono::seconds(2);

SVC_GUID Id(uint32_t n) {
  return SVC_GUID{{0x1002, 0x77, 0, n}};
}

// The answers' bytes, taken in turn by whichever thread asks.
class Answers {
 public:
  void Reset(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    data_ = data;
    size_ = size;
    at_ = 0;
    streamAnswers_ = 0;
    cursors_.clear();
    nextCursor_ = 0;
  }
  bool Take(void* into, size_t bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (size_ - at_ < bytes) {
      at_ = size_;
      return false;
    }
    std::memcpy(into, data_ + at_, bytes);
    at_ += bytes;
    return true;
  }
  template <typename T>
  bool Take(T* value) {
    return Take(value, sizeof *value);
  }
  bool AnotherStreamAnswer() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ++streamAnswers_ <= kMostStreamAnswers;
  }
  uint64_t NewCursor() {
    std::lock_guard<std::mutex> hold(mutex_);
    cursors_[++nextCursor_] = {};
    return nextCursor_;
  }
  bool EndCursor(uint64_t cursor) {
    std::lock_guard<std::mutex> hold(mutex_);
    return cursors_.erase(cursor) == 1;
  }
  size_t OpenCursors() {
    std::lock_guard<std::mutex> hold(mutex_);
    return cursors_.size();
  }
  // The child index a cursor stands at.
  uint32_t& Position(uint64_t cursor) {
    std::lock_guard<std::mutex> hold(mutex_);
    return cursors_[cursor];
  }

 private:
  std::mutex mutex_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
  uint32_t streamAnswers_ = 0;
  std::map<uint64_t, uint32_t> cursors_;
  uint64_t nextCursor_ = 0;
};
Answers g_answers;

// A status from one byte: mostly success, else one of the answers the engine tells apart.
uint32_t StatusOf(uint8_t byte) {
  static const uint32_t kStatuses[] = {SVC_OK, SVC_OK, SVC_OK, ODS_STATUS_DEVICE_BUSY,
                                       2,      36,     4012,   1001};
  return kStatuses[byte & 7];
}

// ---- The tree: a root directory holding the files ----

DTBOBJECT ObjectOf(uint32_t n) {
  DTBOBJECT record{};
  record.objectId = Id(n);
  if (n == 0) {
    record.classId = testagent::kDirectoryClass;
    record.flags = ODS_SELECT_OBJECT | ODS_SELECT_CONTAINER;
    std::strcpy(record.name, "root");
  } else {
    record.parentObjectId = Id(0);
    record.classId = testagent::kFileClass;
    record.flags = ODS_SELECT_OBJECT;
    record.dataSizeLow = n * 100;
    std::snprintf(record.name, sizeof record.name, "f%u", n);
  }
  return record;
}

bool Known(const SVC_GUID* id) {
  for (uint32_t n = 0; n <= kFiles; ++n) {
    const SVC_GUID known = Id(n);
    if (SvcCompareGuid(id, &known) == 0) return true;
  }
  return false;
}

uint32_t GetObject(_tagODSTSK*, const SVC_GUID* id, DTBOBJECT* record) {
  if (!Known(id)) return 1004;
  *record = ObjectOf(id->data[3]);
  return SVC_OK;
}

uint32_t GetPath(_tagODSTSK*, const SVC_GUID* id, uint32_t size, _tagDTBPATH* path) {
  if (!Known(id)) return 1004;
  std::memset(path, 0, size);
  const DTBOBJECT root = ObjectOf(0);
  uint32_t status = EntAppendPathObject(path, &root, size);
  if (status == SVC_OK && id->data[3] != 0) {
    const DTBOBJECT leaf = ObjectOf(id->data[3]);
    status = EntAppendPathObject(path, &leaf, size);
  }
  return status;
}

uint32_t NextChild(_tagODSTSK*, uint64_t cursor, DTBOBJECT* record) {
  uint32_t& at = g_answers.Position(cursor);
  if (at >= kFiles) return ODS_STATUS_NO_MORE;
  *record = ObjectOf(++at);
  return SVC_OK;
}

uint32_t FirstChild(_tagODSTSK* task, uint64_t cursor, const SVC_GUID* parent, DTBOBJECT* record) {
  const SVC_GUID root = Id(0);
  if (SvcCompareGuid(parent, &root) != 0) return ODS_STATUS_NO_MORE;
  g_answers.Position(cursor) = 0;
  return NextChild(task, cursor, record);
}

// Answered at once, as an in-process catalog does.
uint32_t PostNextChild(_tagODSTSK* task, uint64_t cursor, DTB_NEXT_OBJECT_ANSWER* answer) {
  DTBOBJECT record{};
  const uint32_t status = NextChild(task, cursor, &record);
  answer->answered(answer, status, status == SVC_OK ? &record : nullptr);
  return SVC_OK;
}

uint32_t AllocateCursor(SVC_HANDLE, uint64_t* cursor) {
  *cursor = g_answers.NewCursor();
  return SVC_OK;
}
uint32_t ReleaseCursor(SVC_HANDLE, uint64_t cursor) {
  Require(g_answers.EndCursor(cursor));
  return SVC_OK;
}
// The walk goes one level down: a pushed cursor needs no saved position.
uint32_t KeepCursor(SVC_HANDLE, uint64_t) {
  return SVC_OK;
}

// ---- The catalog's answers ----

// Control byte: bits 0-2 the status, bit 3 the cancel flag, bit 4 a device id from the input
// (else a valid one), bit 5 a slot from the input (else 5), bit 6 a stream count from the input
// (else 1), bit 7 the pause flag. Zeros answer every signal as a catalog that has a device at hand
// would.
uint32_t TaskSignal(SVC_HANDLE, DTBTSK_SIG* record) {
  uint8_t control = 0;
  if (!g_answers.Take(&control)) {
    record->taskFlags = ODS_TASK_CANCELLED;
    return SVC_OK;
  }
  record->taskFlags = ((control & 0x8) != 0 ? uint32_t{ODS_TASK_CANCELLED} : 0) |
                      ((control & 0x80) != 0 ? uint32_t{ODS_TASK_PAUSED} : 0);
  record->streamId = Id(0x900);
  if ((control & 0x10) != 0) SUP_IGNORE_STATUS(g_answers.Take(&record->streamId));
  record->deviceStream = 5;
  if ((control & 0x20) != 0) SUP_IGNORE_STATUS(g_answers.Take(&record->deviceStream));
  record->words[4] = 1;
  if ((control & 0x40) != 0) SUP_IGNORE_STATUS(g_answers.Take(&record->words[4]));
  return StatusOf(control);
}

// A signal sent without waiting is answered at once, as an in-process catalog answers it.
uint32_t PostSignal(SVC_HANDLE view, const DTBTSK_SIG* record, DTB_TASK_SIGNAL_ANSWER* answer) {
  DTBTSK_SIG answered = *record;
  const uint32_t status = TaskSignal(view, &answered);
  answer->answered(answer, status, status == SVC_OK ? &answered : nullptr);
  return SVC_OK;
}

uint32_t SettleSignals(SVC_HANDLE) {
  return SVC_OK;
}

// Control byte: bits 0-1 the answer (0 a stream, 1 too small with the count, 2 a status from
// bits 2-4, 3 no more), bit 5 a count from the input (else one per root byte), bit 6 the
// wait-for-last word, bit 7 a count above the buffer offered. Each root byte names the directory or
// a file, or (its bit 7) an unknown id.
uint32_t NextStream(SVC_HANDLE, SVC_HANDLE, const SVC_GUID*, SVC_GUID* cursor,
                    uint32_t* waitForLast, uint32_t* capacity, SVC_GUID* roots) {
  uint8_t control = 0;
  if (!g_answers.AnotherStreamAnswer() || !g_answers.Take(&control)) return ODS_STATUS_NO_MORE;
  uint32_t count = kFiles + 1;
  if ((control & 0x20) != 0) SUP_IGNORE_STATUS(g_answers.Take(&count));
  switch (control & 3) {
    case 1:
      *capacity = count;
      return ODS_STATUS_TOO_SMALL;
    case 2:
      return StatusOf(control >> 2);
    case 3:
      return ODS_STATUS_NO_MORE;
    default:
      break;
  }
  // As the catalog client answers a buffer too small, unless bit 7 has the count lie.
  if (count > *capacity && (control & 0x80) == 0) {
    *capacity = count;
    return ODS_STATUS_TOO_SMALL;
  }
  // Only as many roots as the buffer offered are written.
  const uint32_t written = std::min<uint32_t>(count & 7, *capacity);
  for (uint32_t i = 0; i < written; ++i) {
    uint8_t which = 0;
    SUP_IGNORE_STATUS(g_answers.Take(&which));
    roots[i] = (which & 0x80) != 0 ? Id(0x5000 + which) : Id(which % (kFiles + 1));
  }
  *capacity = count;
  *cursor = Id(0x700 + (control >> 2));
  *waitForLast = (control >> 6) & 1;
  return SVC_OK;
}

// ---- The device's replies ----

uint32_t DeviceStatus() {
  uint8_t control = 0;
  if (!g_answers.Take(&control)) return 4012;
  return (control & 0x18) == 0x18 ? StatusOf(control) : SVC_OK;
}

uint32_t ConnectDevice(SVC_HANDLE, const SVC_GUID* device, SVC_HANDLE* handle) {
  Require(EntCheckObjectId(device) == SVC_OK);
  *handle = kDevice;
  return DeviceStatus();
}
uint32_t DisconnectDevice(SVC_HANDLE device) {
  Require(device == kDevice);
  return SVC_OK;
}
uint32_t WriteHeader(SVC_HANDLE device, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                     const uint64_t*, SVC_GUID* media, uint64_t* position) {
  Require(device == kDevice);
  const uint32_t status = DeviceStatus();
  if (status != SVC_OK) return status;
  if (media != nullptr) SUP_IGNORE_STATUS(g_answers.Take(media));
  SUP_IGNORE_STATUS(g_answers.Take(position));
  return SVC_OK;
}
// An in-process device controller answers a record as it is sent; the send itself and the
// settle may fail too.
uint32_t PostBuffer(SVC_HANDLE device, _tagSYSIO** buffer, DCS_WRITE_ANSWER* answer) {
  Require(device == kDevice && buffer != nullptr && *buffer != nullptr && answer != nullptr);
  const uint32_t sent = DeviceStatus();
  if (sent != SVC_OK) return sent;
  uint32_t rate = 0;
  SUP_IGNORE_STATUS(g_answers.Take(&rate));
  answer->answered(answer, DeviceStatus(), rate);
  return SVC_OK;
}
uint32_t PostHeader(SVC_HANDLE device, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                    const uint64_t*, DCS_HEADER_ANSWER* answer) {
  Require(device == kDevice && answer != nullptr);
  const uint32_t sent = DeviceStatus();
  if (sent != SVC_OK) return sent;
  SVC_GUID media{};
  uint64_t position = 0;
  SUP_IGNORE_STATUS(g_answers.Take(&media));
  SUP_IGNORE_STATUS(g_answers.Take(&position));
  const uint32_t status = DeviceStatus();
  answer->answered(answer, status, status == SVC_OK ? &media : nullptr,
                   status == SVC_OK ? position : 0);
  return SVC_OK;
}
uint32_t SettleDevice(SVC_HANDLE device) {
  Require(device == kDevice);
  return DeviceStatus();
}
uint32_t FlushWrite(SVC_HANDLE device) {
  Require(device == kDevice);
  return DeviceStatus();
}

void Wait(_tagODSTSK*, uint32_t) {}
uint32_t RaiseAlert(SVC_HANDLE, const _tagDTBALERT_RQU*, SVC_HANDLE* alert) {
  *alert = 0;
  return SVC_OK;
}
uint32_t LogStringError(SVC_HANDLE, uint64_t, uint32_t, uint32_t, const char*) {
  return SVC_OK;
}
uint32_t IsDrMode() {
  return 0;
}
uint64_t ClockMs() {
  return 0;
}

constexpr ODS_BACKUP_CALLS kAnswerCalls = {
    TaskSignal,    PostSignal, SettleSignals,  NextStream,    AllocateCursor,
    ReleaseCursor, KeepCursor, KeepCursor,     GetObject,     GetPath,
    FirstChild,    NextChild,  PostNextChild,  ConnectDevice, DisconnectDevice,
    WriteHeader,   PostBuffer, PostHeader,     SettleDevice,  FlushWrite,
    Wait,          RaiseAlert, LogStringError, IsDrMode,      ClockMs,
};

// The task's own catalog reads the tree; the rest as the tests' task catalog has it.
uint32_t CatalogObject(SVC_HANDLE view, const SVC_GUID* id, DTBOBJECT* record) {
  if (GetObject(nullptr, id, record) == SVC_OK) return SVC_OK;
  return task_catalog::CatGetObject(view, id, record);
}

ODS_CATALOG_CALLS CatalogCalls() {
  ODS_CATALOG_CALLS calls = task_catalog::kCalls;
  calls.getObject = CatalogObject;
  return calls;
}
const ODS_CATALOG_CALLS kCatalog = CatalogCalls();

bool BackupRunning(SVC_HANDLE handle) {
  _tagODSTSK* task = nullptr;
  if (PrvGetOdsTaskEx(handle, &task) != SVC_OK) return false;
  const bool running = task->throttlers.load() != 0 || task->runningStreams.load() != 0;
  SUP_IGNORE_STATUS(PrvPutOdsTaskEx(handle, &task));
  return running;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const ods_fuzz_node::Node node =
      ods_fuzz_node::StartNode("odsbackup_fuzz", &kCatalog, "f1", "x");
  Require(node.ods != 0);
  // The host a task reads is this node's catalog object.
  {
    PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE> support(SvcGetGlobalDataEx()->supInstance);
    Require(support.status() == SVC_OK);
    support->objectId = Id(0xD0);
  }
  for (uint32_t n = 1; n <= kFiles; ++n) {
    testagent::SetContent("f" + std::to_string(n), std::string(n * 100, static_cast<char>(n)));
  }
  PrvOdsSetBackupCalls(&kAnswerCalls);
  // A paused task asks again at once: every ask takes input, so a pause ends with it.
  PrvSetTestValue(kOdsPauseStepPoint, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  g_answers.Reset(data + 1, size - 1);
  const SVC_GUID job = Id(0xB0);
  _tagDTBTKT ticket{};
  SVC_HANDLE task = 0;
  Require(PrvAllocateOdsTask(0, &job, 0x1234567, 0x99, 0, 0, &ticket, &task) == SVC_OK);
  Require(PrvTask_RunBackup(task, data[0] & 1) == SVC_OK);
  // The answers run out in bounded time and then cancel; the release also joins what is left.
  const auto deadline = std::chrono::steady_clock::now() + kNaturalEnd;
  while (BackupRunning(task) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Require(PrvReleaseOdsTask(task, 0) == SVC_OK);
  Require(g_answers.OpenCursors() == 0);
  Require(!ods_fuzz_node::AnyHandle(ODS_HANDLE_TASK));
  Require(!ods_fuzz_node::AnyHandle(HANDLE_TYPE_ODSOBJECT));
  return 0;
}
