// The writers' container's part in a task (kvsscntimp.h): the backup components document as the
// container's own data, read back to start a restore; the walk that submits the container's
// selected objects, waits for them and then submits the container; and the restore selection
// that selects the container at the one backup time of its selected children.
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb++/kentenum.h"
#include "dtb++/kentpath.h"
#include "dtb/clipboard.h"
#include "kclientctx.h"
#include "kpiecesheadermanager.h"
#include "ksysobjctx.h"
#include "ksysobjimp.h"
#include "kvamio.h"
#include "kvamline.h"
#include "kvsscntimp.h"
#include "ods++/kvamheader.h"
#include "ods/classdrv.h"
#include "odsxbkp_int.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/threadsafety.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kvsscntimp";
constexpr char kGetData[] = "KVssCntImp::ObjectGetData";
constexpr char kPutData[] = "KVssCntImp::ObjectPutData";
constexpr char kWalker[] = "KVssCntImp::ObjectWalker";
constexpr char kSelection[] = "KVssCntImp::RestoreSelection";

// The catalog record's words the container reads, where the catalog puts them.
static_assert(offsetof(_tagDTBOBJECT, flags) == 76);
static_assert(offsetof(_tagDTBOBJECT, imageFlags) == 80);
static_assert(offsetof(_tagDTBOBJECT, selectedInsTime) == 156);
// The total size counts as well as the offsets, because whole records are copied by value here:
// into the child list, and into the walk's current object.
static_assert(sizeof(_tagDTBOBJECT) == 536);

// ---- the default calls ----

uint32_t TaskView(_tagODSTSK* task, SVC_HANDLE* view) {
  // The job class is asked for only because the call returns it beside the view; it is dropped.
  uint32_t jobClass = 0;
  return OdsClsGetTaskJob(task, &jobClass, view);
}

// The catalog classes throw while the calls of this table return a status, so the error is turned
// into its code here. The node's path is built on one view and the record read through a second,
// both over the task's handle.
uint32_t ReadCatalogRecord(_tagODSTSK* task, KSysImpBase const& node, _tagDTBOBJECT* record) {
  SVC_HANDLE handle = 0;
  const uint32_t status = TaskView(task, &handle);
  if (status != SVC_OK) return status;
  try {
    const DTB::KEntView pathView(handle, "KEntView");
    const DTB::KEntView readView(handle, "KEntView");
    const DTB::KEntPath path = node.GetEntPath(pathView);
    *record = path.GetObject(readView, true, 0);
    return SVC_OK;
  } catch (KB::KError const& error) {
    // An error that carries SVC_OK as its code must not pass for success, since the caller would
    // then use a record that was never filled; it becomes SVC_NOT_FOUND.
    return error.GetCcode() != SVC_OK ? error.GetCcode() : uint32_t{SVC_NOT_FOUND};
  }
}

uint32_t GetCatalogPath(_tagODSTSK* task, _tagDTBOBJECT const& record, uint32_t stopClass,
                        uint32_t size, _tagDTBPATH* path) {
  SVC_HANDLE view = 0;
  const uint32_t status = TaskView(task, &view);
  if (status != SVC_OK) return status;
  return EntGetPath(view, &record.objectId, stopClass, size, path);
}

// Records are appended as the enumeration yields them, so a failure halfway leaves the earlier
// ones in the list. The status has to be checked before the list is used.
uint32_t ListCatalogChildren(_tagODSTSK* task, _tagDTBOBJECT const& parent, uint32_t flags,
                             std::vector<_tagDTBOBJECT>* children) {
  SVC_HANDLE handle = 0;
  const uint32_t status = TaskView(task, &handle);
  if (status != SVC_OK) return status;
  try {
    const DTB::KEntView view(handle, "KEntView");
    DTB::KEntObjectEnum walk(view, parent.objectId, flags, false, "KDtbEnum");
    while (walk.Enum()) children->push_back(walk.GetCurrentObject());
    return SVC_OK;
  } catch (KB::KError const& error) {
    return error.GetCcode() != SVC_OK ? error.GetCcode() : uint32_t{SVC_NOT_FOUND};
  }
}

uint32_t SelectCatalogObject(_tagODSTSK* task, SVC_GUID const& id, uint32_t time) {
  SVC_HANDLE view = 0;
  const uint32_t status = TaskView(task, &view);
  return status != SVC_OK ? status : EntSelectObject(view, &id, time);
}

uint32_t DeselectCatalogObject(_tagODSTSK* task, _tagDTBOBJECT const& record) {
  SVC_HANDLE view = 0;
  const uint32_t status = TaskView(task, &view);
  return status != SVC_OK ? status : EntDeselectObject(view, &record.objectId);
}

// The walk's current record comes back with the task and is discarded; the walker sets its own
// before each submission.
uint32_t WalkTask(ODS_BACKUP_STREAM* walk, _tagODSTSK** task) {
  _tagDTBOBJECT current{};
  return OdsClsGetWalkObject(walk, task, &current);
}

// The submission call takes nothing but the walk, so the object to send is handed over through
// these two fields. Both must be set before each backupObject, or the previous object's record and
// path would still stand there.
void SetWalkObject(ODS_BACKUP_STREAM* walk, _tagDTBOBJECT const& record, _tagDTBPATH const& path) {
  walk->current = record;
  walk->path = path;
}

// The entries are matched to the members of VssContainerCalls by position alone. The last two have
// the same signature, so swapping them would still compile and would signal where it should
// submit.
constexpr VssContainerCalls kDefaultCalls = {ReadCatalogRecord,     GetCatalogPath,
                                             ListCatalogChildren,   SelectCatalogObject,
                                             DeselectCatalogObject, WalkTask,
                                             SetWalkObject,         OdsClsSetOrderEnforcement,
                                             OdsClsBackupObject,    OdsClsSignalPendingComplete};
std::atomic<VssContainerCalls const*> g_calls{&kDefaultCalls};

// The walker and the restore selection each take this reference once at their start, so one run
// keeps to one table even if another is set meanwhile.
VssContainerCalls const& Calls() {
  return *g_calls.load();
}

// ---- helpers ----

void Check(uint32_t status, unsigned line, char const* method) {
  // The line is a parameter so that the error names the step that failed in the calling method and
  // not this helper.
  if (status != SVC_OK) Raise(kTraceCritical, status, line, kSource, method);
}

// A line of the container's class naming the container by its catalog path; composed only
// when the class is enabled.
template <typename... Parts>
void TracePath(uint32_t traceClass, KSysImpBase const& node, Parts const&... parts) {
  // TraceLine tests the class too, but its arguments are evaluated before it is entered; without
  // this test the catalog path would be built for every disabled line.
  if (SvcIsMessageEnabled(static_cast<TRACE_MESSAGE>(traceClass)) == 0) return;
  TraceLine(traceClass, node.GetDerivedName(), " ",
            static_cast<KB::KString>(node.GetRelativePath()), parts...);
}

template <typename... Parts>
void Trace(uint32_t traceClass, KSysImpBase const& node, Parts const&... parts) {
  TraceLine(traceClass, node.GetDerivedName(), " ", parts...);
}

// The record's end status becomes the object's status word: the record was never sent. A lock
// that cannot be taken leaves the word alone, which the analysis cannot follow.
void MarkNoData(_tagODSOBJECT* object) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (object->lock == nullptr) return;
  if (SvcLockResourceEx(object->lockHandle, object->lock) != SVC_OK) return;
  object->completion = KVssCntImp::kStatusNoData;
  SUP_IGNORE_STATUS(SvcUnlockResourceEx(object->lockHandle, object->lock));
}

// The document record off the stream, checked whole before anything else sees it: its magic,
// a byte count of 1 to 64 MiB, and the text's zero byte inside the count.
KB::KString ReadDocument(KVamIo& io, _tagODSOBJECT* object) {
  // Eight bytes come first: the magic in bytes 0 to 3, the count of text bytes in bytes 4 to 7.
  uint8_t head[KVssCntImp::kDocumentHeaderBytes] = {};
  try {
    io.Read(sizeof head, head);
  } catch (KB::KError const& error) {
    // Only the end of the object (3085) is translated, to 3040, which goes both into the object's
    // status word and into the error thrown. Any other read error leaves unchanged, with the word
    // untouched.
    if (error.GetCcode() != KVssCntImp::kStatusEndOfObject) throw;
    MarkNoData(object);
    Raise(kTraceCritical, KVssCntImp::kStatusNoData, __LINE__, kSource, kPutData);
  }
  if (bytes::GetU32(head) != KVssCntImp::kDocumentMagic) {
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kPutData);
  }
  const uint32_t count = bytes::GetU32(head + 4);
  // The count comes from the stream and sizes the allocation below, so it is bounded first:
  // 67108864 is still accepted, 0 and 67108865 are refused.
  if (count == 0 || count > KVssCntImp::kLargestDocument) {
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kPutData);
  }
  std::vector<char> text(count);
  io.Read(count, text.data());
  // The string below is built from a bare pointer and ends at the first zero byte; without one
  // inside the count it would read past the vector.
  if (std::memchr(text.data(), 0, count) == nullptr) {
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kPutData);
  }
  // Bytes behind the first zero are dropped: a count of 10 with the zero at index 6 gives a text
  // of 6 bytes.
  return KB::KString(text.data());
}

// CheckCancel reports by throwing; the walk needs a plain answer so that it can leave its wait
// without an error. Any KError from it counts as a cancel.
bool Cancelled(KClientCtx const& client) {
  try {
    client.CheckCancel();
    return false;
  } catch (KB::KError const&) {
    return true;
  }
}

}  // namespace

// Only the pointer is stored, so the table handed in must outlive every use of it.
void SetVssContainerCalls(VssContainerCalls const* calls) {
  g_calls.store(calls != nullptr ? calls : &kDefaultCalls);
}

VssContainerCalls const& GetVssContainerCalls() {
  return Calls();
}

std::unique_ptr<KPiecesHeaderManager> KVssCntImp::MakePiecesHeaderManager() {
  return std::make_unique<KPiecesHeaderManager>(nullptr, "KPiecesHeaderManager");
}

std::unique_ptr<KVamIo> KVssCntImp::MakeDataIo(_tagODSOBJECT* object) {
  auto io = std::make_unique<KVamIo>("KVamIo");
  io->Init(object, 0);
  return io;
}

void KVssCntImp::ObjectOpen(_tagODSOBJECT* object, KClientCtx* client) {
  if (client == nullptr || client->GetKind() != kContextBackup) return;
  object->value20 = GetOpenFlags();
  object->value45 = GetObjectOptions(client);
  object->value44 = GetSequence();
}

// Nothing has to be released: opening only sets words in the object, and the data methods own
// their pipes for the length of one call.
void KVssCntImp::ObjectClose(_tagODSOBJECT*, KClientCtx*) {}

void KVssCntImp::ObjectGetData(_tagODSOBJECT* object, KClientCtx* client) {
  TracePath(kTraceVam, *this, " Writing attribute buffer for object");
  // In pieces the attribute record and the document go as pieces through a header manager
  // of their own; nothing goes to the stream.
  if ((object->objectFlags & kOpenInPieces) != 0) {
    const KB::KString document = client->SaveBackupComponentsDocument();
    Trace(kTraceVam, *this, "Backing up component doc ",
          static_cast<unsigned long long>(document.GetByteSize()));
    std::unique_ptr<KPiecesHeaderManager> pieces = MakePiecesHeaderManager();
    pieces->Initialize(object, 0);
    pieces->SignalBegin();
    pieces->WriteXml(document);
    pieces->SignalEnd();
    return;
  }
  std::unique_ptr<KVamIo> io = MakeDataIo(object);
  // The attribute record has to precede the document in the stream. PutAttributes returns its
  // status instead of throwing, so it is checked here.
  Check(io->PutAttributes(), __LINE__, kGetData);
  const KB::KString document = client->SaveBackupComponentsDocument();
  const std::string_view text(static_cast<char const*>(document), document.GetLength());
  std::vector<uint8_t> record(ODS::VamRecord::XmlDocumentSize(text));
  ODS::VamRecord::PutXmlDocument(record, text);
  // The record's size includes its header, so a record of 108 bytes is traced as a document of
  // 100.
  Trace(kTraceVam, *this, "Backing up component doc ",
        static_cast<unsigned long long>(record.size() - kDocumentHeaderBytes));
  Trace(kTraceVam, *this, document);
  io->Write(static_cast<uint32_t>(record.size()), record.data());
}

void KVssCntImp::ObjectPutData(_tagODSOBJECT* object, KClientCtx* client) {
  // The document is read and checked in full, and the pipe destroyed, before the client is
  // touched; a refused record therefore throws while no context has been made.
  const KB::KString document = [&] {
    std::unique_ptr<KVamIo> io = MakeDataIo(object);
    return ReadDocument(*io, object);
  }();
  Trace(kTraceVam, *this, document);
  // The contexts made here; an error that ends the operation is given to each that holds none.
  std::vector<KSysObjCtx*> made;
  try {
    client->InitializeForRestore_Stage2(document);
    Trace(kTraceVam, *this, "Creating object context");
    for (KSysObjImp* selected : client->GetSelectedObjects()) {
      std::unique_ptr<KSysObjCtx> context = selected->CreateObjectCtx(client, object->task);
      // The plain pointer is taken before the move, which leaves the unique_ptr empty. It joins
      // the list only once the client has stored the context.
      KSysObjCtx* const kept = context.get();
      client->StoreObjectCtx(std::move(context));
      made.push_back(kept);
    }
    Trace(kTraceVam, *this, "Sending restore begin signal to selected objects");
    // A second pass, so that every selected object has its context before the first restore
    // begins; the pre-restore signal follows only after all of them have begun.
    ForEachSelectedObject(*client, [](KSysObjImp* selected, KSysObjCtx* context) {
      selected->RestoreBegin(context);
    });
    Trace(kTraceVam, *this, "Calling pre-restore vss signal");
    client->PreRestore();
  } catch (KB::KError const& error) {
    // A context that already holds an error keeps it, as its own cause says more than the general
    // one. The original error then goes on to the caller.
    for (KSysObjCtx* context : made) {
      if (!context->IsErrorSet()) context->ReportPendingError(error);
    }
    throw;
  }
}

void KVssCntImp::ObjectWalker(ODS_BACKUP_STREAM* walk) {
  VssContainerCalls const& calls = Calls();
  _tagODSTSK* task = nullptr;
  Check(calls.walkTask(walk, &task), __LINE__, kWalker);
  // The shared pointer keeps the client context alive through the child walk and the wait below.
  const std::shared_ptr<KClientCtx> client =
      GetManager()->GetClientCtx(OdsClsGetTaskHandle(task), nullptr);
  KSysCntImp::ObjectWalker(walk);
  if (!IsRecordAvailable()) return;
  _tagDTBOBJECT kept{};
  // A container without a readable catalog record is left out quietly, whereas a selected object's
  // missing record further down is an error.
  if (calls.readRecord(task, *this, &kept) != SVC_OK) return;
  if ((kept.imageFlags & kRecordWalked) != 0) {
    TracePath(kTraceVam, *this, " Already processed, skipping");
    return;
  }
  Check(calls.setOrderEnforcement(walk, 1), __LINE__, kWalker);
  // The walk's path buffer, reused for each submission.
  auto path = std::make_unique<_tagDTBPATH>();
  size_t counted = 0;
  for (KSysObjImp* object : client->GetSelectedObjects()) {
    // The client's selection is not limited to this container; objects with another parent are
    // passed over here.
    if (object->GetParent() != this) continue;
    _tagDTBOBJECT record{};
    Check(calls.readRecord(task, *object, &record), __LINE__, kWalker);
    *path = {};
    Check(calls.getPath(task, record, kWalkPathStopClass, sizeof *path, path.get()), __LINE__,
          kWalker);
    calls.setWalkObject(walk, record, *path);
    // Counted before the flag is tested: with three selected objects, one of them flagged 0x4, two
    // are submitted but the count is 3. If all are flagged, the container is still submitted.
    ++counted;
    if ((record.imageFlags & kRecordNotSubmitted) == 0) {
      Check(calls.backupObject(walk), __LINE__, kWalker);
    }
  }
  if (counted != 0) {
    TracePath(kTraceVam, *this, " Waiting for objects to complete ");
    {
      KContextWait wait(client.get(), kContainerWalkWaitPoint, true);
      // Completion is tested before each wait, so objects that are already done cost no delay.
      while (!AreObjectsCompleted(client.get())) {
        const bool timedOut = wait.Wait(kWalkWaitMs);
        // Tested after every wake, by signal or timeout, so a cancel is noticed within about 5
        // seconds at the latest. The container itself is then not submitted.
        if (Cancelled(*client)) {
          client->SetCancelled();
          return;
        }
        // Only a full wait without a wake sends the pending signal: if nothing wakes the wait for
        // 12 seconds, it goes out after 5 and again after 10.
        if (timedOut) Check(calls.signalPendingComplete(walk), __LINE__, kWalker);
      }
    }
    TracePath(kTraceVam, *this, " All objects reported completed");
    *path = {};
    // The buffer and the walk still describe the last object, so the container's own path is
    // resolved again before its submission, which comes last, when its objects are complete.
    Check(calls.getPath(task, kept, kWalkPathStopClass, sizeof *path, path.get()), __LINE__,
          kWalker);
    calls.setWalkObject(walk, kept, *path);
    Check(calls.backupObject(walk), __LINE__, kWalker);
  }
  Check(calls.setOrderEnforcement(walk, 0), __LINE__, kWalker);
}

// Its catalog record decides, not whether it could fill one now: a writer's container makes its
// objects from the components document this selection brings back, so before a scan it holds
// none, and skipping it would leave its objects without contexts.
void KVssCntImp::RestoreSelection(_tagODSTSK* task) {
  KSysCntImp::RestoreSelection(task);
  VssContainerCalls const& calls = Calls();
  _tagDTBOBJECT kept{};
  if (calls.readRecord(task, *this, &kept) != SVC_OK) return;
  std::vector<_tagDTBOBJECT> children;
  Check(calls.listChildren(task, kept, kChildEnumFlags, &children), __LINE__, kSelection);
  uint32_t time = 0;
  bool selected = false;
  for (_tagDTBOBJECT const& child : children) {
    // Child containers do not take part in the choice of time, even when they are selected.
    if ((child.flags & kRecordSelected) == 0 || (child.flags & kContainerAttribute) != 0) continue;
    selected = true;
    if (time == 0) {
      time = child.selectedInsTime;
    } else if (child.selectedInsTime != time) {
      // One container record can be selected at one time only: children at 700 and 700 select it
      // at 700, children at 700 and 701 end here with 5113.
      Raise(kTraceCritical, kStatusSelectionTimes, __LINE__, kSource, kSelection);
    }
  }
  // With no selected child the catalog's selection stays as it is; nothing is deselected either.
  if (!selected) return;
  const uint32_t status = calls.selectObject(task, kept.objectId, time);
  if (status != SVC_OK) {
    try {
      // Raised and caught on the spot, so the catalog's own status is raised under its own trace
      // class while the caller gets 5114 whatever that status was.
      Raise(kTraceVamExc, status, __LINE__, kSource, kSelection);
    } catch (KB::KError const&) {
      Raise(kTraceCritical, kStatusSelectFailed, __LINE__, kSource, kSelection);
    }
  }
  // The flags tested are those listed before the container was selected, so they tell which
  // children had been chosen beforehand. Unselected child containers are deselected as well, as
  // this loop does not pass them over.
  for (_tagDTBOBJECT const& child : children) {
    if ((child.flags & kRecordSelected) != 0) continue;
    Check(calls.deselectObject(task, child), __LINE__, kSelection);
  }
}

}  // namespace vam
