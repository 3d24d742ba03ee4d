// The streams of a backup list: the runner's stream table and the cuts of a host's tree into
// streams, with their consolidation once the host's walk has ended.
#include <cstring>
#include <string>
#include <vector>

#include "dbsxbkl_int.h"
#include "dbsxload_int.h"
#include "dbsxpath_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/memory.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kStreamTag[] = "Dtb: Stream";
constexpr char kForkTag[] = "Dtb: Stream fork point array";
constexpr char kForkItemTag[] = "Dtb: Stream fork point";
constexpr char kGroupTag[] = "Dtb: Grouped stream entry for image list";
constexpr uint32_t kPathBytes = 1024;

const SVC_GUID& HostId(const DTBTSK_HOST* host) {
  return host->head.item.tag;
}

bool OfHost(const DTBTSK_STREAM& stream, const DTBTSK_HOST* host) {
  return DtbSameObjectId(stream.host, HostId(host));
}

uint64_t ObjectSize(const _tagDTBOBJECT& object) {
  return uint64_t{object.dataSizeHigh} << 32 | object.dataSizeLow;
}

void FreeForks(DTBTSK_STREAM* stream) {
  if (stream->forkPoints != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(stream->forkPoints));
  stream->forkPoints = nullptr;
  stream->forkCount = 0;
}

uint32_t ReadForks(DTBTSK_BVR* runner, uint32_t count, const SVC_GUID* ids, _tagDTBOBJECT** forks) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(count * DTB_STREAM_FORK_BYTES, 0, kForkTag, &block);
  if (status != SVC_OK) return status;
  auto* records = static_cast<_tagDTBOBJECT*>(block);
  status = PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t read = DtbClsGetObject(&runner->task->request, &ids[i], 0, &records[i]);
      if (read != SVC_OK) return read;
    }
    return uint32_t{SVC_OK};
  });
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(block));
    return status;
  }
  *forks = records;
  return SVC_OK;
}

// Whether every fork point of the stream may be merged away: its class lacks the keep flag (a
// class that cannot be found counts as without it).
bool ForksMayMerge(const DTBTSK_STREAM& stream) {
  for (uint32_t i = 0; i < stream.forkCount; ++i) {
    _tagDTBCLS* descriptor = nullptr;
    if (EntGetClass(stream.forkPoints[i].classId, &descriptor) == SVC_OK && descriptor != nullptr &&
        (descriptor->flags & DTB_CLASS_FLAG_KEEP_STREAM) != 0)
      return false;
  }
  return true;
}

bool IsVolumeClass(uint32_t classId) {
  return classId == CNT_VOLUME || classId == DTB_CLASS_MOUNT_POINT ||
         classId == DTB_CLASS_UNIX_MOUNT;
}

// A stream's report, its paths read before the trace lock is taken: a path read may trace.
struct StreamReport {
  const DTBTSK_STREAM* stream;
  std::string root;  // empty without a current root
  std::vector<std::string> forks;
};

std::string PathOf(DTBTSK_BVR* runner, const SVC_GUID& id) SUP_REQUIRES(PrvDatabaseLock()) {
  char path[kPathBytes] = {};
  if (DtbClsGetDisplayPath(&runner->task->request, &id, 0, sizeof path, path) != SVC_OK) return "?";
  return path;
}

// Database lock held.
StreamReport ReportOf(DTBTSK_BVR* runner, const DTBTSK_STREAM* stream)
    SUP_REQUIRES(PrvDatabaseLock()) {
  StreamReport report{stream, {}, {}};
  if (EntCheckObjectId(&stream->currentRoot) == SVC_OK)
    report.root = PathOf(runner, stream->currentRoot);
  for (uint32_t i = 0; i < stream->forkCount; ++i)
    report.forks.push_back(PathOf(runner, stream->forkPoints[i].objectId));
  return report;
}

// Trace lock held.
void WriteReport(uint32_t traceClass, const StreamReport& report) {
  const uint32_t line = traceClass | TRACE_CONTINUATION;
  MsgLocked(line, "         Stream %g has %lu fork point(s) of size %lu with selected count %lu",
            &report.stream->head.item.tag, static_cast<unsigned long>(report.stream->forkCount),
            static_cast<unsigned long>(report.stream->selectedBytes),
            static_cast<unsigned long>(report.stream->selectedCount));
  if (!report.root.empty())
    MsgLocked(line, "             Current root object %s", report.root.c_str());
  for (size_t i = 0; i < report.forks.size(); ++i)
    MsgLocked(line, "             Fork point %lu %s", static_cast<unsigned long>(i),
              report.forks[i].c_str());
}

// Runs the call with the database lock, taking it only when the thread does not hold it yet.
template <typename Call>
void WithDatabase(Call call) {
  PrvDatabaseGuard lock(PrvDatabaseGuard::kUnlessHeld);
  if (lock.held()) call();
}

// The reason the object opens a stream, 0 when it opens none.
uint32_t LclTaskStreamShouldAllocate(DTB_IMAGE_CONTEXT* context, const _tagDTBOBJECT& object) {
  switch (object.classId) {
    case CNT_DRV_MACHINE:
      return DTB_STREAM_REASON_MACHINE;
    case DTB_CLASS_CATALOG_DATABASE:
      return DTB_STREAM_REASON_DATABASE;
    case DTB_CLASS_FILE_SYSTEM:
      return DTB_STREAM_REASON_FILE_SYSTEM;
    default:
      break;
  }
  if ((object.flags & DTB_OBJECT_FLAG_OWN_STREAM) != 0) return DTB_STREAM_REASON_FLAGGED;
  if (IsVolumeClass(object.classId)) return DTB_STREAM_REASON_VOLUME;
  if (object.classId != DTB_CLASS_FILE) return 0;
  const uint32_t countThreshold = context->performance[DTB_PERFORMANCE_COUNT_THRESHOLD];
  if (countThreshold != 0) {
    // The file that passes the threshold opens the next stream and is not counted itself.
    if (countThreshold < context->filesInStream) {
      context->filesInStream = 0;
      return DTB_STREAM_REASON_FILE_COUNT;
    }
    ++context->filesInStream;
  }
  const uint32_t sizeThreshold = context->performance[DTB_PERFORMANCE_SIZE_THRESHOLD];
  if (sizeThreshold != 0 && sizeThreshold < (ObjectSize(object) >> 20))
    return DTB_STREAM_REASON_FILE_SIZE;
  return 0;
}

// The job's view keeps the object: a data stream walking an enclosing stream reads it there
// with the opened-stream flag and leaves it to the stream it opened, so it is written once.
uint32_t LclRecordStreamFork(DTBTSK_BVR* runner, const SVC_GUID& objectId) {
  DTBVIEW* view = runner->request.pointer;
  if (view == nullptr || runner->request.view == DtbGlobals().globalDtbView) return SVC_OK;
  uint32_t status = SVC_OK;
  WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    status = SvcAddTaggedItemToLockedListEx(&view->streamForks, &objectId, kForkItemTag, nullptr);
  });
  return status;
}

uint32_t LclTaskStreamAllocate(DTB_IMAGE_CONTEXT* context, _tagDTBOBJECT* object, uint32_t reason)
    SUP_REQUIRES(context->runner->task->pMutex) {
  DTBTSK_BVR* runner = context->runner;
  PrvTaskLockHeld(runner->task);
  DTBTSK_STREAM* enclosing = context->current;
  const uint32_t catalogDatabase = object->classId == DTB_CLASS_CATALOG_DATABASE ? 1 : 0;
  uint32_t status = PrvBVRAllocateStream(runner, context->host, 0, catalogDatabase, 1,
                                         &object->objectId, reason, &context->current);
  if (status != SVC_OK) return status;
  context->current->parent = enclosing;
  if (SvcIsMessageEnabled(DTB_TRACE_IMGLSTR) != 0) {
    char path[kPathBytes] = {};
    SUP_IGNORE_STATUS(PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
      return DtbClsGetDisplayPath(&runner->task->request, &object->objectId, 0, sizeof path, path);
    }));
    Msg(DTB_TRACE_IMGLSTR, "Img: New stream object %s peer level %lu", path,
        static_cast<unsigned long>(context->current->peerLevel));
  }
  object->imageFlags |= DTB_IMAGE_WORD_OPENED_STREAM;
  status = LclRecordStreamFork(runner, object->objectId);
  if (status != SVC_OK) return status;
  return PrvWriteImage(&runner->image, runner->task, &HostId(context->host), object, nullptr);
}

uint32_t LclTaskStreamConsolodateVolumeStreams(DTB_IMAGE_CONTEXT* context)
    SUP_REQUIRES(context->runner->task->pMutex) {
  DTBTSK_BVR* runner = context->runner;
  DTBTSK_HOST* host = context->host;
  struct Grouped {
    SVC_TAGGED_ITEM item;
    DTBTSK_STREAM* stream;
  };
  SVC_TAGGED_LIST groups{};
  uint32_t status = SvcInitializeTaggedList(0, sizeof(Grouped), &groups);
  if (status != SVC_OK) return status;
  status = PrvForEachTaskItem<DTBTSK_STREAM>(
      &runner->streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(runner->task->pMutex) -> uint32_t {
        if (!OfHost(stream, host) || stream.forkCount == 0 ||
            !IsVolumeClass(stream.forkPoints[0].classId))
          return SVC_OK;
        SVC_GUID key{};
        if (host->defaultStreamsOff == 0)
          key.data[3] = stream.forkPoints[0].otherInfo[DTB_VOLUME_GROUP_INFO];
        void* found = nullptr;
        if (SvcFindTaggedItemInLockedList(&groups, &key, &found) == SVC_OK) {
          DTBTSK_STREAM* source = &stream;
          return PrvBVRConsolodateStream(runner, host, static_cast<Grouped*>(found)->stream,
                                         &source);
        }
        void* added = nullptr;
        const uint32_t add = SvcAddTaggedItemToLockedListEx(&groups, &key, kGroupTag, &added);
        if (add != SVC_OK) return add;
        static_cast<Grouped*>(added)->stream = &stream;
        return SVC_OK;
      });
  SUP_IGNORE_STATUS(SvcReleaseTaggedLockedList(&groups));
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&groups));
  return status;
}

uint32_t LclTaskStreamConsolodateSuperStreamSize(DTB_IMAGE_CONTEXT* context)
    SUP_REQUIRES(context->runner->task->pMutex) {
  if (context->performance[DTB_PERFORMANCE_GROUP_LARGE] == 0) return SVC_OK;
  DTBTSK_BVR* runner = context->runner;
  DTBTSK_STREAM* super = nullptr;
  return PrvForEachTaskItem<DTBTSK_STREAM>(
      &runner->streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(runner->task->pMutex) -> uint32_t {
        if (!OfHost(stream, context->host) || stream.reason != DTB_STREAM_REASON_FILE_SIZE ||
            !ForksMayMerge(stream))
          return SVC_OK;
        if (super == nullptr) {
          super = &stream;
          return SVC_OK;
        }
        DTBTSK_STREAM* source = &stream;
        SUP_IGNORE_STATUS(PrvBVRConsolodateStream(runner, context->host, super, &source));
        return SVC_OK;
      });
}

DTBTSK_STREAM* LclFindStreamWithData(DTBTSK_BVR* runner, const DTBTSK_HOST* host) {
  for (SVC_LIST_ITEM* at = runner->streams.list.first; at != nullptr; at = at->next) {
    auto* stream = reinterpret_cast<DTBTSK_STREAM*>(at);
    if (OfHost(*stream, host) && stream->selectedBytes != 0) return stream;
  }
  return nullptr;
}

uint32_t LclTaskStreamConsolodateZeroByteStreams(DTB_IMAGE_CONTEXT* context)
    SUP_REQUIRES(context->runner->task->pMutex) {
  DTBTSK_BVR* runner = context->runner;
  constexpr uint32_t kNoneWithData = 2;
  const uint32_t status = PrvForEachTaskItem<DTBTSK_STREAM>(
      &runner->streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(runner->task->pMutex) -> uint32_t {
        if (!OfHost(stream, context->host) || stream.selectedBytes != 0 ||
            stream.catalogDatabase != 0 || !ForksMayMerge(stream))
          return SVC_OK;
        DTBTSK_STREAM* target = LclFindStreamWithData(runner, context->host);
        if (target == nullptr) return kNoneWithData;
        DTBTSK_STREAM* source = &stream;
        SUP_IGNORE_STATUS(PrvBVRConsolodateStream(runner, context->host, target, &source));
        return SVC_OK;
      });
  return status == kNoneWithData ? uint32_t{SVC_OK} : status;
}

void DumpHostStreams(DTB_IMAGE_CONTEXT* context, const char* title) {
  if (SvcIsMessageEnabled(DTB_TRACE_IMGLSTR) == 0) return;
  std::vector<StreamReport> reports;
  WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    for (SVC_LIST_ITEM* at = context->runner->streams.list.first; at != nullptr; at = at->next) {
      auto* stream = reinterpret_cast<DTBTSK_STREAM*>(at);
      if (OfHost(*stream, context->host)) reports.push_back(ReportOf(context->runner, stream));
    }
  });
  SUP_IGNORE_STATUS(MsgLock(DTB_TRACE_IMGLSTR));
  MsgLocked(DTB_TRACE_IMGLSTR, "%s", title);
  for (const StreamReport& report : reports) WriteReport(DTB_TRACE_IMGLSTR, report);
  MsgLocked(DTB_TRACE_IMGLSTR, "Img: Total streams %lu",
            static_cast<unsigned long>(reports.size()));
  SUP_IGNORE_STATUS(MsgUnlock(DTB_TRACE_IMGLSTR));
}

}  // namespace

uint32_t PrvBVRAllocateStream(DTBTSK_BVR* runner, DTBTSK_HOST* host, uint32_t claimed,
                              uint32_t catalogDatabase, uint32_t forkCount, const SVC_GUID* forkIds,
                              uint32_t reason, DTBTSK_STREAM** stream) {
  if (runner == nullptr || host == nullptr || stream == nullptr ||
      (forkCount != 0 && forkIds == nullptr) || forkCount > UINT32_MAX / DTB_STREAM_FORK_BYTES)
    return SVC_BAD_ARGUMENT;
  const uint32_t number = runner->streamCounter + 1;
  const SVC_GUID id{{DTB_CATALOG_ID_KIND, 0, 0, number}};
  void* item = nullptr;
  uint32_t status = SvcAddTaggedItemToLockedListEx(&runner->streams, &id, kStreamTag, &item);
  if (status != SVC_OK) return status;
  runner->streamCounter = number;
  auto* entry = static_cast<DTBTSK_STREAM*>(item);
  entry->slot = -1;
  entry->claimed = claimed;
  entry->catalogDatabase = catalogDatabase;
  entry->reason = reason;
  if (forkCount != 0) {
    status = ReadForks(runner, forkCount, forkIds, &entry->forkPoints);
    if (status != SVC_OK) {
      SUP_IGNORE_STATUS(SvcRemoveTaggedItemFromLockedList(&runner->streams, &id));
      return status;
    }
    entry->forkCount = forkCount;
    entry->head.classId = entry->forkPoints[0].classId;
    std::memcpy(entry->head.name, entry->forkPoints[0].name, sizeof entry->head.name);
    entry->head.name[sizeof entry->head.name - 1] = '\0';
  }
  entry->host = HostId(host);
  ++host->streamsBound;
  ++host->streamsAllocated;
  SUP_IGNORE_STATUS(DtbClsAddLockedTaskStream(runner->task));
  *stream = entry;
  return SVC_OK;
}

uint32_t PrvBVRReleaseStream(DTBTSK_BVR* runner, DTBTSK_HOST* host, const SVC_GUID* streamId) {
  DTBTSK_STREAM* stream = nullptr;
  uint32_t status = PrvBVRFindStream(runner, streamId, &stream);
  if (status != SVC_OK) return status;
  if (host != nullptr && !OfHost(*stream, host)) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(DtbClsRemoveLockedTaskStream(runner->task));
  if (host != nullptr && host->streamsBound != 0) --host->streamsBound;
  FreeForks(stream);
  const SVC_GUID id = *streamId;
  return SvcRemoveTaggedItemFromLockedList(&runner->streams, &id);
}

uint32_t PrvBVRReleaseAllUnboundStreamsOnHost(DTBTSK_BVR* runner, DTBTSK_HOST* host) {
  return PrvForEachTaskItem<DTBTSK_STREAM>(
      &runner->streams, [&](DTBTSK_STREAM& stream) SUP_REQUIRES(runner->task->pMutex) {
        if (OfHost(stream, host) && stream.claimed == 0) {
          const SVC_GUID id = stream.head.item.tag;
          SUP_IGNORE_STATUS(PrvBVRReleaseStream(runner, host, &id));
        }
        return uint32_t{SVC_OK};
      });
}

uint32_t PrvBVRFindStream(DTBTSK_BVR* runner, const SVC_GUID* streamId, DTBTSK_STREAM** stream) {
  if (runner == nullptr || streamId == nullptr || stream == nullptr) return SVC_BAD_ARGUMENT;
  void* item = nullptr;
  const uint32_t status = SvcFindTaggedItemInLockedList(&runner->streams, streamId, &item);
  if (status == SVC_OK) *stream = static_cast<DTBTSK_STREAM*>(item);
  return status;
}

uint32_t PrvBVRGetNextStream(DTBTSK_BVR* runner, const SVC_GUID* hostId, SVC_GUID* streamId,
                             DTBTSK_STREAM** stream) {
  if (runner == nullptr || hostId == nullptr || streamId == nullptr || stream == nullptr)
    return SVC_BAD_ARGUMENT;
  for (SVC_LIST_ITEM* at = runner->streams.list.first; at != nullptr; at = at->next) {
    auto* entry = reinterpret_cast<DTBTSK_STREAM*>(at);
    if (DtbSameObjectId(entry->host, *hostId) && entry->head.item.tag.data[3] > streamId->data[3]) {
      *streamId = entry->head.item.tag;
      *stream = entry;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}

uint32_t PrvBVRConsolodateStream(DTBTSK_BVR* runner, DTBTSK_HOST* host, DTBTSK_STREAM* target,
                                 DTBTSK_STREAM** source) {
  if (runner == nullptr || target == nullptr || source == nullptr || *source == nullptr ||
      *source == target)
    return SVC_BAD_ARGUMENT;
  DTBTSK_STREAM* from = *source;
  // Checked first: the source's release must not fail once its fork points have moved.
  if (host != nullptr && !OfHost(*from, host)) return SVC_BAD_ARGUMENT;
  const uint64_t count = uint64_t{from->forkCount} + target->forkCount;
  if (count * DTB_STREAM_FORK_BYTES > UINT32_MAX) return SVC_BAD_ARGUMENT;
  void* block = nullptr;
  if (count != 0) {
    const uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(count * DTB_STREAM_FORK_BYTES),
                                              0, kForkTag, &block);
    if (status != SVC_OK) return status;
    auto* forks = static_cast<_tagDTBOBJECT*>(block);
    if (from->forkCount != 0)
      std::memcpy(forks, from->forkPoints, size_t{from->forkCount} * DTB_STREAM_FORK_BYTES);
    if (target->forkCount != 0)
      std::memcpy(forks + from->forkCount, target->forkPoints,
                  size_t{target->forkCount} * DTB_STREAM_FORK_BYTES);
  }
  const SVC_GUID sourceId = from->head.item.tag;
  FreeForks(target);
  target->forkPoints = static_cast<_tagDTBOBJECT*>(block);
  target->forkCount = static_cast<uint32_t>(count);
  target->selectedBytes += from->selectedBytes;
  target->selectedCount += from->selectedCount;
  const uint32_t status = PrvBVRReleaseStream(runner, host, &sourceId);
  if (status == SVC_OK) *source = nullptr;
  return status;
}

uint32_t PrvBVRAddStreamSelection(DTBTSK_BVR*, DTBTSK_HOST* host, DTBTSK_STREAM* stream,
                                  const _tagDTBOBJECT* object) {
  if (host == nullptr || stream == nullptr || object == nullptr || !OfHost(*stream, host))
    return SVC_BAD_ARGUMENT;
  stream->selectedBytes += ObjectSize(*object);
  ++stream->selectedCount;
  return SVC_OK;
}

void PrvBVRLogStreamToTrace(uint32_t traceClass, uint32_t logLocked, DTBTSK_BVR* runner,
                            DTBTSK_STREAM* stream) {
  if (runner == nullptr || stream == nullptr || SvcIsMessageEnabled(traceClass) == 0) return;
  StreamReport report{};
  WithDatabase([&]() SUP_REQUIRES(PrvDatabaseLock()) { report = ReportOf(runner, stream); });
  if (logLocked == 0) SUP_IGNORE_STATUS(MsgLock(traceClass));
  WriteReport(traceClass, report);
  if (logLocked == 0) SUP_IGNORE_STATUS(MsgUnlock(traceClass));
}

uint32_t PrvTaskStreamProcessObject(DTB_IMAGE_CONTEXT* context, _tagDTBOBJECT* object) {
  DTBTSK_BVR* runner = context->runner;
  if (runner->task->jobClass != CNT_JOB_BACKUP || runner->autoVerifyPhase != 0) return SVC_OK;
  const uint32_t reason = LclTaskStreamShouldAllocate(context, *object);
  if (reason != 0) {
    const uint32_t status = LclTaskStreamAllocate(context, object, reason);
    if (status != SVC_OK) return status;
  }
  if (context->current == nullptr) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    return DTB_STATUS_NO_CURRENT_STREAM;
  }
  if ((object->flags & DTB_IMAGE_SELECTED) == 0) return SVC_OK;
  return PrvBVRAddStreamSelection(runner, context->host, context->current, object);
}

uint32_t PrvTaskStreamPushPopCallback(uint32_t event, void* data) {
  if (data == nullptr) return SVC_OK;
  const auto* variant = static_cast<const SVC_VARIANT*>(data);
  auto* context = static_cast<DTB_IMAGE_CONTEXT*>(variant->value.pointer);
  if (context == nullptr || (event != DTB_CURSOR_ENTER && event != DTB_CURSOR_LEAVE)) return SVC_OK;
  DTBTSK_STREAM* current = context->current;
  if (current == nullptr) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    return SVC_OK;
  }
  if (event == DTB_CURSOR_ENTER) {
    ++current->peerLevel;
    return SVC_OK;
  }
  if (current->peerLevel != 0) --current->peerLevel;
  if (current->peerLevel == 0) context->current = current->parent;
  return SVC_OK;
}

uint32_t PrvTaskStreamConsolodateStreams(DTB_IMAGE_CONTEXT* context) {
  Msg(DTB_TRACE_IMGLSTR, "Img: Consolidating streams on host: %s. Default streams are %s",
      context->host->head.name, context->host->defaultStreamsOff != 0 ? "disabled" : "enabled");
  DumpHostStreams(context, "Img: Before consolidation:");
  uint32_t status = LclTaskStreamConsolodateVolumeStreams(context);
  if (status == SVC_OK) status = LclTaskStreamConsolodateSuperStreamSize(context);
  if (status == SVC_OK) status = LclTaskStreamConsolodateZeroByteStreams(context);
  if (status == SVC_OK) {
    DumpHostStreams(context, "Img: After consolidation:");
  } else {
    Msg(DTB_TRACE_IMGLSTR, "Img: Error during consolidation %e", status);
  }
  return status;
}
