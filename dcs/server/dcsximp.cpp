// The media import task: a medium the catalog does not describe, or describes only in part,
// is read from its start and its catalog records rebuilt: the medium's object, a media session
// per backup session found on it and an instance per backed-up object, each with the object's
// path and where it lies. The media set-up is shared with the catalog restore.
#include <cstring>
#include <new>

#include "../ltf/ltfstream.h"
#include "dcs/driver.h"
#include "dcs/media.h"
#include "dcs/protocol.h"
#include "dcsxalloc_int.h"
#include "dcsxicr.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "dtb/class.h"
#include "dtb/control.h"
#include "dtb/host.h"
#include "dtb/joblog.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "sup/attribute.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

constexpr char kThreadName[] = "Dcs: Import Task";
constexpr uint32_t kPlainOptions = 1;
// Counted from the end of the _tagSYSIO header, not from the start of the buffer; Prepare writes
// the option word there after clearing the area around it.
constexpr uint32_t kOptionsAt = 56;

uint32_t RealLogStrings(SVC_HANDLE view, uint64_t log, uint32_t section, const char* first,
                        const char* second) {
  return EntLogStringString(view, log, section, first, second);
}

uint32_t RealLogNumber(SVC_HANDLE view, uint64_t log, uint32_t section, uint32_t number,
                       const char* text) {
  return EntLogStringNumber(view, log, section, number, text);
}

// Filled by position, so the order must follow DCS_IMPORT_CALLS. Neighbours such as lockObject and
// unlockObject share one signature, and the compiler would accept them swapped.
const DCS_IMPORT_CALLS kRealCalls = {DcsClsMountMedia,
                                     DcsClsInvalidateMedia,
                                     DcsClsCompareMediaPasswords,
                                     DcsClsCrsCompareMediaPassphrases,
                                     DcsClsBindPhyMediaId,
                                     DcsClsAllocateStreamBuffer,
                                     DcsClsReleaseStreamBuffer,
                                     DcsClsOpenDevice,
                                     DcsClsCloseDevice,
                                     EntAddObject,
                                     EntDeleteObject,
                                     EntMoveObject,
                                     EntAssociateMediaUniqueId,
                                     EntAssociateMediaEncryptionSettings,
                                     EntLockObject,
                                     EntUnlockObject,
                                     EntSignalNewMediaCreated,
                                     RealLogStrings,
                                     RealLogNumber};
// Never null: it starts at the real table and the setter replaces null with that table. Only the
// pointer is atomic, so a table handed to the setter has to outlive its use.
std::atomic<const DCS_IMPORT_CALLS*> g_calls{&kRealCalls};

// The pointer is loaded afresh on each use, so a running import takes up a replaced table at its
// next call.
const DCS_IMPORT_CALLS& Calls() {
  return *g_calls.load();
}

// One import's state, made by DcsClsImportMedia and deleted by Cleanup. The calling thread fills
// it, and once the task has started it belongs to the task. It is created zeroed, so Cleanup can
// run after a failure at any step of the set-up.
struct Import {
  DCS_ICR_HEAD head;
  SVC_HANDLE jobLog;
  // Enumeration events since the last counted check; separate from head.calls, which belongs to
  // the flag check itself.
  uint32_t callbacks;
  // Means something only while `session` is not 0.
  uint32_t sessionTime;
  uint64_t session;  // 0: none open
  SVC_GUID folder;
  // Set to the first medium by Prepare, so that only a later medium counts as a change.
  SVC_GUID reading;      // the medium being read, to see a change
  SVC_GUID mediaObject;  // the medium's catalog object, locked while `locked`
  // This and the next two flags are set only after their step has succeeded, so Cleanup undoes
  // exactly what was done.
  uint32_t locked;
  uint32_t streamBuffer;
  uint32_t opened;
  uint64_t failedAdds;
  // Becomes the import's final status when the enumeration itself ended well.
  uint32_t firstFailure;
  // Handed to the enumeration by address, so the pointer may be another one afterwards; Cleanup
  // releases whatever it holds then.
  _tagSYSIO* record;
};

bool SameId(const SVC_GUID& a, const SVC_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Returns a copy made under the device lock, so the caller can use the id in catalog calls without
// holding the lock.
SVC_GUID MountedMedium(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  const SVC_GUID media = device->media.mediaObjectId;
  return media;
}

// The terminator goes into the copy, after the lock is released: a name that fills the whole field
// loses its last byte, and the device's own text is left alone.
void MediumName(_tagDCSDEV* device, char (&name)[DCS_MEDIA_NAME_BYTES]) {
  {
    DcsDeviceLock hold(&device->common);
    std::memcpy(name, device->media.name, sizeof name);
  }
  name[sizeof name - 1] = '\0';
}

// The catalog gets an object for the medium under the folder, with its unique id and, for an
// encrypted medium, its encryption settings.
uint32_t AddMediaToDatabase(_tagDCSDEV* device, SVC_HANDLE view, const SVC_GUID* folder,
                            const char* passphrase, SVC_GUID* object) {
  _tagDTBOBJECT record{};
  record.classId = OBJ_MEDIA;
  SVC_GUID unique{};
  uint32_t mode{};
  uint32_t algorithm{};
  char key[DCS_MEDIA_KEY_TEXT_BYTES];
  {
    // Name, id, mode and key text are taken under one lock so that they belong to the same medium;
    // the catalog calls below run without it.
    DcsDeviceLock hold(&device->common);
    static_assert(sizeof record.name >= sizeof device->media.name);
    std::memcpy(record.name, device->media.name, sizeof device->media.name);
    unique = device->media.mediaGuid;
    mode = device->media.encryptionMode;
    algorithm = static_cast<uint32_t>(device->media.encryptionAlgorithm);
    std::memcpy(key, device->media.keyText, sizeof key);
  }
  record.name[sizeof record.name - 1] = '\0';
  key[sizeof key - 1] = '\0';
  uint32_t status = SVC_OK;
  // Checked before the object is added, so an encrypted medium without a passphrase leaves nothing
  // in the catalog. The passphrase only has to be present here; what is stored with the object is
  // the medium's key text, with an empty hint.
  if (mode != 0 && (passphrase == nullptr || passphrase[0] == '\0')) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK) {
    status = Calls().addObject(view, folder, DCS_CATALOG_PLACEMENT, &record, object);
  }
  if (status == SVC_OK) status = Calls().associateUniqueId(view, object, &unique);
  if (status == SVC_OK && mode != 0) {
    status = Calls().associateEncryption(view, object, mode, key, "", algorithm);
  }
  // Reached on success and failure alike, because the steps above chain on `status` instead of
  // returning.
  explicit_bzero(key, sizeof key);
  return status;
}

uint32_t LogLine(Import& import, const char* first, const char* second) {
  return Calls().logStrings(import.head.view, import.jobLog, DCS_IMPORT_LOG_SECTION, first, second);
}

uint32_t Check(Import& import) {
  return PrvCheckICRFlags(&import.head);
}

// Runs for each header event. A spanned backup can continue on another medium, which shows here as
// a different mounted id; the catalog is told before the header itself is looked at.
uint32_t HeaderSeen(Import& import, SVC_VARIANT* items) {
  const SVC_GUID media = MountedMedium(import.head.device);
  if (!SameId(media, import.reading)) {
    import.reading = media;
    DCS_SIG_ICR fields{};
    fields.media = media;
    const uint32_t status = PrvIcrSignal(&import.head, DCS_SIG_ICR_MEDIA_CHANGE, fields);
    if (status != SVC_OK) return status;
  }
  const auto* record = static_cast<const _tagSYSIO*>(items[1].value.pointer);
  // The record's bytes follow directly behind the _tagSYSIO header, hence `record + 1`.
  const uint32_t tag = bytes::GetU32(reinterpret_cast<const uint8_t*>(record + 1) + DCS_REC_AT_TAG);
  if (tag != LtfTag("CSES")) return SVC_OK;
  char name[DCS_MEDIA_NAME_BYTES];
  MediumName(import.head.device, name);
  // The log line is only information for the user, so a failure to write it does not stop the
  // import.
  SUP_IGNORE_STATUS(LogLine(import, name, SvcGetMessagePtr(DCS_MSG_SPANNED_MEDIA)));
  return SVC_OK;
}

// Closes the open media session, if there is one, and opens one for `time`. Only the latest time
// is remembered: objects with times 100, 100, 200 open two sessions, and a further 100 would open
// a third. `session` is zeroed before the open, so if that fails Cleanup does not close the old
// session a second time.
uint32_t ChangeSession(Import& import, uint32_t time) {
  Msg(DCS_TRACE_IMPORT, "Dcs: Session times changed from %lu to %lu",
      static_cast<unsigned long>(import.sessionTime), static_cast<unsigned long>(time));
  if (import.session != 0) {
    SUP_IGNORE_STATUS(PrvDcsIcrCalls().closeSession(import.head.view, import.session));
    import.session = 0;
  }
  // The session goes under the medium mounted now, which for a spanned object can differ from the
  // one where the object begins.
  const SVC_GUID media = MountedMedium(import.head.device);
  uint64_t session = 0;
  const uint32_t status = PrvDcsIcrCalls().openSession(import.head.view, &media, time, &session);
  if (status != SVC_OK) return status;
  import.session = session;
  import.sessionTime = time;
  Msg(DCS_TRACE_IMPORT, "Dcs: Opened a new session for time: %lu",
      static_cast<unsigned long>(time));
  return SVC_OK;
}

// Order and types of the items are a contract with the enumeration: time, string id, medium of the
// beginning, position, end offset, attribute block.
uint32_t ObjectSeen(Import& import, SVC_VARIANT* items) {
  const uint32_t time = items[0].value.u32;
  const uint32_t phyStrId = items[1].value.u32;
  const SVC_GUID begin = items[2].value.guid;
  const uint64_t position = items[3].value.u64;
  const uint64_t offset = items[4].value.u64;
  auto* attributes = static_cast<SVC_ATTRIBUTE_BUFFER*>(items[5].value.pointer);
  uint32_t status = SVC_OK;
  // The test for 0 is needed besides the comparison: a first object with time 0 would match the
  // zeroed sessionTime and be added without a session.
  if (import.session == 0 || time != import.sessionTime) status = ChangeSession(import, time);
  // Unlike a failed add, a session that cannot be opened ends the import, since no object could be
  // filed under it.
  if (status != SVC_OK) return status;
  DCS_ICR_INSTANCE instance{};
  status = PrvImpCpyAddInstance(&import.head, DCS_TRACE_IMPORT, import.session, time, phyStrId,
                                &begin, position, offset, attributes, &instance);
  if (status != SVC_OK) {
    // A failed add is counted and passed over; the import goes on with the next object.
    char name[DCS_MEDIA_NAME_BYTES];
    MediumName(import.head.device, name);
    // The 64-bit position is printed as high and low halves: 0x100000005 appears as 1:5.
    Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Failed to import object at position: %lu:%lu",
        static_cast<unsigned long>(position >> 32),
        static_cast<unsigned long>(position & 0xFFFFFFFF));
    Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Failed to import object on media:%s (%ld)", name,
        static_cast<long>(status));
    // The old count is tested, so only the first failure is kept: statuses 5 and then 9 leave
    // firstFailure at 5 and failedAdds at 2.
    if (import.failedAdds++ == 0) import.firstFailure = status;
    return SVC_OK;
  }
  DCS_SIG_ICR fields{};
  fields.object = instance.objectId;
  fields.offset = offset;
  // The object is already in the catalog here; a failure of this signal, which is also how a stop
  // can arrive, is returned and not counted as a failed add.
  status = PrvIcrSignal(&import.head, DCS_SIG_ICR_IMPORTED, fields);
  if (status != SVC_OK) {
    Msg(DCS_TRACE_MEDIA_DAMAGE, "Dcs: Completed object signal fails. Msg:%s (%lu)",
        SvcGetMessagePtr(status), static_cast<unsigned long>(status));
  }
  return status;
}

// Called by the enumeration for each event; a status other than SVC_OK is the way to end it. The
// counted check comes first, so after a stop the event at hand is not processed.
uint32_t ImportCallback(uint32_t event, SVC_VARIANT* items, void* context) {
  Import& import = *static_cast<Import*>(context);
  // With a limit of 250 the 251st callback checks and resets the count, then the 502nd, and so on.
  if (++import.callbacks > DCS_ICR_CHECK_EVERY) {
    import.callbacks = 0;
    const uint32_t status = Check(import);
    if (status != SVC_OK) return status;
  }
  switch (event) {
    // Checked at once, whatever the count, which is left as it is.
    case DCS_ENUM_EVENT_RESYNC:
      return Check(import);
    case DCS_ENUM_EVENT_HEADER:
      return HeaderSeen(import, items);
    case DCS_ENUM_EVENT_OBJECT:
      return ObjectSeen(import, items);
    default:
      return SVC_OK;
  }
}

// Ends the import on both paths: from End when the task is over, and from DcsClsImportMedia when
// the set-up or the start of the task failed. It frees the context, so the caller must not touch
// it afterwards.
void Cleanup(Import* import, uint32_t status) {
  _tagDCSDEV* device = import->head.device;
  // The device is closed before the stream buffer it reads through is released.
  if (import->opened != 0) SUP_IGNORE_STATUS(Calls().close(device));
  if (import->streamBuffer != 0) SUP_IGNORE_STATUS(Calls().releaseStreamBuffer(device));
  if (import->session != 0) {
    SUP_IGNORE_STATUS(PrvDcsIcrCalls().closeSession(import->head.view, import->session));
  }
  if (import->locked != 0) {
    // Uses the id stored at the lock, not the mounted medium, which may have changed during the
    // import.
    SUP_IGNORE_STATUS(Calls().unlockObject(import->head.view, &import->mediaObject));
  }
  if (import->record != nullptr) SUP_IGNORE_STATUS(SvcReleaseIOBuffer(import->record));
  // Objects that could not be added make the import no success, though it read on.
  if (status == SVC_OK && import->failedAdds != 0) {
    status = import->firstFailure;
    SUP_IGNORE_STATUS(Calls().logNumber(import->head.view, import->jobLog, DCS_IMPORT_LOG_SECTION,
                                        static_cast<uint32_t>(import->failedAdds),
                                        SvcGetMessagePtr(DCS_MSG_OBJECTS_NOT_IMPORTED)));
  }
  DCS_SIG_ICR fields{};
  fields.status = status;
  // Sent after everything is released and before the delete, as the signal is built from the head.
  // After a failed set-up head.task is still null here.
  SUP_IGNORE_STATUS(PrvIcrSignal(&import->head, DCS_SIG_ICR_FINISHED, fields));
  Msg(DCS_TRACE_IMPORT, "Dcs: End Media Import");
  delete import;
}

// Runs on the task's thread. The enumeration reads the medium and the catalog work happens in
// ImportCallback, which gets the context as its last argument.
uint32_t Body(DCS_TASK* task, void* context) {
  Import& import = *static_cast<Import*>(context);
  import.head.task = task;
  char name[DCS_MEDIA_NAME_BYTES];
  MediumName(import.head.device, name);
  Msg(DCS_TRACE_IMPORT, "Imp: Enumerating objects on media %s", name);
  const uint32_t status = PrvDcsIcrCalls().enumerate(
      import.head.device, &import.record, ImportCallback, DCS_ENUM_OBJECTS, &import, nullptr);
  Msg(DCS_TRACE_IMPORT, "Dcs: End media enumeration. Returns: %lu",
      static_cast<unsigned long>(status));
  return status;
}

void End(DCS_TASK*, void* context, uint32_t status) {
  Cleanup(static_cast<Import*>(context), status);
}

const DCS_TASK_KIND kKind = {kThreadName, Body, End};

// Steps 3 to 7 of the set-up; the passwords are wiped once compared.
uint32_t Prepare(Import& import, char* password, char* passphrase) {
  _tagDCSDEV* device = import.head.device;
  const SVC_HANDLE view = import.head.view;
  uint32_t status = SvcAllocateIOBuffer(DCS_ICR_RECORD_BYTES, &import.record);
  if (status != SVC_OK) return status;
  // Only the leading DCS_LTF_DATA_AT bytes are cleared; the option word must be written after
  // this.
  std::memset(import.record + 1, 0, DCS_LTF_DATA_AT);
  bytes::PutU32(reinterpret_cast<uint8_t*>(import.record + 1) + kOptionsAt, kPlainOptions);
  status = Calls().allocateStreamBuffer(device);
  if (status != SVC_OK) return status;
  import.streamBuffer = 1;
  uint32_t added = 0;
  // A first mount without adding: it also accepts a medium the catalog does not know, so that its
  // password and passphrase can be compared before anything is written to the catalog. The second
  // set-up then adds or moves it.
  status = PrvImpRstDtbSetupMedia(device, view, &import.folder, nullptr, 0, &added);
  if (status == SVC_OK) {
    status = PrvIcrCheckAndAddMedia(device, view, &import.folder, password, passphrase, &added);
  }
  // Both buffers are wiped in full length. It is needed here too, because PrvIcrCheckAndAddMedia
  // does not run when the first set-up fails.
  explicit_bzero(password, DCS_IMPORT_PASSWORD_BYTES);
  explicit_bzero(passphrase, DCS_PASSPHRASE_BYTES);
  if (status != SVC_OK) return status;
  import.mediaObject = MountedMedium(device);
  import.reading = import.mediaObject;
  status = Calls().lockObject(view, &import.mediaObject);
  if (status != SVC_OK) return status;
  import.locked = 1;
  DCSMED media{};
  {
    DcsDeviceLock hold(&device->common);
    // A copy, so that the signal is sent without the device lock; it holds the medium's key text
    // and is wiped right after.
    media = device->media;
  }
  status = Calls().newMedia(view, DCS_IMPORT_NEW_MEDIA_SIGNAL, &media);
  explicit_bzero(&media, sizeof media);
  if (status == SVC_OK) status = Calls().bindPhyMediaId(device, &import.mediaObject);
  uint32_t secondary = 0;
  if (status == SVC_OK) status = Calls().open(device, DCS_IMPORT_OPEN_FLAGS, &secondary);
  if (status != SVC_OK) return status;
  import.opened = 1;
  // Import starts at the beginning of the medium. If positioning fails, `opened` is already set
  // and Cleanup closes the device.
  const DCS_POSITION start{0, 0};
  return PrvDcsIcrCalls().setPosition(device, &start);
}

}  // namespace

void PrvDcsSetImportCalls(const DCS_IMPORT_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kRealCalls);
}

// A known medium is moved under the folder if `add` is set and otherwise left where it is. An
// unknown one, or one whose passphrase does not fit, counts as success without `add`, so SVC_OK
// then does not mean that the catalog has an object for it. Other mount failures are returned as
// they are.
uint32_t PrvImpRstDtbSetupMedia(_tagDCSDEV* device, SVC_HANDLE view, const SVC_GUID* folder,
                                const char* passphrase, uint32_t add, uint32_t* added) {
  *added = 0;
  SVC_GUID media{};
  uint32_t status = Calls().mount(device, &media);
  if (status == SVC_OK) {
    if (add == 0) return SVC_OK;
    return Calls().moveObject(view, folder, &media, DCS_CATALOG_PLACEMENT);
  }
  if (status != DCS_MEDIA_STATUS_UNKNOWN && status != DCS_STATUS_WRONG_PASSPHRASE) return status;
  if (add == 0) return SVC_OK;
  SVC_GUID object{};
  status = AddMediaToDatabase(device, view, folder, passphrase, &object);
  if (status != SVC_OK) return status;
  *added = 1;
  SUP_IGNORE_STATUS(Calls().invalidate(device));
  // This time an unknown medium or a wrong passphrase is an error. `added` stays 1 even then,
  // because the object has been made.
  return Calls().mount(device, &media);
}

// SVC_OK means only that the task has started; the import's result comes with the finished signal.
// Password and passphrase must be writable buffers of their full fixed sizes, as they are wiped in
// place.
uint32_t DcsClsImportMedia(_tagDCSDEV* device, SVC_HANDLE task, SVC_HANDLE jobLog,
                           const SVC_GUID* job, char* password, char* passphrase,
                           const SVC_GUID* folder, uint32_t, uint32_t messageSize, char* message) {
  // Done before the arguments are checked, so the reply's text is empty on those failures too.
  if (message != nullptr && messageSize != 0) std::memset(message, 0, messageSize);
  if (device == nullptr || job == nullptr || password == nullptr || passphrase == nullptr ||
      folder == nullptr) {
    // Neither here nor when memory runs out is there a context, so no finished signal is sent and
    // the returned status is the only report.
    return SVC_BAD_ARGUMENT;
  }
  Msg(DCS_TRACE_IMPORT, "Dcs: Begin Media Import");
  auto* import = new (std::nothrow) Import{};
  if (import == nullptr) {
    explicit_bzero(password, DCS_IMPORT_PASSWORD_BYTES);
    explicit_bzero(passphrase, DCS_PASSPHRASE_BYTES);
    return SVC_NO_MEMORY;
  }
  import->head.device = device;
  import->head.view = device->catalogView;
  import->head.taskHandle = task;
  import->head.job = *job;
  import->jobLog = jobLog;
  import->folder = *folder;
  // Runs on the caller's thread, so mount and password failures reach the requester in the reply.
  uint32_t status = Prepare(*import, password, passphrase);
  if (status == SVC_OK) status = PrvDcsStartTask(device, &kKind, import);
  if (status == SVC_OK) return SVC_OK;
  Cleanup(import, status);
  return status;
}

// The steps chain on `status`, and a reply goes out even when the request cannot be decoded or the
// device is not pinned.
uint32_t PrvRpl_DCS_IMPORT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_IMPORT_REQUEST request{};
  uint32_t status = DcsGetRequest_IMPORT(packet, length, &request);
  DcsPinnedDevice pinned;
  if (status == SVC_OK) status = PrvDcsPinHeldDevice(connection, request.device, &pinned);
  _tagDCSDEV* device = pinned.get();
  DCS_TEXT_REPLY reply{};
  if (status == SVC_OK) {
    {
      // The lock's scope ends before the import is set up, since the set-up takes the same lock
      // itself.
      DcsDeviceLock hold(&device->common);
      device->common.taskHandle = request.task;
    }
    status = DcsClsImportMedia(device, request.task, request.jobLog, &request.job, request.password,
                               request.passphrase, &request.target, request.flags,
                               sizeof reply.text, reply.text);
  }
  SUP_IGNORE_STATUS(pinned.reset());
  // The decoded request holds the password and passphrase, so it is wiped whole whichever path was
  // taken.
  explicit_bzero(&request, sizeof request);
  return PrvIcrTextReply(connection, packet, status, &reply);
}

const DCS_IMPORT_CALLS& PrvDcsImportCalls() {
  return Calls();
}

// The password is used once and wiped at once; the passphrase is needed again when an encrypted
// medium is added, so it goes last. `added` is not written if a comparison fails, so the caller
// has to initialise it.
uint32_t PrvIcrCheckAndAddMedia(_tagDCSDEV* device, SVC_HANDLE view, const SVC_GUID* folder,
                                char* password, char* passphrase, uint32_t* added) {
  uint32_t status = Calls().comparePassword(device, password);
  explicit_bzero(password, DCS_IMPORT_PASSWORD_BYTES);
  // The formatter takes the passphrase's length and writes its result into the buffer after it.
  char result[DCS_MEDIA_ONE_TIME_TEXT_BYTES] = {};
  if (status == SVC_OK) {
    status = Calls().comparePassphrase(
        device, passphrase, static_cast<uint32_t>(strnlen(passphrase, DCS_PASSPHRASE_BYTES)),
        result);
  }
  explicit_bzero(result, sizeof result);
  if (status == SVC_OK) status = PrvImpRstDtbSetupMedia(device, view, folder, passphrase, 1, added);
  explicit_bzero(passphrase, DCS_PASSPHRASE_BYTES);
  return status;
}

uint32_t PrvIcrTextReply(SVC_HANDLE connection, uint8_t* packet, uint32_t status,
                         const DCS_TEXT_REPLY* reply) {
  // The resize gets the packet pointer by address, so the reply must be written through the
  // updated pointer.
  uint32_t encoded =
      SvcResizeConnectionBufferAndSetCommandLength(connection, DCS_TEXT_REPLY_BYTES, &packet);
  uint32_t written = 0;
  if (encoded == SVC_OK) {
    encoded = DcsPutReply_Text(reply, status, DCS_TEXT_REPLY_BYTES, packet, &written);
  }
  // The request's own failure wins: status 7 with encoding error 5 gives 7, while status 0 with 5
  // gives 5.
  return status != SVC_OK ? status : encoded;
}
