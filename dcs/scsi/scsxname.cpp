// Names of SCSI devices from their inquiry data and unit serial number page.
#include <cstdio>
#include <cstring>

#include "dcs/scsi.h"
#include "sup/status.h"

namespace {

// Builds printable device names from the fixed-width inquiry fields, followed by the serial number
// or, without one, the address. AppendCleaned filters device bytes into text and Append bounds
// each write, so a long name is cut rather than refused. ScsBuildDeviceName extracts the serial
// through ScsIsSerialNumberValid and passes it, or an empty string, to ScsBuildDeviceNameEx.
constexpr uint32_t kSerialMinimum = 3;
constexpr uint32_t kSerialMaximum = 24;
// The serial text follows a four-byte page header whose last byte is its length.
constexpr uint32_t kSerialStart = 4;

// Appends text to a terminated destination of `capacity` bytes, cut to it.
void Append(char* destination, uint32_t capacity, const char* text, size_t count) {
  const size_t used = std::strlen(destination);
  if (used + 1 >= capacity) return;
  // One byte is reserved for the terminator: with capacity 8 and five characters present, two more
  // fit.
  const size_t room = capacity - 1 - used;
  const size_t n = count < room ? count : room;
  std::memcpy(destination + used, text, n);
  destination[used + n] = '\0';
}

void Trim(char* text, bool tabs) {
  auto blank = [&](char c) { return c == ' ' || (tabs && c == '\t'); };
  size_t start = 0;
  size_t end = std::strlen(text);
  while (start < end && blank(text[start])) ++start;
  while (end > start && blank(text[end - 1])) --end;
  // The ranges overlap when leading blanks are dropped, hence memmove. A text of blanks alone ends
  // up empty.
  std::memmove(text, text + start, end - start);
  text[end - start] = '\0';
}

// Skips leading blanks, stops at a zero byte, drops control and high bytes, and folds runs of
// blanks into one.
void AppendCleaned(char* destination, uint32_t capacity, const uint8_t* field, uint32_t length) {
  uint32_t at = 0;
  while (at < length && field[at] == ' ') ++at;
  bool lastBlank = false;
  for (; at < length && field[at] != 0; ++at) {
    const uint8_t c = field[at];
    if (c < 32 || c > 127) continue;
    if (c == ' ' && lastBlank) continue;
    lastBlank = c == ' ';
    const char ch = static_cast<char>(c);
    Append(destination, capacity, &ch, 1);
  }
  // This trims the whole destination, not just the new part, so a separator added before an empty
  // field goes away again.
  Trim(destination, false);
}

}  // namespace

uint32_t ScsBuildDeviceNameEx(char* name, uint32_t capacity, const uint32_t* address,
                              const uint8_t* inquiry, const char* serial) {
  if (name == nullptr || capacity == 0 || address == nullptr || inquiry == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  name[0] = '\0';
  // The vendor is in bytes 8 to 15 and the product in 16 to 31, so the inquiry data must hold at
  // least 32 bytes.
  AppendCleaned(name, capacity, inquiry + 8, 8);
  Append(name, capacity, " ", 1);
  AppendCleaned(name, capacity, inquiry + 16, 16);
  Append(name, capacity, " ", 1);
  char tail[96];
  if (serial != nullptr && serial[0] != '\0') {
    std::snprintf(tail, sizeof tail, "(Serial Number %s)", serial);
  } else {
    std::snprintf(tail, sizeof tail, "(%ld.%ld.%ld.%ld)", static_cast<long>(address[0]),
                  static_cast<long>(address[1]), static_cast<long>(address[2]),
                  static_cast<long>(address[3]));
  }
  Append(name, capacity, tail, std::strlen(tail));
  return SVC_OK;
}

uint32_t ScsBuildDeviceName(char* name, uint32_t capacity, const uint32_t* address,
                            const uint8_t* inquiry, const uint8_t* serialPage,
                            uint32_t pageLength) {
  char serial[kSerialMaximum + 1] = {};
  if (ScsIsSerialNumberValid(serialPage, pageLength, serial, sizeof serial) == 0) {
    serial[0] = '\0';
  }
  return ScsBuildDeviceNameEx(name, capacity, address, inquiry, serial);
}

// Returns 1 or 0, not a status. The cleaned serial is copied out if serial is given, cut to
// capacity.
uint32_t ScsIsSerialNumberValid(const uint8_t* serialPage, uint32_t pageLength, char* serial,
                                uint32_t capacity) {
  if (serialPage == nullptr || pageLength < kSerialStart) return 0;
  const uint32_t length = serialPage[3];
  if (length < kSerialMinimum || length > kSerialMaximum) return 0;
  // The earlier check against kSerialStart keeps this subtraction from wrapping. A page of 10
  // bytes that announces 8 has 6 left and is refused.
  if (pageLength - kSerialStart < length) return 0;
  char text[kSerialMaximum + 1] = {};
  AppendCleaned(text, sizeof text, serialPage + kSerialStart, length);
  if (text[0] == '\0') return 0;
  if (serial != nullptr && capacity > 0) {
    serial[0] = '\0';
    Append(serial, capacity, text, std::strlen(text));
  }
  return 1;
}

uint32_t ScsPrepareInquiryData(uint8_t* inquiry) {
  if (inquiry == nullptr) return SVC_BAD_ARGUMENT;
  // Covers the vendor and product fields. Slashes become blanks, which AppendCleaned later folds
  // or trims.
  for (uint32_t at = 8; at < 32; ++at) {
    if (inquiry[at] == '\\' || inquiry[at] == '/') inquiry[at] = ' ';
  }
  return SVC_OK;
}

// Takes at most 255 characters, up to a zero byte, and trims blanks and tabs. With replace at 0
// the text is appended, so the destination must already be terminated.
uint32_t ScsGetString(char* destination, uint32_t capacity, const uint8_t* source, uint32_t length,
                      uint32_t replace) {
  if (destination == nullptr || capacity == 0 || source == nullptr) return SVC_BAD_ARGUMENT;
  char text[256] = {};
  uint32_t count = 0;
  while (count < length && count < sizeof text - 1 && source[count] != 0) {
    text[count] = static_cast<char>(source[count]);
    ++count;
  }
  Trim(text, true);
  if (replace != 0) destination[0] = '\0';
  Append(destination, capacity, text, std::strlen(text));
  return SVC_OK;
}
