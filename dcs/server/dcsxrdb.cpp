// The catalog restore from a medium: the medium is read from its start and every catalog
// object on it (class 1648) is written through the node's own data stream, whose catalog agent
// stores it for the catalog's next start. Other objects are passed over.
//
// The medium is outside input: an object's attribute record must hold its class and a checked
// path, and an object some damaged record may have belonged to is abandoned.
#include <cstring>
#include <new>

#include "../ltf/ltfstream.h"
#include "dcs/driver.h"
#include "dcs/protocol.h"
#include "dcsxalloc_int.h"
#include "dcsxicr.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "dtb/util.h"
#include "ods/stream.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/compress.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Runs a restore as a background task fed by a callback. DcsClsRestoreDatabase builds one Restore
// record, Prepare acquires what the run needs, and the task's Body then has the walk call
// RestoreCallback for the medium's records. ProcessRecord turns data and end records into open,
// write and close calls on one data-stream object at a time, matched by its physical stream
// number. Flags in the shared record say what was acquired, and Cleanup undoes exactly that, sends
// the final signal and frees the record, whether the set-up failed or the task ended.
constexpr char kThreadName[] = "Dcs: RstDtb Task";
constexpr char kPurpose[] = "Dcs: Restore Database";
constexpr uint32_t kPlainOptions = 1;
// This and kOffsetAt are byte offsets into the packet, counted from the end of the _tagSYSIO
// header and not from the start of the buffer.
constexpr uint32_t kOptionsAt = 56;
constexpr uint32_t kOffsetAt = 84;
constexpr uint32_t kModeRestore = 3;
// The close flag that makes an object count as restored. A close with flags 0 still sends the end
// signal but leaves the count alone.
constexpr uint32_t kCommit = 1024;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

uint32_t RealGetPath(SVC_HANDLE view, const SVC_GUID* object, uint32_t size, _tagDTBPATH* path) {
  return EntGetPath(view, object, 0, size, path);
}

uint32_t RealGetParent(SVC_HANDLE view, const SVC_GUID* object, SVC_GUID* parent) {
  // The caller's parent id is written only when the lookup succeeds; on failure it keeps its
  // earlier value.
  _tagDTBOBJECT record{};
  const uint32_t status = EntGetObject(view, object, 0, &record);
  if (status == SVC_OK) *parent = record.parentObjectId;
  return status;
}

// Only the node's own data stream, reached in-process, takes the catalog's objects.
uint32_t RealConnectOwn(SVC_HANDLE* connection) {
  const _tagSYSADR own{};
  return SvcAllocateConnectionEx(&own, kPurpose, SVC_CONNECT_LOCAL, connection);
}

// The entries are positional, so their order must follow the member order of DCS_RSTDTB_CALLS.
const DCS_RSTDTB_CALLS kRealCalls = {
    RealGetPath,          RealGetParent,        RealConnectOwn,
    SvcReleaseConnection, EntOdsAllocateObject, EntOdsOpenObject,
    EntOdsWriteBuffer,    EntOdsCloseObject,    EntOdsReleaseObject};
std::atomic<const DCS_RSTDTB_CALLS*> g_calls{&kRealCalls};

// The table is loaded anew at each use, so a replacement takes effect from the next call on, even
// while a restore runs.
const DCS_RSTDTB_CALLS& Calls() {
  return *g_calls.load();
}

const DCS_IMPORT_CALLS& Media() {
  return PrvDcsImportCalls();
}

// Created zeroed, so a flag or handle that was never set tells Cleanup to leave that step out.
// DcsClsRestoreDatabase owns the record until the task has started; from then on End does.
struct Restore {
  DCS_ICR_HEAD head;
  SVC_HANDLE connection;
  SVC_GUID mediaFolder;
  SVC_GUID reading;
  SVC_GUID mediaObject;
  SVC_GUID homeFolder;  // where a known medium was before the set-up moved it
  // Set together with homeFolder and cleared again if the medium turns out to be newly added, so
  // that Cleanup either deletes the medium or moves it back, not both.
  uint32_t moved;
  uint32_t added;
  uint32_t locked;
  uint32_t streamBuffer;
  uint32_t opened;
  uint32_t restored;
  uint32_t endFlags;
  SVC_HANDLE decompressor;
  uint8_t* expanded;  // DCS_LTF_MAX_DATA bytes
  SVC_HANDLE object;  // 0: none allocated
  uint32_t objectOpen;
  uint32_t openStream;     // kNoStream when none
  uint64_t damageAtOpen;   // damaged records seen when the object opened
  DCS_ENUM_DAMAGE damage;  // kept up to date by the walk
  // Shared with the walk, which gets the address of this pointer. The buffer may be exchanged
  // during a write, so take the pointer afresh after each one.
  _tagSYSIO* record;
  DCS_OBJECT_ATTRIBUTES attributes;
};

const uint8_t* PacketOf(const _tagSYSIO* record) {
  // Adding 1 steps over one whole _tagSYSIO, not one byte: the packet starts directly behind the
  // header in the same allocation.
  return reinterpret_cast<const uint8_t*>(record + 1);
}

uint32_t Field(const _tagSYSIO* record, uint32_t at) {
  return bytes::GetU32(PacketOf(record) + at);
}

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

SVC_GUID MountedMedium(_tagDCSDEV* device) {
  // The id is wider than a single load, so it is copied under the device lock; without it a
  // concurrent change could give half of each id.
  DcsDeviceLock hold(&device->common);
  const SVC_GUID media = device->media.mediaObjectId;
  return media;
}

// Closes the open object with the flags and reports its end; the data-stream object goes
// either way.
uint32_t CloseObject(Restore& restore, uint32_t flags, uint32_t reason) {
  // With nothing open this does nothing and sends no signal, so a second close of the same object
  // has no effect.
  if (restore.objectOpen == 0) return SVC_OK;
  uint32_t status = Calls().closeObject(restore.connection, restore.object, flags);
  if (status != SVC_OK) {
    Msg(DCS_TRACE_MEDIA_DAMAGE,
        "Dcs: Restore: Failed to close the ODS object. Error returned: (%lu)",
        static_cast<unsigned long>(status));
  }
  // The state is reset even when the close failed. Otherwise a later damage check or the end of
  // Body would try to close the same object again.
  restore.objectOpen = 0;
  restore.openStream = kNoStream;
  SUP_IGNORE_STATUS(Calls().releaseObject(restore.connection, restore.object));
  restore.object = 0;
  const bool committed = status == SVC_OK && flags == kCommit;
  // The count rises only for a close that succeeded with kCommit, because the && stops before the
  // increment otherwise. Cleanup relies on this count to tell whether anything was restored.
  if (committed && restore.restored++ == 0) restore.endFlags |= DCS_RSTDTB_FIRST_RESTORED;
  DCS_SIG_ICR fields{};
  fields.endFlags = restore.endFlags;
  // A failed close takes precedence over the caller's reason in the signal. The return value is
  // the signal's own status, so one object that fails to close does not by itself end the walk.
  fields.status = status == SVC_OK ? reason : status;
  return PrvIcrSignal(&restore.head, DCS_SIG_ICR_OBJECT_END, fields);
}

// The object's attribute record in a fresh block: as it is, or expanded to exactly its size.
uint32_t DecodeAttributes(Restore& restore, SVC_ATTRIBUTE_BUFFER** block) {
  const _tagSYSIO* record = restore.record;
  const uint32_t tag = Field(record, DCS_REC_AT_TAG);
  const uint32_t cmpSize = Field(record, DCS_REC_AT_CMP_SIZE);
  const uint32_t uncSize = Field(record, DCS_REC_AT_UNC_SIZE);
  // An offset other than 0 marks data from further into the stream, which cannot be read as the
  // beginning of an attribute record.
  const uint64_t offset = bytes::GetU64(PacketOf(record) + kOffsetAt);
  if (offset != 0 || cmpSize > record->capacity - DCS_LTF_DATA_AT) {
    return DCS_STATUS_NOT_CATALOG_OBJECT;
  }
  const uint8_t* data = PacketOf(record) + DCS_LTF_DATA_AT;
  uint32_t length = cmpSize;
  if (tag == LtfTag("DATC")) {
    // Checked before expanding, since the target buffer holds DCS_LTF_MAX_DATA bytes and the size
    // comes from the medium.
    if (uncSize > DCS_LTF_MAX_DATA) return DCS_STATUS_NOT_CATALOG_OBJECT;
    // Goes in as the room allowed and comes back as the bytes produced. With a recorded size of
    // 4096, a result of 4000 is refused below even if the decompressor reports success.
    length = uncSize;
    const uint32_t status =
        SvcDecompress(restore.decompressor, data, cmpSize, restore.expanded, &length);
    // Lack of memory says nothing about the record, so it is passed up as it is instead of being
    // turned into a skipped object.
    if (status == SVC_NO_MEMORY) return status;
    if (status != SVC_OK || length != uncSize) return DCS_STATUS_NOT_CATALOG_OBJECT;
    data = restore.expanded;
  }
  uint32_t status = SvcAllocateAttributeBuffer(block);
  // An empty record leaves the new block empty; the attribute reader then decides whether that is
  // acceptable.
  if (status == SVC_OK && length != 0)
    status = SvcRawWriteToAttributeBuffer(block, 0, length, data);
  return status;
}

// Two kinds of failure leave here. DCS_STATUS_NOT_CATALOG_OBJECT means pass this object over, and
// RestoreCallback turns it into success; another status, such as a failed open of the data stream,
// goes back to the walk.
uint32_t OpenObject(Restore& restore) {
  SVC_ATTRIBUTE_BUFFER* block = nullptr;
  uint32_t status = DecodeAttributes(restore, &block);
  if (status == SVC_OK) status = PrvDcsReadObjectAttributes(block, &restore.attributes);
  // The block is needed only while it is parsed. Later steps, including the path in WriteRecord's
  // trace, work from restore.attributes.
  SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(block));
  if (status == SVC_NO_MEMORY) return status;
  if (status != SVC_OK) {
    Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Restore: Object attributes refused (%lu)",
        static_cast<unsigned long>(status));
    return DCS_STATUS_NOT_CATALOG_OBJECT;
  }
  if (restore.attributes.classId != DCS_RSTDTB_CLASS) return DCS_STATUS_NOT_CATALOG_OBJECT;
  // The begin signal goes out before anything is allocated, and a refusal there skips this object
  // without ending the restore.
  if (PrvIcrSignal(&restore.head, DCS_SIG_ICR_OBJECT_BEGIN, DCS_SIG_ICR{}) != SVC_OK) {
    return DCS_STATUS_NOT_CATALOG_OBJECT;
  }
  if (restore.object == 0) {
    status = Calls().allocateObject(restore.connection, 0, &restore.object);
    if (status != SVC_OK) restore.object = 0;
  }
  if (status == SVC_OK) {
    const auto* path = reinterpret_cast<const _tagDTBPATH*>(restore.attributes.path);
    status = Calls().openObject(restore.connection, restore.object, kModeRestore, 0, 0,
                                restore.attributes.structureLast, path);
  }
  if (status != SVC_OK) {
    Msg(DCS_TRACE_RSTDTB_OPEN,
        "Dcs: Restore: Failed to open ODS stream for writing. Error returned: (%lu)",
        static_cast<unsigned long>(status));
    return status;
  }
  restore.objectOpen = 1;
  restore.openStream = Field(restore.record, DCS_REC_AT_PHY_STR_ID);
  // The baseline for RestoreCallback: if the count is 3 here and 4 at a later record, the damaged
  // one may have belonged to this object.
  restore.damageAtOpen = restore.damage.records;
  return SVC_OK;
}

uint32_t WriteRecord(Restore& restore) {
  // objectOpen is tested first because a record from the medium could itself carry the number used
  // for kNoStream.
  if (restore.objectOpen == 0 ||
      Field(restore.record, DCS_REC_AT_PHY_STR_ID) != restore.openStream) {
    return DCS_STATUS_NOT_CATALOG_OBJECT;
  }
  // Takes the address of the record pointer, so the buffer may be a different one afterwards;
  // RestoreCallback hands the current pointer back to the walk.
  const uint32_t status = Calls().writeBuffer(restore.connection, restore.object, &restore.record);
  if (status == SVC_OK) return SVC_OK;
  char display[1024] = {};
  const auto* path = reinterpret_cast<const _tagDTBPATH*>(restore.attributes.path);
  if (EntConvertToDisplayPath(path, 0, sizeof display, display) != SVC_OK) display[0] = '\0';
  Msg(DCS_TRACE_RSTDTB_WRITE, "Dcs: Restore: Failed to write ODS buffer:%s: Error returned: (%ld)",
      display, static_cast<long>(status));
  // The object is closed without commit and the write error goes into its end signal. If that
  // signal succeeds the walk goes on, and the object's remaining data records find no open stream
  // and are passed over.
  return CloseObject(restore, 0, status);
}

uint32_t ProcessRecord(Restore& restore) {
  const uint32_t tag = Field(restore.record, DCS_REC_AT_TAG);
  if (tag == LtfTag("DATU") || tag == LtfTag("DATC")) {
    // Logical stream 0 holds the attributes, which come first and open the object. In an end
    // record the same field is the object's status instead, so the tag must be examined before it
    // is used.
    const bool attributeData = Field(restore.record, DCS_REC_AT_LOG_STR_ID) == 0;
    const bool continues = restore.objectOpen != 0 &&
                           Field(restore.record, DCS_REC_AT_PHY_STR_ID) == restore.openStream;
    // Attributes can span several records. Those after the first match the open stream and are
    // just written, where opening again would restart the object.
    if (attributeData && !continues) {
      const uint32_t status = OpenObject(restore);
      if (status != SVC_OK) return status;
    }
    // The record that opened the object is written too, so the data stream receives the attributes
    // as well as the data.
    return WriteRecord(restore);
  }
  if (tag != LtfTag("OEND")) return SVC_OK;
  if (restore.objectOpen == 0 ||
      Field(restore.record, DCS_REC_AT_PHY_STR_ID) != restore.openStream) {
    return DCS_STATUS_NOT_CATALOG_OBJECT;
  }
  // The end record carries the object's backup status: only a good object commits; one whose
  // record was refused was closed then.
  const uint32_t objectStatus = Field(restore.record, DCS_REC_AT_LOG_STR_ID);
  // A backup that ended in error is closed without commit, with the recorded status as the reason.
  if (objectStatus != SVC_OK) return CloseObject(restore, 0, objectStatus);
  return CloseObject(restore, kCommit, SVC_OK);
}

uint32_t RestoreCallback(uint32_t event, SVC_VARIANT* items, void* context) {
  Restore& restore = *static_cast<Restore*>(context);
  uint32_t status = PrvCheckICRFlags(&restore.head);
  if (status != SVC_OK) return status;
  // A record the walk passed over may have been the open object's.
  if (restore.objectOpen != 0 && restore.damage.records != restore.damageAtOpen) {
    status = CloseObject(restore, 0, DCS_STATUS_DAMAGED_MEDIA);
    if (status != SVC_OK) return status;
  }
  if (event != DCS_ENUM_EVENT_HEADER) return SVC_OK;
  const SVC_GUID media = MountedMedium(restore.head.device);
  // Compared at each header, so a change of medium during the walk is signalled once, ahead of the
  // first record handled from the new one.
  if (!SameId(media, restore.reading)) {
    restore.reading = media;
    DCS_SIG_ICR fields{};
    fields.media = media;
    status = PrvIcrSignal(&restore.head, DCS_SIG_ICR_MEDIA_CHANGE, fields);
    if (status != SVC_OK) return status;
  }
  restore.record = static_cast<_tagSYSIO*>(items[1].value.pointer);
  status = ProcessRecord(restore);
  // Must follow ProcessRecord even when it failed, since a write may have exchanged the buffer and
  // the walk would otherwise go on with a stale pointer.
  items[1].value.pointer = restore.record;
  return status == DCS_STATUS_NOT_CATALOG_OBJECT ? uint32_t{SVC_OK} : status;
}

void Cleanup(Restore* restore, uint32_t status) {
  _tagDCSDEV* device = restore->head.device;
  const SVC_HANDLE view = restore->head.view;
  // The device is closed before its stream buffer and the medium's lock are given up.
  if (restore->opened != 0) SUP_IGNORE_STATUS(Media().close(device));
  if (restore->streamBuffer != 0) SUP_IGNORE_STATUS(Media().releaseStreamBuffer(device));
  if (restore->locked != 0) SUP_IGNORE_STATUS(Media().unlockObject(view, &restore->mediaObject));
  // Only a medium this task added leaves the catalog; a known one goes home.
  if (restore->added != 0) {
    SUP_IGNORE_STATUS(Media().deleteObject(view, &restore->mediaObject, 0));
  } else if (restore->moved != 0) {
    SUP_IGNORE_STATUS(Media().moveObject(view, &restore->homeFolder, &restore->mediaObject,
                                         DCS_CATALOG_PLACEMENT));
  }
  if (restore->connection != 0) SUP_IGNORE_STATUS(Calls().releaseConnection(restore->connection));
  if (restore->record != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(restore->record));
  if (restore->expanded != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(restore->expanded));
  if (restore->decompressor != 0) {
    SUP_IGNORE_STATUS(SvcReleaseCompressionContext(restore->decompressor));
  }
  // A run that went through without committing an object is reported as a failure, not as an empty
  // success.
  if (status == SVC_OK && restore->restored == 0) status = DCS_STATUS_NO_CATALOG_OBJECT;
  DCS_SIG_ICR fields{};
  fields.status = status;
  // Sent after the device, the lock and the buffers are released, but before the delete, because
  // it still needs the head.
  SUP_IGNORE_STATUS(PrvIcrSignal(&restore->head, DCS_SIG_ICR_FINISHED, fields));
  explicit_bzero(&restore->attributes, sizeof restore->attributes);
  delete restore;
}

uint32_t Body(DCS_TASK* task, void* context) {
  Restore& restore = *static_cast<Restore*>(context);
  restore.head.task = task;
  uint32_t status =
      PrvDcsIcrCalls().enumerate(restore.head.device, &restore.record, RestoreCallback,
                                 DCS_ENUM_OBJECTS, &restore, &restore.damage);
  // The walk ended with an object whose end record never came. It is closed without commit, and a
  // failure of the walk itself keeps precedence over that of the close.
  if (restore.objectOpen != 0) {
    const uint32_t closed = CloseObject(restore, 0, DCS_STATUS_OBJECT_REOPENED);
    if (status == SVC_OK) status = closed;
  }
  // An object that was allocated but whose open failed has objectOpen 0, so CloseObject passed it
  // by. It has to be released here, while the connection still exists.
  if (restore.object != 0) {
    SUP_IGNORE_STATUS(Calls().releaseObject(restore.connection, restore.object));
    restore.object = 0;
  }
  return status;
}

void End(DCS_TASK*, void* context, uint32_t status) {
  Cleanup(static_cast<Restore*>(context), status);
}

const DCS_TASK_KIND kKind = {kThreadName, Body, End};

// Up to the wiping of the secrets, each step is chained on status instead of returning early, so
// that both secrets are erased whichever step fails.
uint32_t Prepare(Restore& restore, char* password, char* passphrase) {
  _tagDCSDEV* device = restore.head.device;
  const SVC_HANDLE view = restore.head.view;
  uint32_t status = SvcAllocateCompressionContext(&restore.decompressor);
  if (status == SVC_OK) {
    void* memory = nullptr;
    status = SvcAllocateMemory(DCS_LTF_MAX_DATA, 0, "Dcs: DTB Restore context", &memory);
    restore.expanded = static_cast<uint8_t*>(memory);
  }
  restore.mediaFolder = EntGetFixedObjectIdEx(DCS_RSTDTB_MEDIA_FOLDER);
  // The catalog must hold its own object for the restored one to replace.
  if (status == SVC_OK) {
    // The extra element makes up for the division rounding down: 1000 bytes of 300-byte elements
    // give 3, and the fourth raises the room to 1200. The path itself is not used, only whether
    // the lookup succeeds.
    _tagDTBPATH path[DCS_ATTR_PATH_BYTES / sizeof(_tagDTBPATH) + 1];
    const SVC_GUID catalog = EntGetFixedObjectIdEx(DCS_RSTDTB_CATALOG_OBJECT);
    status = Calls().getPath(view, &catalog, sizeof path, path);
  }
  if (status == SVC_OK) status = Calls().connectOwn(&restore.connection);
  // Cleanup releases any connection other than 0, so a handle left behind by a failed call must
  // not remain.
  if (status != SVC_OK) restore.connection = 0;
  if (status == SVC_OK) status = SvcAllocateIOBuffer(DCS_ICR_RECORD_BYTES, &restore.record);
  if (status == SVC_OK) {
    // Only the area in front of the data is cleared; the options are then put into it.
    std::memset(restore.record + 1, 0, DCS_LTF_DATA_AT);
    bytes::PutU32(reinterpret_cast<uint8_t*>(restore.record + 1) + kOptionsAt, kPlainOptions);
    status = Media().allocateStreamBuffer(device);
    restore.streamBuffer = status == SVC_OK ? 1 : 0;
  }
  uint32_t added = 0;
  if (status == SVC_OK) {
    status = PrvImpRstDtbSetupMedia(device, view, &restore.mediaFolder, nullptr, 0, &added);
  }
  // A medium the catalog knows keeps the folder it is in now.
  const SVC_GUID known = MountedMedium(device);
  if (status == SVC_OK && !SameId(known, SVC_GUID{}) &&
      Calls().getParent(view, &known, &restore.homeFolder) == SVC_OK) {
    // Noted before the check that may move the medium, so Cleanup puts it back even when that
    // check fails.
    restore.moved = 1;
  }
  if (status == SVC_OK) {
    status =
        PrvIcrCheckAndAddMedia(device, view, &restore.mediaFolder, password, passphrase, &added);
  }
  explicit_bzero(password, DCS_IMPORT_PASSWORD_BYTES);
  explicit_bzero(passphrase, DCS_PASSPHRASE_BYTES);
  // Read again, because the check may have added the medium and given the device a new id.
  restore.mediaObject = MountedMedium(device);
  if (added != 0) {
    restore.added = 1;
    restore.moved = 0;
  }
  if (status != SVC_OK) return status;
  // Starting with the current medium keeps the first header from being signalled as a media
  // change.
  restore.reading = restore.mediaObject;
  status = Media().lockObject(view, &restore.mediaObject);
  if (status != SVC_OK) return status;
  restore.locked = 1;
  uint32_t secondary = 0;
  status = Media().open(device, DCS_OPEN_READ, &secondary);
  if (status != SVC_OK) return status;
  restore.opened = 1;
  const DCS_POSITION start{0, 0};
  return PrvDcsIcrCalls().setPosition(device, &start);
}

}  // namespace

void PrvDcsSetRstDtbCalls(const DCS_RSTDTB_CALLS* calls) {
  // Null brings back the real calls. Only the pointer is kept, so a table passed in must outlive
  // its use.
  g_calls.store(calls != nullptr ? calls : &kRealCalls);
}

uint32_t DcsClsRestoreDatabase(_tagDCSDEV* device, SVC_HANDLE task, const SVC_GUID* job, uint32_t,
                               char* password, char* passphrase, uint32_t messageSize,
                               char* message) {
  if (message != nullptr && messageSize != 0) std::memset(message, 0, messageSize);
  if (device == nullptr || job == nullptr || password == nullptr || passphrase == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* restore = new (std::nothrow) Restore{};
  if (restore == nullptr) {
    explicit_bzero(password, DCS_IMPORT_PASSWORD_BYTES);
    explicit_bzero(passphrase, DCS_PASSPHRASE_BYTES);
    return SVC_NO_MEMORY;
  }
  restore->head.device = device;
  restore->head.view = device->catalogView;
  restore->head.taskHandle = task;
  restore->head.job = *job;
  restore->openStream = kNoStream;
  uint32_t status = Prepare(*restore, password, passphrase);
  // Once this succeeds the record belongs to the task, which may already have freed it, so it must
  // not be touched here afterwards. On failure it is still this function's, and Cleanup frees it.
  if (status == SVC_OK) status = PrvDcsStartTask(device, &kKind, restore);
  if (status == SVC_OK) return SVC_OK;
  Cleanup(restore, status);
  return status;
}

uint32_t PrvRpl_DCS_RSTDTB(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_RSTDTB_REQUEST request{};
  uint32_t status = DcsGetRequest_RSTDTB(packet, length, &request);
  DcsPinnedDevice pinned;
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  DCS_TEXT_REPLY reply{};
  if (status == SVC_OK) {
    {
      DcsDeviceLock hold(&device->common);
      device->common.taskHandle = request.task;
    }
    status =
        DcsClsRestoreDatabase(device, request.task, &request.job, request.flags, request.password,
                              request.passphrase, sizeof reply.text, reply.text);
  }
  SUP_IGNORE_STATUS(pinned.reset());
  // Erases the request's copies of the secrets also when the request was refused before the
  // restore function could wipe them.
  explicit_bzero(&request, sizeof request);
  return PrvIcrTextReply(connection, packet, status, &reply);
}
