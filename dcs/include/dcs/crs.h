// The encryption driver's call interface as its clients use it: the instance class, the
// commands of group 0x0b with their variant arguments, the registration words an instance
// offers, the statuses, and the domain passphrase setting that driver and client both read.
//
// The media record handed to the driver is the 4,540-byte DCSMED in its wire form (dcs/media.h):
// kind 52, algorithm 56, key bits 64, passphrase 72 (384 bytes), identifier = media GUID 2056.
#pragma once

#include <cstdint>

enum : uint32_t {
  CRS_DRIVER_CLASS = 0x506,
  // Registration words of an instance: what it offers to the client's choice.
  CRS_REG_ALGORITHM = 8,
  CRS_REG_KIND = 9,
  CRS_REG_LEVEL = 10,
  // Encryption modes of a medium (DCSMED 52) and kinds of an instance.
  CRS_MODE_NONE = 0,
  CRS_MODE_SOFTWARE = 1,
  CRS_MODE_HARDWARE = 2,
  // Context directions.
  CRS_ENCODE = 0,
  CRS_DECODE = 1,
  // Variant type of the driver context reference: a pointer to a 64-bit word the driver fills.
  CRS_VT_CONTEXT = 116,
};

// Commands (CRS_IOCMD), arguments in variant order.
enum : uint32_t {
  CRS_IOCMD_CREATE_IMAGE = 0xb000000,       // 107 record, 5 size, 102 image buffer
  CRS_IOCMD_VALIDATE = 0xb000001,           // 5 size, 102 image, 110 passphrase, 5 size, 110 hint
  CRS_IOCMD_DECODE_IMAGE = 0xb000002,       // 5 size, 102 image, 107 record to fill
  CRS_IOCMD_MAKE_CONTEXT = 0xb020003,       // 107 record, 5 direction, 116 context
  CRS_IOCMD_RELEASE_CONTEXT = 0xb000004,    // 116 context
  CRS_IOCMD_DECRYPT = 0xb000005,            // 107 context, 5 block, 5 unit size, 5 length, 102
  CRS_IOCMD_ENCRYPT = 0xb000006,            // as decrypt
  CRS_IOCMD_NEXT_HARDWARE_KEY = 0xb000007,  // 107 context, 5, 5 size, 102 key buffer
};

enum : uint32_t {
  CRS_STATUS_BAD_ARGUMENT = 6001,
  CRS_STATUS_NO_DRIVER = 6003,
  CRS_STATUS_NO_ALGORITHM = 6008,
  CRS_STATUS_NO_CONTEXT = 6009,
  CRS_STATUS_TOOLKIT = 6012,
  CRS_STATUS_WRONG_PASSPHRASE = 6026,
  CRS_STATUS_BAD_VERSION = 6031,
  CRS_STATUS_BAD_DIRECTION = 6032,
};

// The domain passphrase is mixed into every key; every node must hold the same one. It is a
// setting of the system profile whose default is the installation's fixed value, read only
// inside the process, wiped after use and never traced.
enum : uint32_t {
  CRS_DOMAIN_PASSPHRASE_LENGTH = 126,
  CRS_DOMAIN_PASSPHRASE_BYTES = 384,  // room for a configured one with its terminator
};
inline constexpr char kCrsSettingsSection[] = "encryptionSettings";
inline constexpr char kCrsDomainPassphraseKey[] = "domainPassphrase";
inline constexpr char kCrsDefaultDomainPassphrase[] =
    "OBAGBKLGLMLPGBEBKMBFIEJOAEDMDIHHBJDEDHHANKLJGMKBDCDJMJJDJBGCIPJ"
    "DLMKLKHFDPIDLHGBKKDCMKJABJHAJHFBPOJDFANOBDCDEABCGDLEJBLKLGPFDDN";
static_assert(sizeof kCrsDefaultDomainPassphrase == CRS_DOMAIN_PASSPHRASE_LENGTH + 1);
