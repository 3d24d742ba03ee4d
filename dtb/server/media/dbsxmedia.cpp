// Media class handlers: the media control codes keep a medium's information record (its
// reads, writes, formats and capacity) and control record (flags, description, encryption)
// current; the object record shows them, and the medium's name in display form carries its
// label and description. The passphrase in the control record serves the engine alone.
#include <algorithm>
#include <array>
#include <cstring>

#include "dbsxaudit_int.h"
#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxmenu_int.h"
#include "dbsxpage_int.h"
#include "dbsxsess_int.h"
#include "dbsxstore_int.h"
#include "dtb/status.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"

namespace {

// Information record.
constexpr uint32_t INFO_CREATED = 0;
constexpr uint32_t INFO_FORMATTED = 4;
// Start time of an open write, 0 when none is open. TakeElapsed clears it at the end, and the byte
// counters move only while it is set.
constexpr uint32_t INFO_WRITE_START = 8;
// Eight bytes, 12 to 19. The offset is no multiple of 8, so the field is reached through the bytes
// helpers and not through a cast pointer.
constexpr uint32_t INFO_WRITTEN = 12;
constexpr uint32_t INFO_WRITES = 20;
constexpr uint32_t INFO_WRITE_TIME = 24;
// Start time of an open read, with the same meaning of 0 as INFO_WRITE_START.
constexpr uint32_t INFO_READ_START = 28;
constexpr uint32_t INFO_READ = 32;
constexpr uint32_t INFO_READS = 40;
constexpr uint32_t INFO_READ_TIME = 44;
constexpr uint32_t INFO_PHYSICAL = 48;
constexpr uint32_t INFO_LOGICAL = 52;
// This counter and the next restart at erase, format, import and reset, while INFO_WRITES and
// INFO_WRITTEN run on over the medium's life.
constexpr uint32_t INFO_WRITES_SINCE_FORMAT = 56;
constexpr uint32_t INFO_WRITTEN_SINCE_FORMAT = 60;
// The label fills bytes 68 to 323, so INFO_CAPACITY follows at 68 + 256 = 324. A change to one
// length moves the offsets after it and the layout of stored records.
constexpr uint32_t INFO_LABEL = 68;
constexpr uint32_t INFO_LABEL_BYTES = 256;
constexpr uint32_t INFO_CAPACITY = 324;
constexpr uint32_t INFO_REMAINING = 332;
// Holds the bits of a float, not an integer. PutRatio computes it when the whole record is read.
constexpr uint32_t INFO_RATIO = 340;
// Non-zero once a write end has reported a usable figure; until then Ratio answers "unknown".
constexpr uint32_t INFO_RATIO_VALID = 344;
// Control record.
constexpr uint32_t CTL_HEADER_WORD = DTB_MEDIA_INFO_AT;
constexpr uint32_t CTL_WORD5 = 1016;
constexpr uint32_t CTL_WORD6 = 1020;
constexpr uint32_t CTL_DESCRIPTION = DTB_MEDIA_BARCODE_AT;
constexpr uint32_t CTL_DESCRIPTION_BYTES = DTB_MEDIA_KEY_TEXT_BYTES;
constexpr uint32_t CTL_ALGORITHM = DTB_MEDIA_ENCRYPTION_WORD2_AT;
constexpr uint32_t CTL_DATA_MODE = DTB_MEDIA_ENCRYPTION_WORD1_AT;
constexpr uint32_t CTL_PASSPHRASE = DTB_MEDIA_ENCRYPTION_TEXT1_AT;
constexpr uint32_t CTL_PASSPHRASE_BYTES = DTB_MEDIA_ENCRYPTION_TEXT1_BYTES;
constexpr uint32_t CTL_HINT = DTB_MEDIA_ENCRYPTION_TEXT2_AT;
constexpr uint32_t CTL_HINT_BYTES = DTB_MEDIA_ENCRYPTION_TEXT2_BYTES;
// The medium's header as format and import hand it over: the device controller's media record.
// Its first word is the header revision; the physical format (the media family the drives
// publish, which a verify matches against) stands at 48.
constexpr uint32_t HDR_PHYSICAL = 48;
constexpr uint32_t HDR_LOGICAL = 12;
constexpr uint32_t HDR_WORD = 44;
constexpr uint32_t HDR_LABEL = 1992;
constexpr uint32_t HDR_REMAINING = 2024;
constexpr uint32_t HDR_CAPACITY = 2032;
constexpr uint32_t HDR_CREATED = 2052;
// Object record words.
constexpr uint32_t OBJ_RATIO_WORD = 14;
constexpr uint32_t DTB_GET_DISPLAY_FORM = 0x1000;

// Marks a size nobody has reported yet. New media start with it as their remaining space.
constexpr uint64_t kUnknownSize = ~uint64_t{0};
// A power of two is exact in a float, so RatioWord can test for this value with ==.
constexpr float kUnknownRatio = 4294967296.0f;  // 2^32
constexpr uint32_t kMediaCommands[] = {0xFF840D, 0xFF8100};
constexpr uint32_t DTB_PAGE_STATUS = 0x41010001;

// Rights the codes need (DtbClsControlObject has already checked visibility).
constexpr uint32_t RIGHT_READ = DTB_RIGHT_BACKUP;
constexpr uint32_t RIGHT_WRITE = DTB_RIGHT_RESTORE;
constexpr uint32_t RIGHT_CHANGE = DTB_RIGHT_DELETE;

constexpr uint32_t MSG_FORMATTED = 0x1E0014;
constexpr uint32_t MSG_ERASED = 0x1E0015;
constexpr uint32_t MSG_WRITE_BEGIN = 0x1E0016;
constexpr uint32_t MSG_WRITE_END = 0x1E0017;
constexpr uint32_t MSG_READ_BEGIN = 0x1E0018;
constexpr uint32_t MSG_READ_END = 0x1E0019;
constexpr uint32_t MSG_IMPORTED = 0x1E001A;
constexpr uint32_t MSG_RESET = 0x1E001B;

using InfoRecord = std::array<uint8_t, DTB_MEDIA_INFO_BYTES>;

// Holds a control record and wipes it when it goes, since it carries the passphrase.
struct ControlRecord {
  // Starts as zeros, so fields that were never filled read as no flags, no texts and data mode 0.
  std::array<uint8_t, DTB_MEDIA_PROPERTY_BYTES> bytes{};
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
  // go out of use.
  ~ControlRecord() { explicit_bzero(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
};

// The control codes keep the records with the engine's own request once the caller has shown
// the right its code needs: the records are the catalog's bookkeeping, which a data mover
// reports without holding the modify right on the medium.
const _tagDTBRQU* Records() {
  return &DtbGlobals().globalRequest;
}

// The request decides on whose behalf the record is read: the control codes pass Records(), while
// PrvGetObject_OBJ_MEDIA passes the caller's own.
uint32_t ReadInfo(const _tagDTBRQU* request, const SVC_GUID* id, InfoRecord* info)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(request, id, DTB_MEDIA_INFO_PROPERTY, DTB_MEDIA_INFO_BYTES, 0,
                           info->data());
}
uint32_t WriteInfo(const _tagDTBRQU* request, const SVC_GUID* id, const InfoRecord& info)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(request, id, DTB_MEDIA_INFO_PROPERTY, DTB_MEDIA_INFO_BYTES, 0,
                           info.data());
}
uint32_t ReadControl(const _tagDTBRQU* request, const SVC_GUID* id, ControlRecord* control)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(request, id, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES, 0,
                           control->data());
}
// The full record is written each time, since PrvPutProperty_OBJ_MEDIA refuses a shorter one.
// Callers therefore read it, change a field and write it back under the same lock.
uint32_t WriteControl(const _tagDTBRQU* request, const SVC_GUID* id, ControlRecord* control)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsPutProperty(request, id, DTB_MEDIA_PROPERTY, DTB_MEDIA_PROPERTY_BYTES, 0,
                           control->data());
}

uint32_t Audit(const _tagDTBRQU* request, const SVC_GUID* id, uint32_t message)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The message goes in as an argument of "%s", so a percent sign in its text is not taken as a
  // format.
  return DtbClsAudit(request, id, 1, "%s", SvcGetMessagePtr(message));
}

// The 64-bit types are read whole; for other types only the low 32 bits count, because the upper
// half of the union need not be set.
uint64_t VariantNumber(const SVC_VARIANT& variant) {
  return variant.type == SVC_VT_UINT64 || variant.type == SVC_VT_HANDLE ? variant.value.u64
                                                                        : variant.value.u32;
}

uint32_t Now() {
  return SvcGetTimeEx();
}

// The seconds since a stored start, and the start cleared; 0 without a start (or with a
// start after now), so an end that had no begin adds no time.
uint32_t TakeElapsed(uint8_t* start) {
  // With a start of 1000 and a present time of 1060 this returns 60 and leaves 0, so a second call
  // returns 0.
  const uint32_t begun = bytes::GetU32(start);
  bytes::PutU32(start, 0);
  const uint32_t now = Now();
  return begun != 0 && now >= begun ? now - begun : 0;
}

void Add32(uint8_t* at, uint32_t amount) {
  bytes::PutU32(at, bytes::GetU32(at) + amount);
}
void Add64(uint8_t* at, uint64_t amount) {
  bytes::PutU64(at, bytes::GetU64(at) + amount);
}

// Bytes written since the last format divided by the space they used. With a capacity of 1000, 600
// remaining and 800 written, the medium used 400, which gives 2.0. Where the figures do not allow
// a division it returns kUnknownRatio.
float Ratio(const uint8_t* info) {
  const uint64_t capacity = bytes::GetU64(info + INFO_CAPACITY);
  const uint64_t remaining = bytes::GetU64(info + INFO_REMAINING);
  if (bytes::GetU32(info + INFO_RATIO_VALID) == 0) return kUnknownRatio;
  // Capacity must be above remaining: equal values would divide by zero, and a larger remaining
  // would wrap the unsigned difference to a huge number.
  if (capacity == 0 || capacity == kUnknownSize || remaining == 0 || remaining == kUnknownSize ||
      capacity <= remaining)
    return kUnknownRatio;
  const double written = static_cast<double>(bytes::GetU64(info + INFO_WRITTEN_SINCE_FORMAT));
  return static_cast<float>(written / static_cast<double>(capacity - remaining));
}

// Turns the ratio into whole percent for the object record: 2.0 becomes 200, and an unknown ratio
// becomes 0xFFFFFFFF.
uint32_t RatioWord(float ratio) {
  if (ratio == kUnknownRatio) return 0xFFFFFFFF;
  const double percent = static_cast<double>(ratio) * 100.0;
  // The negated test also catches NaN, which fails each comparison. Casting NaN or a value outside
  // the range of uint32_t would be undefined, so these give 0.
  if (!(percent >= 0.0) || percent >= 4294967296.0) return 0;
  return static_cast<uint32_t>(percent);
}

void PutRatio(uint8_t* info) {
  const float ratio = Ratio(info);
  uint32_t word = 0;
  // memcpy moves the float's bits unchanged into the word; GetRatio does the reverse.
  std::memcpy(&word, &ratio, sizeof word);
  bytes::PutU32(info + INFO_RATIO, word);
}

// Reads the stored word as it stands and computes nothing.
float GetRatio(const uint8_t* info) {
  const uint32_t word = bytes::GetU32(info + INFO_RATIO);
  float ratio = 0;
  std::memcpy(&ratio, &word, sizeof ratio);
  return ratio;
}

// The passphrase goes to no reply: only a caller served in this process (the node's own device
// controller, which needs it to read an encrypted medium back) gets it whole.
bool ServedInProcess(const _tagDTBRQU* request) {
  uint32_t flags = 0;
  // A null request or a failed lookup of the connection counts as remote, so in doubt the
  // passphrase is held back.
  return request != nullptr && SvcGetConnectionFlags(request->connection, &flags) == SVC_OK &&
         (flags & SVC_CONNECTION_LOCAL) != 0;
}

// The encryption texts are kept only while the medium is encrypted.
void EmptyTextsWhenPlain(uint8_t* control) {
  // Data mode 0 means the medium is not encrypted, and then both texts are wiped whatever they
  // hold.
  if (bytes::GetU32(control + CTL_DATA_MODE) != 0) return;
  explicit_bzero(control + CTL_PASSPHRASE, CTL_PASSPHRASE_BYTES);
  explicit_bzero(control + CTL_HINT, CTL_HINT_BYTES);
}

// Appends " - " and the text, whole characters only, within the name's field.
void AppendSuffix(char* name, const char* text) {
  // Without a text the separator is left out too. A name "A" with the label "B" and no description
  // becomes "A - B".
  if (text[0] == 0) return;
  for (const char* part : {" - ", text}) {
    const uint32_t used = Utf8bytes(name);
    // When only the terminator still fits, the rest is dropped. The length is measured again for
    // each part because the separator has just made the name longer.
    if (used + 1 >= DTB_OBJECT_NAME_BYTES) return;
    Utf8ncat(name, part, DTB_OBJECT_NAME_BYTES - used);
  }
}

// A text field as a terminated copy.
template <size_t N>
void CopyField(const uint8_t* at, char (&text)[N]) {
  // N comes from the array, which must be one byte longer than the field: a 256-byte label needs a
  // char[257]. The field itself may be full and carry no terminator.
  std::memcpy(text, at, N - 1);
  text[N - 1] = 0;
}

// Format and import: the fields the medium's header gives.
void TakeHeader(const uint8_t* header, uint8_t* info, uint8_t* control) {
  bytes::PutU32(info + INFO_CREATED, bytes::GetU32(header + HDR_CREATED));
  bytes::PutU32(info + INFO_PHYSICAL, bytes::GetU32(header + HDR_PHYSICAL));
  bytes::PutU32(info + INFO_LOGICAL, bytes::GetU32(header + HDR_LOGICAL));
  std::memcpy(info + INFO_LABEL, header + HDR_LABEL, INFO_LABEL_BYTES);
  // Forces a terminator into the last byte of the stored label, whatever the header held there.
  info[INFO_LABEL + INFO_LABEL_BYTES - 1] = 0;
  bytes::PutU64(info + INFO_CAPACITY, bytes::GetU64(header + HDR_CAPACITY));
  bytes::PutU64(info + INFO_REMAINING, bytes::GetU64(header + HDR_REMAINING));
  // The only field that goes into the control record, which is why Rewrite has to write both
  // records after a format or import.
  bytes::PutU32(control + CTL_HEADER_WORD, bytes::GetU32(header + HDR_WORD));
}

void ResetSinceFormat(uint8_t* info) {
  bytes::PutU32(info + INFO_WRITES_SINCE_FORMAT, 0);
  bytes::PutU64(info + INFO_WRITTEN_SINCE_FORMAT, 0);
  // The ratio stays unknown after this until a write end reports a usable figure again.
  bytes::PutU32(info + INFO_RATIO_VALID, 0);
}

// A single matching bit is enough when `right` has several.
uint32_t NeedRight(const DTB_CONTROL_CALL& call, uint32_t right) {
  return (call.rights & right) != 0 ? uint32_t{SVC_OK} : uint32_t{DTB_STATUS_NO_RIGHTS};
}

// Read and write begin and end: only the information record changes.
uint32_t Transfer(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* request = call->request;
  const SVC_GUID* id = call->objectId;
  // Only a begin is tested for a right. The ends need none here, and they count bytes only when a
  // begin has left its start time.
  if (call->code == DTB_MEDIA_READ_BEGIN || call->code == DTB_MEDIA_WRITE_BEGIN) {
    uint32_t status =
        NeedRight(*call, call->code == DTB_MEDIA_READ_BEGIN ? RIGHT_READ : RIGHT_WRITE);
    if (status != SVC_OK) return status;
  }
  InfoRecord info{};
  // Changes are made in this copy and reach the catalog only through the write at the end, so an
  // early return leaves the record as it was.
  uint32_t status = ReadInfo(Records(), id, &info);
  if (status != SVC_OK) return status;
  uint8_t* at = info.data();
  uint32_t message = 0;
  switch (call->code) {
    case DTB_MEDIA_READ_BEGIN:
      // A second begin without an end replaces the start time, so the time before it is not
      // counted.
      bytes::PutU32(at + INFO_READ_START, Now());
      message = MSG_READ_BEGIN;
      break;
    case DTB_MEDIA_WRITE_BEGIN: {
      // Read only for the read-only flag. The test comes before the start time is set, so a
      // refused write opens no transfer.
      ControlRecord control;
      status = ReadControl(Records(), id, &control);
      if (status != SVC_OK) return status;
      if ((bytes::GetU32(control.data() + DTB_MEDIA_FLAGS_AT) & DTB_MEDIA_FLAG_READ_ONLY) != 0)
        return DTB_STATUS_MEDIA_READ_ONLY;
      bytes::PutU32(at + INFO_WRITE_START, Now());
      message = MSG_WRITE_BEGIN;
      break;
    }
    case DTB_MEDIA_READ_END:
      // The start has to be tested before TakeElapsed clears it below. An end without a begin
      // counts neither bytes nor a read, and adds 0 seconds.
      if (bytes::GetU32(at + INFO_READ_START) != 0) {
        Add64(at + INFO_READ, VariantNumber(call->variants[0]));
        Add32(at + INFO_READS, 1);
      }
      Add32(at + INFO_READ_TIME, TakeElapsed(at + INFO_READ_START));
      message = MSG_READ_END;
      break;
    // This is the write end: PrvControlObject_OBJ_MEDIA passes only four codes here, and the other
    // three have their own case. A write begun at 1000 and ended at 1060 with 5000 bytes adds 5000
    // to both byte totals, 1 to both write counts and 60 to the write time.
    default: {
      const uint64_t written = VariantNumber(call->variants[0]);
      if (bytes::GetU32(at + INFO_WRITE_START) != 0) {
        Add64(at + INFO_WRITTEN, written);
        Add64(at + INFO_WRITTEN_SINCE_FORMAT, written);
        Add32(at + INFO_WRITES, 1);
        Add32(at + INFO_WRITES_SINCE_FORMAT, 1);
      }
      Add32(at + INFO_WRITE_TIME, TakeElapsed(at + INFO_WRITE_START));
      // The remaining space is taken over even without a begin, as it is a present value and not a
      // sum.
      bytes::PutU64(at + INFO_REMAINING, VariantNumber(call->variants[2]));
      // A write end can set the mark but not take it back; only ResetSinceFormat clears it.
      if (VariantNumber(call->variants[3]) != 0) bytes::PutU32(at + INFO_RATIO_VALID, 1);
      message = MSG_WRITE_END;
      break;
    }
  }
  status = WriteInfo(Records(), id, info);
  // The audit entry is made with the caller's request, not the engine's, and only after the record
  // is stored. If the audit fails, its status is returned although the new record stays.
  return status != SVC_OK ? status : Audit(request, id, message);
}

// Erase, format, import and reset: both records change and the medium leaves its sessions.
uint32_t Rewrite(DTB_CONTROL_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRQU* request = call->request;
  const SVC_GUID* id = call->objectId;
  const uint32_t code = call->code;
  // This test has to stay ahead of the record access, which runs on the engine's own request.
  uint32_t status = NeedRight(*call, RIGHT_CHANGE);
  if (status != SVC_OK) return status;
  const bool takesHeader = code == DTB_MEDIA_FORMAT || code == DTB_MEDIA_IMPORT;
  // The pointer is fetched before the variant's type is known, but it is used only for format and
  // import, after the test below has accepted the type and refused null.
  const auto* header = static_cast<const uint8_t*>(call->variants[0].value.pointer);
  if (takesHeader && (call->variants[0].type != SVC_VT_POINTER || header == nullptr))
    return SVC_BAD_ARGUMENT;
  InfoRecord info{};
  status = ReadInfo(Records(), id, &info);
  if (status != SVC_OK) return status;
  ControlRecord control;
  // Both records are read before anything changes, so a failed read leaves sessions and records
  // untouched.
  status = ReadControl(Records(), id, &control);
  if (status != SVC_OK) return status;
  uint8_t* flags = control.data() + DTB_MEDIA_FLAGS_AT;
  // Only erase and format stop at the read-only flag; import and reset go through on a read-only
  // medium.
  const bool guarded = code == DTB_MEDIA_ERASE || code == DTB_MEDIA_FORMAT;
  if (guarded && (bytes::GetU32(flags) & DTB_MEDIA_FLAG_READ_ONLY) != 0)
    return DTB_STATUS_MEDIA_READ_ONLY;
  // The sessions go first. If they cannot be removed, the records still describe the medium as it
  // was.
  status = PrvRemoveMediaSessions(id);
  if (status != SVC_OK) return status;
  ResetSinceFormat(info.data());
  // Only a format sets this time; the other three codes keep the one stored.
  if (code == DTB_MEDIA_FORMAT) bytes::PutU32(info.data() + INFO_FORMATTED, Now());
  if (takesHeader) TakeHeader(header, info.data(), control.data());
  // Clears the one bit in all four cases and leaves the other flags, the read-only flag among
  // them, as they are.
  bytes::PutU32(flags, bytes::GetU32(flags) & ~uint32_t{DTB_MEDIA_FLAG_FRESH});
  status = WriteInfo(Records(), id, info);
  // The control record is written only once the information record is stored, and the audit entry
  // follows only when both are.
  if (status == SVC_OK) status = WriteControl(Records(), id, &control);
  if (status != SVC_OK) return status;
  const uint32_t message = code == DTB_MEDIA_ERASE    ? MSG_ERASED
                           : code == DTB_MEDIA_FORMAT ? MSG_FORMATTED
                           : code == DTB_MEDIA_IMPORT ? MSG_IMPORTED
                                                      : MSG_RESET;
  status = Audit(request, id, message);
  // Erase and reset are finished here. Format and import go on to the bar code and the serial
  // number; a failure there is returned although the records and the audit entry are already made.
  if (status != SVC_OK || !takesHeader) return status;
  status = DtbClsAssociateMediaBarCode(Records(), id, "");
  if (status != SVC_OK) return status;
  return DtbClsAssociateMediaSerialNumber(Records(), id, "");
}

uint32_t ChangeFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId, uint32_t keep,
                     uint32_t bits) SUP_REQUIRES(PrvDatabaseLock()) {
  if (mediaId == nullptr) return SVC_BAD_ARGUMENT;
  ControlRecord control;
  uint32_t status = ReadControl(request, mediaId, &control);
  if (status != SVC_OK) return status;
  uint8_t* flags = control.data() + DTB_MEDIA_FLAGS_AT;
  // The new word is the old one masked by `keep`, with `bits` added. With an old value of 5 and
  // bits of 2, a full mask gives 7 and a mask of 0 gives 2.
  bytes::PutU32(flags, (bytes::GetU32(flags) & keep) | bits);
  return WriteControl(request, mediaId, &control);
}

}  // namespace

uint32_t DtbClsGetMediaFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId, uint32_t* flags) {
  if (mediaId == nullptr || flags == nullptr) return SVC_BAD_ARGUMENT;
  ControlRecord control;
  const uint32_t status = ReadControl(request, mediaId, &control);
  // On a failure `*flags` keeps the caller's value, so the status has to be looked at first.
  if (status == SVC_OK) *flags = bytes::GetU32(control.data() + DTB_MEDIA_FLAGS_AT);
  return status;
}

// Keeps the flags already set, so it cannot clear one; that takes DtbClsSetMediaFlags with the
// full new value.
uint32_t DtbClsAddMediaFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId, uint32_t bits) {
  return ChangeFlags(request, mediaId, 0xFFFFFFFF, bits);
}

// Replaces the whole word: a flag missing from `flags` is lost, so a caller who wants to change
// one bit must read the word first.
uint32_t DtbClsSetMediaFlags(const _tagDTBRQU* request, const SVC_GUID* mediaId, uint32_t flags) {
  return ChangeFlags(request, mediaId, 0, flags);
}

uint32_t PrvGetContextInfo_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(block);
  for (uint32_t command : kMediaCommands)
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
  return PrvCallBaseClass(OBJ_MEDIA, dtb_slot::GET_CONTEXT_INFO, call);
}

uint32_t PrvGetPages_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  // The inherited pages are added first, and the medium's own two follow only when that worked.
  const uint32_t status = PrvCallBaseClass(OBJ_MEDIA, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  DtbClsAddPage(call->pages, 0, DTB_MEDIA_PROPERTY);
  DtbClsAddPage(call->pages, 1, DTB_PAGE_STATUS);
  return SVC_OK;
}

uint32_t PrvGetProperty_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  // The base class fills the caller's buffer, which is then corrected in place, so the stored
  // record does not change.
  const uint32_t status = PrvCallBaseClass(OBJ_MEDIA, dtb_slot::GET_PROPERTY, call);
  if (status != SVC_OK) return status;
  auto* bytes = static_cast<uint8_t*>(call->buffer);
  // The ratio is worked out anew on each full read. A shorter buffer is returned as stored, since
  // the fields the calculation needs might lie beyond its end.
  if (call->propertyId == DTB_MEDIA_INFO_PROPERTY && call->length >= DTB_MEDIA_INFO_BYTES) {
    PutRatio(bytes);
  } else if (call->propertyId == DTB_MEDIA_PROPERTY) {
    // A short read is widened so that every field is judged; only the caller's bytes go back.
    ControlRecord control;
    // Limits the copy to the record's size. With a length of 16, 16 bytes go in and 16 come back;
    // the fields beyond read as zero, so a read that ends before the data mode is treated as
    // plain.
    const uint32_t length = std::min<uint32_t>(call->length, DTB_MEDIA_PROPERTY_BYTES);
    std::memcpy(control.data(), bytes, length);
    EmptyTextsWhenPlain(control.data());
    // Calls without DTB_OPTION_CLIENT keep the passphrase. For a client it is blanked unless the
    // request is served in this process; the hint stays in both cases.
    if ((call->options & DTB_OPTION_CLIENT) != 0 && !ServedInProcess(call->request))
      explicit_bzero(control.data() + CTL_PASSPHRASE, CTL_PASSPHRASE_BYTES);
    std::memcpy(bytes, control.data(), length);
  }
  return SVC_OK;
}

uint32_t PrvPutProperty_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  // Other properties, and a put without data, are left to the base class unchanged.
  if (call->propertyId != DTB_MEDIA_PROPERTY || call->data == nullptr)
    return PrvCallBaseClass(OBJ_MEDIA, dtb_slot::PUT_PROPERTY, call);
  // The whole record is needed because it is replaced as a whole; bytes beyond its size are
  // ignored.
  if (call->length < DTB_MEDIA_PROPERTY_BYTES) return SVC_BAD_ARGUMENT;
  // The work is done on a copy, so the caller's data is not changed and the passphrase is wiped on
  // each way out.
  ControlRecord control;
  std::memcpy(control.data(), call->data, DTB_MEDIA_PROPERTY_BYTES);
  uint8_t* at = control.data();
  const bool encrypted = bytes::GetU32(at + CTL_DATA_MODE) != 0;
  if ((call->options & DTB_OPTION_CLIENT) != 0 && encrypted && at[CTL_PASSPHRASE] == 0) {
    // Clients never see the passphrase, so an empty one from them means "unchanged".
    ControlRecord stored;
    // Reads through the base class and so goes round PrvGetProperty_OBJ_MEDIA, which could blank
    // the passphrase that is wanted here.
    DTB_PROPERTY_CALL read{call->request,
                           0,
                           call->rights,
                           call->descriptor,
                           call->objectId,
                           OBJ_MEDIA,
                           call->secondId,
                           DTB_MEDIA_PROPERTY,
                           0,
                           DTB_MEDIA_PROPERTY_BYTES,
                           stored.data(),
                           call->primary};
    const uint32_t status = PrvCallBaseClass(OBJ_MEDIA, dtb_slot::GET_PROPERTY, &read);
    // A medium without a stored record is no error; the passphrase then stays empty.
    if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
    if (status == SVC_OK)
      std::memcpy(at + CTL_PASSPHRASE, stored.data() + CTL_PASSPHRASE, CTL_PASSPHRASE_BYTES);
  }
  // The sessions are updated before the record is stored, so a refusal there leaves the stored
  // record as it was. The passphrase must be filled in by now, because the sessions get this
  // record.
  uint32_t status = PrvUpdateMediaSessions(call->objectId, at);
  if (status != SVC_OK) return status;
  char description[CTL_DESCRIPTION_BYTES + 1];
  CopyField(at + CTL_DESCRIPTION, description);
  SUP_IGNORE_STATUS(SvcTrim(description));
  // The field is cleared before the trimmed text goes back, so no end of the longer text remains
  // behind it. A text that fills the field is stored without a terminator, which CopyField allows
  // for.
  std::memset(at + CTL_DESCRIPTION, 0, CTL_DESCRIPTION_BYTES);
  std::memcpy(at + CTL_DESCRIPTION, description, std::strlen(description));
  // Comes after the passphrase was filled in and the sessions updated: a record with data mode 0
  // is stored without either text.
  EmptyTextsWhenPlain(at);
  // A copy of the call carries the new data and length, so the caller's block keeps its own.
  DTB_PUT_CALL put = *call;
  put.length = DTB_MEDIA_PROPERTY_BYTES;
  put.data = at;
  return PrvCallBaseClass(OBJ_MEDIA, dtb_slot::PUT_PROPERTY, &put);
}

uint32_t PrvAddObject_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  // Set in the caller's own block, before the base class reads the options.
  call->options |= DTB_ADD_NO_TEMPLATE;
  uint32_t status = PrvCallBaseClass(OBJ_MEDIA, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK) return status;
  InfoRecord info{};
  // The remaining space must be marked unknown, as 0 would read as a full medium. The other fields
  // start at 0.
  bytes::PutU64(info.data() + INFO_REMAINING, kUnknownSize);
  status = WriteInfo(call->request, call->newId, info);
  if (status != SVC_OK) return status;
  // Stores a control record of zeros, so that later reads, such as the one in ChangeFlags, find a
  // record.
  ControlRecord control;
  return WriteControl(call->request, call->newId, &control);
}

uint32_t PrvGetObject_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(OBJ_MEDIA, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  InfoRecord info{};
  ControlRecord control;
  // A medium whose records cannot be read is still returned, with only what the base class filled
  // in.
  if (ReadInfo(call->request, call->targetId, &info) != SVC_OK ||
      ReadControl(call->request, call->targetId, &control) != SVC_OK)
    return SVC_OK;
  const uint8_t* in = info.data();
  const uint8_t* ctl = control.data();
  _tagDTBOBJECT* out = call->output;
  // The object's size is the amount written since the last format, split in two halves: 4294967301
  // gives 1 in the high word and 5 in the low one.
  const uint64_t sinceFormat = bytes::GetU64(in + INFO_WRITTEN_SINCE_FORMAT);
  out->dataSizeLow = static_cast<uint32_t>(sinceFormat);
  out->dataSizeHigh = static_cast<uint32_t>(sinceFormat >> 32);
  const uint64_t capacity = bytes::GetU64(in + INFO_CAPACITY);
  const uint64_t remaining = bytes::GetU64(in + INFO_REMAINING);
  // The order here is the layout clients see in `otherInfo`, so an entry may not be moved or
  // inserted. Words 1 and 2 are 0 while no read or write is open; the 64-bit sizes take two words
  // each, low half first.
  const uint32_t words[] = {
      bytes::GetU32(in + INFO_CREATED),
      bytes::GetU32(in + INFO_READ_START),
      bytes::GetU32(in + INFO_WRITE_START),
      bytes::GetU32(in + INFO_LOGICAL),
      bytes::GetU32(in + INFO_PHYSICAL),
      bytes::GetU32(ctl + CTL_WORD5),
      bytes::GetU32(ctl + CTL_WORD6),
      static_cast<uint32_t>(capacity),
      static_cast<uint32_t>(capacity >> 32),
      bytes::GetU32(ctl + DTB_MEDIA_FLAGS_AT),
      bytes::GetU32(ctl + CTL_ALGORITHM),
      bytes::GetU32(ctl + CTL_DATA_MODE),
      static_cast<uint32_t>(remaining),
      static_cast<uint32_t>(remaining >> 32),
      RatioWord(GetRatio(in)),
  };
  // Stops the build when an entry is added or lost, since the ratio has to land in word 14.
  static_assert(sizeof words / sizeof words[0] == OBJ_RATIO_WORD + 1);
  std::memcpy(out->otherInfo, words, sizeof words);
  if ((call->options & DTB_GET_DISPLAY_FORM) != 0) {
    char label[INFO_LABEL_BYTES + 1];
    char description[CTL_DESCRIPTION_BYTES + 1];
    CopyField(in + INFO_LABEL, label);
    CopyField(ctl + CTL_DESCRIPTION, description);
    // AppendSuffix measures the name before it adds to it, so the name needs a terminator within
    // its field first. The label goes before the description and gets the space first when room is
    // short.
    out->name[DTB_OBJECT_NAME_BYTES - 1] = 0;
    AppendSuffix(out->name, label);
    AppendSuffix(out->name, description);
  }
  return SVC_OK;
}

uint32_t PrvDeleteObject_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  // The medium leaves its sessions before its object goes. If that fails, the object stays, so no
  // session is left pointing at a deleted medium.
  const uint32_t status = PrvRemoveMediaSessions(call->objectId);
  if (status != SVC_OK) return status;
  return PrvCallBaseClass(OBJ_MEDIA, dtb_slot::DELETE_OBJECT, call);
}

uint32_t PrvControlObject_OBJ_MEDIA(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  switch (call->code) {
    case DTB_MEDIA_READ_BEGIN:
    case DTB_MEDIA_READ_END:
    case DTB_MEDIA_WRITE_BEGIN:
    case DTB_MEDIA_WRITE_END:
      return Transfer(call);
    case DTB_MEDIA_ERASE:
    case DTB_MEDIA_FORMAT:
    case DTB_MEDIA_IMPORT:
    case DTB_MEDIA_RESET:
      return Rewrite(call);
    case DTB_MEDIA_GET_FLAGS: {
      uint32_t flags = 0;
      // Reads with the caller's own request, unlike the codes that change a record, and asks for
      // no right of its own.
      const uint32_t status = DtbClsGetMediaFlags(call->request, call->objectId, &flags);
      if (status != SVC_OK) return status;
      // The variant is emptied first because only its lower 32 bits are set below; an input value
      // must not show through in the rest.
      call->variants[0] = SVC_VARIANT{};
      call->variants[0].type = SVC_VT_NUMBER;
      call->variants[0].value.u32 = flags;
      return SVC_OK;
    }
    case DTB_MEDIA_SET_FLAGS: {
      // The right has to be tested here because the change itself runs on the engine's request.
      // The caller's number replaces all flags and is cut to 32 bits.
      const uint32_t status = NeedRight(*call, RIGHT_CHANGE);
      if (status != SVC_OK) return status;
      return DtbClsSetMediaFlags(Records(), call->objectId,
                                 static_cast<uint32_t>(VariantNumber(call->variants[0])));
    }
    // Changes nothing: the status alone tells a caller whether it holds the right that erase,
    // format, import and reset ask for.
    case DTB_MEDIA_PROBE_DELETE:
      return NeedRight(*call, RIGHT_CHANGE);
    default:
      return PrvCallBaseClass(OBJ_MEDIA, dtb_slot::CONTROL_OBJECT, call);
  }
}
