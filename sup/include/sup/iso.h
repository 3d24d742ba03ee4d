// ISO 9660 (ECMA-119) field encodings and the ready-made header of a CD image that holds one
// file "IMAGE.DAT", bootable (El Torito, hard-disk emulation) or not.
//
// Numeric forms: 721 16-bit little-endian, 722 16-bit big-endian, 723 both (LE then BE);
// 731, 732, 733 the same for 32 bits.
//
// Header layout (sectors of 2048 bytes; uncovered bytes are left as the caller cleared them):
//   sector 15  boot catalog: validation entry (0-31), default entry (32-63)   [bootable only]
//   sector 16  primary volume descriptor
//   sector 17  El Torito boot record [bootable] / descriptor set terminator [non-bootable]
//   sector 18  descriptor set terminator                                     [bootable only]
//   sector 19  type-L path table, sector 20 type-M path table
//   sector 21  root directory: ".", "..", "IMAGE.DAT"
//   sector 22  the file's data, written by the caller
#pragma once

#include "sup/base.h"

enum : uint32_t {
  SVC_ISO_SECTOR_BYTES = 2048,
  SVC_ISO_HEADER_SECTORS = 22,
  SVC_ISO_HEADER_BYTES = 0xB000,
  SVC_ISO_FIELD_DATA_BYTES = 16,
};

// One row of a header table: the byte position in the header (16-bit little-endian) and the
// 16 bytes to place there. A row with position 0 ends the table.
struct _tagISOFIELD {
  uint8_t position[2];
  uint8_t data[SVC_ISO_FIELD_DATA_BYTES];
};
static_assert(sizeof(_tagISOFIELD) == 18);
typedef _tagISOFIELD SVC_ISO_FIELD;

// Setters write the value in their form and return 0.
SUP_EXPORT uint32_t SvcSetISO721(uint8_t* field, uint16_t value);
SUP_EXPORT uint32_t SvcSetISO722(uint8_t* field, uint16_t value);
SUP_EXPORT uint32_t SvcSetISO723(uint8_t* field, uint16_t value);
SUP_EXPORT uint32_t SvcSetISO731(uint8_t* field, uint32_t value);
SUP_EXPORT uint32_t SvcSetISO732(uint8_t* field, uint32_t value);
SUP_EXPORT uint32_t SvcSetISO733(uint8_t* field, uint32_t value);
SUP_EXPORT uint16_t SvcGetISO721(const uint8_t* field);
SUP_EXPORT uint16_t SvcGetISO722(const uint8_t* field);
SUP_EXPORT uint32_t SvcGetISO731(const uint8_t* field);
SUP_EXPORT uint32_t SvcGetISO732(const uint8_t* field);

// Fills count bytes (the count is 8 bits wide); 0.
SUP_EXPORT uint32_t SvcISOFill(uint8_t* buffer, uint8_t fill, uint8_t count);

// Text into a field of length bytes, padded with blanks, never terminated inside the field.
// a- and d-strings replace a byte outside their set by its upper-case form, or by "_" when
// that is outside too; e-strings copy bytes unchanged. 0.
SUP_EXPORT uint32_t SvcSetISO_A_String(uint8_t* field, uint32_t length, const char* text);
SUP_EXPORT uint32_t SvcSetISO_D_String(uint8_t* field, uint32_t length, const char* text);
SUP_EXPORT uint32_t SvcSetISO_E_String(uint8_t* field, uint32_t length, const char* text);
// Copies the field into buffer (length + 1 bytes), terminates it and trims blanks and tabs
// at both ends; 0.
SUP_EXPORT uint32_t SvcGetISO_String(const uint8_t* field, uint32_t length, char* buffer);

// The built-in header tables; 0.
SUP_EXPORT uint32_t SvcGetISOBootImage(const SVC_ISO_FIELD** table);
SUP_EXPORT uint32_t SvcGetISONonBootImage(const SVC_ISO_FIELD** table);

// Fills a cleared buffer of SVC_ISO_HEADER_BYTES with the chosen table, points the boot
// catalog and the boot image at the base sector where the header lies on the medium, and
// writes the label (a 32-byte e-string; none keeps the table's) as the volume identifier.
// *size becomes SVC_ISO_HEADER_BYTES; 0.
SUP_EXPORT uint32_t SvcGetISOHeader(uint8_t* buffer, uint32_t base, uint32_t bootable,
                                    const char* label, uint32_t* size);
