// Fuzzes what the catalog's script classes make of the records another program wrote: a job's
// history hive into "dtbHst", a medium's status and media records into "dtbMed", and object,
// instance and property page bytes into the properties of "dtbObj", every property read and a
// write of arbitrary text refused or made without a connection. Every answer is a status, every
// text ends inside its buffer, and a history entry served is one the hive held.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbcxshist_int.h"
#include "dbcxsobj_int.h"
#include "dtb/client.h"
#include "fuzz_script.h"
#include "scr/status.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using fuzz_script::Input;
using fuzz_script::Require;

constexpr size_t kInputLimit = 1u << 19;
constexpr uint32_t kTextBytes = 16384;  // the machine's property text buffer
constexpr uint32_t kLastPropertyId = 700;

void RequireText(const char* text) {
  Require(std::memchr(text, '\0', kTextBytes) != nullptr);
}

uint32_t ReadProperty(uint32_t id, bool text, char* buffer,
                      uint32_t (*get)(const void*, _tagVariant*), const void* object) {
  _tagVariant variants[4] = {};
  variants[1].type = SVC_VT_NUMBER;
  variants[1].value.u32 = id;
  buffer[0] = '\0';
  if (text) {
    variants[2].type = SVC_VT_PUTF8;
    variants[2].value.text = buffer;
  } else {
    variants[2].type = SVC_VT_NUMBER;
  }
  const uint32_t status = get(object, variants);
  if (text) RequireText(buffer);
  return status;
}

void History(Input& in, char* buffer) {
  auto* hist = new DTB_SCRIPT_HIST{};
  uint8_t header[DTB_HISTORY_HEADER_BYTES];
  in.Take(header, sizeof header);
  const bool indexed = (in.Word() & 1) != 0;
  const auto index = static_cast<int32_t>(in.Word());
  size_t read = in.Left();
  if (read > sizeof hist->entries) read = sizeof hist->entries;
  in.Take(hist->entries, read);
  const uint32_t status =
      PrvDtb_HistTake(hist, header, static_cast<uint32_t>(read), indexed, index);
  Require(status == SVC_OK || status == SCR_BAD_ADDRESS);
  Require(hist->count <= DTB_HISTORY_ENTRIES && hist->count * DTB_HISTORY_ENTRY_BYTES <= read);
  const auto get = [](const void* o, _tagVariant* v) {
    return PrvDtb_HistGetProperty(static_cast<const DTB_SCRIPT_HIST*>(o), v);
  };
  for (uint32_t id = 0; id <= 18; ++id) {
    const uint32_t answer = ReadProperty(id, false, buffer, get, hist);
    Require(answer == SVC_OK || answer == DTB_STATUS_INVALID_OBJECT_ID ||
            answer == SVC_NOT_HANDLED);
    if (answer == SVC_OK) Require(hist->current < hist->count);
  }
  delete hist;
}

void Media(Input& in, char* buffer) {
  auto* med = new DTB_SCRIPT_MED{};
  in.Take(med, sizeof *med);
  med->header = {};
  const auto get = [](const void* o, _tagVariant* v) {
    return PrvDtb_MedGetProperty(static_cast<const DTB_SCRIPT_MED*>(o), v);
  };
  for (uint32_t id = 0; id <= 20; ++id) {
    for (const bool text : {false, true}) {
      const uint32_t answer = ReadProperty(id, text, buffer, get, med);
      Require(answer == SVC_OK || answer == SVC_NOT_HANDLED || answer == SVC_BAD_ARGUMENT);
    }
  }
  delete med;
}

// Every page the map names, cached with input bytes, so no read reaches a catalog.
constexpr uint32_t kPages[][2] = {
    {0x40010217, 912}, {0x10208, 31},   {0x1021D, 992},    {0x40010801, 264336}, {0x10212, 416},
    {0x10215, 1320},   {0x4001010C, 8}, {0x20010400, 809}, {0x1022C, 4},
};

void CachePages(Input& in, DTB_SCRIPT_OBJ* obj) {
  for (const auto& page : kPages) {
    void* block = nullptr;
    Require(SvcAllocateMemory(sizeof(DTB_SCRIPT_PAGE) + page[1], 0, "Fuzz: page", &block) ==
            SVC_OK);
    auto* cached = static_cast<DTB_SCRIPT_PAGE*>(block);
    *cached = {};
    cached->id = page[0];
    cached->size = page[1];
    cached->flags = in.Word();
    in.Take(cached->Data(), page[1] < 4096 ? page[1] : 4096);
    if (page[1] > 4096) std::memset(cached->Data() + 4096, 0, page[1] - 4096);
    cached->next = obj->pages;
    obj->pages = cached;
  }
}

void Properties(Input& in, char* buffer) {
  auto* obj = new DTB_SCRIPT_OBJ{};
  in.Take(&obj->record, sizeof obj->record);
  in.Take(&obj->instance, sizeof obj->instance);
  CachePages(in, obj);
  std::string value(in.Left() < 400 ? in.Left() : 400, '\0');
  in.Take(value.data(), value.size());
  value = value.c_str();
  const auto get = [](const void* o, _tagVariant* v) {
    return PrvDtb_GetRowProperty(const_cast<DTB_SCRIPT_OBJ*>(static_cast<const DTB_SCRIPT_OBJ*>(o)),
                                 PrvDtb_ObjPropertyTable(), v);
  };
  const _tagDTBOBJECT record = obj->record;
  for (uint32_t id = 0; id <= kLastPropertyId; ++id) {
    for (const bool text : {false, true}) {
      const uint32_t answer = ReadProperty(id, text, buffer, get, obj);
      Require(answer == SVC_OK || answer == DTB_SCRIPT_NO_PROPERTY || answer == SCR_NOT_IN_MAP ||
              answer == SVC_BAD_ARGUMENT);
    }
    // Without a connection a write is refused for its value or for the lock it needs, and
    // leaves the record alone.
    _tagVariant variants[4] = {};
    variants[1].type = SVC_VT_NUMBER;
    variants[1].value.u32 = id;
    variants[2].type = SVC_VT_PUTF8;
    variants[2].value.text = value.c_str();
    SUP_IGNORE_STATUS(PrvDtb_PutRowProperty(obj, PrvDtb_ObjPropertyTable(), variants));
    Require(std::memcmp(&record, &obj->record, sizeof record) == 0);
  }
  PrvDtb_FreePages(obj);
  delete obj;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_script::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  Input in(data + 1, size - 1);
  std::vector<char> buffer(kTextBytes);
  switch (data[0] % 3) {
    case 0:
      History(in, buffer.data());
      break;
    case 1:
      Media(in, buffer.data());
      break;
    default:
      Properties(in, buffer.data());
      break;
  }
  return 0;
}
