// The test data set agent (odt_int.h): scans of the sets and their objects, the open, the read
// that hands out zeros in logical stream 1, and the write that checks them.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "odt_int.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysdata.h"
#include "sup/variant.h"

// Builds the tree from the table below and the names in the requests, so no object is stored
// anywhere. Entry hands a command to the frame together with g_module, whose Serve unpacks the
// variant arguments and picks the scan, open, read or write routine. Scans turn a set's prefix and
// a running index into object names; opens, reads and writes go the other way and look the size up
// by the name's prefix, so both directions depend on the same table. Open stamps a marker on an
// object being read and demands it on one being written.
const ODT_SET OdtSets[ODT_SETS] = {
    {"Very Small Data Objects", 500000, 1024, "Very Small Data Object "},
    {"Small      Data Objects", 20000, 10240, "Small      Data Object "},
    {"Medium     Data Objects", 1000, 1048576, "Medium     Data Object "},
    {"Large      Data Objects", 10, 8ull << 32, "Large      Data Object "},
};
// ScanBegin hands this name out below the machine and later compares it exactly to recognise the
// container.
const char OdtRootName[] = "Test Data Sets";

namespace {

constexpr uint32_t kContainerFlags = 32;
constexpr uint32_t kNameSpace = 5;
constexpr uint32_t kIndexWord = 8;  // the index at byte 212
// The prefixes already differ within 12 characters: "Small      D" against "Medium     D".
constexpr size_t kSizeKeyBytes = 12;
constexpr uint32_t kDataStream = 1;
// The set sizes are multiples of this (1024 is 4 grains, 10240 is 40), so what is left during a
// read is one too and rounding down cannot strand a tail. A set size that broke this would end its
// read with SVC_BAD_ARGUMENT.
constexpr uint32_t kBufferGrain = 256;
constexpr uint32_t kListSets = 1;
constexpr uint32_t kListObjects = 2;

// Pins the record's byte layout: otherInfo starts at 180, so word 8 lies at 180 + 32 = 212.
static_assert(offsetof(DTBOBJECT, classId) == 68 && offsetof(DTBOBJECT, flags) == 76 &&
              offsetof(DTBOBJECT, dataSizeLow) == 112 &&
              offsetof(DTBOBJECT, otherInfo) + 4 * kIndexWord == 212 &&
              offsetof(DTBOBJECT, nameSpace) == 276 && offsetof(DTBOBJECT, name) == 280);

// The position of one scan, in the scan record's scratch; a list of 0 lists nothing.
struct Scan {
  uint32_t list;
  // Index into OdtSets, used when the list is kListObjects.
  uint32_t set;
  // Index of the next entry to hand out, counted from 0.
  uint32_t next;
};
// LoadScan and StoreScan copy sizeof(Scan) bytes, so a larger Scan would overrun the scratch.
static_assert(sizeof(Scan) <= ODS_SCAN_SCRATCH_BYTES);

Scan LoadScan(const ODS_SCAN_HEAD* head) {
  Scan scan{};
  std::memcpy(&scan, head->scratch, sizeof scan);
  return scan;
}

void StoreScan(ODS_SCAN_HEAD* head, const Scan& scan) {
  std::memcpy(head->scratch, &scan, sizeof scan);
}

void Fill(DTBOBJECT* object, uint32_t classId, uint32_t flags, const char* name) {
  // The record is reused along a scan; clearing it keeps the size and index of an earlier entry
  // out of the next one.
  std::memset(object, 0, sizeof *object);
  object->classId = classId;
  object->flags = flags;
  object->nameSpace = kNameSpace;
  std::snprintf(object->name, sizeof object->name, "%s", name);
}

// The next entry of the scan into its object record: 2 after the last.
uint32_t Next(ODS_SCAN_HEAD* head, Scan* scan) {
  if (scan->list == kListSets) {
    // The position stays put at the end, so a further call gets the same answer.
    if (scan->next >= ODT_SETS) return SVC_NO_MORE;
    Fill(&head->current, ODT_CLASS_CONTAINER, kContainerFlags, OdtSets[scan->next++].name);
    return SVC_OK;
  }
  // A scan of an unknown container keeps list 0 and ends here with no entries.
  if (scan->list != kListObjects) return SVC_NO_MORE;
  const ODT_SET& set = OdtSets[scan->set];
  if (scan->next >= set.count) return SVC_NO_MORE;
  char name[DTB_OBJECT_NAME_BYTES];
  // Set 2 at position 7 gives "Medium     Data Object 7", a name SizeOf can map back to its set.
  std::snprintf(name, sizeof name, "%s%u", set.prefix, scan->next);
  Fill(&head->current, ODT_CLASS_OBJECT, 0, name);
  // The size is split into halves: 32 GiB is 8 << 32, so low is 0 and high is 8.
  head->current.dataSizeLow = static_cast<uint32_t>(set.size);
  head->current.dataSizeHigh = static_cast<uint32_t>(set.size >> 32);
  head->current.otherInfo[kIndexWord] = scan->next++;
  return SVC_OK;
}

// The last component's name of the scanned path, or null.
const char* ScannedName(const ODS_SCAN_HEAD* head) {
  const _tagDTBPATH* path = OdsClsGetScanPath(head);
  const _tagDTBCOMP* last = nullptr;
  // The count is tested first because count - 1 would wrap on an empty path.
  if (path == nullptr || path->count == 0 ||
      EntGetPathComponentPtr(path, path->count - 1, &last) != SVC_OK) {
    return nullptr;
  }
  return last->name;
}

uint32_t ScanBegin(uint32_t container, ODS_SCAN_HEAD* head) {
  if (container == ODT_CLASS_MACHINE) {
    // The machine has a single entry, the root, so ScanNext ends that scan without looking at the
    // position.
    StoreScan(head, Scan{});
    Fill(&head->current, ODT_CLASS_CONTAINER, kContainerFlags, OdtRootName);
    return SVC_OK;
  }
  Scan scan{};
  const char* name = ScannedName(head);
  if (name != nullptr && std::strcmp(name, OdtRootName) == 0) scan.list = kListSets;
  // No match leaves list at 0, which Next reports as an empty listing.
  for (uint32_t at = 0; name != nullptr && at < ODT_SETS; ++at) {
    if (std::strcmp(name, OdtSets[at].name) == 0) {
      scan.list = kListObjects;
      scan.set = at;
    }
  }
  // Next moves the position, so the scan is stored after it; the other order would list the first
  // entry twice.
  const uint32_t status = Next(head, &scan);
  StoreScan(head, scan);
  return status;
}

uint32_t ScanNext(uint32_t container, ODS_SCAN_HEAD* head) {
  if (container == ODT_CLASS_MACHINE) return SVC_NO_MORE;
  Scan scan = LoadScan(head);
  const uint32_t status = Next(head, &scan);
  StoreScan(head, scan);
  return status;
}

// The size of a test object from the first 12 characters of its name.
uint32_t SizeOf(const _tagODSOBJECT* object, uint64_t* size) {
  const _tagDTBCOMP* last = nullptr;
  if (object->path.count == 0 ||
      EntGetPathComponentPtr(&object->path, object->path.count - 1, &last) != SVC_OK) {
    return SVC_NO_MORE;
  }
  for (const ODT_SET& set : OdtSets) {
    // The rest of the name, index included, plays no part: "Medium     Data Object 7" matches on
    // "Medium     D" and gives 1048576.
    if (std::strncmp(last->name, set.prefix, kSizeKeyBytes) == 0) {
      *size = set.size;
      return SVC_OK;
    }
  }
  return SVC_NO_MORE;
}

uint32_t Open(_tagODSOBJECT* object) {
  if (object->classId == ODT_CLASS_CONTAINER) return SVC_OK;
  if (object->classId != ODT_CLASS_OBJECT) return ODT_STATUS_BAD_CLASS;
  // Set at a backup's open, before Read puts the attributes, so the marker travels with them and a
  // restore can be checked for it.
  if (object->readFlag != 0) object->value20 = ODT_MARKER;
  if (object->writeFlag != 0 && object->value20 != ODT_MARKER) return ODT_STATUS_FOREIGN;
  uint64_t size = 0;
  // The size is dropped here; the call serves to refuse a name that fits no set with SVC_NO_MORE.
  return SizeOf(object, &size);
}

uint32_t Read(_tagODSOBJECT* object) {
  uint64_t size = 0;
  // A container keeps size 0, so its read puts the attributes and skips the loop.
  if (object->classId == ODT_CLASS_OBJECT && SizeOf(object, &size) != SVC_OK) return SVC_NO_MORE;
  uint32_t status = OdsClsReadPutAttributes(object);
  for (uint64_t done = 0; status == SVC_OK && done < size;) {
    _tagSYSIO* buffer = nullptr;
    status = OdsClsReadGetBuffer(object, &buffer);
    if (status != SVC_OK) break;
    SYSDATA header = PrvGetHeader(buffer);
    const uint64_t left = size - done;
    // Clamped before the cast: the low 32 bits of 32 GiB are 0, and a plain cast would give a
    // length of 0.
    const uint32_t wanted = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    // The buffer's uncSize is taken as its room. With room for 65000 bytes the length is 253
    // grains, 64768 bytes.
    const uint32_t length = std::min(header.uncSize, wanted) / kBufferGrain * kBufferGrain;
    if (length == 0) {
      // A buffer too small for one grain: nothing could ever be handed out.
      SUP_IGNORE_STATUS(OdsClsReadReleaseBuffer(object, buffer));
      return SVC_BAD_ARGUMENT;
    }
    std::memset(PrvBufferData(buffer), 0, length);
    // Starts from an empty header so that no field the buffer arrived with is passed on.
    header = SYSDATA{};
    header.logStrId = kDataStream;
    header.uncSize = length;
    header.offset = done;
    PrvSetHeader(buffer, header);
    // A failure here, such as a requested stop, ends the loop through its condition and becomes
    // the result.
    status = OdsClsReadPutBuffer(object, buffer);
    done += length;
  }
  return status;
}

// Compares in steps of up to 4096 bytes; 5000 bytes take one of 4096 and one of 904. A length of 0
// counts as zeros.
bool AllZero(const uint8_t* data, uint32_t length) {
  static const uint8_t kZeros[4096] = {};
  for (uint32_t at = 0; at < length; at += sizeof kZeros) {
    const uint32_t step = std::min<uint32_t>(sizeof kZeros, length - at);
    if (std::memcmp(data + at, kZeros, step) != 0) return false;
  }
  return true;
}

// The restore of a test object: zeros at contiguous offsets that add up to its size.
uint32_t Write(_tagODSOBJECT* object) {
  uint64_t size = 0;
  if (object->classId == ODT_CLASS_OBJECT && SizeOf(object, &size) != SVC_OK) return SVC_NO_MORE;
  uint64_t done = 0;
  for (;;) {
    _tagSYSIO* buffer = nullptr;
    const uint32_t status = OdsClsWriteGetBuffer(object, &buffer);
    if (status == ODT_STATUS_END_OF_OBJECT) {
      // The end status is the success result of a restore; a total short of the size turns it into
      // bad data. A container has size 0.
      return done == size ? status : uint32_t{ODT_STATUS_BAD_DATA};
    }
    if (status != SVC_OK) return status;
    // Copied out because the buffer is given back before the verdict is returned.
    const SYSDATA header = PrvGetHeader(buffer);
    // done never exceeds size at this point, so the subtraction cannot wrap, and the bytes are
    // looked at after offset and length have passed.
    const bool good = header.offset == done && header.uncSize <= size - done &&
                      AllZero(PrvBufferData(buffer), header.uncSize);
    done += header.uncSize;
    // The buffer goes back even when its data is bad; the bad data then outranks the status of the
    // put.
    const uint32_t put = OdsClsWritePutBuffer(object, buffer);
    if (!good) return ODT_STATUS_BAD_DATA;
    if (put != SVC_OK) return put;
  }
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

ODS_SCAN_HEAD* ScanOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[1].type != SVC_VT_POINTER) return nullptr;
  return static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
}

uint32_t Configure(SVC_VARIANT* arguments) {
  if (arguments == nullptr) return SVC_NOT_HANDLED;
  const uint32_t kind = arguments[0].value.u32;
  return kind == 1 || kind == 2 ? uint32_t{SVC_OK} : uint32_t{SVC_NOT_HANDLED};
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return Configure(arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT: {
      ODS_SCAN_HEAD* head = ScanOf(arguments);
      // A non-null head also proves that arguments is not null, so reading its first entry is
      // allowed here.
      if (head == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
      const uint32_t container = arguments[0].value.u32;
      return command == IOCMD_ODS_SCAN_BEGIN ? ScanBegin(container, head)
                                             : ScanNext(container, head);
    }
    case IOCMD_ODS_SCAN_END:
      // Nothing to free: the position lives in the scan head's scratch.
      return SVC_OK;
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      _tagODSOBJECT* object = ObjectOf(arguments);
      if (object == nullptr) return SVC_BAD_ARGUMENT;
      if (command == IOCMD_ODS_OBJECT_OPEN) return Open(object);
      if (command == IOCMD_ODS_SERVICE_READ) return Read(object);
      if (command == IOCMD_ODS_SERVICE_WRITE) return Write(object);
      // Open acquires nothing, so a close just checks the class.
      return object->classId == ODT_CLASS_CONTAINER || object->classId == ODT_CLASS_OBJECT
                 ? uint32_t{SVC_OK}
                 : uint32_t{ODT_STATUS_BAD_CLASS};
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {ODT_CLASS_CONTAINER, ODT_CLASS_OBJECT};

// Declared ahead because g_module holds its address while its body needs g_module.
uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments);

// The initialisers are positional and must follow the member order of AGENT_MODULE and its
// descriptor.
AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "odt", MODULE_FLAG_REENTRANT,
     "Test Dataset Connector", "", "", Entry, nullptr, nullptr, 0, nullptr, nullptr},
    kClasses,
    2,
    0,
    nullptr,
    false,
    nullptr,
    nullptr,
    nullptr,
    Serve,
    {},
    {0},
};

uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  return AgtIoCommand(&g_module, instance, command, arguments);
}

}  // namespace

AGENT_MODULE* PrvOdtModule() {
  // Load and unload must act on the same record, hence the address of the one static module.
  return &g_module;
}
