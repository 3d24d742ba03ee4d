// The fields scene of the real-terminal test program: one form holding every kind of field,
// then a tab window of three pages. What each edit left is reported on the report descriptor,
// one value a line, once the form and the tab window have ended.
#include "cui/fields.h"

#include <cstring>
#include <string>
#include <utility>

#include "cui/date.h"
#include "cui/form.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "cui/tab.h"
#include "cui/text.h"
#include "cui/win.h"
#include "scene.h"

namespace {

// The form and the mode menu share this frame; the tab pages pass a plain single frame of their
// own.
constexpr uint32_t kFrame = WIN_STYLE_SINGLE | WIN_STYLE_TITLE1;
// 14 March 2031, 09:30 UTC: no day of the calendar is marked as today unless the test runs in
// that month.
constexpr uint32_t kWhen = 1931247000;

// Ids tell the fields of the one big form apart, so each must be unique there. The tab pages are
// separate forms and use id 1 again.
enum : uint32_t {
  kName = 1,
  kPassword,
  kCount,
  kMode,
  kVerify,
  kDate,
  kTime,
  kLink,
  kStatic,
  kBox,
  kNotes,
  kList,
  kCalendar,
  kTree,
};

// What the fields edit, kept apart from the form so that it can be reported after it.
struct Values {
  // Holds 255 characters and the ending null, so a longer paste is cut to 255.
  char name[256];
  // Receives the scrambled text, two letters for each typed byte: "secret12" is stored as 16
  // letters and a null.
  char password[32];
  uint32_t count;
  uint32_t mode;
  uint32_t verify;
  uint32_t date;
  uint32_t time;
  char notes[128];
  WinItemData list;
  uint32_t calendar;
  WinItemData tree;
  // Not edited by a field: FieldEvents counts here how often the link was chosen.
  uint32_t links;
};

// Set by RunFields for the length of the scene and null outside it. It points to a local of
// RunFields. The functions that build and report the form use it without a check, so they may run
// only in between.
Values* g_values = nullptr;

// Called by the library for the link and the static field, the two that AddFields attaches it to.
// A draw event paints the static's text, a chosen link is counted, and other events pass with 0.
uint32_t FieldEvents(SVC_HANDLE form, uint32_t id, uint32_t event, SVC_VARIANT*) {
  SVC_HANDLE window = 0;
  if (event == WIN_EVENT_STATIC_DRAW && WinGetFormWindow(form, &window) == 0) {
    // Row 8, column 1 is where AddFields places the static field, so the two positions must change
    // together.
    SUP_IGNORE_STATUS(WinPutsAt(window, 8, 1, "drawn by the program"));
  }
  if (event == WIN_EVENT_LINK_CHOSEN && id == kLink && g_values != nullptr) ++g_values->links;
  return 0;
}

// Wraps a number as item data, with the rest zeroed. The list and the tree hand back the data of
// the current item, which is how ReportValues gets a number for it.
WinItemData Number(uint32_t value) {
  WinItemData data = {};
  data.type = SVC_VT_NUMBER;
  data.value.u32 = value;
  return data;
}

// Items carry the values 1 to 5, while marks are asked for by index from 0. Gamma is therefore
// reported as list 3 but marked 2.
uint32_t AddList(SVC_HANDLE form) {
  uint32_t status = WinAddListToForm(form, kList, WIN_LIST_MARK_MANY | WIN_LIST_SPACE_MARKS, 14, 1,
                                     4, 36, &g_values->list);
  uint32_t value = 0;
  for (const char* item : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"}) {
    WinItemData data = Number(++value);
    if (status == 0) status = WinAddItem(form, kList, item, &data, nullptr);
  }
  return status;
}

// Numbers the items in the order added: Machines 10, north 11, disk 0 12, disk 1 13, south 14.
uint32_t AddTree(SVC_HANDLE form) {
  uint32_t status = WinAddListToForm(form, kTree, 0, 12, 40, 6, 36, &g_values->tree);
  WinItemData data = Number(10);
  if (status == 0) status = WinAddItem(form, kTree, "Machines", &data, nullptr);
  // root stays 0, the index of Machines as the first item. index only takes results that nobody
  // reads.
  uint32_t root = 0, north = 0, index = 0;
  const struct {
    // A pointer, so that the parent's index is read when its row is reached: north is filled in by
    // the first row and used by the next two. A parent must stand before its children.
    const uint32_t* parent;
    const char* text;
    uint32_t* index;
  } kItems[] = {{&root, "north", &north},
                {&north, "disk 0", &index},
                {&north, "disk 1", &index},
                {&root, "south", &index}};
  for (const auto& item : kItems) {
    data = Number(data.value.u32 + 1);
    if (status == 0) {
      status = WinAddTreeItem(form, kTree, *item.parent, item.text, &data, item.index);
    }
  }
  return status;
}

// The first step that fails is reported with its line and status.
class Steps {
 public:
  // The call in a step is evaluated before this runs, so steps after a failure are still carried
  // out; only their statuses go unreported. Returns whether all steps so far succeeded.
  bool operator()(uint32_t status, int line) {
    if (status != 0 && ok_) {
      Report("failed at line", static_cast<uint32_t>(line));
      Report("status", status);
      ok_ = false;
    }
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};
// A macro, so that __LINE__ gives the line of the step itself.
#define STEP(steps, call) steps((call), __LINE__)

// Needs the mode menu already allocated, and hands back in verify the yes/no menu, which the
// caller releases. The driving test tabs through the fields in the order they are added here, with
// no stop at the static or the box, so a reordering changes its keys.
bool AddFields(SVC_HANDLE form, SVC_HANDLE mode, SVC_HANDLE* verify) {
  Values& v = *g_values;
  Steps steps;
  STEP(steps, WinAddStringToForm(form, kName, 0, 0, 11, sizeof v.name, v.name));
  // Narrower than the buffer: with 255 characters typed, the field shows the last 26.
  STEP(steps, WinSetStringDisplayWidth(form, kName, 26));
  STEP(steps, WinAddStringToForm(form, kPassword, WIN_STRING_ENCODED_PASSWORD, 1, 11,
                                 sizeof v.password, v.password));
  STEP(steps, WinSetStringDisplayWidth(form, kPassword, 26));
  STEP(steps, WinAddNumberToForm(form, kCount, 0, 2, 11, 6, &v.count));
  STEP(steps, WinSetMinimumValue(form, kCount, 10));
  STEP(steps, WinSetMaximumValue(form, kCount, 20));
  STEP(steps, WinAddMenuToForm(form, kMode, mode, 0, 3, 11, &v.mode));
  STEP(steps, WinAddYesNoMenuToForm(form, kVerify, verify, 0, 4, 11, &v.verify));
  STEP(steps, WinAddDateToForm(form, kDate, 0, 5, 11, 12, &v.date));
  STEP(steps, WinAddTimeToForm(form, kTime, 0, 6, 11, 10, &v.time));
  STEP(steps, WinAddLinkToForm(form, kLink, 0, 7, 1, "Details"));
  STEP(steps, WinAddStaticToForm(form, kStatic, 0, 8, 1, 1, 36));
  // The notes text below starts one row and one column in from this corner, at 10, 2 against 9, 1,
  // so move both together.
  STEP(steps, WinAddBoxToForm(form, kBox, WIN_LIST_SINGLE_FRAME, 9, 1, 4, 38, "Notes"));
  STEP(steps, WinAddTextToForm(form, kNotes, 0, 10, 2, 3, 36, sizeof v.notes, v.notes));
  STEP(steps, AddList(form));
  STEP(steps,
       WinAddCalendarToForm(form, kCalendar, WIN_CALENDAR_COMPACT, 0, 40, 1, 3, &v.calendar));
  STEP(steps, AddTree(form));
  for (uint32_t id : {kLink, kStatic}) STEP(steps, WinSetFieldCallback(form, id, FieldEvents));
  const struct {
    uint32_t id;
    int32_t row;
    const char* text;
  } kPrompts[] = {{kName, 0, "Name"}, {kPassword, 1, "Password"}, {kCount, 2, "Count"},
                  {kMode, 3, "Mode"}, {kVerify, 4, "Verify"},     {kDate, 5, "Date"},
                  {kTime, 6, "Time"}};
  for (const auto& prompt : kPrompts) {
    STEP(steps, WinSetFieldPrompt(form, prompt.id, prompt.row, 1, prompt.text));
  }
  STEP(steps, WinFormCreateError(form));
  return steps.ok();
}

// Runs between the edit and the release of the form, because the marks are asked of the form
// itself. The values are reported whatever status the edit gave, and the test compares the lines
// in this order.
void ReportValues(SVC_HANDLE form, uint32_t status) {
  const Values& v = *g_values;
  Report("form", status);
  Report("name length", static_cast<uint32_t>(std::strlen(v.name)));
  ReportText("name starts", std::string(v.name).substr(0, 12).c_str());
  ReportText("password", v.password);
  Report("count", v.count);
  Report("mode", v.mode);
  Report("verify", v.verify);
  Report("date", v.date);
  Report("links", v.links);
  ReportText("notes", v.notes);
  Report("list", v.list.value.u32);
  std::string marked;
  // The bound is the number of items AddList adds. Marks on the first and third items would give
  // "0,2".
  for (uint32_t index = 0; index < 5; ++index) {
    if (WinIsItemMarked(form, kList, index) == 0) continue;
    if (!marked.empty()) marked += ",";
    marked += std::to_string(index);
  }
  ReportText("marked", marked.c_str());
  Report("calendar", v.calendar);
  Report("tree", v.tree.value.u32);
}

// Owns the form and both menus. Their handles start at 0, so the releases at the end work from
// whichever step failed.
uint32_t EveryField() {
  SVC_HANDLE mode = 0;
  SVC_HANDLE verify = 0;
  SVC_HANDLE form = 0;
  uint32_t status = WinAllocateMenu("Mode", kFrame, &mode);
  if (status == 0) {
    // The number of the chosen option is what lands in the mode value: it starts at 2,
    // Incremental, and Copy stores 3.
    for (const auto& option : {std::pair{"Full", 1u}, {"Incremental", 2u}, {"Copy", 3u}}) {
      if (status == 0) status = WinAddMenuOption(mode, option.first, nullptr, option.second);
    }
  }
  if (status == 0) status = WinAllocateForm("Every field", kFrame, 4, 1, 18, 78, 0, 0, &form);
  // Steps has already reported the real status; here the value only has to differ from 0.
  if (status == 0 && !AddFields(form, mode, &verify)) status = 4;
  if (status == 0) {
    status = WinEditForm(form);
    ReportValues(form, status);
  }
  // The form goes first, since its fields refer to the two menus.
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
  if (verify != 0) SUP_IGNORE_STATUS(WinReleaseMenu(verify));
  if (mode != 0) SUP_IGNORE_STATUS(WinReleaseMenu(mode));
  return status;
}

// A page of the tab window: a form of one string field over its own buffer.
uint32_t AddPage(SVC_HANDLE tab, const char* title, const char* prompt, char* text,
                 uint32_t capacity, SVC_HANDLE* page) {
  // The handle reaches the caller even when a later step fails, and the caller releases it.
  uint32_t status = WinAllocateForm(title, WIN_STYLE_SINGLE, -1, -1, 4, 40, 0, 0, page);
  if (status == 0) status = WinAddStringToForm(*page, 1, 0, 1, 12, capacity, text);
  if (status == 0) status = WinSetStringDisplayWidth(*page, 1, 20);
  if (status == 0) status = WinSetFieldPrompt(*page, 1, 1, 1, prompt);
  if (status == 0) status = WinAddFormToTab(tab, *page);
  return status;
}

// Three pages, the edit starting on the second.
uint32_t ThreePages() {
  // The pages edit these buffers in place, so they must outlive the forms.
  char texts[3][24] = {"/data", "weekly", "none"};
  const char* titles[] = {"Source", "Target", "Options"};
  const char* prompts[] = {"Path", "Pool", "Filter"};
  SVC_HANDLE tab = 0;
  SVC_HANDLE pages[3] = {};
  uint32_t status = WinOpen("Job", WIN_STYLE_TAB | WIN_STYLE_SINGLE, 8, 50, 6, 14, 8, 50, &tab);
  for (int i = 0; i < 3 && status == 0; ++i) {
    status = AddPage(tab, titles[i], prompts[i], texts[i], sizeof texts[i], &pages[i]);
  }
  // Pages count from 0, so 1 is Target.
  if (status == 0) status = WinSetCurrentTabForm(tab, 1);
  if (status == 0) {
    status = WinEditTab(tab);
    Report("tab", status);
    // Reported in the order the pages were added, not the order they were visited.
    for (const char* text : texts) ReportText("page", text);
  }
  for (SVC_HANDLE page : pages) {
    if (page != 0) SUP_IGNORE_STATUS(WinReleaseForm(page));
  }
  if (tab != 0) SUP_IGNORE_STATUS(WinClose(tab));
  return status;
}

}  // namespace

// Also false when an edit ends with a status other than 0, not only when something could not be
// built.
bool RunFields() {
  Values values = {};
  values.count = 12;
  values.mode = 2;
  values.verify = 1;
  // The three fields start from the same moment, and an edit of the day keeps the time: 04/01/2031
  // typed over 14 March stores 1932802200, exactly 18 days later.
  values.date = kWhen;
  values.time = kWhen;
  values.calendar = kWhen;
  std::strcpy(values.notes, "first line\nsecond line");
  g_values = &values;
  // The chain stops at the first failure, so the tab window appears only after the form's edit has
  // returned 0.
  bool ok = WinOpenKey() == 0 && WinPushKeyPrompt("<F10>Done<Esc>Cancel") == 0 &&
            WinRefreshKey() == 0 && EveryField() == 0 && ThreePages() == 0;
  g_values = nullptr;
  return ok;
}
