// Fuzzes the reading of pack archives with arbitrary file bytes: opening and extracting answer
// a status and never crash, and nothing is ever written outside the target folder. Each input
// also runs once more with a valid signature over its bytes, so that damaged records reach
// the extraction itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "sup/digest.h"
#include "sup/pack.h"
#include "sup/status.h"

namespace {

namespace fs = std::filesystem;

constexpr PATH_MAP kMap = 42;
constexpr SVC_HANDLE kArchiveHandle = 1;
constexpr uint32_t kSignedTail = 45;  // signature length and signature

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const uint8_t* bytes;
  size_t size;
};

// The archive being read and the target folder: plain data, set for each run.
Input g_input;
char g_target[SVC_PATH_BYTES];

uint32_t ReadInput(SVC_VARIANT* variants) {
  uint64_t position = variants[1].value.u64;
  uint32_t length = variants[2].value.u32;
  if (position > g_input.size || g_input.size - position < length) return SVC_SHORT_READ;
  std::memcpy(variants[3].value.pointer, g_input.bytes + position, length);
  return SVC_OK;
}

bool Beneath(const char* path) {
  size_t length = std::strlen(g_target);
  return std::strncmp(path, g_target, length) == 0 && path[length] == '/';
}

// Serves the archive from memory; compression and file events go to the default handler.
uint32_t MemoryHandler(uint32_t operation, SVC_VARIANT* variants, uint32_t* data) {
  switch (operation) {
    case SVC_PACK_IO_OPEN:
      variants[3].type = SVC_VT_HANDLE;
      variants[3].value.handle = kArchiveHandle;
      return SVC_OK;
    case SVC_PACK_IO_READ:
      return ReadInput(variants);
    case SVC_PACK_IO_CLOSE:
      return SVC_OK;
    case SVC_PACK_IO_BEFORE_FILE:
      Require(Beneath(variants[0].value.text));
      return SVC_OK;
    case SVC_PACK_IO_WRITE:
    case SVC_PACK_IO_DELETE:
      std::abort();
    default:
      return SvcPackDefaultIoHandler(operation, variants, data);
  }
}

bool Start() {
  if (OsdInitSemaphoreManager() != SVC_OK || OsdInitMemoryManager() != SVC_OK ||
      PrvInitMemoryManager() != SVC_OK || PrvInitHandleManager() != SVC_OK) {
    return false;
  }
  std::string pattern = (fs::temp_directory_path() / "krpackfuzzXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || pattern.size() + 8 >= sizeof(g_target)) return false;
  std::strcpy(g_target, pattern.c_str());
  std::strcat(g_target, "/out");
  return SvcSetPathMap(kMap, pattern.c_str()) == SVC_OK;
}

void ClearTarget() {
  std::error_code ignored;
  fs::remove_all(g_target, ignored);
}

void Run(const uint8_t* bytes, size_t size) {
  g_input = {bytes, size};
  SVC_HANDLE archive = 0;
  uint32_t status = SvcPack2OpenEx(kMap, "archive", 0, MemoryHandler, nullptr, 0, "", &archive);
  if (status != SVC_OK) {
    Require(archive == 0);
    return;
  }
  SUP_IGNORE_STATUS(SvcPack2Extract(archive, kMap, "out"));
  Require(SvcPack2Close(archive) == SVC_OK);
  ClearTarget();
}

// The bytes with the signature that the empty key gives over them.
bool Resign(std::vector<uint8_t>& bytes) {
  if (bytes.size() < SVC_PACK_HEADER_BYTES + SVC_PACK_END_BYTES) return false;
  SVC_HANDLE sign = 0;
  if (SvcSignAllocate(&sign) != SVC_OK) return false;
  uint32_t covered = static_cast<uint32_t>(bytes.size() - SVC_PACK_HEADER_BYTES - kSignedTail);
  uint32_t length = 0;
  char signature[SVC_SIGNATURE_BYTES];
  bool made = SvcSignInitializeForSigning(sign, 0, "") == SVC_OK &&
              SvcSignDigest(sign, covered, bytes.data() + SVC_PACK_HEADER_BYTES) == SVC_OK &&
              SvcSignFinalizeSigning(sign, &length, signature) == SVC_OK;
  Require(SvcSignRelease(sign) == SVC_OK);
  if (!made) return false;
  uint8_t* tail = bytes.data() + bytes.size() - kSignedTail;
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(tail + 4, signature, sizeof(signature));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = Start();
  Require(started);
  if (size > (8u << 20)) return 0;
  Run(data, size);
  std::vector<uint8_t> resigned(data, data + size);
  if (Resign(resigned)) Run(resigned.data(), resigned.size());
  return 0;
}
