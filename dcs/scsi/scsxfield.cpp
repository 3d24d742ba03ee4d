// Big-endian fields of CDBs, parameter lists and replies, most significant byte first.
#include "dcs/scsi.h"
#include "sup/status.h"

namespace {

// Converts between integers and big-endian byte fields, using shifts so that the host's byte order
// does not matter. The Put functions go through PutBytes and the Get functions through GetBytes;
// callers supply pointers with room for the full width. PutBytes drops the bits above the field,
// so 0x12345 stored in two bytes becomes 23 45.
void PutBytes(uint32_t value, uint32_t count, uint8_t* destination) {
  for (uint32_t i = 0; i < count; ++i) {
    destination[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
  }
}

// Bytes 12 34 give 0x12 and then 0x1234. Up to four bytes fit the result.
uint32_t GetBytes(const uint8_t* source, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value = (value << 8) | source[i];
  return value;
}

}  // namespace

uint32_t ScsPut2(uint32_t value, uint8_t* destination) {
  PutBytes(value, 2, destination);
  return SVC_OK;
}

uint32_t ScsPut3(uint32_t value, uint8_t* destination) {
  PutBytes(value, 3, destination);
  return SVC_OK;
}

uint32_t ScsPut4(uint32_t value, uint8_t* destination) {
  PutBytes(value, 4, destination);
  return SVC_OK;
}

// Writes sixteen bytes from four words, with words[0] as the most significant.
uint32_t ScsPut16(const uint32_t* words, uint8_t* destination) {
  for (uint32_t i = 0; i < 4; ++i) PutBytes(words[i], 4, destination + 4 * i);
  return SVC_OK;
}

uint32_t ScsGet2(const uint8_t* source, uint32_t* value) {
  *value = GetBytes(source, 2);
  return SVC_OK;
}

uint32_t ScsGet3(const uint8_t* source, uint32_t* value) {
  *value = GetBytes(source, 3);
  return SVC_OK;
}

uint32_t ScsGet4(const uint8_t* source, uint32_t* value) {
  *value = GetBytes(source, 4);
  return SVC_OK;
}

// Splits eight bytes into two words, the high half in words[0].
uint32_t ScsGet8(const uint8_t* source, uint32_t* words) {
  for (uint32_t i = 0; i < 2; ++i) words[i] = GetBytes(source + 4 * i, 4);
  return SVC_OK;
}

// Reads sixteen bytes, not thirty-two, into four words: the counterpart of ScsPut16.
uint32_t ScsGet32(const uint8_t* source, uint32_t* words) {
  for (uint32_t i = 0; i < 4; ++i) words[i] = GetBytes(source + 4 * i, 4);
  return SVC_OK;
}
