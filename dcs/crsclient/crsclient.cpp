// The encryption services client: contexts over a pinned encryption driver instance, buffer
// transforms in place, and key images and passphrase checks by the first driver instance.
//
// The media record goes to the driver in its wire form in a buffer of the call's own; it holds
// the medium's passphrase, so it is wiped on every path before the buffer goes. Nothing here
// traces a passphrase, a key or a record.
#include "crsclient.h"

#include <openssl/crypto.h>

#include <cstring>

#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace {

constexpr char kContextTag[] = "Sup: Encryption services context";
// Just the low byte chooses the direction, so an open mode of 0x0102 counts as 2, append, and
// gives CRS_ENCODE.
constexpr uint32_t kOpenModeMask = 0xFF;
constexpr uint32_t kOpenRead = 1;
constexpr uint32_t kOpenAppend = 2;
constexpr uint32_t kOpenOverwrite = 3;

// The wire form of a media record for one driver call, wiped when it goes.
class MediaBytes {
 public:
  MediaBytes() = default;
  // Not copyable, so that the passphrase inside stays in one buffer with one owner.
  MediaBytes(const MediaBytes&) = delete;
  MediaBytes& operator=(const MediaBytes&) = delete;
  // OPENSSL_cleanse rather than memset, because a compiler may drop a memset on memory that is
  // about to go out of scope.
  ~MediaBytes() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

  [[nodiscard]] uint32_t From(const DCSMED* media) {
    return DcsClsPut_DCSMED(media, sizeof bytes_, bytes_);
  }
  // Reads back whatever the driver left in the bytes. It has a use only after a call that changes
  // the record in place, as the image decode does.
  [[nodiscard]] uint32_t To(DCSMED* media) const {
    return DcsClsGet_DCSMED(bytes_, sizeof bytes_, media);
  }
  uint8_t* data() { return bytes_; }

 private:
  uint8_t bytes_[DCS_MEDIA_RECORD_BYTES] = {};
};

SVC_VARIANT Number(uint32_t value) {
  SVC_VARIANT variant{};
  variant.type = SVC_VT_NUMBER;
  variant.value.u32 = value;
  return variant;
}

// The variant has one non-const pointer field for input and output alike, hence the cast. It holds
// the address and no copy, so what it points to must live until the driver call returns.
SVC_VARIANT Pointer(uint32_t type, const void* pointer) {
  SVC_VARIANT variant{};
  variant.type = type;
  variant.value.pointer = const_cast<void*>(pointer);
  return variant;
}

// On a bad mode *direction is left untouched, so callers must test the status before using it.
uint32_t DirectionOf(uint32_t openMode, uint32_t* direction) {
  switch (openMode & kOpenModeMask) {
    case kOpenRead:
      *direction = CRS_DECODE;
      return SVC_OK;
    case kOpenAppend:
    case kOpenOverwrite:
      *direction = CRS_ENCODE;
      return SVC_OK;
    default:
      return CRS_STATUS_BAD_ARGUMENT;
  }
}

// A software medium takes a software instance of its algorithm: the hardware instance, whose
// algorithm word is 0, must not answer for a software record whose algorithm is unknown.
bool Offers(_tagSYSINS* instance, const DCSMED* media) {
  if (SvcIsInstanceRunning(instance) == 0) return false;
  uint32_t kind = 0;
  if (SvcGetRegistrationInfo(instance, CRS_REG_KIND, &kind) != SVC_OK) return false;
  // For a medium not in software mode the instance's kind alone decides, and the algorithm is not
  // compared.
  if (media->encryptionMode != CRS_MODE_SOFTWARE) return kind == media->encryptionMode;
  uint32_t algorithm = 0;
  if (kind != CRS_MODE_SOFTWARE ||
      SvcGetRegistrationInfo(instance, CRS_REG_ALGORITHM, &algorithm) != SVC_OK) {
    return false;
  }
  // The test for 0 matters when both sides are 0: they would compare equal and an instance without
  // an algorithm would match.
  return algorithm != 0 && algorithm == media->encryptionAlgorithm;
}

// The first running encryption driver instance that offers the medium's algorithm or mode,
// left pinned; every other instance is unpinned again.
uint32_t FindDriver(const DCSMED* media, SVC_HANDLE* handle, _tagSYSINS** driver) {
  // The cursor starts at 0 and each call moves it on, so a `continue` below goes to the next
  // instance and cannot repeat the same one.
  SVC_HANDLE next = 0;
  while (SvcGetNextHandle(HANDLE_TYPE_INSTANCE, &next) == SVC_OK && next != 0) {
    uint32_t type = 0;
    // The class is read by handle before pinning, so instances of other classes are never pinned
    // by this search.
    if (SvcGetInstanceTypeByHandle(next, &type) != SVC_OK || type != CRS_DRIVER_CLASS) continue;
    void* object = nullptr;
    // An instance that cannot be pinned is passed over and the search goes on.
    if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, next, &object) != SVC_OK) continue;
    auto* instance = static_cast<_tagSYSINS*>(object);
    if (Offers(instance, media)) {
      *handle = next;
      *driver = instance;
      return SVC_OK;
    }
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, next, &object));
  }
  return CRS_STATUS_NO_ALGORITHM;
}

// Undoes the pin a successful FindDriver left, once per success. The local copy is there because
// the call takes the address of a pointer, which keeps the caller's own pointer out of its reach.
void Unpin(SVC_HANDLE handle, _tagSYSINS* driver) {
  void* object = driver;
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object));
}

// The driver hands back its context through the address of record->driverContext, so
// record->driver must be set before and the record must outlive the call. The media bytes are
// wiped on return and are valid for the driver during the call only.
uint32_t SendMakeContext(CRS_CONTEXT_RECORD* record, const DCSMED* media, uint32_t direction) {
  MediaBytes bytes;
  uint32_t status = bytes.From(media);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[] = {Pointer(SVC_VT_POINTER, bytes.data()), Number(direction),
                             Pointer(CRS_VT_CONTEXT, &record->driverContext)};
  return SvcCallDriver(record->driver, CRS_IOCMD_MAKE_CONTEXT, arguments);
}

// Here the driver gets the context value itself, as a pointer argument. Making and releasing a
// context pass the address of the field instead, under CRS_VT_CONTEXT; the two forms must not be
// mixed up.
uint32_t Transform(uint32_t command, const CRS_CONTEXT_RECORD* context, uint32_t blockPosition,
                   uint32_t unitSize, uint32_t length, uint8_t* buffer) {
  if (context == nullptr || context->driver == nullptr) return CRS_STATUS_NO_CONTEXT;
  SVC_VARIANT arguments[] = {
      Pointer(SVC_VT_POINTER,
              reinterpret_cast<void*>(static_cast<uintptr_t>(context->driverContext))),
      Number(blockPosition), Number(unitSize), Number(length), Pointer(SVC_VT_PUINT8, buffer)};
  return SvcCallDriver(context->driver, command, arguments);
}

uint32_t TransformByHandle(uint32_t command, SVC_HANDLE context, uint32_t blockPosition,
                           uint32_t unitSize, uint32_t length, uint8_t* buffer) {
  void* object = nullptr;
  if (context == 0 || SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object) != SVC_OK) {
    return CRS_STATUS_NO_CONTEXT;
  }
  uint32_t status = Transform(command, static_cast<const CRS_CONTEXT_RECORD*>(object),
                              blockPosition, unitSize, length, buffer);
  // The pin is dropped whatever the transform returned, since PrvCrsReleaseContext would otherwise
  // wait on it without end. The transform's status is the one reported.
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_CRS, context, &object));
  return status;
}

// Yields a handle without a pin or a pointer, so callers go through SvcCallDriverByHandle. Unlike
// FindDriver it matches no medium, and any failure of the lookup becomes CRS_STATUS_NO_DRIVER.
uint32_t FirstDriver(SVC_HANDLE* driver) {
  if (SvcFindInstanceEx(nullptr, nullptr, nullptr, nullptr, nullptr, INSTANCE_ANY, CRS_DRIVER_CLASS,
                        INSTANCE_ANY, nullptr, 0, driver) != SVC_OK) {
    return CRS_STATUS_NO_DRIVER;
  }
  return SVC_OK;
}

}  // namespace

// Builds up in steps: pinned driver, direction, handle, driver context, ready mark. After the pin
// no step returns early on failure; the status falls through to one cleanup block that undoes what
// was reached.
uint32_t PrvCrsAllocateContext(const DCSMED* media, uint32_t openMode, SVC_HANDLE* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  *context = 0;
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE driverHandle = 0;
  _tagSYSINS* driver = nullptr;
  uint32_t status = FindDriver(media, &driverHandle, &driver);
  if (status != SVC_OK) return status;
  uint32_t direction = 0;
  // A bad open mode is found with the driver already pinned, so it must not return here but skip
  // the next steps and reach the Unpin below.
  status = DirectionOf(openMode, &direction);
  SVC_HANDLE handle = 0;
  void* object = nullptr;
  if (status == SVC_OK) {
    status = SvcAllocateHandle(HANDLE_TYPE_CRS, sizeof(CRS_CONTEXT_RECORD), kContextTag, &handle,
                               &object);
  }
  if (status == SVC_OK) {
    auto* record = static_cast<CRS_CONTEXT_RECORD*>(object);
    // The handle and pointer go into the record before the driver call, because SendMakeContext
    // reads the driver from it and PrvCrsReleaseContext later unpins with both.
    record->driverHandle = driverHandle;
    record->driver = driver;
    status = SendMakeContext(record, media, direction);
    // Marked ready last, once the driver's part exists, so that a ready handle stands for a
    // complete context.
    if (status == SVC_OK) status = SvcSetHandleReady(HANDLE_TYPE_CRS, handle);
    // Covers the case where the driver made its context but the ready mark failed. The driver's
    // part is released while the driver is still pinned, and the first failure stays the status
    // returned.
    if (status != SVC_OK && record->driverContext != 0) {
      SVC_VARIANT arguments[] = {Pointer(CRS_VT_CONTEXT, &record->driverContext)};
      SUP_IGNORE_STATUS(SvcCallDriver(driver, CRS_IOCMD_RELEASE_CONTEXT, arguments));
    }
  }
  if (status != SVC_OK) {
    // The handle is still 0 when the open mode was bad, and then there is nothing to release.
    if (handle != 0) SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_CRS, handle));
    Unpin(driverHandle, driver);
    return status;
  }
  *context = handle;
  return SVC_OK;
}

uint32_t PrvCrsReleaseContext(SVC_HANDLE* context) {
  if (context == nullptr || *context == 0) return SVC_OK;
  void* object = nullptr;
  // Waits for every transfer that pins the context; a pin is never dropped under it.
  uint32_t status = SvcSetHandleNotReady(HANDLE_TYPE_CRS, *context, &object);
  // Nothing has been changed at this point and *context keeps its value, so the caller still holds
  // the handle.
  if (status != SVC_OK) return status;
  auto* record = static_cast<CRS_CONTEXT_RECORD*>(object);
  SVC_VARIANT arguments[] = {Pointer(CRS_VT_CONTEXT, &record->driverContext)};
  // A refusal by the driver does not stop the teardown: its status is kept for the return while
  // the pin and the handle go all the same.
  status = SvcCallDriver(record->driver, CRS_IOCMD_RELEASE_CONTEXT, arguments);
  // The unpin comes after the driver call, which needs the instance, and before the handle's
  // release, because both arguments are read from the record behind that handle.
  Unpin(record->driverHandle, record->driver);
  SUP_IGNORE_STATUS(SvcReleaseHandle(HANDLE_TYPE_CRS, *context));
  *context = 0;
  return status;
}

// Takes the record itself and pins nothing, so the caller must keep the context alive for the
// length of the call; the ByHandle form does that itself.
uint32_t PrvCrsEncodeBuffer(const CRS_CONTEXT_RECORD* context, uint32_t blockPosition,
                            uint32_t unitSize, uint32_t length, uint8_t* buffer) {
  return Transform(CRS_IOCMD_ENCRYPT, context, blockPosition, unitSize, length, buffer);
}

uint32_t PrvCrsDecodeBuffer(const CRS_CONTEXT_RECORD* context, uint32_t blockPosition,
                            uint32_t unitSize, uint32_t length, uint8_t* buffer) {
  return Transform(CRS_IOCMD_DECRYPT, context, blockPosition, unitSize, length, buffer);
}

uint32_t PrvCrsEncodeBufferByHandle(SVC_HANDLE context, uint32_t blockPosition, uint32_t unitSize,
                                    uint32_t length, uint8_t* buffer) {
  return TransformByHandle(CRS_IOCMD_ENCRYPT, context, blockPosition, unitSize, length, buffer);
}

uint32_t PrvCrsDecodeBufferByHandle(SVC_HANDLE context, uint32_t blockPosition, uint32_t unitSize,
                                    uint32_t length, uint8_t* buffer) {
  return TransformByHandle(CRS_IOCMD_DECRYPT, context, blockPosition, unitSize, length, buffer);
}

// Follows the same rule as the transforms: the driver context goes by value, and the caller keeps
// the record alive during the call.
uint32_t PrvCrsGetNextHardwareKey(const CRS_CONTEXT_RECORD* context, uint32_t number, uint32_t size,
                                  uint8_t* key) {
  if (context == nullptr || context->driver == nullptr) return CRS_STATUS_NO_CONTEXT;
  SVC_VARIANT arguments[] = {
      Pointer(SVC_VT_POINTER,
              reinterpret_cast<void*>(static_cast<uintptr_t>(context->driverContext))),
      Number(number), Number(size), Pointer(SVC_VT_PUINT8, key)};
  return SvcCallDriver(context->driver, CRS_IOCMD_NEXT_HARDWARE_KEY, arguments);
}

uint32_t PrvCrsCreateCRSIMG(const DCSMED* media, uint32_t size, uint8_t* image) {
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE driver = 0;
  // The driver is looked up before the record is encoded, so without one the passphrase is never
  // copied into a second buffer.
  uint32_t status = FirstDriver(&driver);
  if (status != SVC_OK) return status;
  MediaBytes bytes;
  status = bytes.From(media);
  if (status != SVC_OK) return status;
  // The number is the size of the image. No argument carries the length of the media record, so
  // both sides must agree on its wire form.
  SVC_VARIANT arguments[] = {Pointer(SVC_VT_POINTER, bytes.data()), Number(size),
                             Pointer(SVC_VT_PUINT8, image)};
  return SvcCallDriverByHandle(driver, CRS_IOCMD_CREATE_IMAGE, arguments);
}

uint32_t PrvCrsDecodeCRSIMG(uint32_t size, const uint8_t* image, DCSMED* media) {
  if (media == nullptr) return SVC_BAD_ARGUMENT;
  SVC_HANDLE driver = 0;
  uint32_t status = FirstDriver(&driver);
  if (status != SVC_OK) return status;
  MediaBytes bytes;
  // The caller's record is encoded first although the call is a decode, so that fields the driver
  // leaves alone come back with their old values.
  status = bytes.From(media);
  if (status != SVC_OK) return status;
  // The order differs from the create command: size and image come first here, the media record
  // last.
  SVC_VARIANT arguments[] = {Number(size), Pointer(SVC_VT_PUINT8, image),
                             Pointer(SVC_VT_POINTER, bytes.data())};
  status = SvcCallDriverByHandle(driver, CRS_IOCMD_DECODE_IMAGE, arguments);
  // When the driver fails, its bytes are dropped with the buffer and *media is not written.
  if (status != SVC_OK) return status;
  return bytes.To(media);
}

// The caller's pointers go straight to the driver, so no copy of the passphrase is made here that
// would need wiping. The driver's status is the result of the check.
uint32_t PrvCrsValidatePassphrase(uint32_t size, const uint8_t* image, const char* passphrase,
                                  uint32_t hintSize, char* hint) {
  SVC_HANDLE driver = 0;
  uint32_t status = FirstDriver(&driver);
  if (status != SVC_OK) return status;
  SVC_VARIANT arguments[] = {Number(size), Pointer(SVC_VT_PUINT8, image),
                             Pointer(SVC_VT_PUTF8, passphrase), Number(hintSize),
                             Pointer(SVC_VT_PUTF8, hint)};
  return SvcCallDriverByHandle(driver, CRS_IOCMD_VALIDATE, arguments);
}

// A fixed answer that looks for no driver, so a caller that gets 1 must still expect
// CRS_STATUS_NO_DRIVER or CRS_STATUS_NO_ALGORITHM from the other calls.
uint32_t PrvCrsIsCrsAvailable(void) {
  return 1;
}

uint32_t PrvCrsGetDomainPassphrase(uint32_t size, char* buffer) {
  if (buffer == nullptr || size < CRS_DOMAIN_PASSPHRASE_BYTES) return SVC_BAD_ARGUMENT;
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcGetProfileString(profile, kCrsSettingsSection, kCrsDomainPassphraseKey,
                               kCrsDefaultDomainPassphrase, size, buffer);
  // Closed before the read's status is looked at, so the profile does not stay open after a failed
  // read.
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  // A failed read may have left part of the value behind, so the whole buffer is wiped here. After
  // a success that duty is the caller's.
  if (status != SVC_OK) OPENSSL_cleanse(buffer, size);
  return status;
}
