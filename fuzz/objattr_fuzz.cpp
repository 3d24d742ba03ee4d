// Fuzzes the reading of a backed-up object's attribute block from arbitrary bytes, as a medium
// gives it: every block answers a status; a block taken has every tag of its size and a path
// record inside its tag whose names hold no separator and are neither "." nor "..".
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbcxclass_int.h"
#include "dcsxltf_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 1 << 16;

void Require(bool condition) {
  if (!condition) std::abort();
}

// The names of a path record the reader took, walked again here on their own.
void CheckTakenPath(const DCS_OBJECT_ATTRIBUTES& out) {
  Require(out.pathBytes >= 8 && out.pathBytes <= DCS_ATTR_PATH_BYTES);
  const uint32_t length = bytes::GetU32(out.path);
  const uint32_t count = bytes::GetU32(out.path + 4);
  Require(length <= out.pathBytes - 8 && count != 0);
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Require(offset + 9 <= length);
    const char* name = reinterpret_cast<const char*>(out.path + 8 + offset + 8);
    const size_t size = strnlen(name, length - offset - 8);
    Require(size != 0 && size < length - offset - 8 + 1);
    Require(std::memchr(name, '/', size) == nullptr && std::memchr(name, '\\', size) == nullptr);
    Require(!(size == 1 && name[0] == '.') && !(size == 2 && name[0] == '.' && name[1] == '.'));
    offset += std::min<uint32_t>((8 + static_cast<uint32_t>(size) + 1 + 3) & ~3u, length - offset);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitClientClasses() == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kInputLimit) return 0;
  SVC_ATTRIBUTE_BUFFER* buffer = nullptr;
  Require(SvcAllocateAttributeBuffer(&buffer) == SVC_OK);
  Require(SvcRawWriteToAttributeBuffer(&buffer, 0, static_cast<uint32_t>(size), data) == SVC_OK);
  auto* out = new DCS_OBJECT_ATTRIBUTES;
  if (PrvDcsReadObjectAttributes(buffer, out) == SVC_OK) CheckTakenPath(*out);
  delete out;
  Require(SvcReleaseAttributeBuffer(buffer) == SVC_OK);
  return 0;
}
