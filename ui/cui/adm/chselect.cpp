// The console administrator's selection dialogs: trees on the catalog's fixed containers from
// which property pages choose devices, media, printers, machines or any object.
#include <algorithm>
#include <cstring>
#include <span>

#include "chint.h"
#include "chview.h"
#include "dtb/util.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr int32_t kRows = 12;
constexpr int32_t kColumns = 66;
constexpr int32_t kInfoColumns = 22;
constexpr uint32_t kObjectKind = 7;

// Fixed objects the dialogs start from.
enum : uint32_t {
  kFixedRoot = 0,
  kFixedMedia = 1,
  kFixedNetwork = 2,
  kFixedPrinters = 14,
};

// What one selection dialog needs, used only for the length of a call. The spans refer to the
// constant tables below and start to the caller's id, so neither is owned here. When start is set,
// root is not used.
struct Dialog {
  uint32_t kind;
  const char* title;
  uint32_t style;
  uint32_t root;
  std::span<const uint32_t> classes;
  std::span<const uint32_t> containers;  // choosable too when containersToo is set
  bool containersToo;
  const SVC_GUID* start = nullptr;  // an object to start from instead of the fixed root
  int32_t rows = kRows, columns = kColumns;
};

// Loaders and drives, physical and virtual; the containers that lead to them.
constexpr uint32_t kDeviceClasses[] = {0x250, 0x260, 0x251, 0x261, 0x252, 0x256};
constexpr uint32_t kDeviceContainers[] = {0x405, 0x401, 0x402, 0x403};
// Media and their containers; the home, user and group containers that hold them.
constexpr uint32_t kMediaClasses[] = {0x361, 0x360, 0x320, 0x321};
constexpr uint32_t kMediaContainers[] = {0x302, 0x301, 0x300};
constexpr uint32_t kPrinterClass[] = {0x291};
constexpr uint32_t kMachineClass[] = {0x403};
// Storage slots and import/export ports, of physical and virtual loaders.
constexpr uint32_t kSlotClasses[] = {0x253, 0x254, 0x262, 0x263};

// On entry count is the room in ids, on success the number stored there. With room for 1 and three
// objects selected, only the first is copied, which is the item the cursor stood on if it names an
// object. On failure count keeps its old value, so callers must look at the status first. Null ids
// are accepted only with a count of 0.
uint32_t Run(SVC_HANDLE view, const Dialog& dialog, uint32_t* count, SVC_GUID* ids) {
  if (count == nullptr || (*count != 0 && ids == nullptr)) return SVC_BAD_ARGUMENT;
  ViewCtl record;
  PrvInitView(&record);
  record.context = hContext;
  record.view = view;
  record.title = dialog.title;
  record.style = dialog.style;
  record.formRow = -1;
  record.formColumn = -1;
  record.formRows = dialog.rows;
  record.formColumns = dialog.columns;
  record.viewKind = dialog.kind;
  record.root = dialog.start != nullptr ? *dialog.start : EntGetFixedObjectIdEx(dialog.root);
  record.infoColumns = kInfoColumns;
  record.infoRows = dialog.rows;
  record.treeColumn = kInfoColumns;
  // The tree takes what the information area leaves: 66 - 22 = 44 columns by default, 65 - 22 = 43
  // for slots.
  record.treeColumns = dialog.columns - kInfoColumns;
  record.treeRows = dialog.rows;
  record.selectionMode = CAD_SELECT_LIST;
  record.showRoot = 1;
  // PrvInitView zeroed the list, and a first entry of 0 lets every class be chosen. A dialog
  // without classes, such as PrvSelectObject, therefore accepts any object.
  uint32_t entry = 0;
  for (uint32_t classId : dialog.classes) record.selectable[entry++] = classId;
  if (dialog.containersToo) {
    for (uint32_t classId : dialog.containers) record.selectable[entry++] = classId;
  }
  // With a view of 0 PrvBrowseView allocates one of the record's kind and releases it before it
  // returns.
  const uint32_t status = PrvBrowseView(&record);
  if (status == SVC_OK) {
    *count = std::min(*count, record.selectionCount);
    if (*count != 0) std::memcpy(ids, record.selection, *count * sizeof(SVC_GUID));
  }
  // Must come after the copy, since it releases the memory the selected ids are in; it also runs
  // when browsing failed.
  PrvDeinitView(&record);
  return status;
}

}  // namespace

uint32_t PrvSelectDevice(SVC_HANDLE, uint32_t all, uint32_t* count, SVC_GUID* ids) {
  // With all at 0 the four container classes join the six device classes, giving ten choosable
  // classes; any other value leaves only the devices. The caller's view is not used.
  const Dialog dialog = {131,
                         SvcGetMessagePtr(0xB0037),
                         CAD_STYLE_DIALOG,
                         kFixedNetwork,
                         kDeviceClasses,
                         kDeviceContainers,
                         all == 0};
  return Run(0, dialog, count, ids);
}

uint32_t PrvSelectMedia(SVC_HANDLE, uint32_t all, uint32_t* count, SVC_GUID* ids) {
  const Dialog dialog = {133,           SvcGetMessagePtr(0xB0035), CAD_STYLE_FORM, kFixedMedia,
                         kMediaClasses, kMediaContainers,          all == 0};
  return Run(0, dialog, count, ids);
}

uint32_t PrvSelectPrinter(SVC_HANDLE, uint32_t* count, SVC_GUID* ids) {
  const Dialog dialog = {
      kObjectKind, SvcGetMessagePtr(0xB0034), CAD_STYLE_FORM, kFixedPrinters, kPrinterClass, {},
      false};
  return Run(0, dialog, count, ids);
}

uint32_t PrvSelectMachine(SVC_HANDLE, uint32_t* count, SVC_GUID* ids) {
  const Dialog dialog = {
      kObjectKind, SvcGetMessagePtr(0xB003D), CAD_STYLE_FORM, kFixedNetwork, kMachineClass, {},
      false};
  return Run(0, dialog, count, ids);
}

uint32_t PrvSelectObject(SVC_HANDLE view, const char* title, uint32_t* count, SVC_GUID* ids) {
  // The one dialog here that browses the caller's own view, so it shows what that view shows.
  const Dialog dialog = {kObjectKind, title, CAD_STYLE_FORM, kFixedRoot, {}, {}, false};
  return Run(view, dialog, count, ids);
}

uint32_t PrvSelectSlot(const char* title, const SVC_GUID& start, uint32_t* count, SVC_GUID* ids) {
  Dialog dialog = {132, title, CAD_STYLE_FORM, kFixedRoot, kSlotClasses, {}, false};
  // Begins at the caller's object instead of a fixed one. The id is copied into the view record
  // before browsing starts.
  dialog.start = &start;
  dialog.rows = 14;
  dialog.columns = 65;
  return Run(0, dialog, count, ids);
}
