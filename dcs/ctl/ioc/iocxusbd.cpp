// The readers of the USB walk's answers: names, configuration and string descriptors, each
// checked against the bytes returned, so that a hub or device that answers damage is passed
// over rather than read past.
#include <cstddef>

#include "iocusb.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

// The UTF-16LE units at `from` (`units` of them) as UTF-8 into `out`, terminated; false when
// they do not fit or hold a surrogate without its pair.
bool Utf8FromUnits(const uint8_t* from, uint32_t units, char* out, uint32_t capacity) {
  uint32_t at = 0;
  const auto put = [&](uint32_t byte) {
    if (at + 1 >= capacity) return false;
    out[at++] = static_cast<char>(byte);
    return true;
  };
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t code = bytes::GetU16(from + 2 * i);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= units) return false;
      const uint32_t low = bytes::GetU16(from + 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    bool fits = true;
    if (code < 0x80) {
      fits = put(code);
    } else if (code < 0x800) {
      fits = put(0xC0 | code >> 6) && put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      fits =
          put(0xE0 | code >> 12) && put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    } else {
      fits = put(0xF0 | code >> 18) && put(0x80 | ((code >> 12) & 0x3F)) &&
             put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    }
    if (!fits) return false;
  }
  if (capacity == 0) return false;
  out[at] = 0;
  return true;
}

}  // namespace

uint32_t PrvIocUsbNameLength(const uint8_t* answer, uint32_t returned, uint32_t head, uint32_t most,
                             uint32_t* actual) {
  if (answer == nullptr || actual == nullptr || head < 4) return SVC_BAD_ARGUMENT;
  *actual = 0;
  if (returned < head) return IOC_ST_USB_UNREADABLE;
  const uint32_t length = bytes::GetU32(answer + head - 4);
  if (length < head + 2 || length > most) return IOC_ST_USB_UNREADABLE;
  *actual = length;
  return SVC_OK;
}

uint32_t PrvIocUsbReadName(const uint8_t* answer, uint32_t returned, uint32_t head, char* name,
                           uint32_t capacity) {
  if (answer == nullptr || name == nullptr || capacity == 0 || head < 4) return SVC_BAD_ARGUMENT;
  name[0] = 0;
  if (returned < head + 2 || bytes::GetU32(answer + head - 4) != returned) {
    return IOC_ST_USB_UNREADABLE;
  }
  const uint32_t units = (returned - head) / 2;
  for (uint32_t i = 0; i < units; ++i) {
    if (bytes::GetU16(answer + head + 2 * i) != 0) continue;
    if (Utf8FromUnits(answer + head, i, name, capacity)) return SVC_OK;
    name[0] = 0;
    return IOC_ST_USB_UNREADABLE;
  }
  return IOC_ST_USB_UNREADABLE;
}

uint32_t PrvIocUsbConfigurationTotal(const uint8_t* header, uint32_t returned, uint32_t* total) {
  if (header == nullptr || total == nullptr) return SVC_BAD_ARGUMENT;
  *total = 0;
  if (returned != IOC_USB_CONFIGURATION_HEAD) return IOC_ST_USB_UNREADABLE;
  const uint32_t told = bytes::GetU16(header + IOC_USB_CONFIGURATION_TOTAL);
  if (header[0] < 2 || told < IOC_USB_CONFIGURATION_HEAD) return IOC_ST_USB_UNREADABLE;
  *total = told;
  return SVC_OK;
}

bool PrvIocUsbIsMassStorage(const uint8_t* configuration, uint32_t size) {
  if (configuration == nullptr) return false;
  uint32_t offset = 0;
  while (size - offset >= 2) {
    const uint32_t length = configuration[offset];
    if (length < 2 || length > size - offset) return false;
    if (configuration[offset + 1] == IOC_USB_TYPE_INTERFACE && length > IOC_USB_INTERFACE_CLASS &&
        configuration[offset + IOC_USB_INTERFACE_CLASS] == IOC_USB_CLASS_MASS_STORAGE) {
      return true;
    }
    offset += length;
  }
  return false;
}

uint32_t PrvIocUsbReadString(const uint8_t* descriptor, uint32_t returned, char* text,
                             uint32_t capacity) {
  if (descriptor == nullptr || text == nullptr || capacity == 0) return SVC_BAD_ARGUMENT;
  text[0] = 0;
  if (returned <= 1) return IOC_ST_USB_UNREADABLE;
  const uint32_t length = descriptor[0];
  if (length < 2 || length > returned || descriptor[1] != IOC_USB_TYPE_STRING) {
    return IOC_ST_USB_UNREADABLE;
  }
  // A zero unit ends the text, as it would end the text read.
  uint32_t units = 0;
  while (units < (length - 2) / 2 && bytes::GetU16(descriptor + 2 + 2 * units) != 0) ++units;
  if (Utf8FromUnits(descriptor + 2, units, text, capacity)) return SVC_OK;
  text[0] = 0;
  return IOC_ST_USB_UNREADABLE;
}
