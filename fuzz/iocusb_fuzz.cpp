// Fuzzes the Windows pass-through controller's readers of the USB walk's answers with arbitrary
// bytes: names, configuration descriptors and string descriptors end on every input and read
// nothing past the answer (the input is copied to a buffer of exactly its size), a name or
// text read is terminated within its room and read again alike into exactly its room but not
// into less, and a configuration that holds a mass-storage interface within a prefix holds it
// whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "iocusb.h"

namespace {

constexpr uint32_t kRoom = 512;
constexpr uint32_t kMostName = 4096;

void Require(bool condition) {
  if (!condition) std::abort();
}

// A text read into `room` bytes is read again alike into exactly its length and its terminator,
// and refused with one byte less.
template <class Reader>
void RequireExactRoom(Reader read, const char* text) {
  const size_t length = std::strlen(text);
  Require(length < kRoom);
  char again[kRoom];
  Require(read(again, static_cast<uint32_t>(length + 1)) == 0);
  Require(std::strcmp(again, text) == 0);
  if (length > 0) Require(read(again, static_cast<uint32_t>(length)) == IOC_ST_USB_UNREADABLE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const auto bytes = static_cast<uint32_t>(size);
  // One byte more than the input, so an empty input still has an address to hand over.
  const auto answer = std::make_unique<uint8_t[]>(size + 1);
  if (size != 0) std::memcpy(answer.get(), data, size);
  const uint8_t* at = answer.get();
  for (const uint32_t head :
       {uint32_t{IOC_USB_NAME_HEAD}, uint32_t{IOC_USB_CONNECTION_NAME_HEAD}}) {
    uint32_t actual = 0;
    const uint32_t told = PrvIocUsbNameLength(at, bytes, head, kMostName, &actual);
    Require(told == 0 || told == IOC_ST_USB_UNREADABLE);
    Require(told != 0 || (actual >= head + 2 && actual <= kMostName));
    char name[kRoom];
    const uint32_t read = PrvIocUsbReadName(at, bytes, head, name, sizeof name);
    Require(read == 0 || read == IOC_ST_USB_UNREADABLE);
    if (read == 0) {
      RequireExactRoom(
          [&](char* out, uint32_t room) { return PrvIocUsbReadName(at, bytes, head, out, room); },
          name);
    } else {
      Require(name[0] == 0);
    }
  }
  uint32_t total = 0;
  const uint32_t header = PrvIocUsbConfigurationTotal(at, bytes, &total);
  Require(header == 0 || header == IOC_ST_USB_UNREADABLE);
  Require(header != 0 || (bytes == IOC_USB_CONFIGURATION_HEAD && total >= bytes));
  const bool whole = PrvIocUsbIsMassStorage(at, bytes);
  Require(!PrvIocUsbIsMassStorage(at, bytes / 2) || whole);
  char text[kRoom];
  const uint32_t string = PrvIocUsbReadString(at, bytes, text, sizeof text);
  Require(string == 0 || string == IOC_ST_USB_UNREADABLE);
  if (string == 0) {
    RequireExactRoom(
        [&](char* out, uint32_t room) { return PrvIocUsbReadString(at, bytes, out, room); }, text);
  } else {
    Require(text[0] == 0);
  }
  return 0;
}
