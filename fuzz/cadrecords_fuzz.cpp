// Fuzzes the console administrator's record views: log options, view filter, alert request,
// instance, object-set records, information lines and the property pages' records of arbitrary
// bytes reach its forms through a stand-in catalog client (the calls below, linked in place of
// the shipped ones), with keys of the input, on a screen driver that checks every cell lies on
// the screen. A log options form or an object set left with Escape changes nothing of its
// record; a filter is written at most once; an alert marked answered or silent gets no reply; a
// page left with Escape writes nothing, an accepted one at most its two records (the job of jobs
// its three); the cartridge
// list, over records of the input, releases its loader and lists and acts only through them. The
// media-encryption pages take their mode and algorithm lists from the stand-in as well. A
// schedule's interval form left with Escape leaves its queue record as it was. A wizard page
// over a wizard record of the input writes nothing to the catalog (the media content page its
// view filter, once per edit), left with Escape keeps the record's choices, and releases every
// view it allocated; the image runs report the input's progress to it.
//
// Input: byte 0 the record kind (log options, filter, alert, instances, object set,
// information lines, a page, an interval form, a virtual loader's cartridge list, a wizard
// page), byte 1 the
// count of keys that follow as pairs of bytes, then the record's bytes (short records are padded
// with zeros; every property read takes them, as long as the input holds); instances and
// information items are cut from them one after another. A page takes its id from the record's
// first byte; an object read takes its name from the first 40 bytes, its class from bytes 41 and
// 44 and its flags and the caller's rights from 42 and 43.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "chfilter.h"
#include "chint.h"
#include "chview.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "dcs/protocol.h"
#include "dtb/alert.h"
#include "dtb/crypto.h"
#include "dtb/filter.h"
#include "dtb/image.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/render.h"
#include "dtb/schedule.h"
#include "dtb/wizard.h"
#include "fuzz_cui.h"
#include "sup/message.h"
#include "sup/taglist.h"

namespace {

using fuzz_cui::Require;

constexpr uint32_t kKeysMost = 40;
constexpr uint32_t kItemsMost = 64;
constexpr SVC_HANDLE kView = 0x7710;
constexpr SVC_HANDLE kAlert = 0x7720;
constexpr SVC_HANDLE kLoader = 0x7730;
constexpr uint32_t kPutBeforeList = 0x400;
constexpr uint32_t kKeys[] = {WIN_KEY_UP,
                              WIN_KEY_DOWN,
                              WIN_KEY_PAGE_UP,
                              WIN_KEY_PAGE_DOWN,
                              WIN_KEY_HOME,
                              WIN_KEY_END,
                              WIN_KEY_ENTER,
                              WIN_KEY_BACKSPACE,
                              WIN_KEY_LEFT,
                              WIN_KEY_RIGHT,
                              WIN_KEY_TAB,
                              WIN_KEY_DELETE,
                              WIN_KEY_INSERT,
                              0x3C00,
                              0x4200,
                              WIN_KEY_F10,
                              WIN_KEY_ESCAPE,
                              ' ',
                              'r',
                              '7',
                              0x3F00,
                              0x4000};

// What the stand-in client hands out and what the forms sent back.
struct Catalog {
  std::vector<uint8_t> record;
  uint32_t writes = 0;
  uint32_t replies = 0;
  uint32_t listPuts = 0;  // the loader's configuration, put before its cartridge list opens
  int32_t loaders = 0;
  int32_t lists = 0;
  int32_t views = 0;      // allocated and not released
  bool ownViews = false;  // views are the stand-in's (the wizard pages), else the client's
} catalog;

void Fill(void* target, size_t size, size_t from = 0) {
  std::memset(target, 0, size);
  if (from < catalog.record.size())
    std::memcpy(target, catalog.record.data() + from, std::min(size, catalog.record.size() - from));
}

// The count of records of a size the input holds, at most kItemsMost.
uint32_t Records(size_t size) {
  size_t count = catalog.record.size() / size;
  return static_cast<uint32_t>(count < kItemsMost ? count : kItemsMost);
}

void DropKeys() {
  uint32_t key = 0;
  while (WinPopKeyStroke(&key) == SVC_OK) {
  }
}

// The input's keys, then Escapes enough to leave every form and menu they opened.
bool PushKeys(const uint8_t* data, size_t size, size_t* at) {
  uint32_t count = *at < size ? data[(*at)++] % kKeysMost : 0;
  bool accepting = false;
  for (uint32_t i = 0; i < count && *at + 1 < size; ++i, *at += 2) {
    uint32_t key = data[*at] % 2 == 0 ? kKeys[data[*at + 1] % (sizeof kKeys / sizeof kKeys[0])]
                                      : data[*at + 1];
    if (key == 0) continue;
    accepting = accepting || key != WIN_KEY_ESCAPE;
    Require(WinPushKeyStroke(key) == SVC_OK);
  }
  for (int i = 0; i < 16; ++i) Require(WinPushKeyStroke(WIN_KEY_ESCAPE) == SVC_OK);
  return accepting;
}

bool Offered(uint32_t value, std::initializer_list<uint32_t> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

void LogOptions(bool accepting) {
  CadLogOptions options{};
  Fill(&options, sizeof options);
  // A text that fills its buffer without an end is ended in its last byte when it is shown.
  CadLogOptions before = options;
  const auto ended = [](char* text, size_t size) {
    if (std::memchr(text, 0, size) == nullptr) text[size - 1] = 0;
  };
  ended(before.file, sizeof before.file);
  ended(before.address, sizeof before.address);
  LogOptionsForm form{};
  form.options = &options;
  form.view = kView;
  if (PrvUsrAllocateAdvLogOptions(&form) != SVC_OK) return;
  const uint32_t status = PrvUsrEditAdvLogOptions(&form);
  PrvUsrReleaseAdvLogOptions(&form);
  if (accepting && status == SVC_OK) return;
  // A menu shows a value it has no option for as its first option; every other byte stays.
  const bool offered = Offered(before.flags & CAD_LOG_LEVEL, {0, 1, 2, 7}) &&
                       Offered(before.flags & CAD_LOG_FORMAT, {0, 0x100, 0x200, 0x400, 0x800}) &&
                       Offered(before.flags & CAD_LOG_MAIL, {0, 0x10000, 0x20000});
  const uint32_t kept = offered ? ~0u : ~(CAD_LOG_LEVEL | CAD_LOG_FORMAT | CAD_LOG_MAIL);
  Require((options.flags & kept) == (before.flags & kept));
  Require(std::memcmp(reinterpret_cast<const uint8_t*>(&options) + 4,
                      reinterpret_cast<const uint8_t*>(&before) + 4, sizeof options - 4) == 0);
}

void Filter() {
  ViewCtl record{};
  PrvInitView(&record);
  record.view = kView;
  Require(PrvChangeFilter(&record) == SVC_OK);
  Require(catalog.writes <= 1);
  PrvDeinitView(&record);
}

void Alert() {
  _tagDTBALERT_RQU request{};
  Fill(&request, sizeof request);
  SUP_IGNORE_STATUS(PrvViewAlert(kAlert));
  if ((request.flags & (DTB_ALERT_ANSWERED | DTB_ALERT_SILENT)) != 0) Require(catalog.replies == 0);
}

void Instances() {
  const SVC_GUID object{{1, 2, 3, 4}};
  int32_t picked = -7;
  const uint32_t status =
      PrvViewInstances(kView, catalog.record.empty() ? 0 : catalog.record[0] & 1, &object, &picked);
  if (status != SVC_OK) Require(picked == -7);
}

void ObjectSet(bool accepting) {
  SVC_HANDLE form = 0;
  Require(WinAllocateForm(nullptr, CAD_STYLE_FORM, 0, 0, 16, 60, 0, 0, &form) == SVC_OK);
  auto* set = new CadObjSet{};
  set->context = kView;
  set->browseView = kView;
  set->propertyId = 0x20010001;
  set->form = form;
  set->fieldId = 1;
  set->listRows = 10;
  set->listColumns = 56;
  set->classes[0] = 0xFFFFFFFF;
  if (PrvInitObjSetField(set) == SVC_OK) {
    const uint32_t status = WinEditForm(form);
    Require(PrvDeinitObjSetField(set, accepting && status == SVC_OK ? 1 : 0) == SVC_OK ||
            catalog.writes == 1);
    if (!accepting || status != SVC_OK) Require(catalog.writes == 0);
  }
  delete set;
  Require(WinReleaseForm(form) == SVC_OK);
}

// An information area of 30 by 8 beside a tree of one item: nothing is drawn outside it.
void InformationLines() {
  constexpr uint32_t kRows = 12;
  constexpr uint32_t kColumns = 70;
  constexpr uint32_t kMarker = 0x10FFFF;
  ViewCtl record{};
  PrvInitView(&record);
  record.view = kView;
  record.infoRow = 2;
  record.infoColumn = 1;
  record.infoRows = 8;
  record.infoColumns = 30;
  Require(WinAllocateForm(nullptr, 0, 0, 0, kRows, kColumns, 0, 0, &record.form) == SVC_OK);
  Require(WinGetFormWindow(record.form, &record.window) == SVC_OK);
  {
    WinPin pin(record.window);
    for (uint32_t i = 0; i < kRows * kColumns; ++i) pin.get()->cells[i] = {0, kMarker};
  }
  Require(WinAddListToForm(record.form, CAD_TREE_FIELD, 0, 0, 40, kRows, 28, &record.listData) ==
          SVC_OK);
  WinItemData data{};
  data.type = SVC_VT_GUID;
  data.value.guid = SVC_GUID{{5, 6, 7, 8}};
  Require(WinAddItem(record.form, CAD_TREE_FIELD, "item", &data, nullptr) == SVC_OK);
  SUP_IGNORE_STATUS(PrvUpdateInfoBar(&record));
  {
    WinPin pin(record.window);
    for (int32_t r = 0; r < static_cast<int32_t>(kRows); ++r) {
      for (int32_t c = 0; c < 39; ++c) {
        const bool inside = r >= record.infoRow && r < record.infoRow + record.infoRows &&
                            c >= record.infoColumn && c < record.infoColumn + record.infoColumns;
        if (!inside) Require(pin.get()->cells[r * kColumns + c].character == kMarker);
      }
    }
  }
  PrvDeinitView(&record);
  Require(WinReleaseForm(record.form) == SVC_OK);
}

// Every page the dispatcher has a module for, over the input's record.
constexpr uint32_t kPages[] = {
    0x40010100, 0x10010102, 0x4001010C, 0x4001010F, 0x20010112, 0x2001010E, 0x41010001, 0x41010000,
    0x40010900, 0x4101FF05, 0x20010600, 0x20010B00, 0x20010C01, 0x22010107, 0x22010108, 0x22010109,
    0x24010107, 0x24010108, 0x10208,    0x40010201, 0x40010217, 0x20010218, 0x4001021A, 0x40010003,
    0x40010004, 0x40010005, 0x10010116, 0x10111,    0x1021D,    0x40010202, 0x20010A08, 0x20010402,
    0x80F0251,  0x10212,    0x1020B,    0x10214,    0x2001021C, 0x20010219, 0x1020C,    0x10210,
    0x10215,    0x24010205, 0x40010801, 0x10221,    0x80F0501,  0x80F1501,  0x8101501,  0x80FF501,
    0x8100501,  0x80F7501,  0x80F8501,  0x80F4501,  0x20010400};
constexpr uint32_t kJobOfJobsPage = 0x24010205;  // writes its members, options and log options

uint32_t EscapeWhenIdle(uint32_t) {
  return WinPushKeyStroke(WIN_KEY_ESCAPE);
}

void Page(bool accepting) {
  const SVC_GUID object{{9, 10, 11, 12}};
  const uint32_t pageId =
      kPages[(catalog.record.empty() ? 0 : catalog.record[0]) % (sizeof kPages / sizeof kPages[0])];
  void* page = nullptr;
  if (PrvCreatePage(kView, &object, pageId, nullptr, CAD_PAGE_SHEET, &page) != SVC_OK ||
      page == nullptr)
    return;
  const uint32_t status = WinEditForm(static_cast<UsrForm*>(page)->form);
  const bool save = accepting && status == SVC_OK;
  // A box the save shows (passwords that differ) flushes the keys left and waits for one: while
  // no key waits, the idle handler answers it with Escape.
  Require(WinInstallNullKey(EscapeWhenIdle) == SVC_OK);
  SUP_IGNORE_STATUS(PrvDestroyPage(kView, &object, pageId, save ? 1 : 0, page));
  Require(WinRemoveNullKey() == SVC_OK);
  const uint32_t most = pageId == kJobOfJobsPage ? 3u : 2u;
  Require(catalog.writes <= (save ? most : 0u));
}

// A schedule's interval form over a queue record of the input's bytes, the level from its
// first byte: a form left with Escape changes nothing of the record.
void IntervalForm(bool accepting) {
  auto* queue = new _tagDTBPRP_QUEUE;
  Fill(queue, sizeof *queue);
  std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(queue),
                              reinterpret_cast<const uint8_t*>(queue + 1));
  const uint32_t level = 1 + (catalog.record.empty() ? 0 : catalog.record[0] % 6);
  const uint32_t status = PrvEditIntervalForm(queue, level);
  if (!accepting || status != SVC_OK)
    Require(std::memcmp(before.data(), queue, before.size()) == 0);
  delete queue;
}

// The cartridge list over the input's cartridge records, the loader's configuration from the
// same bytes: the loader and every list made are released when it closes.
void CartridgeList() {
  uint8_t configuration[2108];
  Fill(configuration, sizeof configuration);
  const SVC_GUID loader{{5, 6, 7, 8}};
  catalog.listPuts = 1;
  SUP_IGNORE_STATUS(PrvVtcListScreen(kView, &loader, "Loader", configuration));
  Require(catalog.loaders == 0 && catalog.lists == 0);
}

// A wizard page, its id from the record's first byte, over a wizard record whose choices,
// switch and image path (unterminated where the input gives no end) come from the input.
constexpr uint32_t kWizardPages[] = {0x40010305, 0x40010306, 0x40010307, 0x4001030B};
constexpr uint32_t kMediaContentPage = 0x4001030B;
constexpr uint32_t kPathField = 256;  // the characters the device page's path field edits

void WizardPage(bool accepting) {
  const uint32_t pageId = kWizardPages[(catalog.record.empty() ? 0 : catalog.record[0]) %
                                       (sizeof kWizardPages / sizeof kWizardPages[0])];
  catalog.ownViews = true;
  auto wizard = std::make_unique<_tagDTBWIZ>();
  wizard->view = kView;
  Fill(&wizard->objectId, sizeof wizard->objectId, 1);
  Fill(&wizard->deviceId, sizeof wizard->deviceId, 17);
  Fill(&wizard->subjectId, sizeof wizard->subjectId, 33);
  Fill(&wizard->subjectKind, 1, 49);
  Fill(&wizard->imageWord, 1, 50);
  wizard->subjectKind %= 3;
  wizard->imageWord %= 3;
  Fill(wizard->imagePath, sizeof wizard->imagePath, 51);
  SVC_VARIANT args{};
  args.type = 107;
  args.value.pointer = wizard.get();
  const SVC_GUID object{{9, 10, 11, 12}};
  void* page = nullptr;
  if (PrvCreatePage(kView, &object, pageId, &args, CAD_PAGE_WIZARD, &page) != SVC_OK ||
      page == nullptr) {
    Require(catalog.views == 0);
    return;
  }
  const auto before = std::make_unique<_tagDTBWIZ>(*wizard);
  const uint32_t status = WinEditForm(static_cast<UsrForm*>(page)->form);
  Require(WinInstallNullKey(EscapeWhenIdle) == SVC_OK);
  Require(PrvDestroyPage(kView, &object, pageId, 1, page) == SVC_OK);
  Require(WinRemoveNullKey() == SVC_OK);
  Require(catalog.views == 0);
  Require(catalog.writes <= (pageId == kMediaContentPage ? 1u : 0u));
  if (accepting && status == SVC_OK) return;
  Require(std::memcmp(&wizard->objectId, &before->objectId, sizeof before->objectId) == 0);
  Require(std::memcmp(&wizard->deviceId, &before->deviceId, sizeof before->deviceId) == 0);
  // A switch value the menu has no option for is shown, and kept, as its first option.
  if (before->imageWord <= 1) Require(wizard->imageWord == before->imageWord);
  if (!accepting) Require(std::memcmp(wizard->imagePath, before->imagePath, kPathField) == 0);
}

// An image run: progress reports of the input's messages and percentages (every other one
// without), until the page stops it; then the input's status.
uint32_t ImageRun(DTB_IMAGE_CALLBACK callback, void* user) {
  Require(callback != nullptr);
  for (uint32_t i = 0; i < Records(8) && i < 8; ++i) {
    uint32_t message = 0;
    SVC_VARIANT percent{};
    percent.type = SVC_VT_NUMBER;
    Fill(&message, sizeof message, size_t{i} * 8);
    Fill(&percent.value.u32, sizeof percent.value.u32, size_t{i} * 8 + 4);
    const uint32_t answer = callback(message, i % 2 == 0 ? &percent : nullptr, user);
    if (answer != SVC_OK) return answer;
  }
  return catalog.record.size() > 3 ? catalog.record[3] % 70 : SVC_OK;
}

}  // namespace

// The stand-in client: each call answers from the input's record.
extern "C" {
SUP_STATUS __real_EntAllocateView(SVC_HANDLE, const SVC_GUID*, uint32_t, SVC_HANDLE*);
SUP_STATUS __real_EntReleaseView(SVC_HANDLE);
SUP_STATUS __wrap_EntGetObject(SVC_HANDLE, const SVC_GUID* objectId, uint32_t,
                               _tagDTBOBJECT* record) {
  std::memset(record, 0, sizeof *record);
  record->objectId = *objectId;
  const size_t length = catalog.record.size() < 40 ? catalog.record.size() : 40;
  for (size_t i = 0; i < length && catalog.record[i] != 0; ++i)
    record->name[i] = static_cast<char>(catalog.record[i]);
  record->classId = catalog.record.size() > 41 ? catalog.record[41] : 0;
  if (catalog.record.size() > 44) record->classId |= uint32_t{catalog.record[44]} << 8;
  // Whether the object has a description record and may be renamed, and the caller's rights.
  const uint8_t flags = catalog.record.size() > 42 ? catalog.record[42] : 0;
  record->flags = (flags & 0x80u) << 8 | (flags & 0x2u);
  record->rights = catalog.record.size() > 43 ? catalog.record[43] : 0;
  return SVC_OK;
}
SUP_STATUS __wrap_EntGetDisplayPath(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t size,
                                    char* text) {
  if (size == 0) return 36;
  std::memset(text, 0, size);
  for (size_t i = 0; i + 1 < size && i < catalog.record.size() && catalog.record[i] != 0; ++i)
    text[i] = static_cast<char>(catalog.record[i]);
  return SVC_OK;
}
SUP_STATUS __wrap_EntGetViewFilter(SVC_HANDLE, DTBFILTER* filter) {
  Fill(filter, sizeof *filter);
  return SVC_OK;
}
SUP_STATUS __wrap_EntSetViewFilter(SVC_HANDLE, DTBFILTER*) {
  ++catalog.writes;
  return SVC_OK;
}
SUP_STATUS __wrap_EntAllocateView(SVC_HANDLE context, const SVC_GUID* object, uint32_t kind,
                                  SVC_HANDLE* view) {
  if (!catalog.ownViews) return __real_EntAllocateView(context, object, kind, view);
  ++catalog.views;
  *view = kView + 1;
  return SVC_OK;
}
SUP_STATUS __wrap_EntReleaseView(SVC_HANDLE view) {
  if (!catalog.ownViews) return __real_EntReleaseView(view);
  Require(view == kView + 1);
  --catalog.views;
  return SVC_OK;
}
SUP_STATUS __wrap_EntRecordImage(SVC_HANDLE, const SVC_GUID*, uint32_t, const SVC_GUID*,
                                 DTB_IMAGE_CALLBACK callback, void* user) {
  return ImageRun(callback, user);
}
SUP_STATUS __wrap_EntGenerateImage(SVC_HANDLE, const SVC_GUID*, uint32_t, PATH_MAP, const char*,
                                   DTB_IMAGE_CALLBACK callback, void* user) {
  return ImageRun(callback, user);
}
SUP_STATUS __wrap_EntGetAlertRequest(SVC_HANDLE, SVC_HANDLE, _tagDTBALERT_RQU* record) {
  Fill(record, sizeof *record);
  return SVC_OK;
}
SUP_STATUS __wrap_EntReplyToAlert(SVC_HANDLE, SVC_HANDLE, const DTBALERT_RPL*) {
  ++catalog.replies;
  return SVC_OK;
}
SUP_STATUS __wrap_EntGetNextInstance(SVC_HANDLE, const SVC_GUID*, uint32_t* position,
                                     _tagDTBINSTANCE* record) {
  if (*position >= Records(sizeof *record)) return 64;
  Fill(record, sizeof *record, *position * sizeof *record);
  ++*position;
  return SVC_OK;
}
SUP_STATUS __wrap_EntGetFirstInstance(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t* position,
                                      _tagDTBINSTANCE* record) {
  *position = 0;
  return __wrap_EntGetNextInstance(view, objectId, position, record);
}
SUP_STATUS __wrap_EntGetInstance(SVC_HANDLE, const SVC_GUID*, _tagDTBINSTANCE* record) {
  Fill(record, sizeof *record);
  return SVC_OK;
}
SUP_STATUS __wrap_EntGetProperty(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t size, uint32_t,
                                 void* buffer) {
  if (size != sizeof(_tagDTBPRP_SET)) {
    Fill(buffer, size);
    return SVC_OK;
  }
  // Members as the input gives them; values are numbers, as the client decodes a set's.
  auto* set = static_cast<_tagDTBPRP_SET*>(buffer);
  std::memset(set, 0, sizeof *set);
  for (uint32_t i = 0; i < DTB_SET_MEMBERS; ++i) {
    Fill(&set->members[i], sizeof set->members[i], i * 20);
    set->values[i].type = SVC_VT_UINT32;
    Fill(&set->values[i].value.u32, sizeof(uint32_t), i * 20 + 16);
  }
  return SVC_OK;
}
SUP_STATUS __wrap_EntPutProperty(SVC_HANDLE, const SVC_GUID*, uint32_t, uint32_t, uint32_t options,
                                 const void*) {
  ++(options == kPutBeforeList ? catalog.listPuts : catalog.writes);
  return SVC_OK;
}
// The virtual loader: its cartridges are the input's records of 428 bytes one after another,
// filed by the id each carries; the actions name only listed cartridges.
SUP_STATUS __wrap_EntDcsAllocateLoader(SVC_HANDLE, const SVC_GUID*, SVC_HANDLE,
                                       SVC_HANDLE* handle) {
  Require(catalog.listPuts > 0);
  ++catalog.loaders;
  *handle = kLoader;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsReleaseLoader(SVC_HANDLE loader) {
  Require(loader == kLoader);
  --catalog.loaders;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldRefreshVtcList(SVC_HANDLE, SVC_TAGGED_LIST* list) {
  Require(SvcReleaseTaggedList(list) == SVC_OK);
  for (uint32_t i = 0; i < Records(DCS_VTCINFO_BYTES); ++i) {
    uint8_t record[DCS_VTCINFO_BYTES];
    Fill(record, sizeof record, size_t{i} * DCS_VTCINFO_BYTES);
    SVC_GUID id{};
    std::memcpy(&id, record + 300, sizeof id);
    void* item = nullptr;
    Require(SvcAddTaggedItemToList(list, &id, &item) == SVC_OK);
    std::memcpy(static_cast<uint8_t*>(item) + 44, record + 44, DCS_VTCINFO_BYTES - 44);
  }
  // A short input fails the fill now and then, as a loader may.
  return catalog.record.size() % 5 == 4 ? 4000 : SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldReleaseVtcList(SVC_TAGGED_LIST** list) {
  if (list == nullptr || *list == nullptr) return SVC_OK;
  Require(SvcReleaseTaggedList(*list) == SVC_OK);
  Require(SvcDeinitializeTaggedList(*list) == SVC_OK);
  delete *list;
  *list = nullptr;
  --catalog.lists;
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldAllocateVtcList(SVC_HANDLE device, SVC_TAGGED_LIST** list) {
  *list = new SVC_TAGGED_LIST{};
  Require(SvcInitializeTaggedList(0, DCS_VTCINFO_BYTES, *list) == SVC_OK);
  ++catalog.lists;
  const uint32_t status = __wrap_EntDcsVldRefreshVtcList(device, *list);
  if (status != SVC_OK) Require(__wrap_EntDcsVldReleaseVtcList(list) == SVC_OK);
  return status;
}
SUP_STATUS __wrap_EntDcsVldImportVtc(SVC_HANDLE loader, const SVC_GUID*) {
  Require(loader == kLoader);
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldExportVtc(SVC_HANDLE loader, const SVC_GUID*) {
  Require(loader == kLoader);
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldRepairVtc(SVC_HANDLE loader, const SVC_GUID*) {
  Require(loader == kLoader);
  return SVC_OK;
}
SUP_STATUS __wrap_EntDcsVldDeleteVtc(SVC_HANDLE loader, uint32_t flags, const SVC_GUID*) {
  Require(loader == kLoader && flags <= 1);
  return 64;
}
// The data modes: the four the catalog offers, named by the input; the algorithms: one whose
// id and name come from the input, or none for an input whose first byte is even.
SUP_STATUS __wrap_EntCrsGetDataModeComboBoxOptionInfo(SVC_HANDLE, DTB_CRS_MODE_CHOICE* choice) {
  constexpr uint32_t kModes[DTB_CRS_MODES] = {0, 1, 2, 255};
  std::memset(choice, 0, sizeof *choice);
  for (uint32_t i = 0; i < DTB_CRS_MODES; ++i) {
    choice->entries[i].available = 1;
    choice->entries[i].dataMode = kModes[i];
    Fill(choice->entries[i].name, 16, 4 + 16 * i);
    choice->entries[i].name[15] = 0;
  }
  return SVC_OK;
}
SUP_STATUS __wrap_EntCrsGetFirstSoftwareAlgorithm(SVC_HANDLE, uint64_t, uint32_t size, char* name,
                                                  uint32_t* algorithmId) {
  if (catalog.record.empty() || catalog.record[0] % 2 == 0) return SVC_NOT_FOUND;
  if (name != nullptr && size != 0) {
    Fill(name, size < 32 ? size : 32, 8);
    name[(size < 32 ? size : 32) - 1] = 0;
  }
  if (algorithmId != nullptr) Fill(algorithmId, sizeof *algorithmId, 4);
  return SVC_OK;
}
SUP_STATUS __wrap_EntCrsGetNextSoftwareAlgorithm(SVC_HANDLE, uint64_t, uint32_t, char*, uint32_t*) {
  return SVC_NOT_FOUND;
}
SUP_STATUS __wrap_EntEnumObjectInfoEx(SVC_HANDLE, uint32_t, uint32_t, const SVC_GUID*,
                                      DTB_INFO_CALLBACK callback, void* user,
                                      uint32_t* refreshInterval) {
  if (refreshInterval != nullptr) *refreshInterval = 15000;
  for (uint32_t i = 0; i < Records(sizeof(_tagDTBRENDER)); ++i) {
    _tagDTBRENDER item{};
    Fill(&item, sizeof item, i * sizeof item);
    // The client hands terminated texts.
    item.text[sizeof item.text - 1] = 0;
    item.objectName[sizeof item.objectName - 1] = 0;
    item.lockUser[sizeof item.lockUser - 1] = 0;
    item.lockNode[sizeof item.lockNode - 1] = 0;
    const uint32_t answer = callback(&item, user);
    if (answer != SVC_OK) return answer;
  }
  return SVC_OK;
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_cui::Start();
  Require(SvcLoadMessage(CAD_MESSAGE_GROUP, CAD_CATALOG) == SVC_OK);
  hDatabaseView = kView;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t at = 1;
  const bool accepting = PushKeys(data, size, &at);
  catalog.record.assign(data + at, data + size);
  catalog.writes = 0;
  catalog.replies = 0;
  catalog.listPuts = 0;
  catalog.views = 0;
  catalog.ownViews = false;
  switch (data[0] % 10) {
    case 0:
      LogOptions(accepting);
      break;
    case 1:
      Filter();
      break;
    case 2:
      Alert();
      break;
    case 3:
      Instances();
      break;
    case 4:
      ObjectSet(accepting);
      break;
    case 5:
      InformationLines();
      break;
    case 6:
      Page(accepting);
      break;
    case 7:
      IntervalForm(accepting);
      break;
    case 8:
      CartridgeList();
      break;
    default:
      WizardPage(accepting);
      break;
  }
  DropKeys();
  return 0;
}
