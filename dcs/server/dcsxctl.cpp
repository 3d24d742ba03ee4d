// The device control request CONTROL_OBJECT and its dispatch of control codes to the parts
// that own each operation, the loader requests BIND_DEVICES and GET_ALLOC_COUNT, the table
// that picks the driver module of a SCSI device, and the name helpers of drives and IDE
// devices.
//
// A drive in a loader moves media and sets its loader's init state through the loader base
// class; cleaning and inventories through a loader are not served yet (3), as for a drive in
// no loader.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>

#include "dcs/driver.h"
#include "dcs/ident.h"
#include "dcs/loader.h"
#include "dcs/protocol.h"
#include "dcs/record.h"
#include "dcs/stream.h"
#include "dcsxalloc_int.h"
#include "dcsxctl_int.h"
#include "dcsxltf_int.h"
#include "dcsxmed_int.h"
#include "dcsxrec_int.h"
#include "dcsxstrm_int.h"
#include "dtb/records.h"
#include "dtb/status.h"
#include "sup/base.h"
#include "sup/connection.h"
#include "sup/format.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/thread.h"
#include "sup/ticket.h"
#include "sup/variant.h"

namespace {

constexpr uint32_t kNoSecondaryStatus = 2;  // the open ended before it set one
constexpr uint32_t kNotAllocated = 4422;
constexpr uint32_t kVtMarksSkipped = 15;

// ---- Variants ----

uint32_t Number(const SVC_VARIANT& variant) {
  return variant.value.u32;
}

void PutNumber(SVC_VARIANT& variant, uint32_t type, uint32_t value) {
  variant = SVC_VARIANT{};
  variant.type = type;
  variant.value.u32 = value;
}

void PutObjectId(SVC_VARIANT& variant, const SVC_GUID& id) {
  variant = SVC_VARIANT{};
  variant.type = SVC_VT_GUID;
  variant.value.guid = id;
}

// A position travels as one 64-bit quantity: its first word, then its second.
void PutPosition(SVC_VARIANT& variant, const DCS_POSITION& position) {
  variant = SVC_VARIANT{};
  variant.type = SVC_VT_UINT64;
  variant.value.u64 = uint64_t{position.first} | uint64_t{position.second} << 32;
}

// ---- The drive's stream ----

// What the dispatch needs to know of the stream, read under the device lock.
struct StreamState {
  bool open = false;
  bool raw = false;
  bool formatter = false;
  SVC_HANDLE ltfLock = 0;
  bool closing = false;

  bool Formatted() const { return open && !raw && formatter && ltfLock != 0 && !closing; }
};

StreamState StreamOf(_tagDCSDEV* device) {
  StreamState state;
  DcsDeviceLock hold(&device->common);
  state.open = device->streamMode != DCS_STREAM_NONE;
  state.raw = (device->openFlags & DCS_OPEN_RAW) != 0;
  state.formatter = device->formatter != 0;
  state.ltfLock = device->ltfLock;
  state.closing = device->streamClosing != 0;
  return state;
}

// Runs the tape-format call with the drive's tape-format lock held, so that no other
// connection's record is split by it; 4006 unless the drive has a formatted stream, also once
// the lock is held (a close may have come first).
template <typename Call>
uint32_t UnderLtfLock(_tagDCSDEV* device, Call call) {
  const StreamState before = StreamOf(device);
  if (!before.Formatted()) return DCS_STATUS_NO_STREAM;
  if (SvcLockResource(before.ltfLock) != SVC_OK) return DCS_STATUS_NO_STREAM;
  device->ltfLockOwner.store(SvcGetCurrentThreadIdEx());
  const StreamState now = StreamOf(device);
  const uint32_t status =
      now.Formatted() && now.ltfLock == before.ltfLock ? call() : uint32_t{DCS_STATUS_NO_STREAM};
  device->ltfLockOwner.store(0);
  SUP_IGNORE_STATUS(SvcUnlockResource(before.ltfLock));
  return status;
}

// Control 15: a raw stream flushes its frames, a formatted one asks its formatter.
uint32_t Flush(_tagDCSDEV* device, const DCS_CONTROL_CALLS& calls) {
  const StreamState state = StreamOf(device);
  if (!state.open) return DCS_STATUS_NO_STREAM;
  if (state.raw) return calls.flushStream(device);
  return UnderLtfLock(device, [&] { return calls.ltfFlush(device); });
}

// Controls 3 and 29: V1's 16 bytes are the media set the open is for.
void StoreMediaSet(_tagDCSDEV* device, const SVC_VARIANT& variant) {
  DcsDeviceLock hold(&device->common);
  device->media.mediaSetGuid = variant.value.guid;
}

uint32_t Open(_tagDCSDEV* device, SVC_VARIANT* v, const DCS_CONTROL_CALLS& calls) {
  StoreMediaSet(device, v[1]);
  uint32_t secondary = kNoSecondaryStatus;
  const uint32_t status = calls.open(device, Number(v[0]), &secondary);
  PutNumber(v[1], SVC_VT_STATUS, secondary);
  return status;
}

// ---- Media ----

uint32_t WithObjectId(uint32_t (*call)(_tagDCSDEV*, SVC_GUID*), _tagDCSDEV* device,
                      SVC_VARIANT& out) {
  SVC_GUID id{};
  const uint32_t status = call(device, &id);
  if (status == SVC_OK) PutObjectId(out, id);
  return status;
}

// Control 10 for a drive in no loader: the drive identifies its own medium, which stays where
// it is; the identification's status is the element status.
uint32_t IdentifyElement(_tagDCSDEV* device, SVC_VARIANT* v, const DCS_CONTROL_CALLS& calls) {
  SVC_GUID id{};
  uint32_t loaded = 0;
  uint32_t identified = 0;
  uint32_t status = 0;
  // A drive in a loader identifies through it; one in none identifies its own medium.
  if (std::atomic_ref<uint32_t>(device->boundToLoader).load() != 0) {
    status = DcsClsIdentifyElement(device, Number(v[0]), Number(v[1]), &id, &loaded, &identified);
  } else {
    status = identified = calls.identify(device, &id);
  }
  PutObjectId(v[0], id);
  PutNumber(v[1], SVC_VT_NUMBER, loaded);
  PutNumber(v[2], SVC_VT_STATUS, identified);
  return status;
}

// ---- Positions and block sizes ----

uint32_t GetPosition(_tagDCSDEV* device, SVC_VARIANT* v, const DCS_CONTROL_CALLS& calls) {
  DCS_POSITION position{};
  const uint32_t status = calls.getPosition(device, Number(v[0]), &position);
  if (status != SVC_OK) return status;
  PutNumber(v[0], SVC_VT_NUMBER, position.first);
  PutNumber(v[1], SVC_VT_NUMBER, position.second);
  return SVC_OK;
}

uint32_t SkipMarks(_tagDCSDEV* device, SVC_VARIANT* v, const DCS_CONTROL_CALLS& calls) {
  uint32_t count = Number(v[0]);
  const uint32_t status = calls.skipMarks(device, &count, Number(v[1]));
  PutNumber(v[0], kVtMarksSkipped, count);
  return status;
}

uint32_t BlockSizeLimits(_tagDCSDEV* device, SVC_VARIANT* v, const DCS_CONTROL_CALLS& calls) {
  uint32_t maximum = 0;
  uint32_t minimum = 0;
  const uint32_t status = calls.blockSizeLimits(device, &maximum, &minimum);
  PutNumber(v[0], SVC_VT_NUMBER, maximum);
  PutNumber(v[1], SVC_VT_NUMBER, minimum);
  return status;
}

// A number out of a call that fills it only on success.
template <typename Call>
uint32_t WithNumber(Call call, SVC_VARIANT& out) {
  uint32_t value = 0;
  const uint32_t status = call(&value);
  if (status == SVC_OK) PutNumber(out, SVC_VT_NUMBER, value);
  return status;
}

// ---- Allocation ----

uint32_t SetOwnerTask(_tagDCSDEV* device, const SVC_VARIANT& task) {
  DcsDeviceLock hold(&device->common);
  const bool allocated = device->allocated != 0;
  if (allocated) device->common.taskHandle = task.value.handle;
  return allocated ? uint32_t{SVC_OK} : kNotAllocated;
}

uint32_t QueueEject(_tagDCSDEV* device) {
  DcsDeviceLock hold(&device->common);
  device->queuedEject = 1;
  return SVC_OK;
}

// ---- Tape-format sessions ----

uint32_t Tapeformat(_tagDCSDEV* device, uint32_t code, SVC_VARIANT* v,
                    const DCS_CONTROL_CALLS& calls) {
  DCS_POSITION position{};
  uint32_t status = SVC_OK;
  switch (code) {
    case DCS_CONTROL_LTF_SEEK_HEADER:
      if (!StreamOf(device).Formatted()) return DCS_STATUS_NO_STREAM;
      status = calls.ltfSeekHeader(device, Number(v[0]), Number(v[1]), Number(v[2]), &position);
      if (status == SVC_OK) PutPosition(v[3], position);
      return status;
    // The catalog's media change sends these while the stream's writer or reader holds the
    // tape-format lock, waiting in its end-of-media or end-of-data signal for the change to
    // finish: they use the locked forms without taking the lock, relying on the change
    // holding the device.
    case DCS_CONTROL_LTF_WRITE_CONTINUATION:
      if (!StreamOf(device).Formatted()) return DCS_STATUS_NO_STREAM;
      status = calls.ltfWriteContinuation(device, Number(v[0]));
      if (status == SVC_OK) status = calls.framePosition(device, &position);
      if (status == SVC_OK) PutPosition(v[0], position);
      return status;
    case DCS_CONTROL_LTF_SEEK_CONTINUATION:
      if (!StreamOf(device).Formatted()) return DCS_STATUS_NO_STREAM;
      status = calls.ltfSeekContinuation(device, &position);
      if (status == SVC_OK) PutPosition(v[0], position);
      return status;
    case DCS_CONTROL_LTF_BEGIN_SESSION:
      return UnderLtfLock(device, [&] { return calls.ltfBeginSession(device, Number(v[0])); });
    default:
      return UnderLtfLock(device, [&] { return calls.ltfEndSession(device); });
  }
}

// ---- The calls of the other parts ----

constexpr DCS_CONTROL_CALLS kPartsCalls = {
    DcsClsAllocateStreamBuffer,
    DcsClsReleaseStreamBuffer,
    DcsClsOpenDevice,
    DcsClsCloseDevice,
    DcsClsLockMedia,
    DcsClsUnlockMedia,
    DcsClsMountMedia,
    DcsClsDismountMedia,
    DcsClsIdentifyMedia,
    DcsClsEjectMedia,
    DcsClsEraseMedia,
    DcsClsRetensionMedia,
    DcsClsFlushWrite,
    DcsClsLtfLockedFlush,
    DcsClsWriteMarks,
    DcsClsDoesDeviceNeedCleaning,
    DcsClsGetPosition,
    DcsClsSetPosition,
    DcsClsSkipMarks,
    DcsClsSetReturnMarksMode,
    DcsClsGetMaxMinLogicalBlockSize,
    DcsClsGetLogicalBlockSize,
    DcsClsSetLogicalBlockSize,
    DcsClsPhyOpenDevice,
    DcsClsPhyCloseDevice,
    DcsClsGetSpanMode,
    DcsClsGetConnectedCount,
    DcsClsPadToBlockPosition,
    DcsClsCheckMediaChanged,
    DcsClsSetCapacity,
    DcsClsLtfSeekHeader,
    DcsClsLtfLockedWriteContinuationHeader,
    DcsClsGetFramePosition,
    DcsClsLtfSeekContinuationHeader,
    DcsClsLtfLockedBeginSession,
    DcsClsLtfLockedEndSession,
    DcsClsBindLoaderDevices,
};

std::atomic<const DCS_CONTROL_CALLS*> g_calls{&kPartsCalls};

uint32_t Dispatch(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t code, SVC_VARIANT* v,
                  const DCS_CONTROL_CALLS& calls) {
  uint32_t value = 0;
  switch (code) {
    case DCS_CONTROL_ALLOCATE_STREAM_BUFFER:
      return calls.allocateStreamBuffer(device);
    case DCS_CONTROL_RELEASE_STREAM_BUFFER:
      return calls.releaseStreamBuffer(device);
    case DCS_CONTROL_OPEN:
      return Open(device, v, calls);
    case DCS_CONTROL_CLOSE:
      return calls.close(device);
    case DCS_CONTROL_LOCK_MEDIA:
      return calls.lockMedia(device);
    case DCS_CONTROL_UNLOCK_MEDIA:
      return calls.unlockMedia(device);
    case DCS_CONTROL_MOUNT:
      return WithObjectId(calls.mount, device, v[1]);
    case DCS_CONTROL_DISMOUNT:
      return calls.dismount(device);
    case DCS_CONTROL_IDENTIFY:
      return WithObjectId(calls.identify, device, v[1]);
    case DCS_CONTROL_IDENTIFY_ELEMENT:
      return IdentifyElement(device, v, calls);
    case DCS_CONTROL_EJECT:
      return calls.eject(device);
    case DCS_CONTROL_ERASE:
      return calls.erase(device, Number(v[0]));
    case DCS_CONTROL_RETENSION:
      return calls.retension(device);
    case DCS_CONTROL_FLUSH:
      return Flush(device, calls);
    case DCS_CONTROL_WRITE_MARKS:
      return calls.writeMarks(device, Number(v[0]), Number(v[1]));
    case DCS_CONTROL_NEEDS_CLEANING:
      return WithNumber([&](uint32_t* out) { return calls.needsCleaning(device, out); }, v[0]);
    case DCS_CONTROL_GET_POSITION:
      return GetPosition(device, v, calls);
    case DCS_CONTROL_SET_POSITION: {
      const DCS_POSITION position{Number(v[0]), Number(v[1])};
      return calls.setPosition(device, &position);
    }
    case DCS_CONTROL_SKIP_MARKS:
      return SkipMarks(device, v, calls);
    case DCS_CONTROL_SET_RETURN_MARKS:
      return calls.setReturnMarks(device, Number(v[0]));
    case DCS_CONTROL_QUEUE_EJECT:
      return QueueEject(device);
    case DCS_CONTROL_BLOCK_SIZE_LIMITS:
      return BlockSizeLimits(device, v, calls);
    case DCS_CONTROL_GET_BLOCK_SIZE: {
      const uint32_t status = calls.getBlockSize(device, &value);
      PutNumber(v[0], SVC_VT_NUMBER, value);
      return status;
    }
    case DCS_CONTROL_SET_BLOCK_SIZE:
      return calls.setBlockSize(device, Number(v[0]));
    case DCS_CONTROL_PHY_OPEN:
      StoreMediaSet(device, v[1]);
      return calls.phyOpen(device, Number(v[0]));
    case DCS_CONTROL_PHY_CLOSE:
      return calls.phyClose(device);
    case DCS_CONTROL_SPAN_MODE:
      return WithNumber([&](uint32_t* out) { return calls.spanMode(device, out); }, v[0]);
    case DCS_CONTROL_CONNECTED_COUNT:
      return WithNumber(
          [&](uint32_t* out) { return calls.connectedCount(device, connection, out); }, v[0]);
    case DCS_CONTROL_PAD_TO_BLOCK:
      return calls.padToBlock(device, Number(v[0]));
    case DCS_CONTROL_MEDIA_NOT_CHANGED:
      return calls.checkMediaChanged(device);
    case DCS_CONTROL_SET_CAPACITY:
      return calls.setCapacity(device, Number(v[0]));
    case DCS_CONTROL_SET_OWNER_TASK:
      return SetOwnerTask(device, v[1]);
    case DCS_CONTROL_LTF_SEEK_HEADER:
    case DCS_CONTROL_LTF_WRITE_CONTINUATION:
    case DCS_CONTROL_LTF_SEEK_CONTINUATION:
    case DCS_CONTROL_LTF_BEGIN_SESSION:
    case DCS_CONTROL_LTF_END_SESSION:
      return Tapeformat(device, code, v, calls);
    // A drive in no loader answers 3 to these; a bound one moves through its loader.
    case DCS_CONTROL_MOVE:
      return DcsClsMoveMedia(device, Number(v[0]), Number(v[1]));
    case DCS_CONTROL_SET_LOADER_INIT_STATE:
      return DcsClsSetLoaderInitState(device, Number(v[0]), Number(v[1]));
    case DCS_CONTROL_CLEAN:
      return DcsClsCleanDevice(device, Number(v[0]));
    case DCS_CONTROL_INITIALIZE_LOADER:
      return DcsClsLoaderInitElemStat(device, Number(v[0]));
    default:
      return SVC_NOT_HANDLED;
  }
}

// ---- Requests ----

// The invalid (all-zero) id names no device.
uint32_t FindLoader(const SVC_GUID& objectId, _tagDCSLDR** loader) {
  SVC_HANDLE handle = 0;
  const uint32_t status = PrvDcsFindDeviceInstance(objectId, &handle);
  if (status != SVC_OK) return status;
  return Rel_DcsClsGetLDR(handle, loader);
}

bool IsLocal(SVC_HANDLE connection) {
  if (connection == 0) return true;
  uint32_t flags = 0;
  return SvcGetConnectionFlags(connection, &flags) == SVC_OK && (flags & SVC_CONNECTION_LOCAL) != 0;
}

void Wipe(void* at, size_t size) {
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(at);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// The rights of the ticket's login on the object, as the catalog gives them.
uint32_t RightsOf(const _tagDTBTKT& ticket, const SVC_GUID& object, uint32_t* rights) {
  const DCS_CATALOG_CALLS& catalog = PrvDcsCatalog();
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  uint32_t status = catalog.allocateContext(&context);
  if (status == SVC_OK) status = catalog.authenticate(context, &ticket);
  if (status == SVC_OK) status = catalog.allocateView(context, &view);
  DTBOBJECT found{};
  if (status == SVC_OK) status = catalog.getObject(view, &object, 0, &found);
  if (status == SVC_OK) *rights = found.rights;
  if (view != 0) SUP_IGNORE_STATUS(catalog.releaseView(view));
  if (context != 0) SUP_IGNORE_STATUS(catalog.logOutAndRelease(context));
  return status;
}

// A caller in the process, or one whose connection a ticket check authenticated.
bool IsKnownCaller(SVC_HANDLE connection) {
  if (IsLocal(connection)) return true;
  _tagDTBTKT ticket{};
  const bool known = SvcGetConnectionTicketLogin(connection, &ticket) == SVC_OK;
  Wipe(&ticket, sizeof ticket);
  return known;
}

}  // namespace

const DCS_CONTROL_CALLS& PrvDcsControlCalls() {
  return *g_calls.load();
}

void PrvDcsSetControlCalls(const DCS_CONTROL_CALLS* calls) {
  g_calls.store(calls != nullptr ? calls : &kPartsCalls);
}

uint32_t DcsClsControlDevice(_tagDCSDEV* device, SVC_HANDLE connection, uint32_t code,
                             SVC_VARIANT* variants) {
  if (device == nullptr || variants == nullptr) return SVC_BAD_ARGUMENT;
  return Dispatch(device, connection, code, variants, PrvDcsControlCalls());
}

uint32_t PrvDcsCheckNodeControl(SVC_HANDLE connection) {
  if (IsLocal(connection)) return SVC_OK;
  _tagDTBTKT ticket{};
  if (SvcGetConnectionTicketLogin(connection, &ticket) != SVC_OK) return DTB_STATUS_NO_RIGHTS;
  SVC_GUID node{};
  uint32_t rights = 0;
  uint32_t status = SvcGetNodeObjectIdEx(0, &node);
  if (status == SVC_OK) status = RightsOf(ticket, node, &rights);
  Wipe(&ticket, sizeof ticket);
  if (status != SVC_OK || (rights & DTB_RIGHT_NODE_CONTROL) == 0) return DTB_STATUS_NO_RIGHTS;
  return SVC_OK;
}

// A handle that pins nothing and a caller that holds no reference on the record keep the
// request's 512 bytes; once the handler ran the reply is the 20 variants in 500 bytes.
uint32_t PrvRpl_DCS_CONTROL_OBJECT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                   uint8_t* packet) {
  DCS_CONTROL_OBJECT_REQUEST request{};
  uint32_t status = DcsGetRequest_CONTROL_OBJECT(packet, length, &request);
  if (status != SVC_OK) return status;
  _tagDCSCOMMON* record = nullptr;
  status = Rel_DcsClsGetDCS(request.device, &record);
  if (status != SVC_OK) return status;
  status = PrvDcsCheckHolder(record, connection);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
    return status;
  }
  DCS_CONTROL_OBJECT_REPLY reply{};
  std::copy(std::begin(request.variants), std::end(request.variants), std::begin(reply.variants));
  // Loaders are never controlled directly: their variants go back as they came.
  status = PrvDcsIsDriveClass(record->classId)
               ? DcsClsControlDevice(reinterpret_cast<_tagDCSDEV*>(record), connection,
                                     request.code, reply.variants)
               : uint32_t{SVC_BAD_ARGUMENT};
  SUP_IGNORE_STATUS(Rel_DcsClsPutDCS(&record));
  uint32_t written = 0;
  const uint32_t encoded = DcsPutReply_CONTROL_OBJECT(&reply, length, packet, &written);
  if (encoded != SVC_OK) return encoded;
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status;
}

uint32_t PrvRpl_DCS_BIND_DEVICES(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                 uint8_t* packet) {
  DCS_LOADER_REQUEST request{};
  uint32_t status = DcsGetRequest_Loader(packet, length, &request);
  if (status == SVC_OK) status = PrvDcsCheckNodeControl(connection);
  if (status != SVC_OK) return status;
  _tagDCSLDR* loader = nullptr;
  status = FindLoader(request.loader, &loader);
  if (status != SVC_OK) return status;
  status = PrvDcsControlCalls().bindLoaderDevices(loader);
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, DCS_HEADER_ONLY_REPLY_BYTES));
  return status;
}

// A read of a loader's state: for an in-process caller or one a ticket check authenticated on
// the connection, never for a stranger.
uint32_t PrvRpl_DCS_GET_ALLOC_COUNT(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  DCS_LOADER_REQUEST request{};
  uint32_t status = DcsGetRequest_Loader(packet, length, &request);
  if (status == SVC_OK && !IsKnownCaller(connection)) status = DTB_STATUS_NO_RIGHTS;
  if (status != SVC_OK) return status;
  _tagDCSLDR* loader = nullptr;
  status = FindLoader(request.loader, &loader);
  if (status != SVC_OK) return status;
  DCS_WORD count{};
  {
    DcsDeviceLock hold(&loader->common);
    count.value = loader->driveAllocations;
  }
  SUP_IGNORE_STATUS(Rel_DcsClsPutLDR(&loader));
  uint32_t written = 0;
  status = DcsPutReply_GET_ALLOC_COUNT(&count, length, packet, &written);
  if (status == SVC_OK) SUP_IGNORE_STATUS(SvcSetCommandLength(packet, written));
  return status;
}

// ---- Driver identification ----

namespace {

struct DeviceRow {
  const char* vendor;   // prefix of the inquiry's vendor field, or null for any
  const char* product;  // prefix of the product field, or null for any
  uint32_t type;        // the inquiry's whole first byte
  const char* driver;
  uint32_t classId;
};

constexpr DeviceRow kCtlDevices[] = {
    {"Iomega", "RRD", 5, "rev", DCS_CLASS_PHY_TAPE},
    {nullptr, nullptr, 5, "smm", DCS_CLASS_PHY_OPTICAL},
    {nullptr, nullptr, 1, "std", DCS_CLASS_PHY_TAPE},
    {nullptr, nullptr, 8, "sld", DCS_CLASS_PHY_LOADER},
};

// Letter case counts; a field that ends (NUL) before the prefix does still matches.
bool PrefixMatches(const char* prefix, const uint8_t* field, uint32_t fieldBytes) {
  if (prefix == nullptr) return true;
  for (uint32_t i = 0; prefix[i] != 0 && i < fieldBytes; ++i) {
    if (field[i] == 0) return true;
    if (field[i] != static_cast<uint8_t>(prefix[i])) return false;
  }
  return true;
}

bool BeginsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == 0;
}

}  // namespace

uint32_t CtlGetDevicePrefix(const uint8_t* inquiry, const char** driver, uint32_t* classId) {
  if (inquiry == nullptr || driver == nullptr || classId == nullptr) return SVC_BAD_ARGUMENT;
  for (const DeviceRow& row : kCtlDevices) {
    if (inquiry[DCS_INQUIRY_TYPE] != row.type) continue;
    if (!PrefixMatches(row.vendor, inquiry + DCS_INQUIRY_VENDOR, DCS_INQUIRY_VENDOR_BYTES))
      continue;
    if (!PrefixMatches(row.product, inquiry + DCS_INQUIRY_PRODUCT, DCS_INQUIRY_PRODUCT_BYTES)) {
      continue;
    }
    *driver = row.driver;
    *classId = row.classId;
    return SVC_OK;
  }
  return SVC_NOT_SUPPORTED;
}

uint32_t DcsClsIsDeviceTypeSony(_tagDCSDEV* device) {
  return device != nullptr && BeginsWithNoCase(device->common.name, "sony") ? 1 : 0;
}

void IdeCopyString(char* destination, const char* source, uint32_t length) {
  if (destination == nullptr) return;
  if (source == nullptr) length = 0;
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) {
    destination[i] = source[i + 1];
    destination[i + 1] = source[i];
  }
  if (i < length) destination[i] = source[i];
  destination[length] = 0;
}

uint32_t IdeIsSerialNumberValid(uint32_t length, const char* serial, uint32_t size, char* copy) {
  if (copy != nullptr && size != 0) IdeCopyString(copy, serial, std::min(length, size - 1));
  return SVC_OK;
}

uint32_t IdeBuildDeviceName(char* name, const void*, const uint32_t address[DCS_IDE_ADDRESS_WORDS],
                            const char* model, uint32_t modelLength, const char*, uint32_t) {
  if (name == nullptr || address == nullptr || model == nullptr) return SVC_BAD_ARGUMENT;
  char swapped[INSTANCE_NAME_BYTES];
  const uint32_t length = std::min<uint32_t>(modelLength, sizeof swapped - 1);
  IdeCopyString(swapped, model, length);
  uint32_t first = 0;
  uint32_t end = length;
  while (first < end && IsBlank(swapped[first])) ++first;
  while (end > first && IsBlank(swapped[end - 1])) --end;
  swapped[end] = 0;
  SUP_IGNORE_STATUS(Txtsnprintf(name, INSTANCE_NAME_BYTES, "%s (%ld.%ld.%ld.%ld)", swapped + first,
                                static_cast<long>(address[0]), static_cast<long>(address[1]),
                                static_cast<long>(address[2]), static_cast<long>(address[3])));
  return SVC_OK;
}
