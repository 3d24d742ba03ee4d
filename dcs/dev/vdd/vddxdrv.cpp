// The virtual tape drive "vdd": a drive of a virtual library. The loader loads a cartridge
// into it with a load record; its device commands run on the cartridge's tape (vddtape.h),
// whose data the loader's object commands keep in the library's storage folders.
//
// The state lives on the heap behind a pointer in the instance's data; the device class's
// device lock serialises the commands of one drive, and a load or unload from the loader's
// thread takes the same lock.
#include <cstring>
#include <memory>
#include <string>

#include "dcs/devclass.h"
#include "dcs/iopb.h"
#include "dcs/media.h"
#include "dcs/stream.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vdd_int.h"
#include "vddtape.h"
#include "vldcmd.h"

namespace {

constexpr TRACE_MESSAGE kTrace = 311;
constexpr uint32_t kMediaFamily = 2;
constexpr uint32_t kMediaKind = 25;
constexpr char kMediaText[] = "Virtual Media";

// The loader's object commands, by its instance handle.
class LoaderObjects final : public VddObjects {
 public:
  // Zero means no loader: Call then answers SVC_NOT_RUNNING and sends nothing. Load sets the
  // handle before the tape opens its object; a failed load and a finished unload set it back to
  // zero.
  SVC_HANDLE loader = 0;
  uint32_t element = VLD_NO_CLUSTER;
  // The drive's own instance, set by a load and null before the first one; Device casts it back to
  // find the device record.
  const void* owner = nullptr;
  // The object commands carry this member's address, so it must not move while a cartridge is
  // loaded; it stays put because VDD_STATE lives on the heap.
  VLD_OBJECT object;

  uint32_t Open(VLD_MEDIA* media) override {
    SVC_VARIANT v[4] = {};
    Pointer(&v[0], const_cast<void*>(owner));
    Pointer(&v[1], media);
    Pointer(&v[2], &object);
    Number(&v[3], element);
    return Call(VLD_IOCMD_OPEN_OBJECT, v);
  }
  uint32_t Write(VLD_MEDIA* media, uint64_t* position, uint32_t* count, const uint8_t* data,
                 uint32_t* extent) override {
    return Transfer(VLD_IOCMD_WRITE_OBJECT, media, position, count, const_cast<uint8_t*>(data),
                    extent);
  }
  uint32_t Read(VLD_MEDIA* media, uint64_t* position, uint32_t* count, uint8_t* data,
                uint32_t* extent) override {
    return Transfer(VLD_IOCMD_READ_OBJECT, media, position, count, data, extent);
  }
  uint32_t Flush(VLD_MEDIA* media) override { return ObjectCall(VLD_IOCMD_FLUSH_OBJECT, media); }
  uint32_t Close(VLD_MEDIA* media) override { return ObjectCall(VLD_IOCMD_CLOSE_OBJECT, media); }
  uint32_t Truncate(VLD_MEDIA* media, bool secure) override {
    Msg(kTrace, "vdd: Truncate pool object");
    SVC_VARIANT v[3] = {};
    Pointer(&v[0], media);
    Pointer(&v[1], &object);
    Number(&v[2], secure ? 1 : 0);
    return Call(VLD_IOCMD_TRUNCATE_OBJECT, v);
  }
  // The catalog learns of the truncation first; its refusal keeps the cartridge whole.
  uint32_t TruncateMedia(VLD_MEDIA* media) override {
    _tagDCSDEV* device = Device();
    if (device == nullptr) return SVC_NOT_RUNNING;
    const uint32_t status = DcsClsTruncateMedia(device);
    if (status != SVC_OK) return status;
    SVC_VARIANT v[3] = {};
    Pointer(&v[0], const_cast<void*>(owner));
    Pointer(&v[1], media);
    Pointer(&v[2], &object);
    return Call(VLD_IOCMD_TRUNCATE_MEDIA, v);
  }
  uint32_t Record(const VLD_MEDIA& media) override {
    SVC_VARIANT v[2] = {};
    Pointer(&v[0], const_cast<VLD_MEDIA*>(&media));
    Number(&v[1], element);
    return Call(VLD_IOCMD_RECORD_MEDIA, v);
  }
  uint32_t ScheduleArchive(const VLD_MEDIA& media, uint32_t delaySeconds,
                           uint32_t options) override {
    _tagDCSDEV* device = Device();
    if (device == nullptr) return SVC_NOT_RUNNING;
    // The kind is widened to 64 bits before the shift, since a 32-bit value cannot be shifted by
    // 32. Kind 1 and block 300 give 0x10000012C.
    const uint64_t archived = uint64_t{media.archived.kind} << 32 | media.archived.block;
    return DcsClsScheduleArchive(device, &media.mediumId, archived, delaySeconds, options);
  }

 private:
  // Looks the device up anew on each call from the instance's facts. The result is null when no
  // load has set the owner yet or the facts cannot be had, and both callers turn that into
  // SVC_NOT_RUNNING.
  _tagDCSDEV* Device() const {
    SVC_INSTANCE_FACTS facts{};
    auto* instance = static_cast<_tagSYSINS*>(const_cast<void*>(owner));
    if (instance == nullptr || SvcGetInstanceFacts(instance, &facts) != SVC_OK) return nullptr;
    return static_cast<_tagDCSDEV*>(facts.data);
  }
  static void Pointer(SVC_VARIANT* v, void* pointer) {
    v->type = SVC_VT_POINTER;
    v->value.pointer = pointer;
  }
  static void Number(SVC_VARIANT* v, uint32_t value) {
    v->type = SVC_VT_NUMBER;
    v->value.u32 = value;
  }
  uint32_t Call(uint32_t code, SVC_VARIANT* v) {
    return loader == 0 ? uint32_t{SVC_NOT_RUNNING} : SvcCallDriverByHandle(loader, code, v);
  }
  // A command on the drive's object alone: [0] media, [1] object.
  uint32_t ObjectCall(uint32_t code, VLD_MEDIA* media) {
    SVC_VARIANT v[2] = {};
    Pointer(&v[0], media);
    Pointer(&v[1], &object);
    return Call(code, v);
  }
  // Position, count and extent travel by value in variants [2], [3] and [5], and the loader's
  // answers are taken from the same places. The extent starts at 0 because it is a result alone.
  uint32_t Transfer(uint32_t code, VLD_MEDIA* media, uint64_t* position, uint32_t* count,
                    uint8_t* data, uint32_t* extent) {
    SVC_VARIANT v[6] = {};
    Pointer(&v[0], media);
    Pointer(&v[1], &object);
    v[2].type = SVC_VT_UINT64;
    v[2].value.u64 = *position;
    Number(&v[3], *count);
    Pointer(&v[4], data);
    Number(&v[5], 0);
    // The results are copied back whatever the status. With no loader the call is not sent, so
    // position and count come back unchanged and the extent as 0.
    const uint32_t status = Call(code, v);
    *position = v[2].value.u64;
    *count = v[3].value.u32;
    *extent = v[5].value.u32;
    return status;
  }
};

// Members are destroyed in reverse order, so the tape goes first, while the files and objects it
// refers to still exist. Reordering them would break that.
struct VDD_STATE {
  std::unique_ptr<VldFiles> files;
  LoaderObjects objects;
  std::unique_ptr<VddTape> tape;
};

// The slot is the pointer-sized room that g_module's instance size adds for it; StartVdd fills it
// and ReleaseVdd clears it.
VDD_STATE** SlotOf(_tagSYSINS* instance) {
  return static_cast<VDD_STATE**>(DrvModuleData(PrvVddModule(), instance, sizeof(VDD_STATE*)));
}
VDD_STATE* StateOf(_tagSYSINS* instance) {
  VDD_STATE** slot = SlotOf(instance);
  return slot != nullptr ? *slot : nullptr;
}
// Null for missing arguments or a first argument that is no pointer. VDD_IOCMD_SET_ARCHIVED sends
// a 64-bit number instead, so it gets null here and reads the arguments itself.
DCS_IOPB* IopbOf(SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER) return nullptr;
  return static_cast<DCS_IOPB*>(arguments[0].value.pointer);
}

uint32_t Load(_tagSYSINS* instance, VDD_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  // Refused before anything is changed, so the loaded cartridge keeps its loader handle and
  // element.
  if (state.tape->Loaded()) return VDD_STATUS_LOADED;
  VLD_MEDIA media{};
  uint32_t status = VldGetMedia(iopb->bytes + VLD_LOAD_MEDIA, VLD_MEDIA_BYTES, &media);
  if (status != SVC_OK) return status;
  // The packet holds the address of the loader's control record as a 64-bit number, so that record
  // must lie in this process and stay readable until the folder has been joined.
  const auto* control = reinterpret_cast<const uint8_t*>(
      static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + VLD_LOAD_CONTROL)));
  if (control == nullptr) return SVC_BAD_ARGUMENT;
  const char* folder = reinterpret_cast<const char*>(control + VLD_CONTROL_FOLDER_OFFSET);
  // The folder is used as a C string below; without a zero byte inside its field the join would
  // read past it.
  if (std::memchr(folder, 0, VLD_LIBRARY_PATH_BYTES) == nullptr) return SVC_BAD_ARGUMENT;
  // The tape opens its object through these members during its own load, so they must be set
  // first.
  state.objects.loader = bytes::GetU64(iopb->bytes + VLD_LOAD_HANDLE);
  state.objects.owner = instance;
  state.objects.element = DcsIopbGet32(iopb, VLD_LOAD_ELEMENT);
  status = state.tape->Load(VldJoin(folder, VldGuidText(media.guid) + VLD_CONTROL_SUFFIX), media);
  if (status != SVC_OK) state.objects.loader = 0;
  return status;
}

uint32_t Unload(VDD_STATE& state, DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  VLD_MEDIA media{};
  // The tape finishes its writing through the loader, so the handle is cleared after the unload
  // has succeeded. On failure the packet and the handle stay as they were.
  const uint32_t status = state.tape->Unload(&media);
  if (status != SVC_OK) return status;
  VldPutMedia(media, iopb->bytes + VLD_LOAD_MEDIA);
  state.objects.loader = 0;
  return SVC_OK;
}

uint32_t Read(VDD_STATE& state, DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  if (t.data == nullptr && t.space != 0) return SVC_BAD_ARGUMENT;
  const uint32_t status = state.tape->Read(t.space, t.data, &t.blockSize, &t.blocks);
  // The counts go back even when the status is not SVC_OK: a read that meets a set mark after ten
  // blocks returns VDD_STATUS_SETMARK with 10 in blocks. The tape's status wins over a failure to
  // store the counts.
  const uint32_t put = DcsClsPutIopbTransfer(&t, iopb);
  return status != SVC_OK ? status : put;
}

uint32_t Write(VDD_STATE& state, DCS_IOPB* iopb) {
  DCS_IOPB_TRANSFER t{};
  if (iopb == nullptr || DcsClsGetIopbTransfer(iopb, &t) != SVC_OK) return SVC_BAD_ARGUMENT;
  uint32_t written = 0;
  const uint32_t status = state.tape->Write(t.blockSize, t.blocks, t.data, &written);
  Msg(kTrace, "Vdd: Write %ld blocks of %ld bytes", static_cast<long>(t.blocks),
      static_cast<long>(t.blockSize));
  // The caller learns how many blocks were written, 0 on a failure. The trace comes first, while
  // t.blocks still holds the request.
  t.blocks = written;
  const uint32_t put = DcsClsPutIopbTransfer(&t, iopb);
  return status != SVC_OK ? status : put;
}

uint32_t MediaParameters(DCS_IOPB* iopb) {
  if (iopb == nullptr) return SVC_BAD_ARGUMENT;
  // The argument field holds the 64-bit address of the caller's record, which is filled in place;
  // no loaded cartridge is needed.
  auto* media = reinterpret_cast<DCSMED*>(
      static_cast<uintptr_t>(bytes::GetU64(iopb->bytes + DCS_IOPB_ARGUMENT)));
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  media->physicalFormat = kMediaFamily;
  media->mediaKind = kMediaKind;
  std::snprintf(media->mediaTypeText, sizeof media->mediaTypeText, "%s", kMediaText);
  return SVC_OK;
}

uint32_t SetArchived(VDD_STATE& state, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_UINT64) return SVC_BAD_ARGUMENT;
  const uint64_t value = arguments[0].value.u64;
  // The tape's answer is dropped, so the caller sees SVC_OK once the argument has the right type.
  SUP_IGNORE_STATUS(
      state.tape->SetArchived({static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)}));
  return SVC_OK;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  // The settings are loaded by the device class's start, before the module's own.
  // The drive's own largest transfer is 1 MiB: a 1 MiB frame of the stream is one write, not
  // eight, and each write's descriptor update is made once for it.
  if (code == DCS_IOCMD_LOAD_SETTINGS)
    return DrvLoadSettingsWithTransfer(PrvVddModule(), instance, VDD_MAXIMUM_TRANSFER, arguments);
  VDD_STATE* state = StateOf(instance);
  // Before StartVdd has filled the slot, and after ReleaseVdd has cleared it, there is no tape to
  // ask, so the command goes to DrvDefer like an unknown code.
  if (state == nullptr || !state->tape) return DrvDefer(PrvVddModule(), instance, code, arguments);
  DCS_IOPB* iopb = IopbOf(arguments);
  VddTape& tape = *state->tape;
  const auto needsTape = [&]() { return tape.Loaded(); };
  switch (code) {
    case VDD_IOCMD_LOAD_MEDIA:
      return Load(instance, *state, iopb);
    case VDD_IOCMD_UNLOAD_MEDIA:
      return Unload(*state, iopb);
    case DCS_IOCMD_PHY_TEST_UNIT_READY:
      return tape.TestReady();
    case DCS_IOCMD_PHY_READY: {
      uint32_t status = tape.TestReady();
      // The first test after a load answers VDD_STATUS_CHANGED; asking again gets the state behind
      // that notice.
      if (status == VDD_STATUS_CHANGED) status = tape.TestReady();
      return status;
    }
    case DCS_IOCMD_PHY_OPEN:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return needsTape() ? tape.Open(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT))
                         : uint32_t{VDD_STATUS_NO_MEDIA};
    case DCS_IOCMD_PHY_CLOSE:
      return needsTape() ? tape.Close() : uint32_t{VDD_STATUS_NO_MEDIA};
    case DCS_IOCMD_PHY_READ:
      return Read(*state, iopb);
    case DCS_IOCMD_PHY_WRITE:
      return Write(*state, iopb);
    case DCS_IOCMD_GET_POSITION:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      // Position returns a stored number with no check of its own, so an empty drive has to be
      // caught here.
      if (!needsTape()) return VDD_STATUS_NO_MEDIA;
      DcsIopbPut32(iopb, DCS_IOPB_ARGUMENT, tape.Position());
      return SVC_OK;
    case DCS_IOCMD_SET_POSITION:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return tape.SetPosition(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT));
    case DCS_IOCMD_WRITE_MARKS:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return tape.WriteMarks(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT),
                             DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT + 4));
    case DCS_IOCMD_SKIP_MARKS:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return tape.SkipToMark(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT),
                             DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT + 4));
    case DCS_IOCMD_ERASE:
      if (iopb == nullptr) return SVC_BAD_ARGUMENT;
      return tape.Erase(DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) != 0);
    case DCS_IOCMD_LOAD:
      // Argument 0 ejects. Another value, or no packet, changes nothing and still succeeds.
      if (iopb != nullptr && DcsIopbGet32(iopb, DCS_IOPB_ARGUMENT) == 0) tape.Eject();
      return SVC_OK;
    case DCS_IOCMD_READ_MEDIA_PARAMETERS:
      return MediaParameters(iopb);
    case VDD_IOCMD_SET_ARCHIVED:
      return SetArchived(*state, arguments);
    case DCS_IOCMD_START_ACCESS:
    case DCS_IOCMD_STOP_ACCESS:
    case DCS_IOCMD_LOADER_BOUND:
    case DCS_IOCMD_LOADER_UNBOUND:
    case DCS_IOCMD_RELEASE_UNIT:
    case DCS_IOCMD_PREVENT_REMOVAL:
    case DCS_IOCMD_ALLOW_REMOVAL:
    case DCS_IOCMD_RETENSION:
    case DCS_IOCMD_RESERVE_UNIT:
      return SVC_OK;
    default:
      return DrvDefer(PrvVddModule(), instance, code, arguments);
  }
}

uint32_t StartVdd(_tagSYSINS* instance) {
  VDD_STATE** slot = SlotOf(instance);
  if (slot == nullptr) return SVC_BAD_ARGUMENT;
  const DCS_BLOCK_SIZES sizes = {VDD_BLOCK_BYTES, VDD_BLOCK_BYTES, VDD_BLOCK_BYTES,
                                 VDD_BLOCK_BYTES};
  // Done before the state is made, so that a refusal leaves the slot empty and nothing to free.
  const uint32_t status = DcsClsSetDeviceBlockSizes(instance, &sizes);
  if (status != SVC_OK) return status;
  auto state = std::make_unique<VDD_STATE>();
  state->files = VldNewSystemFiles();
  // The tape refers to the files and objects inside the heap state, so it is made after them.
  // Releasing the pointer into the slot hands the ownership to ReleaseVdd.
  state->tape = std::make_unique<VddTape>(*state->files, state->objects);
  *slot = state.release();
  return SVC_OK;
}

// A cartridge still loaded is left where the loader recorded it; its files are closed.
void ReleaseVdd(_tagSYSINS* instance) {
  VDD_STATE** slot = SlotOf(instance);
  // An instance that never started has nothing to free, and the slot is cleared after the delete
  // so that a second release finds nothing.
  if (slot == nullptr || *slot == nullptr) return;
  delete *slot;
  *slot = nullptr;
}

DRV_MODULE g_module = {
    {0, DCS_CLASS_VIR_TAPE, DCS_DEVICE_INSTANCE_BYTES + DRV_FRAME_BYTES + sizeof(VDD_STATE*), "vdd",
     MODULE_FLAG_REENTRANT, "$product$ Virtual Tape Drive", "$copyright1$", "$copyright2$",
     PrvVddIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    DCS_DEVICE_RECORD_BYTES,
    VDD_MESSAGE_GROUP,
    "xxxvdd",
    kTrace,
    SVC_OK,
    DcsClsDeviceClassIoCommand,
    StartVdd,
    ReleaseVdd,
    Serve,
};

}  // namespace

DRV_MODULE* PrvVddModule() {
  return &g_module;
}

uint32_t PrvVddIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  return DrvIoCommand(&g_module, instance, code, arguments);
}
