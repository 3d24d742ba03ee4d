// A stand-in encryption driver (class 0x506) for tests, never installed: virtual instances
// whose I/O entry answers the client's commands. Its cipher is a keyed XOR stream that never
// leaves a byte unchanged, keyed by the medium's passphrase and GUID and numbered by unit from
// the block position, so a unit decrypts only with the position it was encrypted at. Each
// instance has switches: fail making a context, and a gate that holds transforms.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "dcs/crs.h"
#include "dcs/media.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/status.h"
#include "sup/variant.h"

namespace crs_standin {

// The least buffer length the image commands accept. An image holds the version at byte 0, kind,
// algorithm and key bits at 4, 8 and 12, and the passphrase digest at 528.
constexpr uint32_t kImageBytes = 952;
constexpr uint32_t kImageVersion = 1;
constexpr uint32_t kMediaKind = 52;
constexpr uint32_t kMediaAlgorithm = 56;
constexpr uint32_t kMediaKeyBits = 64;
constexpr uint32_t kMediaPassphrase = 72;
constexpr uint32_t kMediaGuid = 2056;

// Holds transforms until opened; tells the test when one is held.
class Gate {
 public:
  // Open leaves held_ set, so it is cleared here; otherwise a later WaitHeld would answer at once
  // for an earlier transform.
  void Arm() {
    std::lock_guard<std::mutex> hold(mutex_);
    armed_ = true;
    held_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  bool WaitHeld(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, [this] { return held_; });
  }
  // Sets held_ for WaitHeld, then waits for Open. The wait is bounded at 30 seconds and its result
  // is dropped, so a transform goes on late rather than hanging a test that does not open the
  // gate.
  void Pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!armed_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, std::chrono::seconds(30), [this] { return !armed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
};

// The registry keeps a plain pointer to this, so it must outlive its instance. kind and algorithm
// are passed on at IOCMD_START; a change made later waits for the next start.
struct Settings {
  uint32_t kind = CRS_MODE_SOFTWARE;
  uint32_t algorithm = 0;
  std::atomic<uint32_t> failMakeContext{0};  // status the make answers, 0 to serve
  std::atomic<uint32_t> contexts{0};         // made and not yet released
  std::atomic<uint32_t> transforms{0};
  Gate gate;
};

struct Context {
  uint32_t direction;
  uint64_t key;
};

inline std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
inline std::map<const _tagSYSINS*, Settings*>& Registry() {
  static std::map<const _tagSYSINS*, Settings*> registry;
  return registry;
}
inline Settings* SettingsOf(const _tagSYSINS* instance) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  auto found = Registry().find(instance);
  return found == Registry().end() ? nullptr : found->second;
}

// Takes the running hash as its start, so a second call continues the first, as KeyOf does with
// the passphrase and the GUID.
inline uint64_t Fnv(uint64_t hash, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

inline uint64_t KeyOf(const uint8_t* media) {
  // The bound keeps the scan inside the passphrase field even when no terminator ends it.
  const size_t length =
      strnlen(reinterpret_cast<const char*>(media + kMediaPassphrase), DCS_MEDIA_KEY_TEXT_BYTES);
  uint64_t hash = Fnv(0xcbf29ce484222325ull, media + kMediaPassphrase, length);
  return Fnv(hash, media + kMediaGuid, 16);
}

// Never 0, so every byte changes.
inline uint8_t StreamByte(uint64_t key, uint64_t unit, uint32_t offset) {
  // Key, unit and offset alone decide the byte, so encrypting and decrypting get the same stream.
  // The offset is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  uint64_t x = key ^ (unit * 0x9e3779b97f4a7c15ull) ^ (uint64_t{offset} << 32);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 29;
  const uint8_t byte = static_cast<uint8_t>(x);
  return byte == 0 ? 0xA5 : byte;
}

// Works in place and alike for both directions, since a second XOR with the same stream restores
// the data. The order of the checks matters: a bad direction is reported even for length 0, while
// length 0 succeeds without a unit size or buffer.
inline uint32_t Transform(Settings* settings, const SVC_VARIANT* arguments) {
  const auto* context = static_cast<const Context*>(arguments[0].value.pointer);
  const uint32_t position = arguments[1].value.u32;
  const uint32_t unitSize = arguments[2].value.u32;
  const uint32_t length = arguments[3].value.u32;
  uint8_t* buffer = arguments[4].value.pu8;
  if (context == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  if (context->direction > CRS_DECODE) return CRS_STATUS_BAD_DIRECTION;
  if (length == 0) return SVC_OK;
  if (unitSize == 0 || buffer == nullptr) return CRS_STATUS_BAD_ARGUMENT;
  // Counted before the gate, so a held transform is already in the count while its buffer is still
  // untouched.
  settings->transforms.fetch_add(1);
  settings->gate.Pass();
  for (uint32_t i = 0; i < length; ++i) {
    // With position 10 and units of 512, byte 600 uses unit 11 and offset 88. The sum is made in
    // 64 bits, so a position near the 32-bit limit does not wrap to unit 0.
    buffer[i] ^= StreamByte(context->key, uint64_t{position} + i / unitSize, i % unitSize);
  }
  return SVC_OK;
}

inline uint64_t Digest(const char* passphrase) {
  return Fnv(0x84222325cbf29ce4ull, reinterpret_cast<const uint8_t*>(passphrase),
             passphrase != nullptr ? std::strlen(passphrase) : 0);
}

inline uint32_t IoEntry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  Settings* settings = SettingsOf(instance);
  if (settings == nullptr) return SVC_NOT_RUNNING;
  switch (command) {
    case IOCMD_START:
      // The registration details are set before the running state, so whoever sees the instance
      // running can find them.
      SUP_IGNORE_STATUS(
          SvcUpdateRegistrationInfo(instance, CRS_REG_ALGORITHM, settings->algorithm));
      SUP_IGNORE_STATUS(SvcUpdateRegistrationInfo(instance, CRS_REG_KIND, settings->kind));
      return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
    case IOCMD_STOP:
      return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
    case CRS_IOCMD_MAKE_CONTEXT: {
      if (arguments[2].type != CRS_VT_CONTEXT || arguments[2].value.pu64 == nullptr) {
        return CRS_STATUS_BAD_ARGUMENT;
      }
      // A failure set by the test returns before the allocation, so the output and the count of
      // contexts stay as they were.
      if (uint32_t status = settings->failMakeContext.load(); status != SVC_OK) return status;
      auto* context = new Context{arguments[1].value.u32,
                                  KeyOf(static_cast<const uint8_t*>(arguments[0].value.pointer))};
      *arguments[2].value.pu64 = reinterpret_cast<uintptr_t>(context);
      settings->contexts.fetch_add(1);
      return SVC_OK;
    }
    case CRS_IOCMD_RELEASE_CONTEXT: {
      uint64_t* reference = arguments[0].value.pu64;
      // The reference is zeroed after the delete, so a second release through the same variable is
      // refused here and neither frees twice nor lowers the count again.
      if (reference == nullptr || *reference == 0) return CRS_STATUS_BAD_ARGUMENT;
      delete reinterpret_cast<Context*>(static_cast<uintptr_t>(*reference));
      *reference = 0;
      settings->contexts.fetch_sub(1);
      return SVC_OK;
    }
    case CRS_IOCMD_ENCRYPT:
    case CRS_IOCMD_DECRYPT:
      return Transform(settings, arguments);
    case CRS_IOCMD_CREATE_IMAGE: {
      const auto* media = static_cast<const uint8_t*>(arguments[0].value.pointer);
      uint8_t* image = arguments[2].value.pu8;
      if (arguments[1].value.u32 < kImageBytes || image == nullptr) return CRS_STATUS_BAD_ARGUMENT;
      std::memset(image, 0, arguments[1].value.u32);
      bytes::PutU32(image, kImageVersion);
      bytes::PutU32(image + 4, bytes::GetU32(media + kMediaKind));
      bytes::PutU32(image + 8, bytes::GetU32(media + kMediaAlgorithm));
      bytes::PutU32(image + 12, bytes::GetU32(media + kMediaKeyBits));
      bytes::PutU64(image + 528, Digest(reinterpret_cast<const char*>(media + kMediaPassphrase)));
      return SVC_OK;
    }
    case CRS_IOCMD_VALIDATE: {
      const uint8_t* image = arguments[1].value.pu8;
      if (arguments[0].value.u32 < kImageBytes || image == nullptr) return CRS_STATUS_BAD_ARGUMENT;
      // The version is judged before the passphrase, so an image of another version gives
      // CRS_STATUS_BAD_VERSION whatever passphrase comes with it.
      if (bytes::GetU32(image) != kImageVersion) return CRS_STATUS_BAD_VERSION;
      if (bytes::GetU64(image + 528) != Digest(arguments[2].value.text)) {
        return CRS_STATUS_WRONG_PASSPHRASE;
      }
      return SVC_OK;
    }
    case CRS_IOCMD_DECODE_IMAGE: {
      const uint8_t* image = arguments[1].value.pu8;
      auto* media = static_cast<uint8_t*>(arguments[2].value.pointer);
      if (arguments[0].value.u32 < kImageBytes || image == nullptr) return CRS_STATUS_BAD_ARGUMENT;
      if (bytes::GetU32(image) != kImageVersion) return CRS_STATUS_BAD_VERSION;
      bytes::PutU32(media + kMediaKind, bytes::GetU32(image + 4));
      bytes::PutU32(media + kMediaAlgorithm, bytes::GetU32(image + 8));
      bytes::PutU32(media + kMediaKeyBits, bytes::GetU32(image + 12));
      return SVC_OK;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

// A started stand-in instance with the settings given; the test owns both and releases the
// instance (Release) before the settings go.
inline uint32_t Create(const char* name, Settings* settings, SVC_HANDLE* handle) {
  uint32_t status = SvcAllocateVirtualInstance(0, name, CRS_DRIVER_CLASS, 0, IoEntry, handle);
  if (status != SVC_OK) return status;
  void* object = nullptr;
  status = SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, *handle, &object);
  if (status != SVC_OK) return status;
  {
    // IoEntry looks its settings up at IOCMD_START, so the entry must exist before
    // SvcStartInstance. The inner block drops the lock first, because that lookup takes the same
    // mutex.
    std::lock_guard<std::mutex> hold(RegistryLock());
    Registry()[static_cast<const _tagSYSINS*>(object)] = settings;
  }
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, *handle, &object));
  return SvcStartInstance(*handle, 0);
}

inline void Release(SVC_HANDLE handle) {
  void* object = nullptr;
  const _tagSYSINS* record = nullptr;
  if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object) == SVC_OK) {
    record = static_cast<const _tagSYSINS*>(object);
    SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_INSTANCE, handle, &object));
  }
  // The entry stays until the instance is released, so that IOCMD_STOP still finds its settings;
  // the lock is taken afterwards because that lookup needs it. Erasing then keeps a later instance
  // at the same address from finding old settings.
  SUP_IGNORE_STATUS(SvcReleaseInstance(handle));
  std::lock_guard<std::mutex> hold(RegistryLock());
  Registry().erase(record);
}

}  // namespace crs_standin
