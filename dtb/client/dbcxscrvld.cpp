// The script class "vldObj": a "dtbObj" fixed to the catalog's virtual library class, with the
// library's storage folders, capacity, copy policy, destination device and encryption kept on
// its storage page and its options page. Installation scripts set a library up through it.
//
// Storage page (0x40010003, 2,108 bytes): 16 four maximum capacities, 32 four minimum free
// spaces, 48 four folder paths of 512 bytes (empty: a free slot), 2096 drives, 2100 slots.
// Options page (0x40010004, 944 bytes): 0 copy delay (minutes), 4 capacity limit (MiB),
// 8 option flags, 12 destination device id, 32 encryption mode, 36 strength, 40 passphrase and
// 424 hint (384 bytes each, scrambled), 936 hardware compression, 940 override.
#include <cstring>

#include "dbcxscr_int.h"
#include "dbcxscrvld_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "dtb/status.h"
#include "dtb/util.h"
#include "scr/status.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  STORAGE_PAGE = VLD_STORAGE_PAGE,
  STORAGE_BYTES = VLD_STORAGE_BYTES,
  STORAGE_CAPACITY = 16,
  STORAGE_FREE_SPACE = 32,
  STORAGE_PATHS = 48,
  STORAGE_PATH_BYTES = VLD_FOLDER_PATH_BYTES,
  STORAGE_FOLDERS = VLD_FOLDERS,
  STORAGE_DRIVES = 2096,
  STORAGE_SLOTS = 2100,
  OPTIONS_PAGE = VLD_OPTIONS_PAGE,
  OPTIONS_BYTES = VLD_OPTIONS_BYTES,
  OPTIONS_COPY_DELAY = 0,
  OPTIONS_CAPACITY = 4,
  OPTIONS_FLAGS = 8,
  OPTIONS_DESTINATION = 12,
  OPTIONS_MODE = 32,
  OPTIONS_STRENGTH = 36,
  OPTIONS_PASSPHRASE = 40,
  OPTIONS_HINT = 424,
  OPTIONS_SCRAMBLED_BYTES = 384,
  OPTIONS_HW_COMPRESSION = 936,
  OPTIONS_OVERRIDE = 940,
  MSG_VIRTUAL_LIBRARY_CLASS = 0x280420,
  FIXED_NETWORK = 2,
};
static_assert(STORAGE_PATHS + STORAGE_FOLDERS * STORAGE_PATH_BYTES == STORAGE_DRIVES);
static_assert(OPTIONS_HINT + OPTIONS_SCRAMBLED_BYTES < OPTIONS_HW_COMPRESSION);

constexpr SCR_VALUE_MAP kLimitCapacity[] = {
    {0x10, nullptr}, {0x10, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kSecureErase[] = {
    {0x8, nullptr}, {0x8, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kCopyToDevice[] = {
    {0x1, nullptr}, {0x1, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kRetentionPolicy[] = {{0x6, nullptr},
                                              {0x0, "untilOverwritten"},
                                              {0x6, "untilCopied"},
                                              {0x2, "untilSpaceIsNeeded"},
                                              {0, nullptr}};
constexpr SCR_VALUE_MAP kTapeDevices[] = {
    {0x20, nullptr}, {0x20, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kVirtualDevices[] = {
    {0x40, nullptr}, {0x40, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kRemovableDevices[] = {
    {0x100, nullptr}, {0x100, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kRemovableDiskDevices[] = {
    {0x200, nullptr}, {0x200, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kOpticalDevices[] = {
    {0x80, nullptr}, {0x80, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kOnOff[] = {{1, "enabled"}, {0, "disabled"}, {0, nullptr}};

constexpr uint32_t kNumber = DTB_PROP_NUMBER;
constexpr uint32_t kMapped = DTB_PROP_MAPPED;

constexpr DTB_PROP_ROW Storage(uint32_t id, uint32_t offset) {
  return {id, STORAGE_PAGE, STORAGE_BYTES, false, kNumber, offset, nullptr, false};
}

constexpr DTB_PROP_ROW Option(uint32_t id, uint32_t offset, const SCR_VALUE_MAP* map) {
  return {id, OPTIONS_PAGE, OPTIONS_BYTES, false, kMapped, offset, map, false};
}

constexpr DTB_PROP_ROW kVldPropMap[] = {
    Storage(0, STORAGE_DRIVES),
    Storage(1, STORAGE_SLOTS),
    Option(2, OPTIONS_FLAGS, kLimitCapacity),
    Option(3, OPTIONS_FLAGS, kSecureErase),
    Option(4, OPTIONS_FLAGS, kCopyToDevice),
    Option(6, OPTIONS_FLAGS, kRetentionPolicy),
    Option(7, OPTIONS_FLAGS, kTapeDevices),
    Option(8, OPTIONS_FLAGS, kVirtualDevices),
    Option(9, OPTIONS_FLAGS, kRemovableDevices),
    Option(10, OPTIONS_FLAGS, kRemovableDiskDevices),
    Option(11, OPTIONS_FLAGS, kOpticalDevices),
    Option(17, OPTIONS_OVERRIDE, kOnOff),
    Option(12, OPTIONS_HW_COMPRESSION, kOnOff),
    Option(13, OPTIONS_MODE, DtbPrpEncryptionMode),
    Option(14, OPTIONS_STRENGTH, DtbPrpEncryptionAlgo),
    {16, OPTIONS_PAGE, OPTIONS_BYTES, false, DTB_PROP_HINT, OPTIONS_HINT, nullptr, false},
};
static_assert(PrvDtb_EveryFieldInsideItsPage(kVldPropMap));
constexpr DTB_PROP_TABLE kVldTable = {kVldPropMap, sizeof kVldPropMap / sizeof kVldPropMap[0]};

struct Unit {
  const char* name;
  uint32_t factor;
};
// The library keeps its capacity in MiB and its copy delay in minutes.
constexpr Unit kCapacityUnits[] = {{"mb", 1}, {"MB", 1}, {"gb", 1024}, {"GB", 1024}};
constexpr Unit kDelayUnits[] = {
    {"minutes", 1}, {"hours", 60}, {"days", 1440}, {"weeks", 10080}, {"months", 43200}};

DTB_SCRIPT_OBJ* Self(_tagVariant* variants) {
  return static_cast<DTB_SCRIPT_OBJ*>(variants[0].value.pointer);
}

uint32_t Count(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

uint32_t LibraryClass(uint32_t* classId) {
  const char* name = SvcGetMessagePtr(MSG_VIRTUAL_LIBRARY_CLASS);
  return name == nullptr ? uint32_t{DTB_STATUS_NO_CLASS} : PrvDtb_ClassByName(name, classId);
}

uint32_t CreateObject(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  if (status != SVC_OK) return status;
  const uint32_t count = Count(context);
  if (count < 1 || count > 2) return SCR_BAD_ADDRESS;
  const char* path = nullptr;
  status = SeGetStringParameter(context, 0, &path);
  uint32_t classId = 0;
  if (status == SVC_OK) status = LibraryClass(&classId);
  return status != SVC_OK ? status : PrvDtb_ObjCreate(obj, path, classId);
}

uint32_t GetObject(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  DTB_SCRIPT_OBJ* obj = Self(variants);
  const char* path = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &path);
  uint32_t classId = 0;
  if (status == SVC_OK) status = LibraryClass(&classId);
  return status != SVC_OK ? status : PrvDtb_ObjGetChild(obj, path, classId);
}

// A storage folder is where the node writes the library's tapes: an absolute path without ".."
// that fits its slot whole.
uint32_t CheckFolder(const char* path) {
  const size_t length = std::strlen(path);
  if (length == 0 || length >= STORAGE_PATH_BYTES || path[0] != '/') return SVC_BAD_ARGUMENT;
  const char* component = path;
  for (const char* p = path;; ++p) {
    if (*p != '/' && *p != '\\' && *p != '\0') continue;
    if (p - component == 2 && component[0] == '.' && component[1] == '.') return SVC_BAD_ARGUMENT;
    if (*p == '\0') return SVC_OK;
    component = p + 1;
  }
}

bool SlotFree(const uint8_t* data, uint32_t slot) {
  return data[STORAGE_PATHS + slot * STORAGE_PATH_BYTES] == '\0';
}

uint32_t AddStorageFolder(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (Count(context) != 3) return SCR_BAD_ADDRESS;
  const char* path = nullptr;
  int32_t capacity = 0;
  int32_t freeSpace = 0;
  uint32_t status = SeGetStringParameter(context, 0, &path);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 1, &capacity);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 2, &freeSpace);
  if (status == SVC_OK) status = CheckFolder(path);
  DTB_SCRIPT_PAGE* page = nullptr;
  if (status == SVC_OK)
    status = PrvDtb_UpdatePropertyPage(Self(variants), STORAGE_PAGE, STORAGE_BYTES, &page);
  if (status != SVC_OK) return status;
  uint8_t* data = page->Data();
  for (uint32_t slot = 0; slot < STORAGE_FOLDERS; ++slot) {
    if (!SlotFree(data, slot)) continue;
    uint8_t* field = data + STORAGE_PATHS + slot * STORAGE_PATH_BYTES;
    std::memset(field, 0, STORAGE_PATH_BYTES);
    std::memcpy(field, path, std::strlen(path));
    bytes::PutU32(data + STORAGE_CAPACITY + 4 * slot, static_cast<uint32_t>(capacity));
    bytes::PutU32(data + STORAGE_FREE_SPACE + 4 * slot, static_cast<uint32_t>(freeSpace));
    return SVC_OK;
  }
  return SVC_OK;
}

uint32_t ClearStorageFolders(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (Count(context) != 0) return SCR_BAD_ADDRESS;
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status =
      PrvDtb_UpdatePropertyPage(Self(variants), STORAGE_PAGE, STORAGE_BYTES, &page);
  if (status != SVC_OK) return status;
  uint8_t* data = page->Data();
  std::memset(data + STORAGE_CAPACITY, 0, STORAGE_DRIVES - STORAGE_CAPACITY);
  return SVC_OK;
}

uint32_t StoragePage(_tagVariant* variants, const uint8_t** data) {
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status =
      PrvDtb_GetPropertyPage(Self(variants), STORAGE_PAGE, STORAGE_BYTES, &page);
  if (status == SVC_OK) *data = page->Data();
  return status;
}

uint32_t GetStorageFolderCount(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  if (Count(context) != 0) return SCR_BAD_ADDRESS;
  const uint8_t* data = nullptr;
  const uint32_t status = StoragePage(variants, &data);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(PrvVld_FolderCount(data)));
}

// The slot named by the only argument, and the storage page.
uint32_t Slot(_tagSCR_CONTEXT* context, _tagVariant* variants, uint32_t* slot,
              const uint8_t** data) {
  if (Count(context) != 1) return SCR_BAD_ADDRESS;
  int32_t number = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &number);
  if (status != SVC_OK) return status;
  if (number < 0 || static_cast<uint32_t>(number) >= STORAGE_FOLDERS) return SCR_BAD_ADDRESS;
  status = StoragePage(variants, data);
  if (status == SVC_OK) *slot = static_cast<uint32_t>(number);
  return status;
}

uint32_t GetStorageFolderPath(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  uint32_t slot = 0;
  const uint8_t* data = nullptr;
  uint32_t status = Slot(context, variants, &slot, &data);
  char* text = nullptr;
  if (status == SVC_OK) status = SeGetStringResultBuffer(context, STORAGE_PATH_BYTES, &text);
  if (status != SVC_OK) return status;
  PrvVld_FolderPath(data, slot, text);
  return SVC_OK;
}

template <uint32_t offset>
uint32_t GetStorageFolderNumber(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  uint32_t slot = 0;
  const uint8_t* data = nullptr;
  const uint32_t status = Slot(context, variants, &slot, &data);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(bytes::GetU32(data + offset + 4 * slot)));
}

// Number and unit of the two arguments, scaled into what the library keeps; 2539 for a unit
// it does not know, 36 for a negative number or one that does not fit the word.
template <size_t N>
uint32_t Scaled(_tagSCR_CONTEXT* context, const Unit (&units)[N], uint32_t* value) {
  if (Count(context) != 2) return SCR_BAD_ADDRESS;
  int32_t number = 0;
  const char* unit = nullptr;
  uint32_t status = SeGetNumberParameter(context, 0, &number);
  if (status == SVC_OK) status = SeGetStringParameter(context, 1, &unit);
  if (status != SVC_OK) return status;
  for (const Unit& u : units) {
    if (std::strcmp(u.name, unit) != 0) continue;
    if (number < 0) return SVC_BAD_ARGUMENT;
    const uint64_t scaled = static_cast<uint64_t>(number) * u.factor;
    if (scaled > UINT32_MAX) return SVC_BAD_ARGUMENT;
    *value = static_cast<uint32_t>(scaled);
    return SVC_OK;
  }
  return SCR_NOT_IN_MAP;
}

uint32_t PutOption(_tagVariant* variants, uint32_t offset, uint32_t value) {
  DTB_SCRIPT_PAGE* page = nullptr;
  const uint32_t status =
      PrvDtb_UpdatePropertyPage(Self(variants), OPTIONS_PAGE, OPTIONS_BYTES, &page);
  if (status == SVC_OK) bytes::PutU32(page->Data() + offset, value);
  return status;
}

uint32_t SetCapacity(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  uint32_t mebibytes = 0;
  const uint32_t status = Scaled(context, kCapacityUnits, &mebibytes);
  return status != SVC_OK ? status : PutOption(variants, OPTIONS_CAPACITY, mebibytes);
}

uint32_t SetCopyDelay(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  uint32_t minutes = 0;
  const uint32_t status = Scaled(context, kDelayUnits, &minutes);
  return status != SVC_OK ? status : PutOption(variants, OPTIONS_COPY_DELAY, minutes);
}

uint32_t SetDestinationDevice(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return PrvDtb_SetPathId(context, Self(variants), OPTIONS_PAGE, OPTIONS_BYTES,
                          OPTIONS_DESTINATION);
}

uint32_t SwEncPassphrase(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* passphrase = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &passphrase);
  if (status == SVC_OK) status = PrvDtb_ScrambledFits(passphrase, OPTIONS_SCRAMBLED_BYTES);
  DTB_SCRIPT_PAGE* page = nullptr;
  if (status == SVC_OK)
    status = PrvDtb_UpdatePropertyPage(Self(variants), OPTIONS_PAGE, OPTIONS_BYTES, &page);
  if (status != SVC_OK) return status;
  return PrvDtb_PutScrambled(page->Data() + OPTIONS_PASSPHRASE, OPTIONS_SCRAMBLED_BYTES,
                             passphrase);
}

uint32_t VldClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  return PrvDtb_ObjClassCommand(context, command, variants, FIXED_NETWORK, kVldTable);
}

using namespace dtb_members;

constexpr _tagSCR_MEMBER Prop(const char* name, uint32_t kind, uint32_t id) {
  return SeClassProperty(name, kind, id, false);
}

_tagSCR_MEMBER g_vldMembers[] = {
    SeClassMethod("use", kErr, SeArguments(O), 0, 1, PrvDtb_ObjUse),
    SeClassMethod("createObject", kErr, SeArguments(S, S, S), 0, 3, CreateObject),
    SeClassMethod("deleteObject", kErr, 0, 0, 0, PrvDtb_ObjDelete),
    SeClassMethod("updateObject", kErr, 0, 0, 0, PrvDtb_ObjUpdate),
    SeClassMethod("getObject", kErr, SeArguments(S), 1, 1, GetObject),
    SeClassMethod("runObject", kErr, 0, 0, 0, PrvDtb_ObjRun),
    SeClassMethod("stopObject", kErr, 0, 0, 0, PrvDtb_ObjStop),
    SeClassMethod("addStorageFolder", kErr, SeArguments(S, N, N, N), 0, 4, AddStorageFolder),
    SeClassMethod("clearStorageFolders", kErr, SeArguments(N), 0, 1, ClearStorageFolders),
    SeClassMethod("getStorageFolderCount", kNum, SeArguments(N), 0, 1, GetStorageFolderCount),
    SeClassMethod("getStorageFolderPath", kStr, SeArguments(N, N), 0, 2, GetStorageFolderPath),
    SeClassMethod("getStorageFolderMinFreeSpace", kNum, SeArguments(N, N), 0, 2,
                  GetStorageFolderNumber<STORAGE_FREE_SPACE>),
    SeClassMethod("getStorageFolderMaxCapacity", kNum, SeArguments(N, N), 0, 2,
                  GetStorageFolderNumber<STORAGE_CAPACITY>),
    SeClassMethod("setCapacity", kErr, SeArguments(N, S, S), 0, 3, SetCapacity),
    SeClassMethod("setCopyDelay", kErr, SeArguments(N, S, S), 0, 3, SetCopyDelay),
    SeClassMethod("setDestinationDevice", kErr, SeArguments(S), 1, 1, SetDestinationDevice),
    SeClassMethod("swEncPassphrase", kErr, SeArguments(S), 1, 1, SwEncPassphrase),
    Prop("virtualTapeDrives", kNum, 0),
    Prop("virtualStorageSlots", kNum, 1),
    Prop("limitCapacity", kStr, 2),
    Prop("secureErase", kStr, 3),
    Prop("enableCopyToDevice", kStr, 4),
    Prop("dataRetentionPolicy", kStr, 6),
    Prop("enableTapeDevices", kStr, 7),
    Prop("enableVirtualDevices", kStr, 8),
    Prop("enableRemovableDevices", kStr, 9),
    Prop("enableRemovableDiskDevices", kStr, 10),
    Prop("enableRemovableCartDevices", kStr, 9),
    Prop("enableCdDvd", kStr, 11),
    Prop("overrideEncSettings", kStr, 17),
    Prop("enableHwCompression", kStr, 12),
    Prop("destinationEncMode", kStr, 13),
    Prop("swEncStrength", kStr, 14),
    Prop("swEncHint", kStr, 16),
    {},
};

_tagSCR_CLASS g_vldClass = {{}, "vldObj", VldClass, nullptr, {}};

}  // namespace

const DTB_PROP_TABLE& PrvVld_PropertyTable(void) {
  return kVldTable;
}

uint32_t PrvVld_FolderCount(const uint8_t* storage) {
  uint32_t count = 0;
  while (count < STORAGE_FOLDERS && !SlotFree(storage, count)) ++count;
  return count;
}

void PrvVld_FolderPath(const uint8_t* storage, uint32_t slot, char* path) {
  const uint8_t* field = storage + STORAGE_PATHS + slot * STORAGE_PATH_BYTES;
  const void* end = std::memchr(field, '\0', STORAGE_PATH_BYTES);
  const size_t length = end != nullptr
                            ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field)
                            : STORAGE_PATH_BYTES - 1;
  std::memcpy(path, field, length);
  path[length] = '\0';
}

uint32_t PrvVld_Init(void) {
  return SeRegisterClass(&g_vldClass, g_vldMembers);
}

uint32_t PrvVld_Deinit(void) {
  return SeDeregisterClass(&g_vldClass);
}
