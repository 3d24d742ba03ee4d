// Fuzzes what the catalog's alert, job settings and virtual library script classes make of
// records the catalog handed them: alert records as the alert walk delivers them into an
// "alrtObj" list, view filter records as the catalog client decodes them before
// "filterApplications" sets their application word, and storage and options pages of a virtual
// library into every "vldObj" read. Every answer is a status, every text ends inside its
// buffer, and no list or read reaches past what it was given.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbcxfilter_int.h"
#include "dbcxscralrt_int.h"
#include "dbcxscrvld_int.h"
#include "dtb/alert.h"
#include "fuzz_script.h"
#include "scr/status.h"
#include "sup/bytes.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

using fuzz_script::Input;
using fuzz_script::Require;

constexpr size_t kInputLimit = 1u << 19;
constexpr uint32_t kTextBytes = 16384;  // the machine's property text buffer
constexpr uint32_t kApplicationsAt = 3374;

// Alert records one after another, each with the identity the walk hands over; the list keeps
// the first 256 that are not internal, as they came.
void Alerts(Input& in) {
  auto* list = new ALRT_LIST{};
  std::vector<_tagDTBALERT_RQU> kept;
  while (in.Left() > 0) {
    uint8_t bytes[DTB_ALERT_RECORD_BYTES];
    in.Take(bytes, sizeof bytes);
    const SVC_HANDLE alert = in.Word();
    const bool withRecord = (in.Word() & 1) != 0;
    const _tagDTBALERT_RQU record = DtbGetAlertRecord(bytes);
    Require(PrvAlrt_Take(list, alert, withRecord ? &record : nullptr) == SVC_OK);
    if (withRecord && (record.flags & DTB_ALERT_SILENT) == 0 && kept.size() < ALRT_LIST_ENTRIES)
      kept.push_back(record);
  }
  Require(list->count == kept.size());
  for (uint32_t i = 0; i < list->count; ++i) {
    const ALRT_ENTRY& entry = list->entries[i];
    Require(entry.code == kept[i].code && entry.flags == kept[i].flags &&
            entry.time == kept[i].timeRaised);
    for (uint32_t o = 0; o < ALRT_ENTRY_OBJECTS; ++o)
      Require(std::memcmp(&entry.objectIds[o], &kept[i].objectIds[o], sizeof(SVC_GUID)) == 0);
  }
  delete list;
}

// A filter record as it arrived: decoded or refused; a decoded one takes the application word
// and travels back with that word at its place and nothing else moved.
void Filter(Input& in) {
  std::vector<uint8_t> arrived(DTB_FILTER_BYTES);
  const uint32_t applications = in.Word();
  in.Take(arrived.data(), arrived.size());
  DTBFILTER filter{};
  if (PrvDecodeFilter(arrived.data(), &filter) != SVC_OK) return;
  filter.applicationFlags = applications;
  std::vector<uint8_t> sent(DTB_FILTER_BYTES);
  PrvEncodeFilter(filter, sent.data());
  Require(bytes::GetU32(sent.data() + kApplicationsAt) == applications);
  DTBFILTER again{};
  Require(PrvDecodeFilter(sent.data(), &again) == SVC_OK);
  std::vector<uint8_t> resent(DTB_FILTER_BYTES);
  PrvEncodeFilter(again, resent.data());
  Require(resent == sent);
}

DTB_SCRIPT_PAGE* Page(Input& in, uint32_t id, uint32_t size) {
  void* block = nullptr;
  Require(SvcAllocateMemory(sizeof(DTB_SCRIPT_PAGE) + size, 0, "Fuzz: page", &block) == SVC_OK);
  auto* page = static_cast<DTB_SCRIPT_PAGE*>(block);
  *page = {};
  page->id = id;
  page->size = size;
  page->flags = in.Word();
  in.Take(page->Data(), size);
  return page;
}

uint32_t Read(DTB_SCRIPT_OBJ* obj, uint32_t id, bool text, char* buffer) {
  _tagVariant variants[4] = {};
  variants[1].type = SVC_VT_NUMBER;
  variants[1].value.u32 = id;
  buffer[0] = '\0';
  variants[2].type = text ? SVC_VT_PUTF8 : SVC_VT_NUMBER;
  if (text) variants[2].value.text = buffer;
  const uint32_t status = PrvDtb_GetRowProperty(obj, PrvVld_PropertyTable(), variants);
  if (text) Require(std::memchr(buffer, '\0', kTextBytes) != nullptr);
  return status;
}

// Both pages cached with input bytes, so no read reaches a catalog; a write without a
// connection changes neither page.
void Library(Input& in, char* buffer) {
  auto* obj = new DTB_SCRIPT_OBJ{};
  DTB_SCRIPT_PAGE* storage = Page(in, VLD_STORAGE_PAGE, VLD_STORAGE_BYTES);
  DTB_SCRIPT_PAGE* options = Page(in, VLD_OPTIONS_PAGE, VLD_OPTIONS_BYTES);
  storage->next = options;
  obj->pages = storage;
  std::string value(in.Left() < 400 ? in.Left() : 400, '\0');
  in.Take(value.data(), value.size());
  value = value.c_str();
  const std::vector<uint8_t> storageBefore(storage->Data(), storage->Data() + VLD_STORAGE_BYTES);
  const std::vector<uint8_t> optionsBefore(options->Data(), options->Data() + VLD_OPTIONS_BYTES);

  Require(PrvVld_FolderCount(storage->Data()) <= VLD_FOLDERS);
  for (uint32_t slot = 0; slot < VLD_FOLDERS; ++slot) {
    char path[VLD_FOLDER_PATH_BYTES];
    PrvVld_FolderPath(storage->Data(), slot, path);
    Require(std::memchr(path, '\0', sizeof path) != nullptr);
  }
  for (uint32_t id = 0; id <= 20; ++id) {
    for (const bool text : {false, true}) {
      const uint32_t answer = Read(obj, id, text, buffer);
      Require(answer == SVC_OK || answer == DTB_SCRIPT_NO_PROPERTY || answer == SCR_NOT_IN_MAP ||
              answer == SVC_BAD_ARGUMENT);
      // A hint of 384 scrambled bytes reads back as at most 191 bytes of text.
      if (id == 16 && text && answer == SVC_OK) Require(std::strlen(buffer) <= 191);
    }
    _tagVariant variants[4] = {};
    variants[1].type = SVC_VT_NUMBER;
    variants[1].value.u32 = id;
    variants[2].type = SVC_VT_PUTF8;
    variants[2].value.text = value.c_str();
    Require(PrvDtb_PutRowProperty(obj, PrvVld_PropertyTable(), variants) != SVC_OK);
  }
  Require(std::memcmp(storage->Data(), storageBefore.data(), VLD_STORAGE_BYTES) == 0);
  Require(std::memcmp(options->Data(), optionsBefore.data(), VLD_OPTIONS_BYTES) == 0);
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
      Alerts(in);
      break;
    case 1:
      Filter(in);
      break;
    default:
      Library(in, buffer.data());
      break;
  }
  return 0;
}
