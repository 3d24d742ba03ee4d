// The stand-in's SCSI ports: port and device opens from the world's "scsi" file, and the
// pass-through, address, capability and inquiry-data controls, whose commands go to the
// handler the world was given.
#include "w32sim/scsi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "disk_int.h"
#include "file_int.h"
#include "scsi_int.h"
#include "w32sim/volume.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

constexpr char kScsi[] = "scsi";
constexpr std::u16string_view kPortPrefix = u"SCSI";
constexpr DWORD kDefaultMaxTransfer = 1 << 20;
constexpr DWORD kMostSense = 64;
constexpr DWORD kInquiryBytes = 36;
constexpr BYTE kInquiry = 0x12;
constexpr DWORD kInquirySeconds = 10;
constexpr uint32_t kMostAddressPart = 255;
constexpr DWORD kScsiBus = 1;
// A USB mass-storage device is served by the USB storage driver through its own device, never
// as a unit of a SCSI port: no port lists it nor is there for it, so it is found once, by its
// interface and the USB tree, as Windows shows it.
constexpr DWORD kUsbBus = 7;
// Fields of the standard INQUIRY data the storage descriptor tells.
constexpr size_t kInquiryVendor = 8;
constexpr size_t kInquiryProduct = 16;
constexpr size_t kInquiryRevision = 32;

// The handler and its context; set and read under its own lock, called without it.
struct ScsiHandler {
  std::mutex lock;
  W32SimScsiHandler handler = nullptr;  // guarded by lock
  void* context = nullptr;              // guarded by lock
};
ScsiHandler& Handler() {
  static ScsiHandler* handler = new ScsiHandler;
  return *handler;
}

DWORD Carry(W32SimScsiCommand* command) {
  W32SimScsiHandler handler = nullptr;
  void* context = nullptr;
  {
    ScsiHandler& held = Handler();
    const std::lock_guard<std::mutex> lock(held.lock);
    handler = held.handler;
    context = held.context;
  }
  if (handler == nullptr) return ERROR_DEV_NOT_EXIST;
  const DWORD error = handler(command, context);
  // What a handler answers is clamped to what was asked, as the port would.
  command->transferred = std::min(command->transferred, command->length);
  command->senseLength = std::min<DWORD>(command->senseLength, kMostSense);
  return error;
}

struct Address {
  DWORD port = 0;
  DWORD path = 0;
  DWORD target = 0;
  DWORD lun = 0;
  bool operator<(const Address& other) const {
    return std::tie(port, path, target, lun) <
           std::tie(other.port, other.path, other.target, other.lun);
  }
};

bool ParseAddress(const std::string& text, Address* address) {
  uint32_t parts[4] = {};
  size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.', from) : text.size();
    if (dot == std::string::npos) return false;
    if (!ParseNumber(text.substr(from, dot - from), &parts[i]) || parts[i] > kMostAddressPart) {
      return false;
    }
    from = dot + 1;
  }
  *address = {parts[0], parts[1], parts[2], parts[3]};
  return true;
}

struct Device {
  Address address;
  std::u16string name;
  bool claimed = false;
  DWORD bus = kScsiBus;
};

// The world's devices (world lock held), in the file's order.
std::vector<Device> Devices(World& world) {
  std::vector<Device> devices;
  const auto file = world.files.find(kScsi);
  if (file == world.files.end()) return devices;
  for (const Section& section : file->second.sections) {
    Device device;
    if (!ParseAddress(section.name, &device.address)) continue;
    for (const Entry& entry : section.entries) {
      if (entry.key == "name") (void)Utf16FromWtf8(entry.value, &device.name);
      if (entry.key == "claimed") device.claimed = entry.value == "1";
      if (entry.key == "bus" && !ParseNumber(entry.value, &device.bus)) device.bus = kScsiBus;
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

DWORD MaxTransfer(World& world, DWORD port) {
  uint32_t value = 0;
  const std::string limit = world.files[kScsi].Value("port " + std::to_string(port), "maxTransfer");
  return ParseNumber(limit, &value) && value > 0 ? value : kDefaultMaxTransfer;
}

// An open of a port, or of one device of it (whose commands go to its own address).
class ScsiOpen : public ServedObject {
 public:
  ScsiOpen(DWORD port, bool device, Address address, DWORD maxTransfer, DWORD bus)
      : port_(port), device_(device), address_(address), maxTransfer_(maxTransfer), bus_(bus) {}

  DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned) override {
    switch (code) {
      case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return PassThrough(in, inSize, out, outSize, returned);
      case IOCTL_SCSI_GET_ADDRESS: {
        if (!device_) return ERROR_INVALID_FUNCTION;
        const SCSI_ADDRESS answer{sizeof(SCSI_ADDRESS), static_cast<UCHAR>(address_.port),
                                  static_cast<UCHAR>(address_.path),
                                  static_cast<UCHAR>(address_.target),
                                  static_cast<UCHAR>(address_.lun)};
        return Answer(&answer, sizeof answer, out, outSize, returned);
      }
      case IOCTL_SCSI_GET_CAPABILITIES: {
        IO_SCSI_CAPABILITIES answer{};
        answer.Length = sizeof answer;
        answer.MaximumTransferLength = maxTransfer_;
        answer.MaximumPhysicalPages = maxTransfer_ / 4096 + 1;
        return Answer(&answer, sizeof answer, out, outSize, returned);
      }
      case IOCTL_SCSI_GET_INQUIRY_DATA:
        return device_ ? ERROR_INVALID_FUNCTION : InquiryData(out, outSize, returned);
      case IOCTL_STORAGE_QUERY_PROPERTY:
        return device_ ? Descriptor(in, inSize, out, outSize, returned) : ERROR_INVALID_FUNCTION;
      case IOCTL_STORAGE_MCN_CONTROL: {
        if (!device_) return ERROR_INVALID_FUNCTION;
        const BYTE* value = static_cast<const BYTE*>(in);
        if (value == nullptr || inSize != 1 || *value > 1) return ERROR_INVALID_PARAMETER;
        return Counted(*value == 1 ? "scsi.mcn.off" : "scsi.mcn.on");
      }
      case FSCTL_LOCK_VOLUME:
      case FSCTL_UNLOCK_VOLUME:
        if (!device_) return ERROR_INVALID_FUNCTION;
        return Counted(code == FSCTL_LOCK_VOLUME ? "scsi.lock" : "scsi.unlock");
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  static DWORD Counted(std::string_view call) {
    const std::lock_guard<std::mutex> lock(WorldLock());
    return EnterCall(call);
  }

  static DWORD Answer(const void* record, DWORD size, void* out, DWORD outSize, DWORD* returned) {
    if (out == nullptr || outSize < size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, record, size);
    *returned = size;
    return ERROR_SUCCESS;
  }

  // The record is read from the input and written back into the output, sense at its offset.
  DWORD PassThrough(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    SCSI_PASS_THROUGH_DIRECT request{};
    if (in == nullptr || inSize < sizeof request || out == nullptr || outSize < sizeof request) {
      return ERROR_INVALID_PARAMETER;
    }
    std::memcpy(&request, in, sizeof request);
    const bool senseFits =
        request.SenseInfoLength == 0 ||
        (request.SenseInfoOffset >= sizeof request && request.SenseInfoOffset <= outSize &&
         request.SenseInfoLength <= outSize - request.SenseInfoOffset);
    if (request.Length != sizeof request || request.CdbLength == 0 || request.CdbLength > 16 ||
        request.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED || !senseFits ||
        (request.DataTransferLength > 0 && request.DataBuffer == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    if (request.DataTransferLength > maxTransfer_) return ERROR_INVALID_PARAMETER;
    W32SimScsiCommand command{};
    const Address to =
        device_ ? address_ : Address{port_, request.PathId, request.TargetId, request.Lun};
    command.port = to.port;
    command.path = to.path;
    command.target = to.target;
    command.lun = to.lun;
    command.cdb = request.Cdb;
    command.cdbLength = request.CdbLength;
    command.direction = request.DataIn;
    command.data = request.DataBuffer;
    command.length = request.DataTransferLength;
    command.timeoutSeconds = request.TimeOutValue;
    if (const DWORD error = Carry(&command)) return error;
    // A port driver that reports more than was asked, as a world fault on "scsi.grow" makes it.
    if (Counted("scsi.grow") != ERROR_SUCCESS) command.transferred = command.length + 1;
    request.ScsiStatus = command.status;
    request.DataTransferLength = command.transferred;
    const DWORD sense = std::min<DWORD>(command.senseLength, request.SenseInfoLength);
    request.SenseInfoLength = static_cast<UCHAR>(sense);
    std::memcpy(out, &request, sizeof request);
    if (sense > 0)
      std::memcpy(static_cast<BYTE*>(out) + request.SenseInfoOffset, command.sense, sense);
    *returned = sense > 0 ? request.SenseInfoOffset + sense : static_cast<DWORD>(sizeof request);
    return ERROR_SUCCESS;
  }

  // The standard INQUIRY of the device at the address into `data` (kInquiryBytes); false when
  // it does not answer it with GOOD status.
  static bool Inquire(const Address& at, BYTE* data) {
    const BYTE cdb[6] = {kInquiry, 0, 0, 0, static_cast<BYTE>(kInquiryBytes), 0};
    W32SimScsiCommand command{};
    command.port = at.port;
    command.path = at.path;
    command.target = at.target;
    command.lun = at.lun;
    command.cdb = cdb;
    command.cdbLength = sizeof cdb;
    command.direction = SCSI_IOCTL_DATA_IN;
    command.data = data;
    command.length = kInquiryBytes;
    command.timeoutSeconds = kInquirySeconds;
    return Carry(&command) == ERROR_SUCCESS && command.status == 0;
  }

  // The device's storage descriptor: the world's bus type, the type and texts of its INQUIRY
  // data as its class driver read them (none where it does not answer); no serial.
  DWORD Descriptor(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    DeviceDescriptor facts;
    facts.bus = bus_;
    BYTE inquiry[kInquiryBytes] = {};
    if (Inquire(address_, inquiry)) {
      const auto* text = reinterpret_cast<const char*>(inquiry);
      facts.deviceType = inquiry[0] & 0x1F;
      facts.vendor.assign(text + kInquiryVendor, kInquiryProduct - kInquiryVendor);
      facts.product.assign(text + kInquiryProduct, kInquiryRevision - kInquiryProduct);
      facts.revision.assign(text + kInquiryRevision, kInquiryBytes - kInquiryRevision);
    }
    return AnswerDeviceDescriptor(facts, in, inSize, out, outSize, returned);
  }

  // The port's buses and units, each unit with the INQUIRY data it answers now.
  DWORD InquiryData(void* out, DWORD outSize, DWORD* returned) {
    std::vector<Device> devices;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      for (Device& one : Devices(CurrentWorld())) {
        if (one.address.port == port_ && one.bus != kUsbBus) devices.push_back(std::move(one));
      }
    }
    std::sort(devices.begin(), devices.end(),
              [](const Device& a, const Device& b) { return a.address < b.address; });
    struct Unit {
      Device device;
      BYTE inquiry[kInquiryBytes];
    };
    std::vector<Unit> units;
    for (const Device& one : devices) {
      Unit unit{one, {}};
      if (!Inquire(one.address, unit.inquiry)) continue;
      units.push_back(unit);
    }
    const DWORD buses = units.empty() ? 0 : units.back().device.address.path + 1;
    const size_t head = (offsetof(SCSI_ADAPTER_BUS_INFO, BusData) +
                         sizeof(SCSI_BUS_DATA) * std::max<DWORD>(buses, 1) + 7) &
                        ~size_t{7};
    const size_t record =
        (offsetof(SCSI_INQUIRY_DATA, InquiryData) + kInquiryBytes + 7) & ~size_t{7};
    const size_t size = head + record * units.size();
    if (out == nullptr || outSize < size) return ERROR_INSUFFICIENT_BUFFER;
    std::memset(out, 0, size);
    auto* bytes = static_cast<BYTE*>(out);
    auto* info = static_cast<SCSI_ADAPTER_BUS_INFO*>(out);
    info->NumberOfBuses = static_cast<UCHAR>(buses);
    for (size_t i = 0; i < units.size(); ++i) {
      const Address& at = units[i].device.address;
      SCSI_BUS_DATA& bus = info->BusData[at.path];
      const auto offset = static_cast<ULONG>(head + record * i);
      if (bus.NumberOfLogicalUnits++ == 0) bus.InquiryDataOffset = offset;
      auto* unit = reinterpret_cast<SCSI_INQUIRY_DATA*>(bytes + offset);
      unit->PathId = static_cast<UCHAR>(at.path);
      unit->TargetId = static_cast<UCHAR>(at.target);
      unit->Lun = static_cast<UCHAR>(at.lun);
      unit->DeviceClaimed = units[i].device.claimed ? 1 : 0;
      unit->InquiryDataLength = kInquiryBytes;
      const bool lastOfBus = i + 1 == units.size() || units[i + 1].device.address.path != at.path;
      unit->NextInquiryDataOffset = lastOfBus ? 0 : static_cast<ULONG>(offset + record);
      std::memcpy(unit->InquiryData, units[i].inquiry, kInquiryBytes);
    }
    *returned = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
  }

  const DWORD port_;
  const bool device_;
  const Address address_;
  const DWORD maxTransfer_;
  const DWORD bus_;  // a device's storage bus type
};

// "SCSIn:" as a port number; false for any other name.
bool PortOf(std::u16string_view name, DWORD* port) {
  if (name.size() < kPortPrefix.size() + 2 ||
      FoldCase(name.substr(0, 4)) != FoldCase(kPortPrefix) || name.back() != u':') {
    return false;
  }
  const std::u16string_view digits = name.substr(4, name.size() - 5);
  if (digits.empty() || digits.size() > 3) return false;
  DWORD value = 0;
  for (char16_t unit : digits) {
    if (unit < u'0' || unit > u'9') return false;
    value = value * 10 + (unit - u'0');
  }
  *port = value;
  return value <= kMostAddressPart;
}

}  // namespace

DWORD OpenScsiDevice(std::u16string_view name, std::shared_ptr<ServedObject>* out) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  DWORD port = 0;
  if (PortOf(name, &port)) {
    // A port is there while one of its SCSI devices is.
    for (const Device& one : Devices(world)) {
      if (one.address.port != port || one.bus == kUsbBus) continue;
      if (const DWORD error = EnterCall("scsi.open")) return error;
      *out = std::make_shared<ScsiOpen>(port, false, Address{port, 0, 0, 0},
                                        MaxTransfer(world, port), kScsiBus);
      return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
  }
  const std::u16string folded = FoldCase(name);
  for (const Device& one : Devices(world)) {
    if (one.name.empty() || FoldCase(one.name) != folded) continue;
    if (const DWORD error = EnterCall("scsi.open")) return error;
    *out = std::make_shared<ScsiOpen>(one.address.port, true, one.address,
                                      MaxTransfer(world, one.address.port), one.bus);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace w32sim

void W32SimSetScsiHandler(W32SimScsiHandler handler, void* context) {
  w32sim::ScsiHandler& held = w32sim::Handler();
  const std::lock_guard<std::mutex> lock(held.lock);
  held.handler = handler;
  held.context = context;
}
