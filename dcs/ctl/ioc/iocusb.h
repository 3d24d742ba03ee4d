// The readers of the USB walk's answers, apart from the controller so that a fuzz target can
// drive them over arbitrary bytes. Each takes the bytes the control returned and refuses, with
// 122, an answer that does not hold what it claims.
//
// Name answers (a host controller's driver key and root hub name; a port's hub name and
// driver key), little-endian:
//   head-4 4 ActualLength (the bytes of the whole answer)   head  UTF-16 name, terminated
// where head is 4 for a host controller's answers and 8 for a port's (its index first).
// Configuration descriptor: descriptors one after another, each +0 1 length, +1 1 type; an
// interface descriptor (type 4) has its class at +5. String descriptor: +0 1 length, +1 1 type
// (3), +2 UTF-16 text.
#pragma once

#include <cstdint>

enum : uint32_t {
  IOC_USB_NAME_HEAD = 4,
  IOC_USB_CONNECTION_NAME_HEAD = 8,
  IOC_USB_REQUEST_BYTES = 12,  // a descriptor request's head before the descriptor
  IOC_USB_TYPE_CONFIGURATION = 2,
  IOC_USB_CONFIGURATION_HEAD = 9,
  IOC_USB_CONFIGURATION_TOTAL = 2,
  IOC_USB_TYPE_INTERFACE = 4,
  IOC_USB_INTERFACE_CLASS = 5,
  IOC_USB_CLASS_MASS_STORAGE = 8,
  IOC_USB_TYPE_STRING = 3,
  IOC_ST_USB_UNREADABLE = 122,
};

// The whole answer's length an answer of a name's length tells (`head` and at least the
// terminator, at most `most` bytes); 0 or 122.
uint32_t PrvIocUsbNameLength(const uint8_t* answer, uint32_t returned, uint32_t head, uint32_t most,
                             uint32_t* actual);
// The name of a whole answer as UTF-8 into `name` (`capacity` bytes with the terminator): the
// answer's ActualLength must be what was returned and the name end within it; 0 or 122 (also
// for a name that does not fit, which is never cut).
uint32_t PrvIocUsbReadName(const uint8_t* answer, uint32_t returned, uint32_t head, char* name,
                           uint32_t capacity);
// The total length a configuration descriptor's header tells: the header whole, the total at
// least the header; 0 or 122.
uint32_t PrvIocUsbConfigurationTotal(const uint8_t* header, uint32_t returned, uint32_t* total);
// Whether the configuration's descriptors, walked by their lengths, hold an interface of the
// mass-storage class before one of length below 2 or past `size` ends the walk.
bool PrvIocUsbIsMassStorage(const uint8_t* configuration, uint32_t size);
// A string descriptor's text (to its first zero unit) as UTF-8 into `text` (`capacity` bytes
// with the terminator); 0, or
// 122 for an answer of one byte or less, another type, a length past the answer or a text that
// does not fit.
uint32_t PrvIocUsbReadString(const uint8_t* descriptor, uint32_t returned, char* text,
                             uint32_t capacity);
