// Fuzzes the reader of the old version-6 catalog files and the import walk over them: the
// input's first 16 bytes give the lengths of the objects, instances, media and properties
// files, whose bytes follow in that order. Every input ends in a status, never an overrun,
// a hang or a crash; the catalog calls only record what the import asks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbcxcvt_int.h"
#include "fuzz_files.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

struct Span {
  const uint8_t* data;
  uint64_t size;
};

uint32_t ReadSpan(void* source, uint64_t offset, uint32_t count, uint8_t* buffer, uint32_t* got) {
  const Span& span = *static_cast<const Span*>(source);
  *got = 0;
  if (offset >= span.size) return SVC_OK;
  *got = static_cast<uint32_t>(std::min<uint64_t>(count, span.size - offset));
  std::memcpy(buffer, span.data + offset, *got);
  return SVC_OK;
}

uint32_t g_calls = 0;

uint32_t AddObject(SVC_HANDLE, const SVC_GUID*, uint32_t, const _tagDTBOBJECT* record,
                   SVC_GUID* id) {
  fuzz_files::Require(strnlen(record->name, sizeof record->name) < sizeof record->name);
  *id = SVC_GUID{{0x1002, 0, 0, ++g_calls}};
  return SVC_OK;
}
uint32_t PutProperty(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t, uint32_t, const void*) {
  return SVC_OK;
}
uint32_t OpenSession(SVC_HANDLE, const SVC_GUID*, uint32_t, uint64_t* session) {
  *session = ++g_calls;
  return SVC_OK;
}
uint32_t CloseSession(SVC_HANDLE, uint64_t) {
  return SVC_OK;
}
uint32_t AddInstance(SVC_HANDLE, uint64_t, const SVC_GUID*, const _tagDTBINSTANCE*, SVC_GUID* id) {
  *id = SVC_GUID{{0x1002, 0, 0, ++g_calls}};
  return SVC_OK;
}
uint32_t HomeFolders(SVC_HANDLE, std::vector<std::string>* names) {
  *names = {"ada"};
  return SVC_OK;
}
constexpr DTB_CVT_CALLS kCalls = {AddObject,    PutProperty, OpenSession,
                                  CloseSession, AddInstance, HomeFolders};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char folder[] = "/tmp/cvt6_fuzz.XXXXXX";
  fuzz_files::StartKernelForFiles(folder);
  PrvCvtSetCalls(&kCalls);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  Span spans[DTB_CVT_KINDS];
  uint64_t at = 16;
  for (uint32_t kind = 0; kind < DTB_CVT_KINDS; ++kind) {
    const uint64_t wanted = bytes::GetU32(data + 4 * kind);
    const uint64_t length = std::min<uint64_t>(wanted, size - at);
    spans[kind] = Span{data + at, length};
    at += length;
  }
  DTB_CVT_DATABASE db{};
  // Old home folders named after this one are renamed as they are read.
  db.homeFolders = {"ada"};
  for (uint32_t kind = 0; kind < DTB_CVT_KINDS; ++kind) {
    db.files[kind] = DTB_CVT_FILE{ReadSpan, &spans[kind], spans[kind].size, 0, kind};
    if (PrvCvtOpenDatabaseFile(&db.files[kind]) != SVC_OK) return 0;
  }
  SUP_IGNORE_STATUS(PrvCvtWalkDatabase(0, db));
  return 0;
}
