// Virtual loaders: the list of the node's virtual loaders in the virtual-loader profile (a key
// per loader in "virtualLoaders"), their start with the service, their addition and removal
// by name, the default configuration of a new one, and the virtual-cartridge requests passed
// on to the loader's driver.
//
// Names come from requests and the profile: a name is a single directory entry below path
// map 10 (no separators, "..", "=", brackets or control characters), so a loader's directory
// is always a direct child of that map and its removal never reaches a folder configured
// elsewhere. Every change of "virtualLoaders" is one read-modify-write under the profile lock.
#include <cstring>
#include <string>
#include <vector>

#include "dcs/driver.h"
#include "dcs/loader.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcsx_int.h"
#include "dcsxalloc_int.h"
#include "dcsxctl_int.h"
#include "dcsxldr_int.h"
#include "dcsxrec_int.h"
#include "dtb/client.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/file.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/taglist.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

// Module name handed to SvcAllocateAndStartInstance for every virtual loader; the loader's own
// name goes along as a separate argument.
constexpr char kVldModule[] = "vld";
constexpr char kSection[] = "virtualLoaders";
constexpr char kProfileLockName[] = "Dcs: Virtual loader profile lock";
// Number of the message whose text names the profile file, so OpenVldProfile finds no profile when
// that text is missing or empty.
constexpr uint32_t kVldProfileName = 0x28002A;
// Size of each path buffer here, terminator included. PrvDcsIsValidVldName measures a name against
// the same size that DcsClsVldGetDefaultConfig later joins it in, so the two must change together.
constexpr uint32_t kJoinedPathBytes = 512;
constexpr uint32_t kFixedVldConfigObject = 0xFFFF0002;
// WaitForRegistration looks again every 250 ms for at most about 30 s, which is some 120 looks. An
// add request can therefore keep its caller waiting that long.
constexpr uint32_t kRegistrationWaitMs = 30000;
constexpr uint32_t kRegistrationSliceMs = 250;

// Driver commands of the virtual loader.
enum : uint32_t {
  // The argument array differs by command: the two list commands take one pointer to a tagged
  // list, export, import and repair take one GUID, and delete takes a GUID followed by a number
  // with the flags.
  VLD_CMD_ALLOCATE_VTC_LIST = 0x9010007,
  VLD_CMD_RELEASE_VTC_LIST = 0x9010008,
  VLD_CMD_EXPORT_VTC = 0x9010009,
  VLD_CMD_IMPORT_VTC = 0x901000A,
  VLD_CMD_DELETE_VTC = 0x901000B,
  VLD_CMD_REPAIR_VTC = 0x901000C,
};

// Offsets of the default configuration record.
enum : uint32_t {
  // Byte offsets, each field a 32-bit word except two: CFG_OBJECT is four words (24 to 39), and
  // CFG_PATH is text that has the 2048 bytes from 92 up to the word at 2140. Bytes without a name
  // here stay zero in the default record.
  CFG_DRIVES = 0,
  CFG_SLOTS = 4,
  CFG_PORTS = 8,
  CFG_WORD_12 = 12,
  CFG_WORD_20 = 20,
  CFG_OBJECT = 24,
  CFG_WORD_60 = 60,
  CFG_WORD_76 = 76,
  CFG_PATH = 92,
  CFG_WORD_2140 = 2140,
};

// Zero means that no lock exists, before PrvDcsInitVld and after PrvDcsDeinitVld. It is atomic
// because the lock and unlock calls read the handle with no other protection.
constinit std::atomic<SVC_HANDLE> g_profileLock{0};
uint32_t NowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

// Scope guard for one whole read-modify-write of the profile. It reads the handle when it is
// constructed, so PrvDcsInitVld must have succeeded before code that uses it runs.
class ProfileLock : public SvcLockOrDie {
 public:
  ProfileLock() : SvcLockOrDie(g_profileLock.load()) {}
};

// The profile lies in path map PATH_MAP_VIRTUAL_DEVICES, beside the loaders' directories. On
// success the caller owns the handle and closes it before giving up the profile lock.
uint32_t OpenVldProfile(SVC_HANDLE* profile) {
  const char* name = SvcGetMessagePtr(kVldProfileName);
  if (name == nullptr || *name == 0) return SVC_NOT_FOUND;
  return SvcCreateProfile(PATH_MAP_VIRTUAL_DEVICES, name, nullptr, profile);
}

// Matches on the name and the virtual loader class alone; the other criteria are left open, so a
// loader is found whoever its owner is.
uint32_t FindVld(const char* name, SVC_HANDLE* handle) {
  return SvcFindInstanceEx(name, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY,
                           DCS_CLASS_VIR_LOADER, INSTANCE_ANY, nullptr, 0, handle);
}

// A successful search alone does not prove that the key exists: the line must also differ from
// PROFILE_NO_LINE.
bool IsKey(SVC_HANDLE profile, const char* name) {
  uint32_t line = 0;
  return SvcFindProfileLine(profile, kSection, name, nullptr, &line) == SVC_OK &&
         line != PROFILE_NO_LINE;
}

// The instance has registered with the catalog, stopped, or the wait ran out (38).
uint32_t WaitForRegistration(SVC_HANDLE handle) {
  const uint32_t start = NowMs();
  for (;;) {
    SVC_INSTANCE_FACTS facts{};
    uint32_t read = SVC_OK;
    bool running = false;
    {
      // The handle is pinned afresh in each round and the pin ends with this block, before the
      // delay. Held across the whole wait, it would keep a hold on an instance that is being
      // stopped. A pin that fails means the instance is gone.
      DcsPinnedInstance instance(handle);
      if (instance.status() != SVC_OK) return SVC_NOT_RUNNING;
      read = SvcGetInstanceFacts(instance.get(), &facts);
      running = SvcIsInstanceRunning(instance.get()) != 0;
    }
    // Tested before the registration flag, so a loader that registered and then stopped is
    // reported as not running.
    if (read != SVC_OK || !running) return SVC_NOT_RUNNING;
    if ((facts.state & INSTANCE_FLAG_OBJECT_ID_VALID) != 0) return SVC_OK;
    // The unsigned difference stays right when the millisecond counter wraps: with a start of
    // 0xFFFFFF00 and a current value of 0x00000100 it gives 0x200, or 512 ms.
    if (NowMs() - start >= kRegistrationWaitMs) return SVC_NOT_RUNNING;
    SUP_IGNORE_STATUS(SvcDelay(kRegistrationSliceMs));
  }
}

// Writes the key first and starts the loader second. If the start or the registration fails, the
// key remains and PrvStartVLDs tries that loader again at the next service start. A loader that
// already exists is a success at once, without a profile write or a wait for its registration.
uint32_t AddVld(const char* name) {
  SVC_HANDLE existing = 0;
  if (FindVld(name, &existing) == SVC_OK) return SVC_OK;
  {
    // The lock covers just the profile change. The loader modules take the same lock for their own
    // keys, so holding it through the start and the registration wait below would block them.
    ProfileLock hold;
    SVC_HANDLE profile = 0;
    uint32_t status = OpenVldProfile(&profile);
    if (status != SVC_OK) return status;
    status = SvcPutProfileString(profile, kSection, name, "");
    // The profile is closed whether or not the put worked. A failed close fails the addition too,
    // but an error from the put takes precedence.
    const uint32_t closed = SvcCloseProfile(profile);
    if (status == SVC_OK) status = closed;
    if (status != SVC_OK) return status;
  }
  SVC_HANDLE system = 0;
  uint32_t status = SvcOpenSystemProfile(&system);
  if (status != SVC_OK) return status;
  SVC_HANDLE handle = 0;
  status = PrvStartVLD(system, DcsGlobals().instanceHandle.load(), name, &handle);
  if (status == SVC_OK) status = WaitForRegistration(handle);
  // The system profile stays open through the start and the wait and is closed on success and
  // failure alike; the loader's status is what the caller gets.
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(system));
  return status;
}

// A missing directory is nothing to delete.
uint32_t DeleteVldDirectory(const char* name) {
  uint32_t attributes = 0;
  if (SvcGetEntryAttributes(PATH_MAP_VIRTUAL_DEVICES, name, &attributes) != SVC_OK) return SVC_OK;
  return SvcDeleteDirectory(PATH_MAP_VIRTUAL_DEVICES, name, 1);
}

// Stops the loader, deletes its directory and then its key, each step only if the one before
// succeeded. The profile lock is held throughout, so no other change of the section comes between
// the key check and the key's deletion.
uint32_t RemoveVld(const char* name) {
  ProfileLock hold;
  SVC_HANDLE profile = 0;
  uint32_t status = OpenVldProfile(&profile);
  if (status != SVC_OK) return status;
  // A name without a key ends here with the status of the close, normally success: removing a
  // loader twice is no error, and a directory that no key names is left alone.
  if (!IsKey(profile, name)) return SvcCloseProfile(profile);
  SVC_HANDLE instance = 0;
  // No running instance is not an error, for example when the loader never started; its directory
  // and key are still removed.
  if (FindVld(name, &instance) == SVC_OK) status = SvcStopAndReleaseInstance(instance);
  if (status == SVC_OK) status = DeleteVldDirectory(name);
  // The key stays for a retry until the loader and its files are gone.
  if (status == SVC_OK) status = SvcDeleteProfileKey(profile, kSection, name);
  const uint32_t closed = SvcCloseProfile(profile);
  if (status != SVC_OK) {
    Msg(DCS_TRACE, "Dcs: Virtual loader %s not removed (%e)", name, status);
    return status;
  }
  return closed;
}

// ---- Cartridge requests ----

// The list item keeps its own header in bytes 0 to 43; the record's fields follow at their
// offsets, as the driver filled them in this process.
void ItemToRecord(const uint8_t* item, DCS_VTCINFO* record) {
  *record = DCS_VTCINFO{};
  // The copied name is cut at its last byte, so the record's name is terminated even if the item's
  // was not.
  std::memcpy(record->name, item + 44, DCS_VTC_NAME_BYTES);
  record->name[DCS_VTC_NAME_BYTES - 1] = 0;
  for (uint32_t i = 0; i < 4; ++i) record->cartridge.data[i] = bytes::GetU32(item + 300 + 4 * i);
  record->extents = bytes::GetU32(item + 316);
  record->slot = bytes::GetU32(item + 320);
  record->foreign = bytes::GetU32(item + 324);
  record->degraded = bytes::GetU32(item + 328);
  record->reason = bytes::GetU32(item + 332);
  for (uint32_t i = 0; i < DCS_VTC_FOLDERS; ++i) {
    // Folder entries are three words, 12 bytes each: entry 2 starts at 336 + 24 = 360. Seven of
    // them fill the space up to the word at 420, so a larger DCS_VTC_FOLDERS would read into the
    // fields that follow.
    const uint8_t* folder = item + 336 + 12 * i;
    record->folders[i] = {bytes::GetU32(folder), bytes::GetU32(folder + 4),
                          bytes::GetU32(folder + 8)};
  }
  record->firstFolder = bytes::GetU32(item + 420);
  // The last word read ends at byte 428, so every list item must be at least that long.
  record->firstCluster = bytes::GetU32(item + 424);
}

// No argument count goes with the call, so the array has to match what the command code expects.
uint32_t CallVld(_tagDCSLDR* loader, uint32_t code, SVC_VARIANT* arguments) {
  return SvcCallDriver(loader->common.instance, code, arguments);
}

// Refuses a null loader or list before the driver is called. DcsClsVldAllocateVtcList relies on
// that status to tell when there is nothing to release.
uint32_t ListCommand(_tagDCSLDR* loader, uint32_t code, SVC_TAGGED_LIST* list) {
  if (loader == nullptr || list == nullptr) return SVC_BAD_ARGUMENT;
  SVC_VARIANT arguments[1]{};
  arguments[0].type = SVC_VT_POINTER;
  arguments[0].value.pointer = list;
  return CallVld(loader, code, arguments);
}

// The variant points at the caller's GUID and holds no copy, so the GUID must outlive the driver
// call.
SVC_VARIANT GuidArgument(SVC_GUID* guid) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_PGUID;
  variant.value.pointer = guid;
  return variant;
}

// Passes a local copy because the variant needs a non-const pointer; the caller's GUID cannot be
// altered through it.
uint32_t CartridgeCommand(_tagDCSLDR* loader, uint32_t code, const SVC_GUID* cartridge) {
  SVC_GUID guid = *cartridge;
  SVC_VARIANT arguments[] = {GuidArgument(&guid)};
  return CallVld(loader, code, arguments);
}

// The loader named by a request's handle, pinned, when it is a virtual loader (36 else) that
// the caller's connection holds (1001 else).
uint32_t PinHeldVld(SVC_HANDLE connection, SVC_HANDLE handle, _tagDCSLDR** loader) {
  DcsPinnedCommon pinned(handle);
  _tagDCSCOMMON* record = pinned.get();
  uint32_t status = pinned.status();
  if (status != SVC_OK) return status;
  // The class is checked before the holder, so a handle of another device class gives 36 whoever
  // holds it. The cast to a loader record below depends on this check.
  if (record->classId != DCS_CLASS_VIR_LOADER) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK) status = PrvDcsCheckHolder(record, connection);
  if (status != SVC_OK) {
    return status;
  }
  *loader = reinterpret_cast<_tagDCSLDR*>(record);
  return SVC_OK;
}

// Runs one operation on the loader that a request names. Once the operation has run, its status is
// returned and the reply is cut to the header, on success and failure alike. If the loader cannot
// be had, the packet's length is left as it was.
template <typename Call>
uint32_t WithHeldVld(SVC_HANDLE connection, SVC_HANDLE handle, uint8_t* packet, Call call) {
  _tagDCSLDR* loader = nullptr;
  uint32_t status = PinHeldVld(connection, handle, &loader);
  if (status != SVC_OK) return status;
  status = call(loader);
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
  return status;
}

// Common path of import, export and repair, whose requests differ only in the function called. The
// lambda may refer to the local request because WithHeldVld runs it before returning.
uint32_t VtcRequest(SVC_HANDLE connection, uint32_t length, uint8_t* packet,
                    uint32_t (*call)(_tagDCSLDR*, const SVC_GUID*)) {
  DCS_VTC_REQUEST request{};
  uint32_t status = DcsGetRequest_Vtc(packet, length, &request);
  if (status != SVC_OK) return status;
  return WithHeldVld(connection, request.device, packet,
                     [&](_tagDCSLDR* loader) { return call(loader, &request.cartridge); });
}

// Decodes the request, then checks the caller's control of the node, then the name. A caller
// without that control gets the status of its own check and learns nothing about the name.
uint32_t NameRequest(SVC_HANDLE connection, uint32_t length, const uint8_t* packet,
                     DCS_VLD_REQUEST* request) {
  uint32_t status = DcsGetRequest_Vld(packet, length, request);
  if (status == SVC_OK) status = PrvDcsCheckNodeControl(connection);
  if (status == SVC_OK && !PrvDcsIsValidVldName(request->name)) status = SVC_BAD_ARGUMENT;
  return status;
}

}  // namespace

bool PrvDcsIsValidVldName(const char* name) {
  if (name == nullptr) return false;
  // The search for the terminator is bounded, so an unterminated name is never read past
  // DCS_VLD_NAME_BYTES. Reaching that bound means that the name is too long.
  const size_t length = strnlen(name, DCS_VLD_NAME_BYTES);
  if (length == 0 || length >= DCS_VLD_NAME_BYTES) return false;
  if (std::strstr(name, "..") != nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so bytes from 0x80 up, as in UTF-8 text, are not taken for control characters:
    // 0xC3 is 195 here, but would be -61 in a signed char and fail the test below.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || std::strchr("/\\=[]", c) != nullptr) return false;
  }
  char joined[kJoinedPathBytes];
  // Without the map's directory a name would stand for a path of its own.
  if (SvcGetPathMap(PATH_MAP_VIRTUAL_DEVICES, sizeof joined, joined) != SVC_OK || joined[0] == 0) {
    return false;
  }
  // Counts the map's directory, one separator and the name, leaving room for the terminator. With
  // a directory of 480 characters, a name of 30 gives 511 and passes, while one of 31 gives 512
  // and is refused.
  return std::strlen(joined) + 1 + length < kJoinedPathBytes;
}

uint32_t PrvDcsInitVld() {
  SVC_HANDLE lock = 0;
  uint32_t status = SvcAllocateResourceLock(kProfileLockName, &lock);
  // Published only on success, so after a failure the handle is still 0 and DcsClsLockVldProfile
  // answers that nothing is running.
  if (status == SVC_OK) g_profileLock.store(lock);
  return status;
}

void PrvDcsDeinitVld() {
  // The exchange hands the lock to one caller, so a repeated stop, or one after a failed init,
  // releases nothing.
  const SVC_HANDLE lock = g_profileLock.exchange(0);
  if (lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLock(lock));
}

// The loader modules take the same lock for their own keys ("inventoryId").
uint32_t DcsClsLockVldProfile() {
  const SVC_HANDLE lock = g_profileLock.load();
  return lock != 0 ? SvcLockResource(lock) : uint32_t{SVC_NOT_RUNNING};
}

uint32_t DcsClsUnlockVldProfile() {
  const SVC_HANDLE lock = g_profileLock.load();
  return lock != 0 ? SvcUnlockResource(lock) : uint32_t{SVC_NOT_RUNNING};
}

uint32_t PrvStartVLD(SVC_HANDLE profile, SVC_HANDLE owner, const char* name, SVC_HANDLE* handle) {
  return SvcAllocateAndStartInstance(profile, owner, DCS_CLASS_VIR_LOADER, kVldModule, name,
                                     handle);
}

// Collects the names under the profile lock and starts the loaders after letting go of it, because
// they use that lock for their own keys. One loader that fails to start does not stop the rest;
// the returned status tells only whether the profile could be opened.
uint32_t PrvStartVLDs(SVC_HANDLE profile, SVC_HANDLE owner) {
  std::vector<std::string> names;
  {
    ProfileLock hold;
    SVC_HANDLE loaders = 0;
    uint32_t status = OpenVldProfile(&loaders);
    if (status != SVC_OK) return status;
    // One byte more than the longest valid name needs with its terminator. A key of exactly
    // DCS_VLD_NAME_BYTES characters thus fits whole, and the name check below rejects it.
    char key[DCS_VLD_NAME_BYTES + 1];
    uint32_t line = 0;
    for (uint32_t found =
             SvcFindFirstProfileKeyInSection(loaders, kSection, sizeof key, key, 0, nullptr, &line);
         found == SVC_OK;
         found = SvcFindNextProfileKeyInSection(loaders, sizeof key, key, 0, nullptr, &line)) {
      names.emplace_back(key);
    }
    SUP_IGNORE_STATUS(SvcCloseProfile(loaders));
  }
  for (const std::string& name : names) {
    // Keys read from the profile have not passed NameRequest, so the same name rules are applied
    // here before a name can stand for a loader.
    if (!PrvDcsIsValidVldName(name.c_str())) {
      Msg(DCS_TRACE, "Dcs: Virtual loader key skipped, not a valid name");
      continue;
    }
    SVC_HANDLE handle = 0;
    SUP_IGNORE_STATUS(PrvStartVLD(profile, owner, name.c_str(), &handle));
  }
  return SVC_OK;
}

// Fills a caller's buffer of at least DCS_VLD_DEFAULT_CONFIG_BYTES. It only builds the record: no
// profile is read or written and the loader need not exist. On a path failure the buffer is left
// partly filled.
uint32_t DcsClsVldGetDefaultConfig(const char* name, uint8_t* record) {
  if (record == nullptr || !PrvDcsIsValidVldName(name)) return SVC_BAD_ARGUMENT;
  std::memset(record, 0, DCS_VLD_DEFAULT_CONFIG_BYTES);
  bytes::PutU32(record + CFG_DRIVES, 1);
  bytes::PutU32(record + CFG_SLOTS, 25);
  bytes::PutU32(record + CFG_PORTS, 0);
  bytes::PutU32(record + CFG_WORD_12, 15);
  bytes::PutU32(record + CFG_WORD_20, 32);
  SVC_GUID object{};
  SUP_IGNORE_STATUS(EntGetFixedObjectId(kFixedVldConfigObject, &object));
  for (uint32_t i = 0; i < 4; ++i) bytes::PutU32(record + CFG_OBJECT + 4 * i, object.data[i]);
  bytes::PutU32(record + CFG_WORD_60, 100);
  bytes::PutU32(record + CFG_WORD_76, 2048);
  bytes::PutU32(record + CFG_WORD_2140, 2048);
  char path[kJoinedPathBytes];
  uint32_t status = SvcGetPathMap(PATH_MAP_VIRTUAL_DEVICES, sizeof path, path);
  if (status == SVC_OK) status = SvcAppendPathEntry(name, sizeof path, path);
  if (status != SVC_OK) return status;
  // The path has at most 512 bytes with its terminator, so it ends before offset 604 and cannot
  // touch the word already written at 2140.
  std::memcpy(record + CFG_PATH, path, std::strlen(path) + 1);
  return SVC_OK;
}

// After success the caller owes a DcsClsVldReleaseVtcList. After a failure it owes nothing, since
// whatever the driver had already put on the list is released here.
uint32_t DcsClsVldAllocateVtcList(_tagDCSLDR* loader, SVC_TAGGED_LIST* list) {
  const uint32_t status = ListCommand(loader, VLD_CMD_ALLOCATE_VTC_LIST, list);
  // A bad argument is left out because ListCommand returns it for a null loader or list, where a
  // release would be refused in the same way.
  if (status != SVC_OK && status != SVC_BAD_ARGUMENT) {
    SUP_IGNORE_STATUS(DcsClsVldReleaseVtcList(loader, list));
  }
  return status;
}

uint32_t DcsClsVldReleaseVtcList(_tagDCSLDR* loader, SVC_TAGGED_LIST* list) {
  return ListCommand(loader, VLD_CMD_RELEASE_VTC_LIST, list);
}

uint32_t DcsClsVldImportVtc(_tagDCSLDR* loader, const SVC_GUID* guid) {
  return CartridgeCommand(loader, VLD_CMD_IMPORT_VTC, guid);
}

uint32_t DcsClsVldExportVtc(_tagDCSLDR* loader, const SVC_GUID* guid) {
  return CartridgeCommand(loader, VLD_CMD_EXPORT_VTC, guid);
}

uint32_t DcsClsVldRepairVtc(_tagDCSLDR* loader, const SVC_GUID* guid) {
  return CartridgeCommand(loader, VLD_CMD_REPAIR_VTC, guid);
}

// Order matters to the driver command: the cartridge's GUID first, the flags second.
uint32_t DcsClsVldDeleteVtc(_tagDCSLDR* loader, uint32_t flags, const SVC_GUID* guid) {
  SVC_GUID cartridge = *guid;
  SVC_VARIANT arguments[2] = {GuidArgument(&cartridge), {}};
  arguments[1].type = SVC_VT_NUMBER;
  arguments[1].value.u32 = flags;
  return CallVld(loader, VLD_CMD_DELETE_VTC, arguments);
}

uint32_t PrvRpl_DCS_ADD_VLD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  DCS_VLD_REQUEST request{};
  uint32_t status = NameRequest(connection, length, packet, &request);
  if (status != SVC_OK) return status;
  status = AddVld(request.name);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
  return status;
}

uint32_t PrvRpl_DCS_REMOVE_VLD(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  DCS_VLD_REQUEST request{};
  uint32_t status = NameRequest(connection, length, packet, &request);
  if (status != SVC_OK) return status;
  status = RemoveVld(request.name);
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
  return status;
}

uint32_t PrvRpl_DCS_GET_VLD_DEFAULT_CONFIG(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                           uint8_t* packet) {
  DCS_VLD_REQUEST request{};
  uint32_t status = NameRequest(connection, length, packet, &request);
  if (status != SVC_OK) return status;
  DCS_VLD_CONFIG_REPLY reply{};
  status = DcsClsVldGetDefaultConfig(request.name, reply.config);
  if (status != SVC_OK) return status;
  // Resizing can move the packet, so the request was decoded and the reply built in local records
  // beforehand; from here on only the updated pointer is used.
  status = SvcResizeConnectionBuffer(connection, DCS_GET_VLD_DEFAULT_CONFIG_REPLY_BYTES, &packet);
  if (status != SVC_OK) return status;
  uint32_t written = 0;
  status = DcsPutReply_GET_VLD_DEFAULT_CONFIG(&reply, DCS_GET_VLD_DEFAULT_CONFIG_REPLY_BYTES,
                                              packet, &written);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status;
}

uint32_t PrvRpl_DCS_ENUM_VTC_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                  uint8_t* packet) {
  DCS_DEVICE_REQUEST request{};
  uint32_t status = DcsGetRequest_Device(packet, length, &request);
  if (status != SVC_OK) return status;
  _tagDCSLDR* loader = nullptr;
  status = PinHeldVld(connection, request.device, &loader);
  if (status != SVC_OK) return status;
  SVC_TAGGED_LIST list{};
  status = SvcInitializeTaggedList(1, DCS_VTCINFO_BYTES, &list);
  if (status == SVC_OK) status = DcsClsVldAllocateVtcList(loader, &list);
  std::vector<DCS_VTCINFO> records;
  if (status == SVC_OK) {
    // The items are copied into records of this function, so that the driver's list and the loader
    // can be given back before the reply is built.
    for (SVC_LIST_ITEM* item = list.list.first; item != nullptr; item = item->next) {
      records.emplace_back();
      ItemToRecord(reinterpret_cast<const uint8_t*>(item), &records.back());
    }
    // Only after success: a failed allocation has already released its list.
    SUP_IGNORE_STATUS(DcsClsVldReleaseVtcList(loader, &list));
  }
  SUP_IGNORE_STATUS(SvcDeinitializeTaggedList(&list));
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  uint32_t written = 0;
  if (status == SVC_OK) {
    // Computed in 64 bits, so a large record count cannot wrap to a small size before the
    // comparison with the packet limit. The size allows for one record more than were listed.
    const uint64_t total =
        DCS_ENUM_VTC_INFO_REPLY_FIXED_BYTES + (uint64_t{records.size()} + 1) * DCS_VTCINFO_BYTES;
    status = total > SVC_PACKET_MAX_LENGTH
                 ? uint32_t{SVC_BAD_ARGUMENT}
                 : SvcResizeConnectionBuffer(connection, static_cast<uint32_t>(total), &packet);
    if (status == SVC_OK) {
      status = DcsPutReply_ENUM_VTC_INFO(static_cast<uint32_t>(records.size()), records.data(),
                                         static_cast<uint32_t>(total), packet, &written);
    }
  }
  // A failure carries no records: the header alone goes back.
  if (status != SVC_OK) {
    uint32_t capacity = 0;
    // The pointer is fetched again because the resize above may have changed the buffer before the
    // failure. If no buffer can be had, the status goes back without a length being set.
    if (SvcGetConnectionBuffer(connection, &capacity, &packet) != SVC_OK) return status;
    written = DCS_HEADER_ONLY_REPLY_BYTES;
  }
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status;
}

uint32_t PrvRpl_DCS_IMPORT_VTC(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  return VtcRequest(connection, length, packet, DcsClsVldImportVtc);
}

uint32_t PrvRpl_DCS_EXPORT_VTC(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  return VtcRequest(connection, length, packet, DcsClsVldExportVtc);
}

uint32_t PrvRpl_DCS_REPAIR_VTC(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  return VtcRequest(connection, length, packet, DcsClsVldRepairVtc);
}

// Has its own decoder and call because a delete carries flags, which the function type that
// VtcRequest accepts has no place for.
uint32_t PrvRpl_DCS_DELETE_VTC(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                               uint8_t* packet) {
  DCS_VTC_REQUEST request{};
  uint32_t status = DcsGetRequest_DELETE_VTC(packet, length, &request);
  if (status != SVC_OK) return status;
  return WithHeldVld(connection, request.device, packet, [&](_tagDCSLDR* loader) {
    return DcsClsVldDeleteVtc(loader, request.flags, &request.cartridge);
  });
}
