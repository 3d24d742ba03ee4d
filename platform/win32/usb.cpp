// The stand-in's USB tree from the world's "usb" file: host controller and hub opens and the
// controls a walk of the tree makes, answered in the packed records of usb.h.
#include "w32sim/usb.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_int.h"
#include "usb_int.h"
#include "w32sim_int.h"

namespace w32sim {

namespace {

// Answers USB device controls out of text sections: a controller section gives a driver key and
// the root hub's name, a hub section lists ports, and a device section gives identity, driver key
// and descriptors. OpenUsbDevice picks an object by name, and the object keeps only that name, so
// each accepted control looks its section up again under the world lock, and a section gone since
// the open gives ERROR_DEV_NOT_EXIST. Hub requests about a port pass through Enter and Named
// before their own answer. Section pointers hold only under the lock, so text is copied out before
// it is dropped.
constexpr char kUsb[] = "usb";
constexpr char kController[] = "controller ";
constexpr char kHub[] = "hub ";
constexpr char kDevice[] = "device ";
// Connection reports this index and Descriptor answers string requests for it, so the two must
// share one value.
constexpr BYTE kSerialIndex = 3;
constexpr uint16_t kEnglish = 0x409;
constexpr BYTE kMassStorage = 8;

// Writes the low 16 bits one byte at a time, low byte first, so `at` needs no alignment: 0x0409 is
// stored as 09 04. Higher bits are dropped, which PutU32 relies on for its first half.
void PutU16(BYTE* at, uint32_t value) {
  at[0] = static_cast<BYTE>(value);
  at[1] = static_cast<BYTE>(value >> 8);
}
void PutU32(BYTE* at, uint32_t value) {
  PutU16(at, value);
  PutU16(at + 2, value >> 16);
}
uint32_t GetU16(const BYTE* at) {
  return at[0] | uint32_t{at[1]} << 8;
}
uint32_t GetU32(const BYTE* at) {
  return GetU16(at) | GetU16(at + 2) << 16;
}

// The section of the world's "usb" file named `kind` and `name` (case ignored), or null
// (world lock held).
const Section* FindSection(World& world, std::string_view kind, std::string_view name) {
  // Uses find rather than operator[], so a mere lookup does not add an empty "usb" file to the
  // world.
  const auto file = world.files.find(kUsb);
  if (file == world.files.end()) return nullptr;
  std::u16string wanted;
  if (!Utf16FromWtf8(name, &wanted)) return nullptr;
  wanted = FoldCase(wanted);
  for (const Section& section : file->second.sections) {
    // Only the name after the prefix is folded; the prefix itself must match exactly. For "hub A"
    // the kind is "hub " with its blank, and "A" is what gets compared.
    if (!section.name.starts_with(kind)) continue;
    std::u16string named;
    if (Utf16FromWtf8(std::string_view(section.name).substr(kind.size()), &named) &&
        FoldCase(named) == wanted) {
      return &section;
    }
  }
  return nullptr;
}

// The first entry with the key wins. A missing key gives an empty string, just as an entry with an
// empty value does, so callers cannot tell the two apart.
std::string ValueOf(const Section& section, std::string_view key) {
  for (const Entry& entry : section.entries) {
    if (entry.key == key) return entry.value;
  }
  return {};
}

// A name answer: `head` bytes (ActualLength at `lengthAt`) and the name in UTF-16 with its
// terminator; a buffer too small for the name gets the head and an empty name.
DWORD AnswerName(const std::string& text, DWORD head, DWORD lengthAt, void* out, DWORD outSize,
                 DWORD* returned) {
  std::u16string name;
  if (!Utf16FromWtf8(text, &name)) return ERROR_INVALID_DATA;
  // Counts the terminator as well: a name of two units behind a 4-byte head gives 4 + 3 * 2 = 10.
  // This full size is reported even when the name does not fit, so a caller can come back with a
  // buffer of that size.
  const DWORD actual = head + static_cast<DWORD>((name.size() + 1) * 2);
  if (out == nullptr || outSize < head + 2) return ERROR_INSUFFICIENT_BUFFER;
  auto* bytes = static_cast<BYTE*>(out);
  PutU32(bytes + lengthAt, actual);
  if (outSize < actual) {
    PutU16(bytes + head, 0);
    *returned = head + 2;
    return ERROR_SUCCESS;
  }
  // Runs one step past the last unit to write the terminator that `actual` has already counted.
  for (size_t i = 0; i <= name.size(); ++i)
    PutU16(bytes + head + 2 * i, i < name.size() ? name[i] : 0);
  *returned = actual;
  return ERROR_SUCCESS;
}

struct Port {
  bool hub = false;
  std::string name;
};

// What a hub's port holds, or nothing connected (world lock held).
std::optional<Port> PortOf(const Section& hub, uint32_t number) {
  // An entry's value is a number, a blank, a kind and a name: "2 device stick" gives port 2, not a
  // hub, named "stick". Values without a blank, with a bad number or of another kind are passed
  // over, so a later entry for the same port can still answer.
  for (const Entry& entry : hub.entries) {
    if (entry.key != "port") continue;
    const size_t blank = entry.value.find(' ');
    uint32_t at = 0;
    if (blank == std::string::npos || !ParseNumber(entry.value.substr(0, blank), &at) ||
        at != number) {
      continue;
    }
    const std::string rest = entry.value.substr(blank + 1);
    if (rest.starts_with(kHub)) return Port{true, rest.substr(std::strlen(kHub))};
    if (rest.starts_with(kDevice)) return Port{false, rest.substr(std::strlen(kDevice))};
  }
  return std::nullopt;
}

// A "ports" value decides if it parses, cut to USB_MOST_PORT; otherwise the highest listed port
// does, so entries for ports 1 and 4 give 4, and ports 2 and 3 are valid but empty. Listed numbers
// above USB_MOST_PORT are ignored, not cut. Named takes this count as its upper limit.
uint32_t PortCount(const Section& hub) {
  uint32_t count = 0;
  if (ParseNumber(ValueOf(hub, "ports"), &count)) return std::min<uint32_t>(count, USB_MOST_PORT);
  for (const Entry& entry : hub.entries) {
    uint32_t at = 0;
    if (entry.key == "port" && ParseNumber(entry.value.substr(0, entry.value.find(' ')), &at) &&
        at <= USB_MOST_PORT) {
      count = std::max(count, at);
    }
  }
  return count;
}

// A device's configuration descriptor: the world's bytes, or a configuration of one interface
// of the device's class with two bulk endpoints.
std::string Configuration(const Section& device) {
  for (const Entry& entry : device.entries) {
    if (entry.key == "configuration") return entry.value;
  }
  uint32_t interfaceClass = kMassStorage;
  (void)ParseNumber(ValueOf(device, "interfaceClass"), &interfaceClass);
  // The 32 near the front is the size of the whole array, so adding or removing bytes means
  // changing it too.
  const BYTE built[] = {
      9, 2,    32, 0, 1, 1,    0, 0x80, 50, 9, 4, 0, 0,    2, static_cast<BYTE>(interfaceClass),
      6, 0x50, 0,  7, 5, 0x81, 2, 0,    2,  0, 7, 5, 0x02, 2, 0,
      2, 0};
  return std::string(reinterpret_cast<const char*>(built), sizeof built);
}

class HostController : public ServedObject {
 public:
  explicit HostController(std::string name) : name_(std::move(name)) {}

  DWORD Control(DWORD code, const void*, DWORD, void* out, DWORD outSize,
                DWORD* returned) override {
    const char* call = code == IOCTL_USB_GET_HCD_DRIVERKEY_NAME ? "usb.hcdDriverKey"
                       : code == IOCTL_USB_GET_ROOT_HUB_NAME    ? "usb.rootHub"
                                                                : nullptr;
    // A code outside the two is refused before EnterCall, so it never counts as one of the named
    // calls.
    if (call == nullptr) return ERROR_INVALID_FUNCTION;
    std::string text;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      if (const DWORD error = EnterCall(call)) return error;
      const Section* section = FindSection(CurrentWorld(), kController, name_);
      if (section == nullptr) return ERROR_DEV_NOT_EXIST;
      text = ValueOf(*section, code == IOCTL_USB_GET_HCD_DRIVERKEY_NAME ? "driverKey" : "rootHub");
    }
    return AnswerName(text, USB_NAME_HEAD, 0, out, outSize, returned);
  }

 private:
  const std::string name_;
};

class Hub : public ServedObject {
 public:
  explicit Hub(std::string name) : name_(std::move(name)) {}

  DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                DWORD* returned) override {
    switch (code) {
      case IOCTL_USB_GET_NODE_INFORMATION:
        return NodeInformation(out, outSize, returned);
      case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
        return Connection(in, inSize, out, outSize, returned);
      case IOCTL_USB_GET_NODE_CONNECTION_NAME:
        return ConnectionText("usb.connectionName", true, in, inSize, out, outSize, returned);
      case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME:
        return ConnectionText("usb.connectionDriverKey", false, in, inSize, out, outSize, returned);
      case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
        return Descriptor(in, inSize, out, outSize, returned);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  // The hub's section, the call entered (world lock held); null with `*error` set otherwise.
  const Section* Enter(std::string_view call, DWORD* error) {
    *error = EnterCall(call);
    if (*error != ERROR_SUCCESS) return nullptr;
    const Section* hub = FindSection(CurrentWorld(), kHub, name_);
    if (hub == nullptr) *error = ERROR_DEV_NOT_EXIST;
    return hub;
  }

  // The port an input names (its first four bytes), what it holds and the device's section;
  // ERROR_INVALID_PARAMETER for a port the hub does not have (world lock held).
  DWORD Named(const Section& hub, const void* in, DWORD inSize, uint32_t* number,
              std::optional<Port>* port, const Section** device) {
    if (in == nullptr || inSize < 4) return ERROR_INVALID_PARAMETER;
    *number = GetU32(static_cast<const BYTE*>(in));
    // Ports count from 1, so zero is refused along with numbers past the count. A valid port with
    // nothing connected still succeeds with `*port` empty. `*device` is null for such a port, for
    // a connected hub and for a device whose section is absent, so callers must test it before
    // use.
    if (*number == 0 || *number > PortCount(hub)) return ERROR_INVALID_PARAMETER;
    *port = PortOf(hub, *number);
    *device =
        *port && !(*port)->hub ? FindSection(CurrentWorld(), kDevice, (*port)->name) : nullptr;
    return ERROR_SUCCESS;
  }

  DWORD NodeInformation(void* out, DWORD outSize, DWORD* returned) {
    const std::lock_guard<std::mutex> lock(WorldLock());
    DWORD error = ERROR_SUCCESS;
    const Section* hub = Enter("usb.nodeInformation", &error);
    if (hub == nullptr) return error;
    // The buffer is checked after the hub lookup, so a short buffer on a hub that is gone gives
    // ERROR_DEV_NOT_EXIST, not ERROR_INSUFFICIENT_BUFFER.
    if (out == nullptr || outSize < USB_NODE_INFORMATION_BYTES) return ERROR_INSUFFICIENT_BUFFER;
    auto* bytes = static_cast<BYTE*>(out);
    std::memset(bytes, 0, USB_NODE_INFORMATION_BYTES);
    bytes[4] = 9;     // the hub descriptor's length
    bytes[5] = 0x29;  // and type
    bytes[USB_NODE_PORTS] = static_cast<BYTE>(PortCount(*hub));
    *returned = USB_NODE_INFORMATION_BYTES;
    return ERROR_SUCCESS;
  }

  DWORD Connection(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    const std::lock_guard<std::mutex> lock(WorldLock());
    DWORD error = ERROR_SUCCESS;
    const Section* hub = Enter("usb.connection", &error);
    if (hub == nullptr) return error;
    uint32_t number = 0;
    std::optional<Port> port;
    const Section* device = nullptr;
    if (const DWORD named = Named(*hub, in, inSize, &number, &port, &device)) return named;
    if (out == nullptr || outSize < USB_CONNECTION_INFORMATION_BYTES) {
      return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* bytes = static_cast<BYTE*>(out);
    std::memset(bytes, 0, USB_CONNECTION_INFORMATION_BYTES);
    PutU32(bytes, number);
    // An empty port is a successful answer: the cleared record goes back with just the port number
    // in it, and its zero status tells it from a connected one.
    if (port) {
      BYTE* descriptor = bytes + USB_CONNECTION_DEVICE;
      descriptor[0] = 18;
      descriptor[1] = 1;
      PutU16(descriptor + 2, 0x200);
      descriptor[7] = 64;
      // A hub, or a device without a section, keeps the fixed descriptor fields but has zero for
      // vendor, product and serial index. An id whose text does not parse stays zero too.
      if (device != nullptr) {
        uint32_t id = 0;
        if (ParseNumber(ValueOf(*device, "vendor"), &id)) PutU16(descriptor + 8, id);
        if (ParseNumber(ValueOf(*device, "product"), &id)) PutU16(descriptor + 10, id);
        if (!ValueOf(*device, "serial").empty()) bytes[USB_CONNECTION_SERIAL_INDEX] = kSerialIndex;
      }
      descriptor[17] = 1;
      bytes[USB_CONNECTION_IS_HUB] = port->hub ? 1 : 0;
      PutU32(bytes + USB_CONNECTION_STATUS, USB_CONNECTED);
    }
    *returned = USB_CONNECTION_INFORMATION_BYTES;
    return ERROR_SUCCESS;
  }

  // A connected hub's name or a connected device's driver key.
  DWORD ConnectionText(std::string_view call, bool hubName, const void* in, DWORD inSize, void* out,
                       DWORD outSize, DWORD* returned) {
    std::string text;
    uint32_t number = 0;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      DWORD error = ERROR_SUCCESS;
      const Section* hub = Enter(call, &error);
      if (hub == nullptr) return error;
      std::optional<Port> port;
      const Section* device = nullptr;
      if (const DWORD named = Named(*hub, in, inSize, &number, &port, &device)) return named;
      // The port must hold the kind asked about: a hub for its name, or a device with a section
      // for its driver key. An empty port fails either way.
      if (!port || port->hub != hubName || (!hubName && device == nullptr)) {
        return ERROR_INVALID_PARAMETER;
      }
      text = hubName ? port->name : ValueOf(*device, "driverKey");
    }
    const DWORD answered = AnswerName(text, USB_CONNECTION_NAME_HEAD, USB_CONNECTION_NAME_LENGTH,
                                      out, outSize, returned);
    // The port number goes in only after AnswerName succeeds, since that proves `out` is not null
    // and is long enough. `number` was copied from the input beforehand, so the answer is right
    // even when `in` and `out` are one buffer.
    if (answered == ERROR_SUCCESS) PutU32(static_cast<BYTE*>(out), number);
    return answered;
  }

  DWORD Descriptor(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    std::string descriptor;
    {
      const std::lock_guard<std::mutex> lock(WorldLock());
      DWORD error = ERROR_SUCCESS;
      const Section* hub = Enter("usb.descriptor", &error);
      if (hub == nullptr) return error;
      uint32_t number = 0;
      std::optional<Port> port;
      const Section* device = nullptr;
      if (const DWORD named = Named(*hub, in, inSize, &number, &port, &device)) return named;
      // Named needs just the first four bytes of the input. The fields read below lie further on,
      // so the full request size is checked here first. A null device covers empty ports and hubs
      // as well.
      if (device == nullptr || inSize < USB_REQUEST_BYTES) return ERROR_INVALID_PARAMETER;
      const auto* request = static_cast<const BYTE*>(in);
      const uint32_t value = GetU16(request + USB_REQUEST_VALUE);
      // The high byte is the type and the low byte the index: 0x0302 splits into type 3 and index
      // 2.
      const uint32_t type = value >> 8;
      const uint32_t index = value & 0xFF;
      const std::string serial = ValueOf(*device, "serial");
      if (type == USB_DESCRIPTOR_CONFIGURATION && index == 0) {
        descriptor = Configuration(*device);
      } else if (type == USB_DESCRIPTOR_STRING && index == 0) {
        descriptor = std::string("\x04\x03\x09\x04", 4);  // the languages: English
      } else if (type == USB_DESCRIPTOR_STRING && index == kSerialIndex && !serial.empty() &&
                 GetU16(request + USB_REQUEST_LANGUAGE) == kEnglish) {
        std::u16string units;
        if (!Utf16FromWtf8(serial, &units)) return ERROR_INVALID_DATA;
        // The length byte counts two header bytes and two for each unit: 126 units give 2 + 252 =
        // 254, which fits in a byte, while 127 would give 256, which does not.
        units.resize(std::min<size_t>(units.size(), 126));
        descriptor.push_back(static_cast<char>(2 + 2 * units.size()));
        descriptor.push_back(static_cast<char>(USB_DESCRIPTOR_STRING));
        for (const char16_t unit : units) {
          descriptor.push_back(static_cast<char>(unit & 0xFF));
          descriptor.push_back(static_cast<char>(unit >> 8));
        }
      } else {
        return ERROR_GEN_FAILURE;  // the device stalls the request
      }
    }
    // Must come before the subtraction below, which is unsigned and would wrap for a buffer
    // shorter than the request.
    if (out == nullptr || outSize < USB_REQUEST_BYTES) return ERROR_INSUFFICIENT_BUFFER;
    const auto* request = static_cast<const BYTE*>(in);
    const size_t asked = GetU16(request + USB_REQUEST_LENGTH);
    // The shortest of the three limits wins: asking 9 bytes of a 32-byte configuration moves 9,
    // and asking 255 moves 32 if the buffer has room. A cut answer still counts as success.
    const size_t moved = std::min({asked, descriptor.size(), size_t{outSize - USB_REQUEST_BYTES}});
    auto* bytes = static_cast<BYTE*>(out);
    // The request is echoed in front of the data. memmove is needed because `in` and `out` may
    // overlap, and the length asked was read before this write for the same reason.
    std::memmove(bytes, request, USB_REQUEST_BYTES);
    std::memcpy(bytes + USB_REQUEST_BYTES, descriptor.data(), moved);
    *returned = static_cast<DWORD>(USB_REQUEST_BYTES + moved);
    return ERROR_SUCCESS;
  }

  const std::string name_;
};

}  // namespace

DWORD OpenUsbDevice(std::u16string_view name, std::shared_ptr<ServedObject>* out) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  World& world = CurrentWorld();
  const std::string text = Wtf8FromUtf16(name);
  // A name that is both a controller and a hub opens as the controller. A name that is neither is
  // refused before EnterCall, so it does not count as a "usb.open" call.
  const bool controller = FindSection(world, kController, text) != nullptr;
  if (!controller && FindSection(world, kHub, text) == nullptr) return ERROR_FILE_NOT_FOUND;
  if (const DWORD error = EnterCall("usb.open")) return error;
  if (controller) {
    *out = std::make_shared<HostController>(text);
  } else {
    *out = std::make_shared<Hub>(text);
  }
  return ERROR_SUCCESS;
}

}  // namespace w32sim
