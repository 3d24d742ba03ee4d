// Fuzzes the message catalog loader with arbitrary catalog files: a load either succeeds or
// is refused with a clear status, and every lookup of a loaded catalog stays inside what was
// read, cut to the caller's size and terminated.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_int.h"
#include "message_int.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kGroup = 0x77;
constexpr uint32_t kOutSize = 48;
// The counts come from the input and can reach 0xFFFFFFFF, so this cap bounds the lookups made for
// one input.
constexpr uint32_t kProbeLimit = 2048;

// A writable array, because mkdtemp replaces the X's in place.
char g_folder[] = "/tmp/krmsgcatXXXXXX";
std::string g_catalogPath;

void RemoveFolder() {
  // The catalog goes first: std::remove deletes a directory only when it is empty.
  std::remove(g_catalogPath.c_str());
  std::remove(g_folder);
}

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads little-endian, so bytes 01 02 00 00 give 0x201; a word not wholly inside the input reads
// as 0.
uint32_t GetU32(const uint8_t* data, size_t size, size_t offset) {
  if (offset + 4 > size) return 0;
  return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
         static_cast<uint32_t>(data[offset + 2]) << 16 |
         static_cast<uint32_t>(data[offset + 3]) << 24;
}

void WriteCatalog(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(g_catalogPath.c_str(), "wb");
  Require(file != nullptr);
  Require(std::fwrite(data, 1, size, file) == size);
  // Buffered bytes may reach the file only at the close, so a failed write can first show here.
  Require(std::fclose(file) == 0);
}

// A copied text ends inside the size and nothing past the size is written.
void CheckCopy(uint32_t (*copy)(uint32_t, uint32_t, char*), uint32_t id) {
  char text[kOutSize + 1];
  // The fill is nonzero, so a NUL found later was written by the copy, and the extra last byte
  // shows a write past the size.
  std::memset(text, 0x7F, sizeof text);
  Require(copy(id, kOutSize, text) == SVC_OK);
  Require(std::memchr(text, '\0', kOutSize) != nullptr);
  Require(text[kOutSize] == 0x7F);
}

uint32_t LoadableCopy(uint32_t id, uint32_t size, char* text) {
  return SvcGetLoadableMessage(id, size, text);
}

uint32_t GermanCopy(uint32_t id, uint32_t size, char* text) {
  return SvcGetLanguageMessage(4, id, size, text);
}

void ProbeTexts(uint32_t residentCount, uint32_t loadableCount) {
  // Goes one number past the count, and that lookup must still copy with SVC_OK: a count of 3
  // probes 0 to 3. Comparing before adding keeps 0xFFFFFFFF from wrapping to 0.
  uint32_t residents = residentCount < kProbeLimit ? residentCount + 1 : kProbeLimit;
  for (uint32_t number = 0; number < residents; ++number) {
    uint32_t id = kGroup << 16 | number;
    Require(std::strlen(SvcGetMessagePtr(id)) < 0x10000000);
    CheckCopy(&LoadableCopy, id);
    if (number < 64) CheckCopy(&GermanCopy, id);
  }
  uint32_t loadables = loadableCount < kProbeLimit ? loadableCount + 1 : kProbeLimit;
  for (uint32_t index = 0; index < loadables; ++index) {
    CheckCopy(&LoadableCopy, kGroup << 16 | MSG_LOADABLE | index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(mkdtemp(g_folder) != nullptr);
  g_catalogPath = std::string(g_folder) + "/krfuzz.msg";
  PrvSetResourceDirectory(g_folder);
  std::atexit(&RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteCatalog(data, size);
  uint32_t status = SvcLoadMessage(kGroup, "fuzz");
  Require(status == SVC_OK || status == SVC_SHORT_READ || status == SVC_DAMAGED ||
          status == SVC_NO_MEMORY);
  if (status != SVC_OK) {
    // A refused load must leave nothing of the group behind.
    Require(std::strcmp(SvcGetMessagePtr(kGroup << 16), MSG_MARKER_BAD_GROUP) == 0);
    return 0;
  }
  ProbeTexts(GetU32(data, size, 512), GetU32(data, size, 516));
  Require(PrvReloadMessageFiles() == SVC_OK);
  Require(SvcCloseMessageFile(kGroup) == SVC_OK);
  // Resident texts must still be found after the close. A loadable count of 0 still probes index
  // 0, which must copy with SVC_OK though the file is closed.
  ProbeTexts(GetU32(data, size, 512), 0);
  // Unloading lets the next input load the same group afresh.
  Require(SvcUnloadMessage(kGroup) == SVC_OK);
  Require(std::strcmp(SvcGetMessagePtr(kGroup << 16), MSG_MARKER_BAD_GROUP) == 0);
  return 0;
}
