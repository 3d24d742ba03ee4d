// Fuzzes the FAT reader: an arbitrary disk image, held in memory behind the context's I/O
// callback, is mounted and then searched, read, enumerated and written to. Every call must
// answer a status, never crash, loop or overrun.
//
// Input: the image bytes. A volume is mounted only when sector 1 carries the mount record, so
// most inputs are formatted afresh; the seeds are engine-made images.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_int.h"
#include "sup/fat.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 4 * 1024 * 1024;

struct Image {
  std::vector<uint8_t> bytes;
};

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads past the end give nothing (the engine zero-fills); writes stay inside the image.
uint32_t MemoryIo(uint32_t operation, SVC_VARIANT* v, SVC_VARIANT* user) {
  auto* image = static_cast<Image*>(user->value.pointer);
  const uint64_t offset = v[1].value.u64;
  uint32_t* count = v[2].value.pu32;
  auto* buffer = static_cast<uint8_t*>(v[3].value.pointer);
  const uint64_t size = image->bytes.size();
  const uint32_t available =
      offset >= size ? 0 : static_cast<uint32_t>(size - offset < *count ? size - offset : *count);
  if (operation == SVC_FAT_IO_READ_IMAGE) {
    if (available != 0) std::memcpy(buffer, image->bytes.data() + offset, available);
    *count = available;
    return SVC_OK;
  }
  if (operation != SVC_FAT_IO_WRITE_IMAGE) return SVC_NOT_SUPPORTED;
  if (available != 0) std::memcpy(image->bytes.data() + offset, buffer, available);
  return SVC_OK;
}

uint32_t Visit(const char*, uint32_t, void* user) {
  auto* visits = static_cast<uint32_t*>(user);
  return ++*visits > 4096 ? 99 : SVC_OK;
}

void Exercise(SVC_HANDLE fat) {
  uint32_t visits = 0;
  SUP_IGNORE_STATUS(SvcFatEnum(fat, Visit, &visits));
  const char* paths[] = {"Z:\\BOOT.INI", "Z:\\DIR\\DEEP\\F0.DAT", "Z:\\*.*", "Z:\\DIR\\*"};
  for (const char* path : paths) {
    uint64_t fd = 0;
    if (SvcFatOpenFile(fat, 0, path, 0, &fd) != SVC_OK) continue;
    static uint8_t buffer[65536];
    uint32_t count = sizeof buffer;
    SUP_IGNORE_STATUS(SvcFatReadFileEx(fat, fd, 0, &count, buffer));
    count = 100;
    SUP_IGNORE_STATUS(SvcFatWriteFileEx(fat, fd, 5000, &count, buffer));
    SUP_IGNORE_STATUS(SvcFatCloseFile(fat, fd));
  }
  SUP_IGNORE_STATUS(SvcFatCreateDirectory(fat, 0, "Z:\\NEW\\SUB", 1));
  SUP_IGNORE_STATUS(SvcFatDeleteFile(fat, 0, "Z:\\DIR\\G1.DAT"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputLimit) return 0;
  Image image{std::vector<uint8_t>(data, data + size)};
  SVC_HANDLE fat = 0;
  Require(SvcFatAllocate(&fat) == SVC_OK);
  SVC_VARIANT user{};
  user.type = SVC_VT_POINTER;
  user.value.pointer = &image;
  Require(SvcFatSetIoCallback(fat, MemoryIo, &user) == SVC_OK);
  uint32_t sectors = 20000;
  if (SvcFatInit(fat, SVC_FAT_DEVICE_IMAGE, "Z:\\", 0, 0, 0, 0, "FAT", 0, 0, &sectors) == SVC_OK) {
    Exercise(fat);
  }
  SUP_IGNORE_STATUS(SvcFatRelease(fat));
  return 0;
}
