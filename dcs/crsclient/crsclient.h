// The encryption services client: finds an encryption driver instance (class 0x506) for a
// medium, keeps an encryption context per open drive, encrypts and decrypts buffers in place,
// and passes key images and passphrases to the driver. Compiled into every module that uses
// it; the calls run on the caller's thread.
#pragma once

#include <cstdint>

#include "dcs/crs.h"
#include "dcs/media.h"
#include "sup/base.h"
#include "sup/module.h"

// The record behind a context handle (HANDLE_TYPE_CRS). The driver instance stays pinned for
// the context's life.
struct CRS_CONTEXT_RECORD {
  SVC_HANDLE driverHandle;
  _tagSYSINS* driver;
  uint64_t driverContext;  // the driver's own value
};

// A context for the medium's encryption mode and algorithm. The open mode's low byte chooses
// the direction: 1 read decodes, 2 and 3 (append, overwrite) encode, any other 6001. No
// instance offering the algorithm (software mode) or the mode: 6008. *context is 0 until the
// context is ready; a failure leaves no handle and no pin behind.
[[nodiscard]] uint32_t PrvCrsAllocateContext(const DCSMED* media, uint32_t openMode,
                                             SVC_HANDLE* context);
// Waits for the transfers that pin the context, then lets the driver drop its part; the
// driver's answer. If the handle cannot be withdrawn, that status and nothing released.
// Clears *context once released; 0 for a null or 0 handle.
[[nodiscard]] uint32_t PrvCrsReleaseContext(SVC_HANDLE* context);

// In place over `length` bytes in units of `unitSize` bytes numbered from `blockPosition`.
// 6009 without a context or without a driver.
[[nodiscard]] uint32_t PrvCrsEncodeBuffer(const CRS_CONTEXT_RECORD* context, uint32_t blockPosition,
                                          uint32_t unitSize, uint32_t length, uint8_t* buffer);
[[nodiscard]] uint32_t PrvCrsDecodeBuffer(const CRS_CONTEXT_RECORD* context, uint32_t blockPosition,
                                          uint32_t unitSize, uint32_t length, uint8_t* buffer);
// The same with the context pinned for the call; a handle that cannot be pinned gives 6009.
[[nodiscard]] uint32_t PrvCrsEncodeBufferByHandle(SVC_HANDLE context, uint32_t blockPosition,
                                                  uint32_t unitSize, uint32_t length,
                                                  uint8_t* buffer);
[[nodiscard]] uint32_t PrvCrsDecodeBufferByHandle(SVC_HANDLE context, uint32_t blockPosition,
                                                  uint32_t unitSize, uint32_t length,
                                                  uint8_t* buffer);
[[nodiscard]] uint32_t PrvCrsGetNextHardwareKey(const CRS_CONTEXT_RECORD* context, uint32_t number,
                                                uint32_t size, uint8_t* key);

// Key images and passphrase checks go to the first encryption driver instance; none: 6003.
[[nodiscard]] uint32_t PrvCrsCreateCRSIMG(const DCSMED* media, uint32_t size, uint8_t* image);
// Fills the record's kind, algorithm and key size from the image.
[[nodiscard]] uint32_t PrvCrsDecodeCRSIMG(uint32_t size, const uint8_t* image, DCSMED* media);
[[nodiscard]] uint32_t PrvCrsValidatePassphrase(uint32_t size, const uint8_t* image,
                                                const char* passphrase, uint32_t hintSize,
                                                char* hint);
uint32_t PrvCrsIsCrsAvailable(void);
// The stored form of the domain passphrase, from the system profile ("encryptionSettings",
// "domainPassphrase", default the installation's value), into the caller's buffer of at least
// CRS_DOMAIN_PASSPHRASE_BYTES (else 36). The caller wipes it after use.
[[nodiscard]] uint32_t PrvCrsGetDomainPassphrase(uint32_t size, char* buffer);
