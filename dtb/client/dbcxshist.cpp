// The script classes "dtbHst" and "dtbMed": a job's run history and a medium's status, copied
// from the catalog object that a "dtbObj" object stands on and served as read-only properties.
// Both read what another program wrote, so every count and text is bounded by the bytes read.
#include <cstring>

#include "dbcxshist_int.h"
#include "dbcxsobj_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/hive.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "scr/status.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/status.h"

namespace {

// Serves two kinds of script object that each hold a private copy of catalog data: a method call
// fills the buffers through the object and view of a "dtbObj" argument, and later property reads
// use those buffers without going back to the catalog. For history, ReadHistory fills the entries
// and PrvDtb_HistTake then settles how many count and which one is current. For media, GetStatus
// fills two raw records and two format names, from which PrvDtb_MedGetProperty picks numbers by
// offset and leaves texts to MedText. The class handlers route the engine's commands here once the
// Init functions have registered the classes.
constexpr uint32_t kHistoryHive = DTB_HISTORY_HIVE;
constexpr uint32_t kHiveRead = 1;
constexpr uint32_t kHeaderBytes = DTB_HISTORY_HEADER_BYTES;
constexpr uint32_t kEntryBytes = DTB_HISTORY_ENTRY_BYTES;
constexpr uint32_t kMaxEntries = DTB_HISTORY_ENTRIES;
constexpr uint32_t kNoEntry = DTB_HISTORY_NO_ENTRY;
constexpr uint32_t kStatusProperty = DTB_MEDIA_STATUS_PROPERTY;
constexpr uint32_t kStatusBytes = DTB_MEDIA_STATUS_BYTES;
constexpr uint32_t kMediaProperty = DTB_MEDIA_CONTROL_PROPERTY;
constexpr uint32_t kMediaBytes = DTB_MEDIA_CONTROL_BYTES;
constexpr uint32_t kMediaIdOffset = 1048;
constexpr uint32_t kMediaTagOffset = 1064;
constexpr uint32_t kFormatNameBytes = DTB_FORMAT_NAME_BYTES;
constexpr uint32_t kPhysicalCodeOffset = 48;
constexpr uint32_t kLogicalCodeOffset = 52;
constexpr uint32_t kIdTextBytes = 64;

// Entry field offsets by property id 1 to 16.
constexpr uint32_t kEntryFields[] = {0,  20, 28, 36, 48, 60, 72, 84, 16,
                                     40, 44, 52, 56, 64, 68, 76, 80};

// Status record offsets of the number properties by id; 0xFFFF marks the text properties.
constexpr uint32_t kText = 0xFFFF;
// The index is the property id, so ids without a number hold a marker to keep the later ones in
// place: id 5 gives offset 16, id 6 is a marker and id 7 gives offset 24.
constexpr uint32_t kStatusFields[] = {kText, 0,  4,  8,     12,    16, kText, 24, 28,    32,
                                      36,    40, 44, kText, kText, 56, 60,    64, kText, kText};
// These ids have to fall on places marked kText in kStatusFields. On a place that holds an offset
// the property would be served as a number and never reach MedText.
enum : uint32_t {
  MED_PHYSICAL_FORMAT = 13,
  MED_LOGICAL_FORMAT = 14,
  MED_MEDIA_ID = 18,
  MED_MEDIA_TAG = 19,
};

// Answers the engine's size command: the byte size of the instance goes back in variant 1, and it
// has to cover the whole structure, buffers included, because the handlers write to the instance
// directly.
uint32_t InstanceSize(_tagVariant* variants, uint32_t size) {
  variants[1].type = SVC_VT_NUMBER;
  variants[1].value.u32 = size;
  return SVC_OK;
}

// Argument 0 as a "dtbObj" object and the view of its connection.
uint32_t CatalogObject(_tagSCR_CONTEXT* context, _tagSCR_OBJECT** object, SVC_HANDLE* view) {
  uint32_t status = SeGetObjectParameter(context, 0, object);
  if (status != SVC_OK) return status;
  // Only an instance of the "dtbObj" class passes; an object of another class gives null and is
  // refused before its memory is read as a DTB_SCRIPT_OBJ.
  const DTB_SCRIPT_OBJ* obj = PrvDtb_AsObj(*object);
  if (obj == nullptr) return SCR_BAD_ADDRESS;
  return PrvDtb_ObjView(obj, view);
}

// Reads the header and, when asked, the entries that both the header and the hive hold.
uint32_t ReadHistory(SVC_HANDLE view, const SVC_GUID& id, uint8_t* header, DTB_SCRIPT_HIST* into,
                     uint32_t* bytesRead) {
  // The header is read alone first because its second number decides how many entry bytes to ask
  // for. A null `into` stops after the header, and then `bytesRead` is not touched and may be null
  // too.
  uint64_t hive = 0;
  uint32_t status = EntOpenObjectHive(view, &id, kHistoryHive, kHiveRead, &hive);
  if (status != SVC_OK) return status;
  status = EntReadObjectHive(view, &id, hive, 0, kHeaderBytes, header);
  if (status == SVC_OK && into != nullptr) {
    uint32_t wanted = bytes::GetU32(header + 4);
    // The cap keeps the request inside the entries array: 250 entries of 88 bytes are 22000 bytes,
    // whatever count the header claims, and the multiplication below cannot overflow.
    if (wanted > kMaxEntries) wanted = kMaxEntries;
    uint32_t count = wanted * kEntryBytes;
    // `count` goes in as the bytes wanted and comes back as the bytes read, which may be fewer;
    // PrvDtb_HistTake needs the second figure to tell the whole entries from a cut one.
    status = EntReadObjectHiveEx(view, &id, hive, kHeaderBytes, &count, into->entries);
    *bytesRead = count;
  }
  // Once opened, the hive is closed on the failure paths too. A read error takes precedence over a
  // close error, and a close error alone still fails the call.
  const uint32_t closed = EntCloseObjectHive(view, &id, hive);
  return status != SVC_OK ? status : closed;
}

// Script method getHistory(object[, index]): reads the run history into this object and selects an
// entry. Without the second argument the entry that the header names becomes current.
uint32_t GetHistory(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  auto* hist = static_cast<DTB_SCRIPT_HIST*>(variants[0].value.pointer);
  _tagSCR_OBJECT* object = nullptr;
  SVC_HANDLE view = 0;
  uint32_t status = CatalogObject(context, &object, &view);
  if (status != SVC_OK) return status;
  uint32_t parameters = 0;
  status = SeGetNumberOfParameters(context, &parameters);
  int32_t index = -1;
  if (status == SVC_OK && parameters > 1) status = SeGetNumberParameter(context, 1, &index);
  if (status != SVC_OK) return status;
  // The extra reference keeps the argument object alive while its id is in use for the catalog
  // calls; it is dropped on success and failure alike, before the status is looked at.
  SUP_IGNORE_STATUS(SeAddObjectReference(context, object));
  uint8_t header[DTB_HISTORY_HEADER_BYTES] = {};
  uint32_t bytesRead = 0;
  status = ReadHistory(view, PrvDtb_AsObj(object)->objectId, header, hist, &bytesRead);
  SUP_IGNORE_STATUS(SeRemoveObjectReference(context, object));
  if (status != SVC_OK) return status;
  // Count and current entry change only here, after a successful read. An index of 0 is a real
  // index, so its presence is passed separately instead of being judged from the value.
  return PrvDtb_HistTake(hist, header, bytesRead, parameters > 1, index);
}

// Reads just the header and returns the count as stored there. This number is not capped, so a
// header that says 300 yields 300 here while getHistory holds at most 250 entries.
uint32_t GetHistoryCount(_tagSCR_CONTEXT* context, _tagVariant*) {
  _tagSCR_OBJECT* object = nullptr;
  SVC_HANDLE view = 0;
  uint32_t status = CatalogObject(context, &object, &view);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SeAddObjectReference(context, object));
  uint8_t header[kHeaderBytes] = {};
  status = ReadHistory(view, PrvDtb_AsObj(object)->objectId, header, nullptr, nullptr);
  SUP_IGNORE_STATUS(SeRemoveObjectReference(context, object));
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(bytes::GetU32(header + 4)));
}

// A new object starts with no entries and no current one, so a property read before getHistory
// yields DTB_STATUS_INVALID_OBJECT_ID and 0. Destruction has nothing to release, as the entries
// are part of the instance.
uint32_t HistClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  auto* hist = static_cast<DTB_SCRIPT_HIST*>(variants[0].value.pointer);
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      return InstanceSize(variants, sizeof(DTB_SCRIPT_HIST));
    case SCR_CLASS_CONSTRUCT:
      hist->count = 0;
      hist->current = kNoEntry;
      return SVC_OK;
    case SCR_CLASS_DESTRUCT:
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      return PrvDtb_HistGetProperty(hist, variants);
    default:
      return SVC_NOT_HANDLED;
  }
}

// A text of the record that must end inside it; else the empty text.
void BoundedText(char* to, const uint8_t* from, uint32_t size) {
  // The terminator is looked for within `size` bytes, so a record without one cannot lead the copy
  // past its end. For "LTO" the three letters and the terminator are copied, 4 bytes.
  const void* end = std::memchr(from, '\0', size);
  if (end == nullptr) {
    to[0] = '\0';
    return;
  }
  std::memcpy(to, from, static_cast<size_t>(static_cast<const uint8_t*>(end) - from) + 1);
}

// Script method getStatus([object]): fills the object from the medium's two records. A call
// without an argument succeeds and leaves the buffers as they are.
uint32_t GetStatus(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  auto* med = static_cast<DTB_SCRIPT_MED*>(variants[0].value.pointer);
  uint32_t parameters = 0;
  uint32_t status = SeGetNumberOfParameters(context, &parameters);
  if (status != SVC_OK || parameters == 0) return status;
  _tagSCR_OBJECT* object = nullptr;
  SVC_HANDLE view = 0;
  status = CatalogObject(context, &object, &view);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SeAddObjectReference(context, object));
  const SVC_GUID id = PrvDtb_AsObj(object)->objectId;
  // A medium without a status or media record keeps what the record held: status 0 either way.
  const uint32_t read = EntGetProperty(view, &id, kStatusProperty, kStatusBytes, 0, med->status);
  const uint32_t readMedia = EntGetProperty(view, &id, kMediaProperty, kMediaBytes, 0, med->media);
  // The format codes lie in the status record, but the names are looked up only when both records
  // were read; otherwise the former names stay.
  if (read == SVC_OK && readMedia == SVC_OK) {
    SUP_IGNORE_STATUS(EntDcsGetPhysicalFormatString(
        bytes::GetU32(med->status + kPhysicalCodeOffset), kFormatNameBytes, med->physicalFormat));
    SUP_IGNORE_STATUS(EntDcsGetLogicalFormatString(bytes::GetU32(med->status + kLogicalCodeOffset),
                                                   kFormatNameBytes, med->logicalFormat));
    // The lookup status is ignored, so the last byte is forced to zero to make sure that each name
    // ends inside its 64 bytes.
    med->physicalFormat[kFormatNameBytes - 1] = '\0';
    med->logicalFormat[kFormatNameBytes - 1] = '\0';
  }
  SUP_IGNORE_STATUS(SeRemoveObjectReference(context, object));
  return SVC_OK;
}

// Writes one text property into the caller's buffer. An id that is marked as text but has no case
// here, such as 6, comes back as SVC_NOT_HANDLED.
uint32_t MedText(const DTB_SCRIPT_MED* med, uint32_t id, char* text) {
  switch (id) {
    case MED_PHYSICAL_FORMAT:
      BoundedText(text, reinterpret_cast<const uint8_t*>(med->physicalFormat), kFormatNameBytes);
      return SVC_OK;
    case MED_LOGICAL_FORMAT:
      BoundedText(text, reinterpret_cast<const uint8_t*>(med->logicalFormat), kFormatNameBytes);
      return SVC_OK;
    case MED_MEDIA_ID: {
      // The id is turned from its stored bytes into an SVC_GUID before it is formatted; the output
      // is limited to kIdTextBytes.
      const SVC_GUID mediaId = DtbGetObjectId(med->media + kMediaIdOffset);
      SUP_IGNORE_STATUS(Txtsnprintf(text, kIdTextBytes, "%g", &mediaId));
      return SVC_OK;
    }
    case MED_MEDIA_TAG:
      // The tag may run to the end of the record: 2880 - 1064 leaves 1816 bytes to search for its
      // terminator.
      BoundedText(text, med->media + kMediaTagOffset, kMediaBytes - kMediaTagOffset);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t MedClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  auto* med = static_cast<DTB_SCRIPT_MED*>(variants[0].value.pointer);
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      return InstanceSize(variants, sizeof(DTB_SCRIPT_MED));
    case SCR_CLASS_CONSTRUCT:
    case SCR_CLASS_DESTRUCT:
      return SVC_OK;
    case SCR_CLASS_GET_PROPERTY:
      return PrvDtb_MedGetProperty(med, variants);
    default:
      return SVC_NOT_HANDLED;
  }
}

using namespace dtb_members;

// A read-only number property; the id is the index into the offset table of the class whose member
// list it stands in.
constexpr _tagSCR_MEMBER Num(const char* name, uint32_t id) {
  return SeClassProperty(name, kNum, id, true);
}

// Each number is listed under two names, with and without "last", that share an id and so give the
// same value from the current entry. The empty member ends the list.
_tagSCR_MEMBER g_histMembers[] = {
    SeClassMethod("getHistory", kErr, SeArguments(O, N), 1, 2, GetHistory),
    SeClassMethod("getHistoryCount", kNum, SeArguments(O), 1, 1, GetHistoryCount),
    Num("lastTaskStartTime", 1),
    Num("taskStartTime", 1),
    Num("lastTaskEndTime", 2),
    Num("taskEndTime", 2),
    Num("lastSelectedCount", 3),
    Num("selectedCount", 3),
    Num("lastCompletedCount", 4),
    Num("completedCount", 4),
    Num("lastFailedCount", 5),
    Num("failedCount", 5),
    Num("lastNotAttemptedCount", 6),
    Num("notAttemptedCount", 6),
    Num("lastKBPerMinute", 7),
    Num("KBPerMinute", 7),
    Num("lastCompletionCode", 8),
    Num("completionCode", 8),
    Num("lastSelectedSizeLow", 9),
    Num("selectedSizeLow", 9),
    Num("lastSelectedSizeHigh", 10),
    Num("selectedSizeHigh", 10),
    Num("lastCompletedSizeLow", 11),
    Num("completedSizeLow", 11),
    Num("lastCompletedSizeHigh", 12),
    Num("completedSizeHigh", 12),
    Num("lastFailedSizeLow", 13),
    Num("failedSizeLow", 13),
    Num("lastFailedSizeHigh", 14),
    Num("failedSizeHigh", 14),
    Num("lastNotAttemptedSizeLow", 15),
    Num("notAttemptedSizeLow", 15),
    Num("lastNotAttemptedSizeHigh", 16),
    Num("notAttemptedSizeHigh", 16),
    {},
};

// The ids follow kStatusFields, so a new number needs a place there as well as a line here. Texts
// are declared kStr and carry the MED_ ids that MedText handles.
_tagSCR_MEMBER g_medMembers[] = {
    SeClassMethod("getStatus", kErr, SeArguments(O), 0, 1, GetStatus),
    Num("formatFirst", 1),
    Num("formatLast", 2),
    Num("writeLastTime", 3),
    Num("writeTotalSizeLow", 4),
    Num("writeTotalSizeHigh", 5),
    Num("writeElapsedTime", 7),
    Num("readLastTime", 8),
    Num("readTotalSizeLow", 9),
    Num("readTotalSizeHigh", 10),
    Num("readTotalCount", 11),
    Num("readElapsedTime", 12),
    SeClassProperty("physicalFormat", kStr, MED_PHYSICAL_FORMAT, true),
    SeClassProperty("logicalFormat", kStr, MED_LOGICAL_FORMAT, true),
    Num("numberSessions", 15),
    Num("currentSizeLow", 16),
    Num("currentSizeHigh", 17),
    SeClassProperty("mediaId", kStr, MED_MEDIA_ID, true),
    SeClassProperty("mediaTag", kStr, MED_MEDIA_TAG, true),
    {},
};

_tagSCR_CLASS g_histClass = {{}, "dtbHst", HistClass, nullptr, {}};
_tagSCR_CLASS g_medClass = {{}, "dtbMed", MedClass, nullptr, {}};

}  // namespace

uint32_t PrvDtb_HistTake(DTB_SCRIPT_HIST* hist, const uint8_t* header, uint32_t entryBytesRead,
                         bool indexed, int32_t index) {
  // Three limits apply in turn. With a header count of 300 and 1800 bytes read, 300 becomes 250,
  // then 1800 / 88 = 20, and the 40 bytes of a cut entry are left out.
  uint32_t entries = bytes::GetU32(header + 4);
  if (entries > kMaxEntries) entries = kMaxEntries;
  if (entries > entryBytesRead / kEntryBytes) entries = entryBytesRead / kEntryBytes;
  hist->count = entries;
  const uint32_t current = bytes::GetU32(header);
  // The header's index is kept only if it names a held entry: with 20 entries 19 stays, while 20
  // and above become kNoEntry.
  hist->current = current < entries ? current : kNoEntry;
  if (!indexed) return SVC_OK;
  // A negative index is refused before the cast, which would turn it into a large number. On
  // refusal the entries and the header's choice of current entry remain in force.
  if (index < 0 || static_cast<uint32_t>(index) >= entries) return SCR_BAD_ADDRESS;
  hist->current = static_cast<uint32_t>(index);
  return SVC_OK;
}

uint32_t PrvDtb_HistGetProperty(const DTB_SCRIPT_HIST* hist, _tagVariant* variants) {
  const uint32_t id = variants[1].value.u32;
  // Place 0 of the table is only padding, so id 0 is refused along with ids past the end.
  if (id == 0 || id >= sizeof kEntryFields / sizeof kEntryFields[0]) return SVC_NOT_HANDLED;
  variants[2].type = SVC_VT_NUMBER;
  variants[2].value.u32 = 0;
  // kNoEntry is the largest 32-bit value and so fails the first comparison at any count. The
  // second keeps the read inside the array on its own, without relying on the count.
  if (hist->current >= hist->count || hist->current >= kMaxEntries)
    return DTB_STATUS_INVALID_OBJECT_ID;
  const uint8_t* entry = hist->entries + hist->current * kEntryBytes;
  // For id 3 in entry 2 this reads at 2 * 88 + 36 = 212 bytes into the entries.
  variants[2].value.u32 = bytes::GetU32(entry + kEntryFields[id]);
  return SVC_OK;
}

uint32_t PrvDtb_MedGetProperty(const DTB_SCRIPT_MED* med, _tagVariant* variants) {
  const uint32_t id = variants[1].value.u32;
  if (id == 0 || id >= sizeof kStatusFields / sizeof kStatusFields[0]) return SVC_NOT_HANDLED;
  if (kStatusFields[id] != kText) {
    variants[2].type = SVC_VT_NUMBER;
    variants[2].value.u32 = bytes::GetU32(med->status + kStatusFields[id]);
    return SVC_OK;
  }
  // A text is written into a buffer that the caller supplies in variant 2, so the variant must
  // already be of text type and point somewhere. Numbers need no such preparation.
  if (variants[2].type != SVC_VT_PUTF8 || variants[2].value.text == nullptr)
    return SVC_BAD_ARGUMENT;
  return MedText(med, id, const_cast<char*>(variants[2].value.text));
}

uint32_t PrvDtb_HistInit(void) {
  return SeRegisterClass(&g_histClass, g_histMembers);
}

uint32_t PrvDtb_HistDeinit(void) {
  return SeDeregisterClass(&g_histClass);
}

uint32_t PrvDtb_MedInit(void) {
  return SeRegisterClass(&g_medClass, g_medMembers);
}

uint32_t PrvDtb_MedDeinit(void) {
  return SeDeregisterClass(&g_medClass);
}
