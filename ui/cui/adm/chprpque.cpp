// The schedule page of a job: schedule type, start time and date, rotation, a colour legend whose
// links open the interval forms, and the schedule's slots shown as a month calendar or an hour
// list with a status area describing the slot under the cursor. Every change goes into the page's
// copy of the queue record through the client, which rebuilds its slots; only a save writes it.
#include <cstring>
#include <new>

#include "chint.h"
#include "chprptext.h"
#include "cui/date.h"
#include "cui/fields.h"
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/screen.h"
#include "cui/win.h"
#include "dtb/schedule.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kSheetKeys = 0x2A0032;
constexpr uint32_t kWizardKeys = 0x2A0031;
constexpr uint32_t kPalette = 10;
constexpr uint32_t kLinkOffset = 7;  // link field id and palette entry = level + 7
constexpr uint32_t kRows = 1440;     // hour x 60 + slot in the hour
constexpr uint32_t kCalendarCells = 42;
// Mark of an hour heading in a list item's data: the upper 24 bits are set and the low byte holds
// the hour, so hour 5 is 0xFFFFFF05. Slot rows stop at 1439, so the two kinds of value cannot
// meet.
constexpr uint32_t kHeading = 0xFFFFFF00u;
constexpr uint32_t kDay = 86400;
// Upper limit for stepping the reference forward a day. A value below it plus 86400 still fits in
// 32 bits, so the step cannot wrap to the start of the time range.
constexpr uint32_t kLastReference = 0xFF000000u;
constexpr uint32_t kStatusFirstLine = 8, kStatusLines = 7;
constexpr int32_t kStatusColumn = 33;
constexpr uint32_t kStatusColumns = 44;
constexpr uint32_t kInfoBytes = 256;
constexpr uint32_t kDateFormat = 3;

enum : uint32_t {
  kTypeField = 1,
  kTimeField = 2,
  kDateField = 3,
  kRotationField = 4,
  kFixedField = 5,
  kLegendField = 7,
  kFirstLink = 8,
  kLastLink = 13,
  kCalendarField = 14,
  kListField = 15,
};

enum : uint32_t {
  kEventFormStart = 100,
  kEventEnter = 102,
  kEventLeave = 103,
  kEventBeforeDraw = 105,
  kEventErased = 108,
  kKeySpace = ' ',
  kKeyF5 = 0x3F00,
  kKeyF6 = 0x4000,
};

// The view is not picked by a field. The enumeration's begin events set it in LclSetEventState,
// and LclUpdateFields reads it afterwards to choose between calendar and list.
enum : uint32_t {
  kViewList = 0,
  kViewCalendar = 1,
};

constexpr CadMenuOption kQueueTypes[] = {
    {0xB01E0, 0}, {0xB01E1, 1}, {0xB01E2, 2}, {0xB01E3, 3}, {0xB01E4, 4}};
// Message id, then stored value. The values do not follow the menu's order, so a menu position
// must not be taken for a rotation type. 12 is the type for which the interval form lets set type
// and count change.
constexpr CadMenuOption kRotationTypes[] = {
    {0xB01E9, 0}, {0xB01EA, 10}, {0xB01EB, 9}, {0xB01EC, 1}, {0xB01ED, 2}, {0xB01EE, 3},
    {0xB01EF, 4}, {0xB01F0, 5},  {0xB01F1, 6}, {0xB01F2, 7}, {0xB01F3, 8}, {0xB01F4, 12}};
constexpr CadMenuOption kFixedTypes[] = {
    {0xB0203, 0}, {0xB0204, 2}, {0xB0205, 1}, {0xB0206, 3}, {0xB0207, 4}};

enum MenuSlot : uint32_t { kTypeMenu, kRotationMenu, kFixedMenu, kMenus };

// State of one page, reachable from the callbacks as the form's control. The form fields edit
// queueType, startTime, rotationType and rotationFlags here, not the record itself. Leaving a
// field hands its word to the client, and LclDataTransferToForm then reloads all four from the
// record. The form and its fields hold pointers into this object, so it has to outlive the form.
struct QueuePage {
  UsrForm usr;
  _tagDTBPRP_QUEUE queue;
  SVC_HANDLE context;
  uint32_t flags;
  uint32_t queueType, startTime;
  uint32_t reference;  // the day (list) or month (calendar) shown
  uint32_t rotationType, rotationFlags;
  uint32_t viewMode;
  // Calendar and list share both tables, and viewMode tells how an index is meant: week x 7 + day,
  // up to 41, or hour x 60 + slot, up to 1439. They are refilled together on each transfer, so an
  // index stays valid for both.
  uint32_t offsets[kRows];  // the slot shown at each calendar cell or list row
  uint32_t events[kRows];   // its event level
  SVC_HANDLE menus[kMenus];
  uint32_t calendarDate;
  WinItemData listState;
};

QueuePage* PageOf(SVC_HANDLE form) {
  void* control = nullptr;
  if (WinGetFormControl(form, &control) != SVC_OK) return nullptr;
  return static_cast<QueuePage*>(control);
}

// Gives 0 when the form has no window to offer; the drawing functions test for that and leave
// without output.
SVC_HANDLE WindowOf(SVC_HANDLE form) {
  SVC_HANDLE window = 0;
  if (WinGetFormWindow(form, &window) != SVC_OK) return 0;
  return window;
}

void LclSetField(SVC_HANDLE form, uint32_t field, bool shown) {
  SUP_IGNORE_STATUS(shown ? WinShowField(form, field) : WinHideField(form, field));
}

// Erases the status lines from the first one not written.
void EraseStatus(SVC_HANDLE window, uint32_t from) {
  for (uint32_t line = from; line < kStatusLines; ++line)
    SUP_IGNORE_STATUS(
        WinEraseLine(window, static_cast<int32_t>(kStatusFirstLine + line), kStatusColumn));
}

// Flows the text into rows, then erases and writes the area line by line and erases the lines left
// over, so nothing of a longer earlier text remains. The window's colour is put back at the end
// because other fields draw in the same window.
void LclOutputStatus(QueuePage* page, const char* text) {
  const SVC_HANDLE window = WindowOf(page->usr.form);
  if (window == 0) return;
  uint32_t previous = 0;
  SUP_IGNORE_STATUS(WinGetColor(window, &previous));
  // Rows of the flowed text hold at most width - 2 bytes: two more than the area's columns.
  constexpr uint32_t kRowBytes = kStatusColumns + 2;
  // Seven rows of 46 bytes, 322 in all; row 2 starts at byte 92.
  char table[kStatusLines * kRowBytes] = {};
  // Both are limits on the way in, and lines is read back as the number of rows filled. When
  // flowing fails the count becomes 0 and the area is just cleared.
  uint32_t lines = kStatusLines, width = kRowBytes;
  if (WinFlowText(text, &lines, &width, table) != SVC_OK) lines = 0;
  if (lines > kStatusLines) lines = kStatusLines;
  SUP_IGNORE_STATUS(WinSetColor(window, 0));
  for (uint32_t line = 0; line < lines; ++line) {
    const int32_t row = static_cast<int32_t>(kStatusFirstLine + line);
    SUP_IGNORE_STATUS(WinEraseLine(window, row, kStatusColumn));
    char* row_text = table + line * kRowBytes;
    // Ends the row inside its own 46 bytes, so that output cannot run on into the next row of the
    // table.
    row_text[kRowBytes - 1] = '\0';
    SUP_IGNORE_STATUS(WinPutsAt(window, row, kStatusColumn, row_text));
  }
  EraseStatus(window, lines);
  SUP_IGNORE_STATUS(WinSetColor(window, previous));
}

void LclClearStatus(QueuePage* page) {
  const SVC_HANDLE window = WindowOf(page->usr.form);
  if (window == 0) return;
  uint32_t previous = 0;
  SUP_IGNORE_STATUS(WinGetColor(window, &previous));
  SUP_IGNORE_STATUS(WinSetColor(window, 0));
  EraseStatus(window, 0);
  SUP_IGNORE_STATUS(WinSetColor(window, previous));
}

// The description of the slot shown at a cell or row; nothing for one without a slot.
void ShowSlot(QueuePage* page, uint32_t index) {
  // Clearing comes first, so a cell without a slot, or a text the client cannot give, leaves an
  // empty area and not the previous slot's description.
  LclClearStatus(page);
  if (index >= kRows || page->offsets[index] == DTB_QUEUE_NO_SLOT) return;
  char text[kInfoBytes] = "";
  if (EntQueueGetProjectedMediaSetInfoText(&page->queue, page->offsets[index], sizeof text, text) ==
      SVC_OK)
    LclOutputStatus(page, text);
}

// Receives the client's enumeration of the record's slots, with the page as user pointer. The hour
// events fill the list and the tables, the month events the tables alone, since the calendar asks
// for each day's colour when it draws. Each path returns SVC_OK, whatever the window calls
// answered.
uint32_t LclSetEventState(const _tagDTBPRP_QUEUE*, uint32_t kind, uint32_t v1, uint32_t v2,
                          uint32_t, uint32_t v4, uint32_t v5, const char* text, void* user) {
  auto* page = static_cast<QueuePage*>(user);
  const SVC_HANDLE form = page->usr.form;
  WinItemData data{};
  data.type = SVC_VT_UINT32;
  switch (kind) {
    case DTB_QUEUE_HOURS_BEGIN:
      page->viewMode = kViewList;
      break;
    case DTB_QUEUE_HOURS_DAYS_BEGIN:
      SUP_IGNORE_STATUS(WinClearList(form, kListField));
      break;
    case DTB_QUEUE_HOURS_HOUR:
      // A heading carries its hour with the mark and has no entry in the tables.
      data.value.u32 = v1 | kHeading;
      SUP_IGNORE_STATUS(WinAddItem(form, kListField, text != nullptr ? text : "", &data, nullptr));
      break;
    case DTB_QUEUE_HOURS_CELL_DAY: {
      // An hour and a slot index the tables only within them.
      if (v1 >= 24 || v2 >= 60) break;
      // Hour 13, slot 30 gives row 810. The checks above keep the result at 1439 or less.
      const uint32_t row = v1 * 60 + v2;
      page->events[row] = v4;
      page->offsets[row] = v5;
      // The item carries its table index because headings stand between the slots, so its position
      // in the list is not its row.
      data.value.u32 = row;
      SUP_IGNORE_STATUS(WinAddItem(form, kListField, text != nullptr ? text : "", &data, nullptr));
      break;
    }
    case DTB_QUEUE_HOURS_END: {
      uint32_t count = 0, current = 0;
      // The refilled list may be shorter than before. A current item beyond the end is moved to
      // the last one; the test for a count above 0 keeps count - 1 from wrapping on an empty list.
      SUP_IGNORE_STATUS(WinGetNumberOfItems(form, kListField, &count));
      if (count > 0 && WinGetCurrentItem(form, kListField, &current) == SVC_OK && current >= count)
        SUP_IGNORE_STATUS(WinSetCurrentItem(form, kListField, count - 1));
      SUP_IGNORE_STATUS(WinRefreshList(form, kListField));
      break;
    }
    case DTB_QUEUE_MONTH_BEGIN:
      page->viewMode = kViewCalendar;
      break;
    case DTB_QUEUE_MONTH_DAY: {
      // Six weeks of seven days. Week 2, day 3 becomes cell 17, and the last cell is 41.
      if (v1 >= 6 || v2 >= 7) break;
      const uint32_t cell = v1 * 7 + v2;
      page->events[cell] = v4;
      page->offsets[cell] = v5;
      break;
    }
    default:
      break;
  }
  return SVC_OK;
}

// Loads the page's words and tables from the record, the one direction in which they are
// refreshed. It has to follow each change to the record, since the client rebuilds the slots and
// the offsets held here would otherwise describe the old ones.
void LclDataTransferToForm(SVC_HANDLE form, QueuePage* page) {
  const _tagDTBPRP_QUEUE& queue = page->queue;
  SUP_IGNORE_STATUS(EntQueueGetQueueType(&queue, &page->queueType));
  SUP_IGNORE_STATUS(EntQueueGetRotationType(&queue, &page->rotationType));
  page->startTime = queue.startTime;
  SUP_IGNORE_STATUS(EntQueueGetRotationFlags(&queue, &page->rotationFlags));
  std::memset(page->offsets, 0, sizeof page->offsets);
  // Event 0 has no level, so a cell or row the enumeration does not reach is drawn without a
  // colour band.
  std::memset(page->events, 0, sizeof page->events);
  // Types 0 and 1 have nothing to show.
  SUP_IGNORE_STATUS(EntQueueEnumEvents(&queue, page->reference, 1, LclSetEventState, page));
  // Weekdays in the record's mask are passed on to the calendar's day titles, which is where a
  // change by F5 or F6 becomes visible.
  uint32_t mask = 0;
  SUP_IGNORE_STATUS(EntQueueGetDayOfWeekMask(&queue, &mask));
  SUP_IGNORE_STATUS(WinSetDayTitleMask(form, kCalendarField, mask));
}

// Brings the whole form in line with the record. The transfer must come before the fields are
// shown or hidden: it reads the queue type and, through the enumeration, sets viewMode, and both
// decide what is visible. The form is deferred around it so the steps are not drawn one by one.
void LclUpdateFields(SVC_HANDLE form) {
  QueuePage* page = PageOf(form);
  if (page == nullptr) return;
  SUP_IGNORE_STATUS(WinBeginDeferForm(form));
  LclDataTransferToForm(form, page);
  const uint32_t type = page->queueType;
  // A range test, so it depends on the order of the type constants from DTB_QUEUE_ON to
  // DTB_QUEUE_REPEATEDLY. The date field is narrower and is shown for the two ends named below.
  const bool timed = type >= DTB_QUEUE_ON && type <= DTB_QUEUE_REPEATEDLY;
  const bool rotation = type == DTB_QUEUE_REPEATEDLY;
  const bool slots = type == DTB_QUEUE_SELECTED || rotation;
  LclSetField(form, kTimeField, timed);
  LclSetField(form, kDateField, type == DTB_QUEUE_ON || rotation);
  LclSetField(form, kRotationField, rotation);
  LclSetField(form, kFixedField, rotation && page->rotationType != 0);
  for (uint32_t field = kLegendField; field <= kLastLink; ++field)
    LclSetField(form, field, rotation);
  // At most one of calendar and list is visible, and neither for a type without slots.
  LclSetField(form, kCalendarField, slots && page->viewMode == kViewCalendar);
  LclSetField(form, kListField, slots && page->viewMode != kViewCalendar);
  SUP_IGNORE_STATUS(WinEndDeferForm(form));
}

// Paints a slot in the colour of its level's legend link, by taking the same palette entry, level
// + 7. A physical colour is background x 16 + foreground. With an entry of 0x2F the band is 2, and
// an active field without the cursor gets 2 x 16 + 15 = 0x2F. Levels 0 and 7, or a failed palette
// query, leave the window's colour as the caller set it.
void LclSetEventColor(SVC_HANDLE window, uint32_t event, bool active, bool cursor) {
  const uint32_t level = event & DTB_QUEUE_EVENT_KIND;
  if (level == 0 || level == 7) return;
  uint32_t entry = 0;
  if (WinGetPalettePhysicalColor(kPalette, kLinkOffset + level, &entry) != SVC_OK) return;
  const uint32_t band = (entry >> 4) & 0xF;
  uint32_t background = band, foreground = active ? 15 : 7;
  // The cursor of an active field swaps the colours: the band becomes the text on the window's own
  // background. With band 2 and an own colour of 0x17 that gives 1 x 16 + 2 = 0x12. In an inactive
  // field the band stays and just the foreground goes from 7 to 15.
  if (cursor && active) {
    uint32_t own = 0;
    if (WinGetPhysicalColorEx(window, 7, &own) != SVC_OK) own = 0;
    background = (own >> 4) & 0xF;
    foreground = band;
  } else if (cursor) {
    foreground = 15;
  }
  SUP_IGNORE_STATUS(WinSetPhysicalColor(window, background * 16 + foreground));
}

void MoveCalendar(SVC_HANDLE form, QueuePage* page) {
  SUP_IGNORE_STATUS(WinSetCalendarDate(form, kCalendarField, page->startTime));
}

// Carries an edited word to the record when its field is left; other events pass through. The form
// is then reloaded from the record, so a value the client did not take is replaced by the one the
// record holds.
uint32_t PrvCallback_Queue_Generic(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  if (event != kEventLeave) return SVC_OK;
  QueuePage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  _tagDTBPRP_QUEUE* queue = &page->queue;
  switch (field) {
    case kTypeField:
      SUP_IGNORE_STATUS(EntQueueSetQueueType(queue, page->queueType));
      // Setting the type may make the client change the start time. Here the record is the newer
      // side and is copied to the page, the reverse of the time and date fields below.
      if (queue->startTime != page->startTime) {
        page->startTime = queue->startTime;
        MoveCalendar(form, page);
      }
      break;
    case kTimeField:
    case kDateField:
      // Time and date edit the same word, so one comparison serves both. An unchanged value is not
      // sent, which spares the slots and leaves the calendar where the user moved it.
      if (queue->startTime != page->startTime) {
        SUP_IGNORE_STATUS(EntQueueSetStartTime(queue, page->startTime));
        MoveCalendar(form, page);
      }
      break;
    case kRotationField:
      SUP_IGNORE_STATUS(EntQueueSetRotationType(queue, page->rotationType));
      break;
    case kFixedField:
      SUP_IGNORE_STATUS(EntQueueSetRotationFlags(queue, page->rotationFlags));
      break;
    default:
      break;
  }
  LclUpdateFields(form);
  return SVC_OK;
}

void ShowInterval(QueuePage* page, uint32_t level) {
  char text[DTB_QUEUE_INTERVAL_BYTES] = "";
  if (EntQueueGetIntervalInfoText(&page->queue, level, sizeof text, text) == SVC_OK)
    LclOutputStatus(page, text);
}

// Handles the six legend links. Entering one describes its interval, leaving it clears the area,
// and choosing it opens the level's form on the page's record.
uint32_t PrvCallback_Queue_Interval(SVC_HANDLE form, uint32_t field, uint32_t event, SVC_VARIANT*) {
  QueuePage* page = PageOf(form);
  if (page == nullptr || field < kFirstLink || field > kLastLink) return SVC_OK;
  // Field 8 is level 1 and field 13 level 6, the range PrvEditIntervalForm accepts. The range test
  // above also keeps the subtraction from wrapping.
  const uint32_t level = field - kLinkOffset;
  switch (event) {
    case kEventEnter:
      ShowInterval(page, level);
      break;
    case kEventLeave:
      LclClearStatus(page);
      break;
    case WIN_EVENT_LINK_CHOSEN:
      // Any status but SVC_OK, which includes a form that was not accepted, means nothing was
      // stored, so the page needs no reload.
      if (PrvEditIntervalForm(&page->queue, level) != SVC_OK) break;
      LclUpdateFields(form);
      ShowInterval(page, level);
      break;
    default:
      break;
  }
  return SVC_OK;
}

// The level a key gives a slot whose level is `was`; false for a key that sets none.
bool LevelOfKey(uint32_t key, uint32_t was, uint32_t toggled, bool hours, uint32_t* level) {
  // Space toggles: a slot without a level takes the one the caller offers, a slot with any level
  // goes back to 0.
  if (key == kKeySpace) {
    *level = (was & DTB_QUEUE_EVENT_KIND) == 0 ? toggled : 0;
    return true;
  }
  // Letters are looked for in ASCII alone; function keys such as 0x3F00 lie above and set no
  // level.
  if (key < 0x80) {
    switch (key | 0x20) {  // either case of a letter
      case 'x':
        *level = 0;
        return true;
      case 'n':
        *level = DTB_QUEUE_KIND_MINUTE;
        // Minute and hour levels belong to the hour list. For the calendar the result is false
        // although level has been written, so callers must look at it only after true.
        return hours;
      case 'h':
        *level = DTB_QUEUE_KIND_HOUR;
        return hours;
      case 'd':
        *level = DTB_QUEUE_KIND_DAY;
        return true;
      case 'w':
        *level = DTB_QUEUE_KIND_WEEK;
        return true;
      case 'm':
        *level = DTB_QUEUE_KIND_MONTH;
        return true;
      case 'y':
        *level = DTB_QUEUE_KIND_YEAR;
        return true;
      default:
        break;
    }
  }
  return false;
}

// Gives 0 to 6, or 7 when the date cannot be resolved. Callers must test for it before shifting a
// mask bit by the result.
uint32_t DayOfWeek(uint32_t year, uint32_t month, uint32_t day) {
  uint32_t weekday = 0;
  if (SvcGetDayOfWeek(year, month, day, &weekday) != SVC_OK) return 7;
  return weekday;
}

// Hour, minute and second stay zero from the initialisation. A date that cannot be converted
// returns the fallback, so the callers keep their present reference.
uint32_t LocalMidnight(uint32_t year, uint32_t month, uint32_t day, uint32_t fallback) {
  _tagSYSDATETIME fields{};
  fields.year = year;
  fields.month = month;
  fields.day = day;
  uint32_t time = 0;
  if (SvcConvertFromLocalTime(&fields, &time) != SVC_OK) return fallback;
  return time;
}

// Callers test the array for null first; the meaning of an index depends on the event.
uint32_t Arg(const SVC_VARIANT* variants, uint32_t at) {
  return variants[at].value.u32;
}

// A calendar key: true when it was consumed.
bool CalendarKey(QueuePage* page, uint32_t key, const SVC_VARIANT* variants) {
  const uint32_t cell = Arg(variants, 4);
  // F5 adds the weekday under the cursor to the record's mask and F6 removes it. For weekday 2 a
  // mask of 1 becomes 5, and F6 turns it back to 1. This stands before the cell test because it
  // concerns the weekday and needs no slot.
  if (key == kKeyF5 || key == kKeyF6) {
    const uint32_t weekday = DayOfWeek(Arg(variants, 1), Arg(variants, 2), Arg(variants, 3));
    if (weekday > 6) return false;
    uint32_t mask = 0;
    SUP_IGNORE_STATUS(EntQueueGetDayOfWeekMask(&page->queue, &mask));
    mask = key == kKeyF5 ? mask | (1u << weekday) : mask & ~(1u << weekday);
    SUP_IGNORE_STATUS(EntQueueSetDayOfWeekMask(&page->queue, mask));
    return true;
  }
  // The bound is tested before the table is read, as the cell number comes from the event. Without
  // a slot the key is left to the calendar.
  if (cell >= kCalendarCells || page->offsets[cell] == DTB_QUEUE_NO_SLOT) return false;
  uint32_t level = 0;
  if (!LevelOfKey(key, page->events[cell], DTB_QUEUE_KIND_DAY, false, &level)) return false;
  // Changes the record alone. The caller reloads the tables, so events and offsets here still hold
  // the state before the key.
  SUP_IGNORE_STATUS(EntQueueSetEvent(&page->queue, page->offsets[cell], level));
  return true;
}

uint32_t PrvCallback_Queue_StatusCalendar(SVC_HANDLE form, uint32_t, uint32_t event,
                                          SVC_VARIANT* variants) {
  QueuePage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  switch (event) {
    case kEventFormStart:
      SUP_IGNORE_STATUS(WinSetCalendarDate(form, kCalendarField, page->reference));
      break;
    case WIN_EVENT_CALENDAR_MONTH:
      if (variants == nullptr) break;
      page->reference =
          LocalMidnight(Arg(variants, 0), Arg(variants, 1), Arg(variants, 2), page->reference);
      // Another month needs new slots in the tables, but which fields are visible does not change,
      // so the transfer alone is enough.
      LclDataTransferToForm(form, page);
      break;
    case WIN_EVENT_CALENDAR_SELECTION:
      if (variants == nullptr) break;
      // Moving the cursor describes the slot and moves the reference to its day without a new
      // enumeration; the cell indexes keep their meaning.
      ShowSlot(page, Arg(variants, 3));
      page->reference =
          LocalMidnight(Arg(variants, 0), Arg(variants, 1), Arg(variants, 2), page->reference);
      break;
    case WIN_EVENT_CALENDAR_DRAW_DAY: {
      if (variants == nullptr) break;
      const uint32_t cell = Arg(variants, 10);
      const SVC_HANDLE window = variants[3].value.u64;
      if (cell < kCalendarCells)
        LclSetEventColor(window, page->events[cell], Arg(variants, 6) != 0, Arg(variants, 8) != 0);
      break;
    }
    case kEventLeave:
      LclClearStatus(page);
      break;
    case WIN_EVENT_KEY: {
      if (variants == nullptr || !CalendarKey(page, Arg(variants, 0), variants)) break;
      // The reload has to come first: both the redraw of the cells and ShowSlot read the tables it
      // fills.
      LclUpdateFields(form);
      SUP_IGNORE_STATUS(WinRefreshField(form, kCalendarField));
      ShowSlot(page, Arg(variants, 4));
      // A consumed key is handed back as 0. A key that was not consumed leaves through the break
      // above with its value intact.
      variants[0].value.u32 = 0;
      break;
    }
    default:
      break;
  }
  return SVC_OK;
}

// The current row's item data: a row index, or an hour OR the heading mark.
bool CurrentRow(SVC_HANDLE form, uint32_t* row) {
  WinItemData data{};
  if (WinGetCurrentItemData(form, kListField, &data) != SVC_OK) return false;
  *row = data.value.u32;
  return true;
}

// Compares all 24 upper bits, not just one. Callers ask this before using the value as a table
// index.
bool IsHeading(uint32_t row) {
  return (row & kHeading) == kHeading;
}

// The local hour of a row: a heading's own, a slot's from its time.
bool HourOfRow(QueuePage* page, uint32_t row, uint32_t* hour) {
  if (IsHeading(row)) {
    *hour = row & 0xFF;
    return *hour < 24;
  }
  if (row >= kRows || page->offsets[row] == DTB_QUEUE_NO_SLOT) return false;
  uint32_t time = 0;
  _tagSYSDATETIME fields{};
  // The slot's hour comes from its time converted to local time, not from row / 60. The check for
  // less than 24 below makes it fit as a shift count for the hour mask.
  if (EntQueueGetTimeOfOffset(&page->queue, page->offsets[row], &time) != SVC_OK ||
      SvcConvertToLocalTime(time, &fields) != SVC_OK)
    return false;
  *hour = fields.hour;
  return *hour < 24;
}

// A list key: true when it was consumed.
bool ListKey(QueuePage* page, uint32_t key, uint32_t row) {
  if (key == kKeyF5 || key == kKeyF6) {
    uint32_t hour = 0, mask = 0;
    if (!HourOfRow(page, row, &hour)) return false;
    SUP_IGNORE_STATUS(EntQueueGetHourOfDayMask(&page->queue, &mask));
    const uint32_t changed = key == kKeyF5 ? mask | (1u << hour) : mask & ~(1u << hour);
    // An hour already in the wanted state leaves the key unconsumed and the slots alone. For hour
    // 5 the bit is 0x20.
    if (changed == mask) return false;
    SUP_IGNORE_STATUS(EntQueueSetHourOfDayMask(&page->queue, changed));
    return true;
  }
  // Left and right move the list by one day. At either limit the reference stays put, but the key
  // still counts as consumed.
  if (key == WIN_KEY_LEFT) {
    if (page->reference > kDay) page->reference -= kDay;
    return true;
  }
  if (key == WIN_KEY_RIGHT) {
    if (page->reference < kLastReference) page->reference += kDay;
    return true;
  }
  // The heading test comes first and the bound second, so the table is read with a real row index
  // alone. A row without a slot counts as level 0 below.
  const bool slot = !IsHeading(row) && row < kRows && page->offsets[row] != DTB_QUEUE_NO_SLOT;
  uint32_t level = 0;
  if (!LevelOfKey(key, slot ? page->events[row] : 0, DTB_QUEUE_KIND_HOUR, true, &level))
    return false;
  // Space on a heading is the list's; the letters are taken there without effect.
  if (IsHeading(row)) return key != kKeySpace;
  // A level key on a row without a slot is consumed too, with no change to the record.
  if (slot) SUP_IGNORE_STATUS(EntQueueSetEvent(&page->queue, page->offsets[row], level));
  return true;
}

void ShowCurrentRow(SVC_HANDLE form, QueuePage* page) {
  uint32_t row = 0;
  // ShowSlot clears as well, but is not reached for a heading or when there is no current item.
  LclClearStatus(page);
  if (CurrentRow(form, &row) && !IsHeading(row)) ShowSlot(page, row);
}

// Draws one list item itself: a slot is indented five columns in the row's colour, then its text
// with a space on either side gets the level's band, and the rest is padded in the row's colour.
// With a width of 30 and a text of 10 that is 5 + 12 + 13 columns.
void DrawListRow(QueuePage* page, SVC_VARIANT* variants) {
  const auto* item = static_cast<const WinLstItm*>(variants[0].value.pointer);
  const SVC_HANDLE window = variants[1].value.u64;
  const uint32_t width = Arg(variants, 2), colour = Arg(variants, 3);
  if (item == nullptr || window == 0) return;
  const uint32_t row = item->data.value.u32;
  const char* text = item->text + item->prefixLength;
  SUP_IGNORE_STATUS(WinSetColor(window, colour));
  uint32_t used = 0;
  // Counts across calls and stops at the row's width, so the pieces can be put one after another
  // without a length check of their own.
  auto put = [&](const char* piece) {
    for (const char* p = piece; *p != '\0' && used < width; ++p, ++used)
      SUP_IGNORE_STATUS(WinPutc(window, static_cast<uint8_t>(*p)));
  };
  if (!IsHeading(row) && row < kRows) {
    put("     ");
    LclSetEventColor(window, page->events[row], Arg(variants, 4) != 0, Arg(variants, 5) != 0);
    put(" ");
    put(text);
    put(" ");
    SUP_IGNORE_STATUS(WinSetColor(window, colour));
  } else {
    put(text);
  }
  while (used++ < width) SUP_IGNORE_STATUS(WinPutc(window, ' '));
  // Set once the row is drawn; the early return for a missing item or window leaves it untouched.
  variants[6].value.u32 = 1;
}

// The reference day above the list, cut to its width.
void DrawListHeading(SVC_HANDLE form, QueuePage* page, bool erase, bool active) {
  int32_t row = 0, column = 0;
  const SVC_HANDLE window = WindowOf(form);
  if (window == 0 || WinGetFieldPosition(form, kListField, &row, &column) != SVC_OK) return;
  constexpr uint32_t kWidth = 30;
  char text[kWidth + 1] = "";
  // When erasing, the text stays empty and the padding loop below writes 30 blanks over the old
  // heading.
  if (!erase)
    SUP_IGNORE_STATUS(SvcGetDateTimeString(page->reference, kDateFormat, sizeof text, text));
  SUP_IGNORE_STATUS(WinSetColor(window, erase || active ? 0 : 6));
  // The heading takes the line directly above the list, so the layout has to keep that line free.
  SUP_IGNORE_STATUS(WinSetPos(window, row - 1, column));
  uint32_t used = 0;
  for (const char* p = text; *p != '\0' && used < kWidth; ++p, ++used)
    SUP_IGNORE_STATUS(WinPutc(window, static_cast<uint8_t>(*p)));
  while (used++ < kWidth) SUP_IGNORE_STATUS(WinPutc(window, ' '));
  SUP_IGNORE_STATUS(WinSetColor(window, 0));
}

uint32_t PrvCallback_Queue_StatusList(SVC_HANDLE form, uint32_t, uint32_t event,
                                      SVC_VARIANT* variants) {
  QueuePage* page = PageOf(form);
  if (page == nullptr) return SVC_OK;
  switch (event) {
    case kEventBeforeDraw:
      DrawListHeading(form, page, false, variants != nullptr && Arg(variants, 0) != 0);
      break;
    case kEventErased:
      DrawListHeading(form, page, true, false);
      break;
    case WIN_EVENT_LIST_CURRENT:
      ShowCurrentRow(form, page);
      break;
    case WIN_EVENT_LIST_DRAW_ITEM:
      if (variants != nullptr) DrawListRow(page, variants);
      break;
    case kEventLeave:
      LclClearStatus(page);
      break;
    case WIN_EVENT_KEY: {
      uint32_t row = 0;
      // The tests are in order: the key is read only with variants present, and ListKey runs only
      // with a current row.
      if (variants == nullptr || !CurrentRow(form, &row) || !ListKey(page, Arg(variants, 0), row))
        break;
      // The keys may have changed the day or the slots. After the refill the current row is
      // fetched again, not taken from the row read before.
      LclUpdateFields(form);
      ShowCurrentRow(form, page);
      variants[0].value.u32 = 0;
      break;
    }
    default:
      break;
  }
  return SVC_OK;
}

// Also serves a page whose building stopped half way, as unused handles are still 0. The form goes
// first: its fields refer to the menus and edit words of the page.
void ReleasePage(QueuePage* page) {
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  for (SVC_HANDLE menu : page->menus) {
    if (menu != 0) SUP_IGNORE_STATUS(WinReleaseMenu(menu));
  }
  delete page;
}

// Takes the status so far and returns it unchanged after a failure, so calls can be chained
// without a test between them.
uint32_t AddMenu(SVC_HANDLE form, uint32_t field, SVC_HANDLE menu, int32_t row, uint32_t* value,
                 uint32_t status) {
  if (status == SVC_OK) status = WinAddMenuToForm(form, field, menu, 0, row, 25, value);
  if (status == SVC_OK) status = WinSetFieldCallback(form, field, PrvCallback_Queue_Generic);
  return status;
}

uint32_t Characters(const char* text) {
  uint32_t count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The
    // bytes C3 A9 count as one.
    if ((static_cast<uint8_t>(*p) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The legend's links, all as wide as the longest text.
uint32_t AddLegend(SVC_HANDLE form, uint32_t status) {
  // The longest text must be known before the first link is made, hence a pass of its own over the
  // six consecutive messages.
  uint32_t longest = 0;
  for (uint32_t field = kFirstLink; field <= kLastLink; ++field) {
    const uint32_t length = Characters(SvcGetMessagePtr(0xB0264 + field - kFirstLink));
    if (length > longest) longest = length;
  }
  if (status == SVC_OK) status = WinAddStaticToForm(form, kLegendField, 0, 0, 52, 1, 1);
  status = PrvFieldPrompt(form, kLegendField, 0, 52, 0xB0263, status);
  for (uint32_t field = kFirstLink; field <= kLastLink && status == SVC_OK; ++field) {
    const int32_t row = static_cast<int32_t>(field - kFirstLink + 1);
    status = WinAddLinkToForm(form, field, WIN_LINK_BUTTON, row, 55,
                              SvcGetMessagePtr(0xB0264 + field - kFirstLink));
    // The field id doubles as palette entry, 8 to 13. LclSetEventColor reaches the same entries as
    // level + 7, so changing the ids changes the slots' colours too.
    if (status == SVC_OK) status = WinSetLinkColor(form, field, kPalette, field);
    if (status == SVC_OK)
      status = WinSetFieldDisplaySize(form, field, 1, static_cast<int32_t>(longest));
    // The band is drawn over the link's own width, not the field's.
    if (status == SVC_OK) status = WinSetLinkDisplayWidth(form, field, longest);
    if (status == SVC_OK) status = WinSetFieldCallback(form, field, PrvCallback_Queue_Interval);
  }
  return status;
}

// Builds form, menus and fields, stopping at the first failure. It releases nothing itself: the
// handles made so far stay in the page for the caller's ReleasePage.
uint32_t PrvUsrAllocateProp_Queue(QueuePage* page) {
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(0xB025C), CAD_STYLE_PAGE, -1, -1, STD_PROP_ROWS,
                      STD_PROP_COLUMNS, STD_PROP_ROWS, STD_PROP_COLUMNS, &page->usr.form);
  if (status != SVC_OK) return status;
  const SVC_HANDLE form = page->usr.form;
  SVC_HANDLE* menus = page->menus;
  // Set before any field gets a callback, since the callbacks find the page through it.
  status = WinSetFormControl(form, page);
  if (status == SVC_OK) status = WinSetFormContextHelp(form, 0xB804F);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB01DF, 0xB8046, kQueueTypes, &menus[kTypeMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB01E8, 0xB8048, kRotationTypes, &menus[kRotationMenu]);
  if (status == SVC_OK)
    status = PrvAllocateOptionMenu(0xB0202, 0xB804B, kFixedTypes, &menus[kFixedMenu]);
  status = AddMenu(form, kTypeField, menus[kTypeMenu], 0, &page->queueType, status);
  status = PrvFieldPrompt(form, kTypeField, 0, 1, 0xB025D, status);
  if (status == SVC_OK) status = WinAddTimeToForm(form, kTimeField, 0, 1, 25, 15, &page->startTime);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kTimeField, PrvCallback_Queue_Generic);
  status = PrvFieldPrompt(form, kTimeField, 1, 3, 0xB025E, status);
  if (status == SVC_OK) status = WinAddDateToForm(form, kDateField, 0, 2, 25, 15, &page->startTime);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kDateField, PrvCallback_Queue_Generic);
  status = PrvFieldPrompt(form, kDateField, 2, 3, 0xB025F, status);
  status = AddMenu(form, kRotationField, menus[kRotationMenu], 3, &page->rotationType, status);
  status = PrvFieldPrompt(form, kRotationField, 3, 1, 0xB0260, status);
  status = AddMenu(form, kFixedField, menus[kFixedMenu], 4, &page->rotationFlags, status);
  // The menu edits the low four bits of rotationFlags, enough for its values 0 to 4.
  if (status == SVC_OK) status = WinSetMenuBitmask(form, kFixedField, 15);
  status = PrvFieldPrompt(form, kFixedField, 4, 3, 0xB0261, status);
  status = AddLegend(form, status);
  if (status == SVC_OK)
    status = WinAddCalendarToForm(form, kCalendarField, WIN_CALENDAR_COMPACT, 6, 1, 1, 3,
                                  &page->calendarDate);
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kCalendarField, PrvCallback_Queue_StatusCalendar);
  if (status == SVC_OK)
    status = WinAddListToForm(form, kListField, 0, 8, 1, 8, 30, &page->listState);
  if (status == SVC_OK)
    status = WinSetFieldCallback(form, kListField, PrvCallback_Queue_StatusList);
  if (status == SVC_OK) status = WinFormCreateError(form);
  return status;
}

// Builds the form over an empty record, then reads the record and fills the fields from it. The
// caller gets a page only after full success; on a failure the page is released here and made
// stays null.
uint32_t PrvCreatePage_Queue(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t flags,
                             void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) QueuePage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status = PrvUsrAllocateProp_Queue(page);
  if (status != SVC_OK) {
    ReleasePage(page);
    return status;
  }
  page->context = view;
  page->flags = flags;
  // The page opens at the current time, which is set before the first update because the
  // enumeration starts from it.
  SUP_IGNORE_STATUS(SvcGetTime(&page->reference));
  // A short reply leaves the rest of the record zero.
  status = EntGetProperty(view, object, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, &page->queue);
  const bool wizard = (flags & CAD_PAGE_WIZARD) != 0;
  if (status == SVC_OK)
    status =
        WinSetFormKeyPrompts(page->usr.form, SvcGetMessagePtr(wizard ? kWizardKeys : kSheetKeys));
  if (status != SVC_OK) {
    ReleasePage(page);
    return status;
  }
  // The wizard starts from DTB_QUEUE_NOW whatever type was read. It is set after the read, which
  // would overwrite it, and before the update that shows the fields.
  if (wizard) SUP_IGNORE_STATUS(EntQueueSetQueueType(&page->queue, DTB_QUEUE_NOW));
  LclUpdateFields(page->usr.form);
  *made = page;
  return SVC_OK;
}

// Ends the page made by PrvCreatePage_Queue. The page is released even when the write fails, so
// its edits are gone by the time the caller sees the status.
uint32_t PrvDestroyPage_Queue(SVC_HANDLE view, const SVC_GUID* object, uint32_t save, void* made) {
  auto* page = static_cast<QueuePage*>(made);
  uint32_t status = SVC_OK;
  if (save != 0)
    status = EntPutProperty(view, object, DTB_PRP_QUEUE, DTB_QUEUE_BYTES, 0, &page->queue);
  ReleasePage(page);
  return status;
}

}  // namespace

// The table is static, so the returned pointer stays valid after the call.
const CadPageModule* PrvSchedulePageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {DTB_PRP_QUEUE, PrvCreatePage_Queue, PrvDestroyPage_Queue},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
