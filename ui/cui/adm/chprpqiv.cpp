// The schedule's interval forms: one per level (minute, hour, day, week, month, year) over the
// level's media-set record of a queue record. The form edits a copy; only an accepted form stores
// it, through the client, which rebuilds the schedule's slots.
#include <cstring>

#include "chint.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/menu.h"
#include "dtb/schedule.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kEventFormStart = 100;
constexpr uint32_t kEventFieldLeft = 103;
constexpr int32_t kFieldColumn = 40;
constexpr uint32_t kMostInterval = 9999;
constexpr uint32_t kFreeRotation = 12;  // the one rotation whose set type and count are free
constexpr uint32_t kMonthDays = 31;
constexpr uint32_t kYearDays = 366;
constexpr uint32_t kLastWeekday = 6;  // the weekday menu's last option

enum Level : uint32_t { kMinute = 1, kHour, kDay, kWeek, kMonth, kYear };
enum MenuSlot : uint32_t {
  kEnabledMenu,
  kSetTypeMenu,
  kWeekdayMenu,
  kSubTypeMenu,
  kMonthMenus,  // twelve yes/no menus of the month mask follow
  kMenuSlots = kMonthMenus + 12,
};

struct Option {
  uint32_t value, text;
};
struct MenuKind {
  uint32_t title, help;
  const Option* options;
  uint32_t count;
};
template <size_t N>
constexpr MenuKind Menu(uint32_t title, uint32_t help, const Option (&options)[N]) {
  return {title, help, options, N};
}
constexpr Option kSetTypes[] = {{2, 0xB01F6}, {0, 0xB01F7}, {1, 0xB01F8}, {3, 0xB01F9}};
constexpr Option kWeekdays[] = {{0, 0xB01FB}, {1, 0xB01FC}, {2, 0xB01FD}, {3, 0xB01FE},
                                {4, 0xB01FF}, {5, 0xB0200}, {6, 0xB0201}};
constexpr Option kMonthSubTypes[] = {{0, 0xB0216}, {1, 0xB0217}, {2, 0xB0218}, {3, 0xB0219},
                                     {4, 0xB021A}, {5, 0xB021B}, {6, 0xB021C}};
constexpr Option kYearSubTypes[] = {{0, 0xB021E}, {1, 0xB021F}};
constexpr MenuKind kSetTypeMenuKind = Menu(0xB01F5, 0xB8049, kSetTypes);
constexpr MenuKind kWeekdayMenuKind = Menu(0xB01FA, 0xB804A, kWeekdays);
constexpr MenuKind kMonthSubTypeKind = Menu(0xB0215, 0xB804D, kMonthSubTypes);
constexpr MenuKind kYearSubTypeKind = Menu(0xB021D, 0xB804E, kYearSubTypes);

// A level's form: its title and size, the prompts of the enabled and interval fields, where its
// rotation fields start (field and row) and their prompts.
struct LevelForm {
  uint32_t title;
  int32_t rows, columns;
  uint32_t enabledPrompt, intervalPrompt;
  uint32_t firstRotation;
  int32_t rotationRow;
  uint32_t rotationPrompts[3];
};
constexpr LevelForm kForms[] = {
    {0xB0220, 9, 60, 0xB0221, 0xB0222, 3, 5, {0xB0223, 0xB0224, 0xB0225}},
    {0xB0226, 9, 60, 0xB0227, 0xB0228, 3, 5, {0xB0229, 0xB022A, 0xB022B}},
    {0xB022C, 9, 60, 0xB022D, 0xB022E, 3, 5, {0xB022F, 0xB0230, 0xB0231}},
    {0xB0232, 11, 60, 0xB0233, 0xB0234, 4, 7, {0xB0236, 0xB0237, 0xB0238}},
    {0xB0239, 19, 78, 0xB023A, 0xB023B, 18, 15, {0xB024B, 0xB024C, 0xB024D}},
    {0xB024E, 12, 78, 0xB024F, 0xB0250, 5, 8, {0xB0253, 0xB0254, 0xB0255}},
};

enum : uint32_t {
  kEnabledField = 1,
  kIntervalField = 2,
  kSubTypeField = 3,  // month and year; the weekday of a week
  kDayField = 4,      // day of month or of year
  kWeekdayField = 5,  // the weekday of a month
  kFirstMonthField = 6,
};

struct IntervalForm {
  UsrForm usr;
  uint32_t level;
  uint32_t firstRotation;
  _tagDTBQUEUE_SET_INFO info;
  _tagDTBPRP_QUEUE* queue;
  uint32_t currentShown;  // the current set counted from 1
  SVC_HANDLE menus[kMenuSlots];
  // A month's day is a day of the month or a weekday by its sub type: each field edits a word of
  // its own (a menu keeps only values it offers), and the sub type's word is the day.
  uint32_t monthDay, weekday;
  uint32_t dayRuleShown;  // the sub type the day fields were last arranged for
};
constexpr uint32_t kNoRule = ~0u;

bool ByWeekday(uint32_t rule) {
  return rule >= 2 && rule <= 6;
}

// The day the fields hold, by the sub type they were arranged for.
void TakeMonthDay(IntervalForm* record) {
  if (record->dayRuleShown == 0) record->info.dayValue = record->monthDay;
  if (ByWeekday(record->dayRuleShown)) record->info.dayValue = record->weekday;
}

IntervalForm* FormOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<IntervalForm*>(control);
}

void Show(SVC_HANDLE form, uint32_t field, bool shown) {
  SUP_IGNORE_STATUS(shown ? WinShowField(form, field) : WinHideField(form, field));
}

// Day of month, none, or a weekday by the month's sub type. A weekday above the menu's last one
// is capped at it, so the field shows what it holds.
void MonthSubType(SVC_HANDLE form, IntervalForm* record) {
  _tagDTBQUEUE_SET_INFO& info = record->info;
  TakeMonthDay(record);
  record->dayRuleShown = info.dayRule;
  Show(form, kDayField, false);
  Show(form, kWeekdayField, false);
  if (info.dayRule == 0) {
    if (info.dayValue == 0) info.dayValue = 1;
    if (info.dayValue > kMonthDays) info.dayValue = kMonthDays;
    record->monthDay = info.dayValue;
    Show(form, kDayField, true);
  } else if (ByWeekday(info.dayRule)) {
    if (info.dayValue > kLastWeekday) info.dayValue = kLastWeekday;
    record->weekday = info.dayValue;
    Show(form, kWeekdayField, true);
  }
  SUP_IGNORE_STATUS(WinRefreshField(form, kDayField));
  SUP_IGNORE_STATUS(WinRefreshField(form, kWeekdayField));
}

void YearSubType(SVC_HANDLE form, IntervalForm* record) {
  _tagDTBQUEUE_SET_INFO& info = record->info;
  Show(form, kDayField, false);
  if (info.dayRule != 0) return;
  if (info.dayValue == 0) info.dayValue = 1;
  if (info.dayValue > kYearDays) info.dayValue = kYearDays;
  Show(form, kDayField, true);
  SUP_IGNORE_STATUS(WinRefreshField(form, kDayField));
}

// The day fields of a month or a year by the sub type.
void SubType(SVC_HANDLE form, IntervalForm* record) {
  if (record->level == kMonth) MonthSubType(form, record);
  if (record->level == kYear) YearSubType(form, record);
}

uint32_t PrvCallback_Queue_SubType(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  IntervalForm* record = FormOf(form);
  if (record != nullptr) SubType(form, record);
  return SVC_OK;
}

// A level that takes no part shows only its switch; the rotation fields follow the schedule's
// rotation: none hides them, the free one lets set type and count change, any other fixes them.
uint32_t PrvCallback_Queue_IntervalForm(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT*) {
  if (event != kEventFormStart && event != kEventFieldLeft) return SVC_OK;
  IntervalForm* record = FormOf(form);
  if (record == nullptr) return SVC_OK;
  const uint32_t first = record->firstRotation;
  if (record->info.enabled == 0) {
    for (uint32_t field = kIntervalField; field <= first + 2; ++field) Show(form, field, false);
    return SVC_OK;
  }
  for (uint32_t field = kIntervalField; field < first; ++field) Show(form, field, true);
  uint32_t rotation = 0;
  if (EntQueueGetRotationType(record->queue, &rotation) != SVC_OK) rotation = 0;
  for (uint32_t field = first; field <= first + 2; ++field) Show(form, field, rotation != 0);
  if (rotation != 0) {
    for (uint32_t field = first; field <= first + 1; ++field) {
      SUP_IGNORE_STATUS(rotation == kFreeRotation ? WinSetFieldReadWrite(form, field)
                                                  : WinSetFieldReadOnly(form, field));
    }
  }
  SubType(form, record);
  return SVC_OK;
}

uint32_t AllocateMenu(const MenuKind& kind, SVC_HANDLE* menu) {
  uint32_t status = WinAllocateMenu(SvcGetMessagePtr(kind.title), kStyle, menu);
  if (status == SVC_OK) status = WinSetMenuHelp(*menu, kind.help);
  for (uint32_t at = 0; at < kind.count && status == SVC_OK; ++at)
    status = WinAddMenuOption(*menu, SvcGetMessagePtr(kind.options[at].text), "",
                              kind.options[at].value);
  return status;
}

// Builds a form field after field, stopping at the first failure.
class Builder {
 public:
  explicit Builder(IntervalForm* record) : record_(record), form_(record->usr.form) {}
  uint32_t status() const { return status_; }

  void Step(uint32_t status) {
    if (status_ == SVC_OK) status_ = status;
  }
  void Prompt(uint32_t field, int32_t row, int32_t column, uint32_t prompt) {
    Step(WinSetFieldPrompt(form_, field, row, column, SvcGetMessagePtr(prompt)));
  }
  void Number(uint32_t field, int32_t row, uint32_t width, uint32_t most, uint32_t* value) {
    Step(WinAddNumberToForm(form_, field, 0, row, kFieldColumn, width + 1, value));
    Step(WinSetMinimumValue(form_, field, 1));
    Step(WinSetMaximumValue(form_, field, most));
  }
  void Choice(uint32_t field, int32_t row, MenuSlot slot, const MenuKind& kind, uint32_t* value) {
    Step(AllocateMenu(kind, &record_->menus[slot]));
    Step(WinAddMenuToForm(form_, field, record_->menus[slot], 0, row, kFieldColumn, value));
  }
  void YesNo(uint32_t field, int32_t row, int32_t column, MenuSlot slot, uint32_t* value) {
    Step(WinAddYesNoMenuToForm(form_, field, &record_->menus[slot], 0, row, column, value));
  }

 private:
  IntervalForm* record_;
  SVC_HANDLE form_;
  uint32_t status_ = SVC_OK;
};

void LevelFields(Builder& build, IntervalForm* record) {
  _tagDTBQUEUE_SET_INFO& info = record->info;
  const SVC_HANDLE form = record->usr.form;
  switch (record->level) {
    case kWeek:
      build.Choice(kSubTypeField, 5, kWeekdayMenu, kWeekdayMenuKind, &info.dayRule);
      build.Prompt(kSubTypeField, 5, 1, 0xB0235);
      break;
    case kMonth:
      build.Choice(kSubTypeField, 5, kSubTypeMenu, kMonthSubTypeKind, &info.dayRule);
      build.Prompt(kSubTypeField, 5, 1, 0xB023C);
      build.Step(WinSetFieldCallback(form, kSubTypeField, PrvCallback_Queue_SubType));
      build.Number(kDayField, 6, 2, kMonthDays, &record->monthDay);
      build.Prompt(kDayField, 6, 3, 0xB023D);
      build.Choice(kWeekdayField, 6, kWeekdayMenu, kWeekdayMenuKind, &record->weekday);
      build.Prompt(kWeekdayField, 6, 3, 0xB023E);
      for (uint32_t month = 0; month < 12; ++month) {
        const uint32_t field = kFirstMonthField + month;
        const int32_t row = 8 + static_cast<int32_t>(month % 6);
        const int32_t column = month < 6 ? 1 : 40;
        build.YesNo(field, row, column, static_cast<MenuSlot>(kMonthMenus + month),
                    &info.monthMask);
        build.Step(WinSetMenuBitmask(form, field, 1u << month));
        build.Prompt(field, row, column + 8, 0xB023F + month);
      }
      break;
    case kYear:
      build.Choice(kSubTypeField, 5, kSubTypeMenu, kYearSubTypeKind, &info.dayRule);
      build.Prompt(kSubTypeField, 5, 1, 0xB0251);
      build.Step(WinSetFieldCallback(form, kSubTypeField, PrvCallback_Queue_SubType));
      build.Number(kDayField, 6, 3, kYearDays, &info.dayValue);
      build.Prompt(kDayField, 6, 3, 0xB0252);
      break;
    default:
      break;
  }
}

void PrvUsrReleaseProp_Queue_Interval(IntervalForm* record) {
  if (record->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(record->usr.form));
  for (SVC_HANDLE& menu : record->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
    menu = 0;
  }
  record->usr.form = 0;
}

uint32_t PrvUsrAllocateProp_Queue_Interval(IntervalForm* record, const LevelForm& shape) {
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(shape.title), kStyle, -1, -1, shape.rows,
                                    shape.columns, shape.rows, shape.columns, &record->usr.form);
  if (status != SVC_OK) return status;
  Builder build(record);
  _tagDTBQUEUE_SET_INFO& info = record->info;
  const SVC_HANDLE form = record->usr.form;
  build.Step(WinSetFormControl(form, record));
  build.YesNo(kEnabledField, 1, kFieldColumn, kEnabledMenu, &info.enabled);
  build.Prompt(kEnabledField, 1, 1, shape.enabledPrompt);
  build.Step(WinSetFieldCallback(form, kEnabledField, PrvCallback_Queue_IntervalForm));
  build.Number(kIntervalField, 3, 4, kMostInterval, &info.interval);
  build.Prompt(kIntervalField, 3, 1, shape.intervalPrompt);
  LevelFields(build, record);
  const uint32_t first = record->firstRotation;
  const int32_t row = shape.rotationRow;
  build.Choice(first, row, kSetTypeMenu, kSetTypeMenuKind, &info.setType);
  build.Number(first + 1, row + 1, 4, kMostInterval, &info.setCount);
  build.Number(first + 2, row + 2, 4, kMostInterval, &record->currentShown);
  for (uint32_t at = 0; at < 3; ++at)
    build.Prompt(first + at, row + static_cast<int32_t>(at), 1, shape.rotationPrompts[at]);
  build.Step(WinFormCreateError(form));
  if (build.status() != SVC_OK) PrvUsrReleaseProp_Queue_Interval(record);
  return build.status();
}

}  // namespace

uint32_t PrvEditIntervalForm(_tagDTBPRP_QUEUE* queue, uint32_t level) {
  if (queue == nullptr || level < kMinute || level > kYear) return SVC_BAD_ARGUMENT;
  const LevelForm& shape = kForms[level - kMinute];
  IntervalForm record{};
  record.level = level;
  record.firstRotation = shape.firstRotation;
  record.queue = queue;
  record.dayRuleShown = kNoRule;
  uint32_t status = PrvUsrAllocateProp_Queue_Interval(&record, shape);
  if (status != SVC_OK) return status;
  status = EntQueueGetMediaSetInfo(queue, level, &record.info);
  if (status == SVC_OK) {
    record.currentShown = record.info.currentSet + 1;
    status = WinEditForm(record.usr.form);
  }
  if (status == SVC_OK) {
    if (level == kMonth) TakeMonthDay(&record);
    record.info.currentSet = record.currentShown > 0 ? record.currentShown - 1 : 0;
    status = EntQueueSetMediaSetInfo(queue, level, &record.info);
  }
  PrvUsrReleaseProp_Queue_Interval(&record);
  return status;
}
