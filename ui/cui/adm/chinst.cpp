// The console administrator's instance list: the backed-up instances of an object, one line
// each (time, state, medium), from which a user picks one, or any; Enter shows one instance's
// details.
#include <string>

#include "chint.h"
#include "chview.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/strfield.h"
#include "cui/win.h"
#include "dtb/object.h"
#include "dtb/records.h"
#include "dtb/walk.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/guid.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kTitle = 0xB037F;
constexpr uint32_t kHelp = 0xB806D;
constexpr uint32_t kKeys = 0x2A003D;
constexpr uint32_t kAnyLine = 0xB0086;
constexpr uint32_t kLineFormat = 0xB0055;
constexpr uint32_t kStateOther = 0xB0085;
constexpr uint32_t kTimeBytes = 128;
constexpr int32_t kRows = 13;
constexpr int32_t kColumns = 76;
// Fill draws these two borders to part the three texts Line puts into kLineFormat, so the columns
// and that message's layout change together.
constexpr uint32_t kBorders[] = {21, 52};
// Fill passes this id as a literal 1, so a new value has to be carried over there too.
constexpr uint32_t kListField = 1;

// The details form: its title and help, and the kind words of the flags 0x400, 0x200, 0x100.
constexpr uint32_t kDetailsTitle = 0xB0380;
constexpr uint32_t kDetailsHelp = 0xB806E;
constexpr uint32_t kVersions = 0xB0056;
constexpr int32_t kDetailsRows = 13;
constexpr int32_t kDetailsColumns = 60;
constexpr int32_t kValueColumn = 20;
constexpr uint32_t kShownWidth = 40;
constexpr uint32_t kNumberBytes = 11;  // ten digits
// A field's id is also its row in the details form and the offset of its prompt from
// kDetailsTitle: kKindField, 8, stands in row 8 with prompt 0xB0388. No field has id 4, so nothing
// is placed in row 4. Renumbering a field moves it and changes its prompt.
enum : uint32_t {
  kMediumField = 1,
  kSizeField = 2,
  kTimeField = 3,
  kWordField = 5,
  kFlagsField = 6,
  kVersionsField = 7,
  kKindField = 8,
};
struct KindWord {
  uint32_t bit;
  uint32_t message;
};
// The order decides when several flags are set, because the first match is kept: 0x300 shows the
// word of 0x200.
constexpr KindWord kKinds[] = {{0x400, 0xB0087}, {0x200, 0xB0088}, {0x100, 0xB0089}};

// Sizes in the largest unit they reach: the shift and the unit's name.
struct SizeUnit {
  uint32_t shift;
  uint32_t message;
};
// Largest unit first, since the first one that gives a count above zero is taken. The entry with
// shift 0 has to stay last: it accepts any size, 0 included.
constexpr SizeUnit kUnits[] = {{30, 0xB0062}, {20, 0xB0061}, {10, 0xB0060}, {0, 0xB005F}};
constexpr uint32_t kSizeFormat = 0xB005B;

// The state word of the first of the instance flags 0x1, 0x2, 0x4 and 0x8 that is set.
uint32_t StateWord(uint32_t flags) {
  for (uint32_t bit = 0; bit < 4; ++bit) {
    // The lowest set bit wins and the message ids run in bit order: flags 0x6 give 0xB0082. With
    // none of the four bits set the result is kStateOther, the id right after them.
    if ((flags & (1u << bit)) != 0) return 0xB0081 + bit;
  }
  return kStateOther;
}

// Wraps an id as the data of a list line. Both readers of the current line test the type tag
// before they take the GUID from the union.
WinItemData InstanceData(const SVC_GUID& id) {
  WinItemData data{};
  data.type = SVC_VT_GUID;
  data.value.guid = id;
  return data;
}

std::string Line(SVC_HANDLE view, const _tagDTBINSTANCE& instance) {
  char time[kTimeBytes] = "";
  SUP_IGNORE_STATUS(SvcGetDateTimeString(instance.backupTime, 2, sizeof time, time));
  _tagDTBOBJECT medium{};
  const uint32_t status = EntGetObject(view, &instance.mediumObjectId, 0, &medium);
  // A medium that cannot be read does not cost the instance its line: the error's text stands
  // where the name would be.
  const std::string mediumName = status == SVC_OK ? medium.name : SvcGetErrorMessage(status);
  return PrvFilled(kLineFormat,
                   {time, SvcGetMessagePtr(StateWord(instance.firstVersion)), mediumName});
}

// The details of the list's current instance, shown until the user leaves them.
uint32_t LclViewInstanceInfo(SVC_HANDLE view, SVC_HANDLE list) {
  WinItemData data{};
  uint32_t status = WinGetCurrentItemData(list, kListField, &data);
  // A line whose data is not an id returns the status as it is, 0, so nothing opens and nothing is
  // reported.
  if (status != SVC_OK || data.type != SVC_VT_GUID) return status;
  _tagDTBINSTANCE instance{};
  status = EntGetInstance(view, &data.value.guid, &instance);
  if (status != SVC_OK) return status;
  // Unlike in the list, a failed look-up of the medium shows no error text here; the field just
  // stays empty.
  char medium[CAD_TEXT_BYTES] = "";
  _tagDTBOBJECT object{};
  if (EntGetObject(view, &instance.mediumObjectId, 0, &object) == SVC_OK)
    PrvCopyText(medium, object.name, sizeof medium);
  char size[CAD_SIZE_TEXT_BYTES] = "";
  LclGetQwordSizeString(instance.dataSize, size);
  char time[65] = "";
  SUP_IGNORE_STATUS(SvcGetDateTimeString(instance.backupTime, 2, sizeof time, time));
  char versions[64] = "";
  PrvCopyText(versions,
              PrvFilled(kVersions, {std::to_string(instance.writerWord2),
                                    std::to_string(instance.writerWord1)})
                  .c_str(),
              sizeof versions);
  char kind[64] = "";
  for (const KindWord& word : kKinds) {
    if ((instance.firstVersion & word.bit) != 0 && kind[0] == '\0')
      PrvCopyText(kind, SvcGetMessagePtr(word.message), sizeof kind);
  }
  uint32_t mediumWord = instance.mediumWord;
  // Despite its name, firstVersion is used as a flag word: bits 0x1 to 0x8 give the state and
  // 0x100 to 0x400 the kind. The form shows it here as a plain number.
  uint32_t flags = instance.firstVersion;

  SVC_HANDLE form = 0;
  status = WinAllocateForm(SvcGetMessagePtr(kDetailsTitle), CAD_STYLE_FORM, -1, -1, kDetailsRows,
                           kDetailsColumns, 0, 0, &form);
  if (status != SVC_OK) return status;
  // From here on each step runs only while status is 0, so the first failure skips the rest and
  // still reaches the release of the form.
  status = WinSetFormContextHelp(form, kDetailsHelp);
  // The sizes are taken here, where the buffers are still arrays; sizeof on the text member would
  // give the size of a pointer. The form is handed pointers to these locals, which stay in scope
  // until it is released.
  const struct {
    uint32_t field;
    uint32_t size;
    char* text;
  } texts[] = {{kMediumField, sizeof medium, medium},
               {kSizeField, sizeof size, size},
               {kTimeField, sizeof time, time},
               {kVersionsField, sizeof versions, versions},
               {kKindField, sizeof kind, kind}};
  for (const auto& text : texts) {
    const int32_t row = static_cast<int32_t>(text.field);
    if (status == SVC_OK)
      status = WinAddStringToForm(form, text.field, WIN_FIELD_READ_ONLY, row, kValueColumn,
                                  text.size, text.text);
    if (status == SVC_OK) status = WinSetStringDisplayWidth(form, text.field, kShownWidth);
  }
  const struct {
    uint32_t field;
    uint32_t* value;
  } numbers[] = {{kWordField, &mediumWord}, {kFlagsField, &flags}};
  for (const auto& number : numbers) {
    if (status == SVC_OK)
      status = WinAddNumberToForm(form, number.field, WIN_FIELD_READ_ONLY,
                                  static_cast<int32_t>(number.field), kValueColumn, kNumberBytes,
                                  number.value);
  }
  for (uint32_t field : {kMediumField, kSizeField, kTimeField, kWordField, kFlagsField,
                         kVersionsField, kKindField}) {
    const int32_t row = static_cast<int32_t>(field);
    if (status == SVC_OK)
      status = WinSetFieldPrompt(form, field, row, 1, SvcGetMessagePtr(kDetailsTitle + field));
  }
  if (status == SVC_OK && kind[0] == '\0') status = WinHideField(form, kKindField);
  // The form is also asked for a creation error of its own, so it is not edited when every call
  // returned 0 but that error is set.
  if (status == SVC_OK && WinFormCreateError(form) != SVC_OK) status = WinFormCreateError(form);
  if (status == SVC_OK) status = WinEditForm(form);
  // The release's own status is dropped so that the caller gets the one from building or editing.
  // A 66 from the editor is harmless there, as PrvCatch shows nothing for it.
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

// Enter on an instance shows its details; the key goes on to the list.
uint32_t ListCallback(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr || variants->value.u32 != WIN_KEY_ENTER)
    return SVC_OK;
  SVC_VARIANT view{};
  // Slot 0 holds the catalog view that PrvViewInstances stored before it installed this callback.
  if (WinGetFieldOtherInfo(form, field, 0, &view) != SVC_OK) return SVC_OK;
  PrvCatch(LclViewInstanceInfo(view.value.handle, form));
  return SVC_OK;
}

uint32_t Fill(SVC_HANDLE view, SVC_HANDLE form, uint32_t any, const SVC_GUID* object) {
  _tagDTBOBJECT record{};
  // The object is read first because its imageInstanceId decides below which line becomes the
  // current one.
  uint32_t status = EntGetObject(view, object, 0, &record);
  if (status != SVC_OK) return status;
  SVC_HANDLE window = 0;
  status = WinGetFormWindow(form, &window);
  if (status != SVC_OK) return status;
  for (uint32_t column : kBorders) SUP_IGNORE_STATUS(WinSetVerticalBorder(window, column, 1));
  if (any != 0) {
    SVC_GUID none{};
    // The any line carries an invalidated id, which lets PrvViewInstances tell it from a real
    // instance through EntCheckInstanceId.
    SUP_IGNORE_STATUS(EntInvalidateInstanceId(&none));
    const WinItemData data = InstanceData(none);
    status = WinAddItem(form, 1, SvcGetMessagePtr(kAnyLine), &data, nullptr);
    if (status != SVC_OK) return status;
  }
  uint32_t position = 0;
  _tagDTBINSTANCE instance{};
  // The first status other than SVC_OK ends the loop and is not returned, so an object without
  // instances gives an empty list, or the any line alone, and no error.
  for (uint32_t found = EntGetFirstInstance(view, object, &position, &instance); found == SVC_OK;
       found = EntGetNextInstance(view, object, &position, &instance)) {
    const WinItemData data = InstanceData(instance.instanceId);
    uint32_t index = 0;
    status = WinAddItem(form, 1, Line(view, instance).c_str(), &data, &index);
    if (status != SVC_OK) return status;
    // A result of 0 means equal ids. When no instance matches, no current line is set here.
    if (SvcCompareGuid(&instance.instanceId, &record.imageInstanceId) == 0)
      SUP_IGNORE_STATUS(WinSetCurrentItem(form, 1, index));
  }
  return SVC_OK;
}

}  // namespace

// On success with a non-null picked, writes the chosen instance's backup time, or -1 for the any
// line. When the form is not accepted or a step fails, picked keeps its value. A null picked makes
// the list view-only.
uint32_t PrvViewInstances(SVC_HANDLE view, uint32_t any, const SVC_GUID* object, int32_t* picked) {
  SVC_HANDLE form = 0;
  WinItemData chosen{};
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(kTitle), CAD_STYLE_FORM, -1, -1, kRows,
                                    kColumns, 0, 0, &form);
  if (status != SVC_OK) return status;
  status = WinSetFormContextHelp(form, kHelp);
  if (status == SVC_OK) status = WinSetFormKeyPrompts(form, SvcGetMessagePtr(kKeys));
  if (status == SVC_OK)
    status = WinAddListToForm(form, kListField, 0, 0, 0, kRows, kColumns, &chosen);
  SVC_VARIANT slot{};
  slot.type = SVC_VT_HANDLE;
  slot.value.handle = view;
  // The view has to be in the slot before the form is edited, since ListCallback finds it nowhere
  // else.
  if (status == SVC_OK) status = WinSetFieldOtherInfo(form, kListField, 0, &slot);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kListField, ListCallback);
  if (status == SVC_OK) status = Fill(view, form, any, object);
  if (status == SVC_OK) status = WinEditForm(form);
  if (status == SVC_OK && picked != nullptr) {
    // The line the form ended on; the any line names no instance. An instance that cannot be
    // read any more is that failure, not the any line.
    WinItemData data{};
    status = WinGetCurrentItemData(form, kListField, &data);
    _tagDTBINSTANCE instance{};
    if (status == SVC_OK && data.type == SVC_VT_GUID &&
        EntCheckInstanceId(&data.value.guid) == SVC_OK) {
      // The line holds only the id, so the instance is read again for its time. This and the
      // look-up of the current line need the form, which is why it is released last.
      status = EntGetInstance(view, &data.value.guid, &instance);
      if (status == SVC_OK) *picked = static_cast<int32_t>(instance.backupTime);
    } else if (status == SVC_OK) {
      *picked = -1;
    }
  }
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

// Writes the size in whole units, rounded down: 1,536 counts as 1 of the unit with shift 10, and
// 1,048,575 as 1,023 of it. The text buffer must hold CAD_SIZE_TEXT_BYTES bytes.
void LclGetQwordSizeString(uint64_t size, char* text) {
  for (const SizeUnit& unit : kUnits) {
    // The test on the shift lets size 0 through at the last unit, so some text is written for
    // every size.
    if ((size >> unit.shift) == 0 && unit.shift != 0) continue;
    const std::string line = PrvFilled(
        kSizeFormat, {std::to_string(size >> unit.shift), SvcGetMessagePtr(unit.message)});
    PrvCopyText(text, line.c_str(), CAD_SIZE_TEXT_BYTES);
    return;
  }
}
