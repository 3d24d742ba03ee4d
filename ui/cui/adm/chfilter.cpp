// The console administrator's view filter form: the date, size and instance ranges, attribute
// masks, kinds of object shown, name patterns and media of a tree's view, each range and mask
// edited in a form of its own from its line, the media in a list over the filter's own ids.
#include "chfilter.h"

#include <cstring>
#include <vector>

#include "chint.h"
#include "cui/date.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/query.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kEventFieldStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr uint32_t kTextBytes = 64;
constexpr uint32_t kShownWidth = 51;
constexpr uint32_t kNumberBytes = 11;  // ten digits
constexpr uint32_t kModeOptions = 5;

struct RangeMenu {
  uint32_t title;
  uint32_t help;
  uint32_t firstOption;
};
constexpr RangeMenu kDateMenu = {0xB0389, 0xB806F, 0xB038A};
constexpr RangeMenu kInstanceMenu = {0xB038F, 0xB8070, 0xB0390};
constexpr RangeMenu kSizeMenu = {0xB0395, 0xB8071, 0xB0396};

struct Unit {
  uint32_t shift;
  uint32_t option;
};
constexpr Unit kUnits[] = {{0, 0xB039C}, {10, 0xB039D}, {20, 0xB039E}, {30, 0xB039F}};
constexpr uint32_t kUnitsTitle = 0xB039B;
constexpr uint32_t kUnitsHelp = 0xB8072;

struct Attribute {
  uint32_t bit;
  uint32_t message;
};
constexpr Attribute kAttribMap[] = {{0x1, 0xB0097},  {0x2, 0xB0098},  {0x4, 0xB0099},
                                    {0x10, 0xB009A}, {0x20, 0xB009B}, {0x40, 0xB009C},
                                    {0x80, 0xB009D}, {0x100, 0xB009E}};
constexpr uint32_t kEditorTitle = 0xB0063;
constexpr uint32_t kEditorKeys = 0x2A0041;
constexpr uint32_t kEditorList = 254;
constexpr uint32_t kPickerTitle = 0xB0094;
constexpr uint32_t kPickerKeys = 0x2A0042;
constexpr uint32_t kPickerList = 255;

constexpr uint32_t kFilterTitle = 0xB03B2;
constexpr uint32_t kFilterHelp = 0xB8077;
constexpr uint32_t kFilterPrompts = 0xB03B3;  // fields 1 to 9
constexpr uint32_t kContainersPrompt = 0xB03BD;
constexpr uint32_t kObjectsPrompt = 0xB03BE;
constexpr uint32_t kMatchPrompt = 0xB03BF;
constexpr uint32_t kIncludePrompt = 0xB03C0;
constexpr uint32_t kExcludePrompt = 0xB03C1;
constexpr RangeMenu kMatchMenu = {0xB03A0, 0xB8073, 0xB03A1};
constexpr uint32_t kMatchModes = 3;
constexpr uint32_t kDateFields = 5;
constexpr uint32_t kRequiredField = 6;
constexpr uint32_t kExcludedField = 7;
constexpr uint32_t kSizeField = 8;
constexpr uint32_t kInstanceField = 9;
constexpr uint32_t kMediaField = 10;
constexpr uint32_t kMediaText = 0xB03BC;

// A range form: its mode menu is field 1, the fields of its lower bound and of its upper bound
// follow; the mode shows only the bounds it uses.
struct RangeForm {
  SVC_HANDLE form;
  uint32_t mode;
  std::vector<uint32_t> lower;
  std::vector<uint32_t> upper;
};

void Release(SVC_HANDLE form) {
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
}
void ReleaseMenu(SVC_HANDLE menu) {
  if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
}

uint32_t AllocateMenu(const RangeMenu& shape, uint32_t options, SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(shape.title), CAD_STYLE_MENU, menu);
  if (status != SVC_OK) return status;
  status = WinSetMenuHelp(*menu, shape.help);
  for (uint32_t value = 0; value < options && status == SVC_OK; ++value)
    status = WinAddMenuOption(*menu, SvcGetMessagePtr(shape.firstOption + value), nullptr, value);
  return status;
}

void ShowBounds(RangeForm* r) {
  const bool lower = r->mode == DTB_RANGE_ABOVE || r->mode == DTB_RANGE_BETWEEN ||
                     r->mode == DTB_RANGE_NOT_BETWEEN || r->mode > DTB_RANGE_ABOVE;
  const bool upper = r->mode != DTB_RANGE_ANY && r->mode != DTB_RANGE_ABOVE;
  SUP_IGNORE_STATUS(WinBeginDeferForm(r->form));
  for (uint32_t id : r->lower)
    SUP_IGNORE_STATUS(lower ? WinShowField(r->form, id) : WinHideField(r->form, id));
  for (uint32_t id : r->upper)
    SUP_IGNORE_STATUS(upper ? WinShowField(r->form, id) : WinHideField(r->form, id));
  SUP_IGNORE_STATUS(WinEndDeferForm(r->form));
}

uint32_t ModeCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFieldStart && event != kEventFieldLeft) return SVC_OK;
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK || control == nullptr) return SVC_OK;
  auto* r = static_cast<RangeForm*>(control);
  uint32_t mode = r->mode;
  if (WinGetCurrentMenuOptionValue(form, 1, &mode) == SVC_OK) r->mode = mode;
  ShowBounds(r);
  return SVC_OK;
}

// The form of a range with its mode menu as field 1; the caller adds the bounds' fields.
uint32_t AllocateRange(uint32_t title, uint32_t help, uint32_t prompt, const RangeMenu& shape,
                       RangeForm* r, SVC_HANDLE* menu) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(title), CAD_STYLE_FORM, -1, -1, 10, 60, 0, 0, &r->form);
  if (status == SVC_OK) status = WinSetFormContextHelp(r->form, help);
  if (status == SVC_OK) status = WinSetFormControl(r->form, r);
  if (status == SVC_OK) status = AllocateMenu(shape, kModeOptions, menu);
  if (status == SVC_OK) status = WinAddMenuToForm(r->form, 1, *menu, 0, 1, 20, &r->mode);
  if (status == SVC_OK) status = WinSetFieldPrompt(r->form, 1, 1, 1, SvcGetMessagePtr(prompt));
  if (status == SVC_OK) status = WinSetFieldCallback(r->form, 1, ModeCallback);
  return status;
}

uint32_t Prompt(SVC_HANDLE form, uint32_t id, int32_t row, uint32_t prompt) {
  return WinSetFieldPrompt(form, id, row, 1, SvcGetMessagePtr(prompt));
}

uint32_t EditRange(RangeForm* r) {
  ShowBounds(r);
  return WinEditForm(r->form);
}

// Writes a formatter's text into the display buffer; a failure shows as an empty line.
void Formatted(uint32_t status, char* text) {
  if (status != SVC_OK) text[0] = '\0';
}

WinItemData IndexData(uint32_t index) {
  WinItemData data{};
  data.type = SVC_VT_NUMBER;
  data.value.u32 = index;
  return data;
}

uint32_t AddAttribute(SVC_HANDLE form, uint32_t list, uint32_t index) {
  const WinItemData data = IndexData(index);
  return WinAddItem(form, list, SvcGetMessagePtr(kAttribMap[index].message), &data, nullptr);
}

// The bits of the list's items.
uint32_t ListMask(SVC_HANDLE form, uint32_t list) {
  uint32_t count = 0, mask = 0;
  SUP_IGNORE_STATUS(WinGetNumberOfItems(form, list, &count));
  for (uint32_t item = 0; item < count; ++item) {
    WinItemData data{};
    if (WinGetItemData(form, list, item, &data) == SVC_OK && data.value.u32 < std::size(kAttribMap))
      mask |= kAttribMap[data.value.u32].bit;
  }
  return mask;
}

// The current item and every marked one, in list order.
std::vector<uint32_t> Chosen(SVC_HANDLE form, uint32_t list) {
  std::vector<uint32_t> chosen;
  uint32_t count = 0, current = 0;
  if (WinGetNumberOfItems(form, list, &count) != SVC_OK || count == 0) return chosen;
  const bool hasCurrent = WinGetCurrentItem(form, list, &current) == SVC_OK;
  for (uint32_t item = 0; item < count; ++item) {
    uint32_t flags = 0;
    SUP_IGNORE_STATUS(WinGetItemFlags(form, list, item, &flags));
    if ((hasCurrent && item == current) || (flags & WIN_ITEM_MARKED) != 0) chosen.push_back(item);
  }
  return chosen;
}

uint32_t Pick(SVC_HANDLE editor) {
  SVC_HANDLE form = 0;
  WinItemData result{};
  const uint32_t mask = ListMask(editor, kEditorList);
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kPickerTitle), CAD_STYLE_FORM, -1, 42, 10, 25, 0, 0, &form);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kPickerKeys));
  if (status == SVC_OK)
    status = WinAddListToForm(form, kPickerList, WIN_LIST_MARK_MANY, 0, 0, 8, 23, &result);
  for (uint32_t index = 0; index < std::size(kAttribMap) && status == SVC_OK; ++index) {
    if ((mask & kAttribMap[index].bit) == 0) status = AddAttribute(form, kPickerList, index);
  }
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK) {
    for (uint32_t item : Chosen(form, kPickerList)) {
      WinItemData data{};
      if (WinGetItemData(form, kPickerList, item, &data) == SVC_OK && status == SVC_OK)
        status = AddAttribute(editor, kEditorList, data.value.u32);
    }
  }
  Release(form);
  return status;
}

void RemoveChosen(SVC_HANDLE form) {
  const std::vector<uint32_t> chosen = Chosen(form, kEditorList);
  for (auto item = chosen.rbegin(); item != chosen.rend(); ++item)
    SUP_IGNORE_STATUS(WinRemoveItem(form, kEditorList, *item));
}

uint32_t EditorCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  uint32_t& key = variants->value.u32;
  if (key == WIN_KEY_INSERT) {
    PrvCatch(Pick(form));
    key = 0;
  } else if (key == WIN_KEY_DELETE) {
    RemoveChosen(form);
    key = 0;
  }
  return SVC_OK;
}

// The filter form: the record, the display texts of fields 1 to 9 and the menus.
struct FilterForm {
  SVC_HANDLE form;
  DTBFILTER filter;
  char texts[kInstanceField][kTextBytes];
  WinItemData medium;  // the media list's current line
  SVC_HANDLE containers;
  SVC_HANDLE objects;
  SVC_HANDLE match;
};

DTB_RANGE* DateRange(DTBFILTER* f, uint32_t field) {
  DTB_RANGE* const ranges[] = {&f->backupTimeRange, &f->modifyTimeRange, &f->createTimeRange,
                               &f->deleteTimeRange, &f->accessTimeRange};
  return ranges[field - 1];
}

void FormatLine(FilterForm* f, uint32_t field) {
  DTBFILTER& r = f->filter;
  char* text = f->texts[field - 1];
  if (field <= kDateFields) {
    const DTB_RANGE* range = DateRange(&r, field);
    Formatted(EntFormatFilterDate(range->kind, range->low, range->high, kTextBytes, text), text);
  } else if (field == kRequiredField || field == kExcludedField) {
    const uint32_t mask = field == kRequiredField ? r.requiredAttributes : r.excludedAttributes;
    Formatted(EntFormatFilterAttribute(mask, kTextBytes, text), text);
  } else if (field == kSizeField) {
    Formatted(EntFormatFilterSize(r.sizeRange.kind, &r.sizeRange.low, &r.sizeRange.high, kTextBytes,
                                  text),
              text);
  } else {
    const DTB_RANGE& range = r.instanceCountRange;
    Formatted(EntFormatFilterInstances(range.kind, range.low, range.high, kTextBytes, text), text);
  }
}

uint32_t EditLine(FilterForm* f, uint32_t field) {
  DTBFILTER& r = f->filter;
  if (field <= kDateFields) return PrvEditDateRange(DateRange(&r, field));
  if (field == kRequiredField) return PrvEditAttributes(&r.requiredAttributes);
  if (field == kExcludedField) return PrvEditAttributes(&r.excludedAttributes);
  if (field == kSizeField) return PrvEditSizeRange(&r.sizeRange);
  return PrvEditInstanceRange(&r.instanceCountRange);
}

// Enter on a line edits its range or mask; the line is a display otherwise.
uint32_t LineCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr || variants->value.u32 != WIN_KEY_ENTER)
    return SVC_OK;
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK || control == nullptr) return SVC_OK;
  auto* f = static_cast<FilterForm*>(control);
  const uint32_t status = EditLine(f, field);
  PrvCatch(status);
  FormatLine(f, field);
  SUP_IGNORE_STATUS(WinSetLinkText(form, field, f->texts[field - 1]));
  variants->value.u32 = status == SVC_OK ? static_cast<uint32_t>(WIN_KEY_DOWN) : 0u;
  return SVC_OK;
}

uint32_t BuildFilterForm(SVC_HANDLE view, FilterForm* f) {
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kFilterTitle), CAD_STYLE_FORM, -1, -1, 17, 76,
                                    0, 0, &f->form);
  if (status == SVC_OK) status = WinSetFormContextHelp(f->form, kFilterHelp);
  if (status == SVC_OK) status = WinSetFormControl(f->form, f);
  for (uint32_t field = 1; field <= kInstanceField && status == SVC_OK; ++field) {
    const auto row = static_cast<int32_t>(field);
    FormatLine(f, field);
    status = WinAddLinkToForm(f->form, field, 0, row, 25, f->texts[field - 1]);
    if (status == SVC_OK) status = WinSetLinkDisplayWidth(f->form, field, kShownWidth);
    if (status == SVC_OK) status = Prompt(f->form, field, row, kFilterPrompts + field - 1);
    if (status == SVC_OK) status = WinSetFieldCallback(f->form, field, LineCallback);
  }
  // The media whose instances the view takes, edited in the record's own id array.
  if (status == SVC_OK)
    status =
        WinAddListToForm(f->form, kMediaField, WIN_LIST_SINGLE_FRAME, 11, 40, 3, 32, &f->medium);
  if (status == SVC_OK) status = WinSetListText(f->form, kMediaField, SvcGetMessagePtr(kMediaText));
  if (status == SVC_OK)
    status =
        PrvInitMediaListField(f->form, kMediaField, view, DTB_FILTER_MEDIA, f->filter.mediaIds);
  if (status == SVC_OK) status = WinSetFieldCallback(f->form, kMediaField, PrvMediaListCallback);
  if (status == SVC_OK)
    status =
        WinAddYesNoMenuToForm(f->form, 11, &f->containers, 0, 11, 25, &f->filter.showContainers);
  if (status == SVC_OK) status = Prompt(f->form, 11, 11, kContainersPrompt);
  if (status == SVC_OK)
    status = WinAddYesNoMenuToForm(f->form, 12, &f->objects, 0, 12, 25, &f->filter.showObjects);
  if (status == SVC_OK) status = Prompt(f->form, 12, 12, kObjectsPrompt);
  if (status == SVC_OK) status = AllocateMenu(kMatchMenu, kMatchModes, &f->match);
  if (status == SVC_OK)
    status = WinAddMenuToForm(f->form, 13, f->match, 0, 14, 25, &f->filter.wildcardFlags);
  if (status == SVC_OK) status = Prompt(f->form, 13, 14, kMatchPrompt);
  char* const patterns[] = {f->filter.includeWildcard, f->filter.excludeWildcard};
  const uint32_t prompts[] = {kIncludePrompt, kExcludePrompt};
  for (uint32_t index = 0; index < 2 && status == SVC_OK; ++index) {
    const uint32_t id = 14 + index;
    const auto row = static_cast<int32_t>(15 + index);
    status = WinAddStringToForm(f->form, id, 0, row, 25, DTB_WILDCARD_BYTES, patterns[index]);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(f->form, id, kShownWidth);
    if (status == SVC_OK) status = Prompt(f->form, id, row, prompts[index]);
  }
  return status;
}

}  // namespace

CadSizeBound PrvSplitSizeBound(uint64_t bound) {
  if (bound == 0) return {0, 0};
  for (auto unit = std::size(kUnits); unit-- > 0;) {
    const uint32_t shift = kUnits[unit].shift;
    const uint64_t count = bound >> shift;
    if ((count << shift) == bound && (count >> 32) == 0)
      return {static_cast<uint32_t>(count), shift};
  }
  // No unit holds it exactly: the unit of its size, the count's low 32 bits.
  uint32_t shift = 10;
  if (bound >= (uint64_t{1} << 30)) {
    shift = 30;
  } else if (bound >= (uint64_t{1} << 20)) {
    shift = 20;
  } else if (bound < 1024) {
    shift = 0;
  }
  return {static_cast<uint32_t>(bound >> shift), shift};
}

uint64_t PrvJoinSizeBound(CadSizeBound bound) {
  return uint64_t{bound.number} << bound.shift;
}

uint32_t PrvEditDateRange(DTB_RANGE* range) {
  RangeForm r{};
  r.mode = range->kind;
  r.lower = {2, 3};
  r.upper = {4, 5};
  uint32_t low = range->low, high = range->high;
  SVC_HANDLE menu = 0;
  uint32_t status = AllocateRange(0xB03A4, 0xB8074, 0xB03A5, kDateMenu, &r, &menu);
  if (status == SVC_OK) status = WinAddDateToForm(r.form, 2, 0, 3, 20, 10, &low);
  if (status == SVC_OK) status = Prompt(r.form, 2, 3, 0xB03A6);
  if (status == SVC_OK) status = WinAddTimeToForm(r.form, 3, 0, 4, 20, 8, &low);
  if (status == SVC_OK) status = Prompt(r.form, 3, 4, 0xB03A7);
  if (status == SVC_OK) status = WinAddDateToForm(r.form, 4, 0, 6, 20, 10, &high);
  if (status == SVC_OK) status = Prompt(r.form, 4, 6, 0xB03A8);
  if (status == SVC_OK) status = WinAddTimeToForm(r.form, 5, 0, 7, 20, 8, &high);
  if (status == SVC_OK) status = Prompt(r.form, 5, 7, 0xB03A9);
  if (status == SVC_OK) status = EditRange(&r);
  if (status == SVC_OK) *range = {r.mode, low, high};
  Release(r.form);
  ReleaseMenu(menu);
  return status;
}

uint32_t PrvEditInstanceRange(DTB_RANGE* range) {
  RangeForm r{};
  r.mode = range->kind;
  r.lower = {2};
  r.upper = {3};
  uint32_t low = range->low, high = range->high;
  SVC_HANDLE menu = 0;
  uint32_t status = AllocateRange(0xB03AA, 0xB8075, 0xB03AB, kInstanceMenu, &r, &menu);
  if (status == SVC_OK) status = WinAddNumberToForm(r.form, 2, 0, 3, 20, kNumberBytes, &low);
  if (status == SVC_OK) status = Prompt(r.form, 2, 3, 0xB03AC);
  if (status == SVC_OK) status = WinAddNumberToForm(r.form, 3, 0, 4, 20, kNumberBytes, &high);
  if (status == SVC_OK) status = Prompt(r.form, 3, 4, 0xB03AD);
  if (status == SVC_OK) status = EditRange(&r);
  if (status == SVC_OK) *range = {r.mode, low, high};
  Release(r.form);
  ReleaseMenu(menu);
  return status;
}

uint32_t PrvEditSizeRange(DTB_SIZE_RANGE* range) {
  RangeForm r{};
  r.mode = range->kind;
  r.lower = {2, 3};
  r.upper = {4, 5};
  CadSizeBound low = PrvSplitSizeBound(range->low), high = PrvSplitSizeBound(range->high);
  SVC_HANDLE menu = 0, units = 0;
  uint32_t status = AllocateRange(0xB03AE, 0xB8076, 0xB03AF, kSizeMenu, &r, &menu);
  if (status == SVC_OK)
    status = WinAllocateMenu(SvcGetMessagePtr(kUnitsTitle), CAD_STYLE_MENU, &units);
  if (status == SVC_OK) status = WinSetMenuHelp(units, kUnitsHelp);
  for (const Unit& unit : kUnits) {
    if (status == SVC_OK)
      status = WinAddMenuOption(units, SvcGetMessagePtr(unit.option), nullptr, unit.shift);
  }
  CadSizeBound* const bounds[] = {&low, &high};
  const uint32_t prompts[] = {0xB03B0, 0xB03B1};
  for (uint32_t index = 0; index < 2 && status == SVC_OK; ++index) {
    const uint32_t id = 2 + 2 * index;
    const auto row = static_cast<int32_t>(3 + index);
    status = WinAddNumberToForm(r.form, id, 0, row, 20, kNumberBytes, &bounds[index]->number);
    if (status == SVC_OK) status = Prompt(r.form, id, row, prompts[index]);
    if (status == SVC_OK)
      status = WinAddMenuToForm(r.form, id + 1, units, 0, row, 32, &bounds[index]->shift);
  }
  if (status == SVC_OK) status = EditRange(&r);
  if (status == SVC_OK) {
    range->kind = r.mode;
    range->low = PrvJoinSizeBound(low);
    range->high = PrvJoinSizeBound(high);
  }
  Release(r.form);
  ReleaseMenu(units);
  ReleaseMenu(menu);
  return status;
}

uint32_t PrvEditAttributes(uint32_t* mask) {
  SVC_HANDLE form = 0;
  WinItemData result{};
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kEditorTitle), CAD_STYLE_FORM, -1, 15, 10, 25, 0, 0, &form);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kEditorKeys));
  if (status == SVC_OK)
    status = WinAddListToForm(form, kEditorList, WIN_LIST_MARK_MANY, 0, 0, 8, 23, &result);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kEditorList, EditorCallback);
  for (uint32_t index = 0; index < std::size(kAttribMap) && status == SVC_OK; ++index) {
    if ((*mask & kAttribMap[index].bit) != 0) status = AddAttribute(form, kEditorList, index);
  }
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK) *mask = ListMask(form, kEditorList);
  Release(form);
  return status;
}

uint32_t PrvChangeFilter(ViewCtl* record) {
  FilterForm f{};
  uint32_t status = EntGetViewFilter(record->view, &f.filter);
  if (status == SVC_OK) status = BuildFilterForm(record->view, &f);
  if (status == SVC_OK) status = WinEditForm(f.form);
  if (status == SVC_OK) status = EntSetViewFilter(record->view, &f.filter);
  Release(f.form);
  for (SVC_HANDLE menu : {f.containers, f.objects, f.match}) ReleaseMenu(menu);
  PrvCatch(status);
  return SVC_OK;
}
