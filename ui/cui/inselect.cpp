// The console installer's selection screens: what to do, what to do with an earlier
// installation, the backup domain, the language, the setup option, the packages and the
// target folder. Each list item carries its map row, so a row left out of the list never
// changes the code another row returns.
#include "cui/form.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/screen.h"
#include "cui/win.h"
#include "inint.h"
#include "ins/frontend.h"
#include "scr/hostcall.h"
#include "sup/format.h"
#include "sup/language.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/utf8.h"
#include "sup/variant.h"
#include "upg/recognition.h"

namespace {

// A row ties the code handed back to the script to the number of the message shown for it. The
// list itself deals in row numbers, so a code is looked up only after the screen has closed.
struct ChoiceRow {
  int32_t code;
  uint32_t text;
};

// These four codes serve both the action screen and the earlier-installation screen, whose rows
// stand in a different order.
constexpr int32_t kInstall = 1;
constexpr int32_t kRemove = 2;
constexpr int32_t kUpgrade = 3;
constexpr int32_t kExit = 4;
constexpr int32_t kCreateDomain = 1;
constexpr int32_t kJoinDomain = 0;

constexpr ChoiceRow kActionMap[] = {
    {kInstall, INS_MSG_INSTALL},
    {kRemove, INS_MSG_REMOVE},
    {kUpgrade, INS_MSG_UPGRADE},
    {kExit, INS_MSG_EXIT},
};
// Codes run against row numbers here: row 0 gives 1 and row 1 gives 0. A chosen row must therefore
// go through the map before it reaches the script.
constexpr ChoiceRow kDomainMap[] = {
    {kCreateDomain, INS_MSG_DOMAIN_CREATE},
    {kJoinDomain, INS_MSG_DOMAIN_JOIN},
};
constexpr ChoiceRow kOptionMap[] = {
    {0, INS_MSG_OPTION_STD},
    {1, INS_MSG_OPTION_CUSTOM},
    {2, INS_MSG_OPTION_QUICK},
};
constexpr uint32_t kUpgRemRows = 3;

struct LanguageRow {
  uint32_t text;
  const char* code;
};
constexpr LanguageRow kLangMap[] = {
    {0xE0006, "eng"}, {0xE0008, "fre"}, {0xE000C, "ger"}, {0xE000E, "ita"}, {0xE000A, "spa"},
};

// The wording of the upgrade row of the earlier-installation screen: the one map text that
// changes, kept from call to call as the script set it last.
uint32_t UpgRemUpgradeText = INS_MSG_UPGRADE;

// Every call that adds, fills, edits or reads a list here names this field number, so the form and
// the callbacks must agree on it.
constexpr uint32_t kListField = 255;
constexpr int32_t kListRow = 7;
constexpr int32_t kListColumn = 10;
constexpr uint32_t kNetWare = 6;
constexpr uint32_t kPackageListRows = 15;
constexpr uint32_t kPackageListColumns = 70;
constexpr uint32_t kPackageSeparator = 10;

// `rows` sizes the window and is also the map length ChooseCode walks and checks against, so it
// must equal the number of rows in the map: 4 for kActionMap, even when only two of them are
// shown.
struct ListScreen {
  uint32_t title;
  uint32_t keyPrompts;  // 0: none
  uint32_t width;
  uint32_t rows;  // the map's rows, shown or not
};

// Enter takes the highlighted item at once, as F10 does.
uint32_t EnterAccepts(SVC_HANDLE, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  // The key is rewritten in the caller's own variant, so the form goes on as if F10 had been
  // pressed. Other keys and events pass unchanged.
  if (event == WIN_EVENT_KEY && variants != nullptr && variants->value.u32 == WIN_KEY_ENTER) {
    variants->type = SVC_VT_NUMBER;
    variants->value.u32 = WIN_KEY_F10;
  }
  return SVC_OK;
}

// The number comes back through WinGetItemData. Choice lists store a map row in it, the package
// list a package id.
WinItemData RowData(uint32_t row) {
  WinItemData data{};
  data.type = SVC_VT_NUMBER;
  data.value.u32 = row;
  return data;
}

// One row's item; false when it could not be added, which ends the filling.
bool AddRow(SVC_HANDLE form, uint32_t row, uint32_t text, uint32_t* index) {
  // `index` receives the item's place in the list, which falls behind `row` as soon as an earlier
  // row has been left out.
  WinItemData data = RowData(row);
  return WinAddItem(form, kListField, SvcGetMessagePtr(text), &data, index) == SVC_OK;
}

// The list screen: fills it through `fill`, edits it, and hands back the chosen row. 0, 66 or
// the window library's status.
template <typename Fill>
uint32_t RunList(const ListScreen& screen, Fill fill, uint32_t* row) {
  // Until the form exists there is nothing to release, so a failed allocation returns at once;
  // every later path runs through WinReleaseForm.
  SVC_HANDLE form = 0;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(screen.title), STD_INS_FRAME_STYLE, kListRow, kListColumn,
                      screen.rows, screen.width, screen.rows, screen.width, &form);
  if (status != SVC_OK) return status;
  if (screen.keyPrompts != 0) {
    SUP_IGNORE_STATUS(WinSetFormKeyPrompts(form, SvcGetMessagePtr(screen.keyPrompts)));
  }
  status = WinAddListToForm(form, kListField, 0, 0, 0, static_cast<int32_t>(screen.rows),
                            static_cast<int32_t>(screen.width), nullptr);
  if (status == SVC_OK) status = WinSetFieldCallback(form, kListField, EnterAccepts);
  if (status == SVC_OK) {
    // `fill` reports nothing back: if an item could not be added, the screen is still edited with
    // the items that got in.
    fill(form);
    status = WinEditForm(form);
  }
  uint32_t index = 0;
  WinItemData data{};
  // The highlighted item is read while the form still exists. `*row` is written only if every step
  // succeeded, so callers must test the status before they trust it.
  if (status == SVC_OK) status = WinGetCurrentItem(form, kListField, &index);
  if (status == SVC_OK) status = WinGetItemData(form, kListField, index, &data);
  if (status == SVC_OK) *row = data.value.u32;
  SUP_IGNORE_STATUS(WinReleaseForm(form));
  return status;
}

// The rows of a choice map that `shown` keeps, in map order.
template <typename Shown>
auto FillChoices(const ChoiceRow* rows, uint32_t count, Shown shown) {
  // The closure copies the pointer, not the rows. A local array works as well as a constant one
  // because RunList calls `fill` before it returns, while the caller's array is still alive.
  return [rows, count, shown](SVC_HANDLE form) {
    for (uint32_t row = 0; row < count; ++row) {
      if (!shown(row)) continue;
      uint32_t index = 0;
      // Storing `row` keeps the lookup right when rows are hidden. On an installed system the
      // action list holds rows 1 and 3; picking the second item returns 3, and kActionMap[3] gives
      // code 4, exit.
      if (!AddRow(form, row, rows[row].text, &index)) return;
    }
  };
}

// Installed when the system profile holds a "lastInstallTime"; read afresh for each list.
bool IsInstalled() {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return false;
  // The buffer starts zeroed, so a read that fails without writing to it counts as not installed,
  // as does an empty value.
  char value[256] = {};
  SUP_IGNORE_STATUS(
      SvcGetProfileString(profile, "installControl", "lastInstallTime", "", sizeof value, value));
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  return value[0] != '\0';
}

// A choice screen whose code goes to number parameter 0.
template <typename Shown>
uint32_t ChooseCode(_tagSCR_CONTEXT* context, const ListScreen& screen, const ChoiceRow* rows,
                    Shown shown) {
  uint32_t row = 0;
  uint32_t status = RunList(screen, FillChoices(rows, screen.rows, shown), &row);
  // After Escape or an error parameter 0 keeps what the script passed, and only the returned
  // status tells the script that nothing was chosen.
  if (status == SVC_OK && row < screen.rows) {
    SUP_IGNORE_STATUS(SeSetNumberParameter(context, 0, rows[row].code));
  }
  return PrvInsEscapeStatus(status);
}

constexpr ListScreen kDomainScreen = {INS_MSG_DOMAIN_TITLE, 0, 60, 2};

// On the kNetWare system type the create row is hidden, which leaves joining as the one choice.
bool DomainRowShown(uint32_t row) {
  return SvcGetOSType() != kNetWare || kDomainMap[row].code == kJoinDomain;
}

// The run data may be absent; callers then answer SVC_NOT_HANDLED instead of touching the table.
InsPackageEntry* Packages(void* moduleData) {
  InsRunData* run = PrvInsRunData(moduleData);
  return run != nullptr ? run->packages : nullptr;
}

// Rebuilds the whole list from the table, since the selection mark is part of each item's text. An
// id of 0 marks a free slot, and slots in use may lie behind free ones, so the loop skips rather
// than stops.
void LclRefreshPackageList(SVC_HANDLE form, const InsPackageEntry* packages) {
  SUP_IGNORE_STATUS(WinBeginDeferField(form, kListField));
  SUP_IGNORE_STATUS(WinClearList(form, kListField));
  for (uint32_t i = 0; i < kInsPackages; ++i) {
    const InsPackageEntry& entry = packages[i];
    if (entry.id == 0) continue;
    const char* mark =
        SvcGetMessagePtr(entry.selected != 0 ? INS_MSG_SELECTED : INS_MSG_NOT_SELECTED);
    char line[kInsLineBytes];
    // The catalog text is the format here, so it must take exactly two texts, the mark first and
    // the name second.
    SUP_IGNORE_STATUS(
        Txtsnprintf(line, sizeof line, SvcGetMessagePtr(INS_MSG_PACKAGE_LINE), mark, entry.name));
    // The item carries the package id, not the slot number; LclPackListCallback finds the entry
    // again by that id.
    WinItemData data = RowData(entry.id);
    uint32_t index = 0;
    // Leaving the loop rather than the function keeps WinEndDeferField paired with the begin
    // above.
    if (WinAddItem(form, kListField, line, &data, &index) != SVC_OK) break;
  }
  SUP_IGNORE_STATUS(WinEndDeferField(form, kListField));
}

// Enter and Insert ask yes or no for the highlighted package. Unlike EnterAccepts this leaves the
// key as it is, so Enter does not become F10 and the user can go on through the list.
uint32_t LclPackListCallback(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  SVC_VARIANT slot{};
  // Slot 0 holds the module data that PrvIns_GetPackages stored before editing; it is the
  // callback's only way to the package table.
  uint32_t status = WinGetFormOtherInfo(form, 0, &slot);
  if (status != SVC_OK) return status;
  const uint32_t key = variants->value.u32;
  if (key != WIN_KEY_ENTER && key != WIN_KEY_INSERT) return SVC_OK;
  InsPackageEntry* packages = Packages(&slot);
  if (packages == nullptr) return SVC_NOT_HANDLED;
  uint32_t index = 0;
  WinItemData data{};
  status = WinGetCurrentItem(form, kListField, &index);
  if (status == SVC_OK) status = WinGetItemData(form, kListField, index, &data);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < kInsPackages; ++i) {
    InsPackageEntry& entry = packages[i];
    if (entry.id != data.value.u32) continue;
    const uint32_t answer = WinYesNoMenu(entry.name, entry.selected);
    // Any answer other than 0 or 1, such as a menu left without a choice, keeps the earlier
    // selection.
    if (answer != 0 && answer != 1) continue;
    entry.selected = answer;
    // `data` is a local copy, so clearing and refilling the list does not disturb the comparison
    // in the rest of this loop.
    LclRefreshPackageList(form, packages);
  }
  return SVC_OK;
}

}  // namespace

// On an installed system install and upgrade are hidden, leaving remove and exit. Exit passes the
// filter in both cases, so the list has at least one row to offer.
uint32_t PrvIns_GetAction(_tagSCR_CONTEXT* context, void*) {
  constexpr ListScreen kScreen = {INS_MSG_ACTION_TITLE, INS_MSG_LIST_KEYS, 60, 4};
  const bool installed = IsInstalled();
  return ChooseCode(context, kScreen, kActionMap, [installed](uint32_t row) {
    const int32_t code = kActionMap[row].code;
    return !installed || (code != kInstall && code != kUpgrade);
  });
}

uint32_t PrvIns_GetUpgradeRemoveAction(_tagSCR_CONTEXT* context, void*) {
  int32_t wording = 0;
  SUP_IGNORE_STATUS(SeGetNumberParameter(context, 2, &wording));
  // A number other than 0 or 1 leaves the wording of the previous call, or INS_MSG_UPGRADE if no
  // call has set one.
  if (wording == 1) UpgRemUpgradeText = INS_MSG_UPGRADE_KEEP;
  if (wording == 0) UpgRemUpgradeText = INS_MSG_UPGRADE_REPLACE;
  // The table is built for each call because its first text varies. The filter and the code lookup
  // both use this same array, so row 0 means upgrade in each of them.
  const ChoiceRow rows[kUpgRemRows] = {
      {kUpgrade, UpgRemUpgradeText}, {kRemove, INS_MSG_REMOVE}, {kExit, INS_MSG_EXIT}};
  constexpr ListScreen kScreen = {INS_MSG_EARLIER_TITLE, INS_MSG_LIST_KEYS, 60, kUpgRemRows};
  const bool installed = IsInstalled();
  return ChooseCode(context, kScreen, rows, [installed, &rows](uint32_t row) {
    return !installed || rows[row].code != kUpgrade;
  });
}

uint32_t PrvIns_CreateOrJoinDomain(_tagSCR_CONTEXT* context, void*) {
  return ChooseCode(context, kDomainScreen, kDomainMap, DomainRowShown);
}

uint32_t PrvIns_GetOption(_tagSCR_CONTEXT* context, void*) {
  constexpr ListScreen kScreen = {INS_MSG_OPTION_TITLE, 0, 30, 3};
  return ChooseCode(context, kScreen, kOptionMap, [](uint32_t) { return true; });
}

// Parameter 0 works both ways: it brings the current language code, which places the highlight,
// and takes the chosen code back. Escape leaves it as it was.
uint32_t PrvIns_GetLanguage(_tagSCR_CONTEXT* context, void*) {
  const char* current = nullptr;
  uint32_t status = SeGetStringParameter(context, 0, &current);
  if (status != SVC_OK) return status;
  constexpr uint32_t kRows = sizeof kLangMap / sizeof kLangMap[0];
  constexpr ListScreen kScreen = {INS_MSG_LANGUAGE_TITLE, 0, 25, kRows};
  uint32_t row = 0;
  status = RunList(
      kScreen,
      [current](SVC_HANDLE form) {
        for (uint32_t r = 0; r < kRows; ++r) {
          // A missing language is skipped but `r` still counts it: without "fre", "ger" moves up
          // one place in the list yet still returns row 2.
          if (SvcIsLanguageAvailable(kLangMap[r].code) != 1) continue;
          uint32_t index = 0;
          if (!AddRow(form, r, kLangMap[r].text, &index)) return;
          if (Utf8cmp(kLangMap[r].code, current) == 0) {
            // The highlight needs the list position from AddRow, not `r`. If no listed code
            // matches the current one, the highlight is not moved.
            SUP_IGNORE_STATUS(WinSetCurrentItem(form, kListField, index));
          }
        }
      },
      &row);
  if (status == SVC_OK && row < kRows) {
    SUP_IGNORE_STATUS(SeSetStringParameter(context, 0, kLangMap[row].code));
  }
  return PrvInsEscapeStatus(status);
}

// Zeroing the id is enough to empty a slot; the old texts and selection stay behind until
// PrvIns_AddPackageToList overwrites them.
uint32_t PrvIns_ClearPackageList(_tagSCR_CONTEXT*, void* moduleData) {
  InsPackageEntry* packages = Packages(moduleData);
  if (packages == nullptr) return SVC_NOT_HANDLED;
  for (uint32_t i = 0; i < kInsPackages; ++i) packages[i].id = 0;
  return SVC_OK;
}

// Takes the first free slot. The script's id must not be 0, because a slot with that id still
// counts as free and the next call would reuse it.
uint32_t PrvIns_AddPackageToList(_tagSCR_CONTEXT* context, void* moduleData) {
  InsPackageEntry* packages = Packages(moduleData);
  if (packages == nullptr) return SVC_NOT_HANDLED;
  InsPackageEntry* entry = nullptr;
  for (uint32_t i = 0; i < kInsPackages && entry == nullptr; ++i) {
    if (packages[i].id == 0) entry = &packages[i];
  }
  // A full list drops the package without a word, as the script expects.
  if (entry == nullptr) return SVC_OK;
  int32_t id = 0;
  int32_t nameId = 0;
  int32_t descriptionId = 0;
  int32_t selected = 0;
  char name[kInsPackageTextBytes];
  char description[kInsPackageTextBytes];
  uint32_t status = SeGetNumberParameter(context, 0, &id);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 1, &nameId);
  if (status == SVC_OK) {
    PrvInsCopyText(name, sizeof name, SvcGetMessagePtr(static_cast<uint32_t>(nameId)));
    status = SeGetNumberParameter(context, 2, &descriptionId);
  }
  if (status == SVC_OK) {
    PrvInsCopyText(description, sizeof description,
                   SvcGetMessagePtr(static_cast<uint32_t>(descriptionId)));
    status = SeGetNumberParameter(context, 3, &selected);
  }
  // The entry has not been touched yet, so a parameter that fails halfway leaves the slot free
  // rather than half filled.
  if (status != SVC_OK) return status;
  entry->id = static_cast<uint32_t>(id);
  entry->selected = static_cast<uint32_t>(selected);
  PrvInsCopyText(entry->name, sizeof entry->name, name);
  PrvInsCopyText(entry->description, sizeof entry->description, description);
  return SVC_OK;
}

uint32_t PrvIns_GetPackageSelected(_tagSCR_CONTEXT* context, void* moduleData) {
  InsPackageEntry* packages = Packages(moduleData);
  if (packages == nullptr) return SVC_NOT_HANDLED;
  int32_t id = 0;
  uint32_t status = SeGetNumberParameter(context, 0, &id);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < kInsPackages; ++i) {
    if (packages[i].id != static_cast<uint32_t>(id)) continue;
    return SeSetNumberParameter(context, 1, static_cast<int32_t>(packages[i].selected));
  }
  // An unknown id also ends with SVC_OK and leaves parameter 1 as the script passed it, so the
  // status alone does not say that the package was found.
  return SVC_OK;
}

uint32_t PrvIns_GetPackages(_tagSCR_CONTEXT*, void* moduleData) {
  InsPackageEntry* packages = Packages(moduleData);
  if (packages == nullptr) return SVC_NOT_HANDLED;
  InsForm record{};
  uint32_t status = PrvInsAllocateCustomOption(&record);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(WinSetFormKeyPrompts(record.form, SvcGetMessagePtr(INS_MSG_LIST_KEYS)));
  // This must come before editing: LclPackListCallback reads the slot on every key and returns the
  // error when it cannot.
  status = WinSetFormOtherInfo(record.form, 0, static_cast<const SVC_VARIANT*>(moduleData));
  if (status == SVC_OK) {
    status = WinAddListToForm(record.form, kListField, 0, 0, 0, kPackageListRows,
                              kPackageListColumns, nullptr);
  }
  if (status == SVC_OK) status = WinSetFieldCallback(record.form, kListField, LclPackListCallback);
  if (status == SVC_OK) {
    SVC_HANDLE window = 0;
    // The separator is decoration; without a window handle the screen is still filled and edited.
    if (WinGetFormWindow(record.form, &window) == SVC_OK) {
      SUP_IGNORE_STATUS(WinSetVerticalBorder(window, kPackageSeparator, 1));
    }
    LclRefreshPackageList(record.form, packages);
    // The callback writes each answer straight into the table, so leaving with Escape changes the
    // returned status but does not undo selections already made.
    status = PrvInsEditForm(&record);
  }
  PrvInsReleaseForm(&record);
  return PrvInsEscapeStatus(status);
}

uint32_t PrvIns_GetTarget(_tagSCR_CONTEXT* context, void*) {
  return PrvInsAskText(context, PrvInsAllocateDstPath, kInsPathBytes, 17, 78);
}

// Runs up to three screens in turn: the path, create or join, and, for joining only, the server
// name. Parameters 1 and 2 supply the starting texts; 0, 1 and 2 take the results.
uint32_t PrvIns_CreateOrJoinDomainEx(_tagSCR_CONTEXT* context, void*) {
  const char* server = nullptr;
  const char* path = nullptr;
  uint32_t status = SeGetStringParameter(context, 1, &server);
  if (status == SVC_OK) status = SeGetStringParameter(context, 2, &path);
  if (status != SVC_OK) return status;
  // Both records start zeroed because both are released at the end on every path from here, even
  // when the name form was never allocated.
  InsForm pathForm{};
  InsForm nameForm{};
  status = PrvInsAllocateDstPath(&pathForm);
  if (status == SVC_OK) {
    status = PrvInsPutExplanation(pathForm.form, INS_MSG_PATH_EXPLANATION, 17, 78);
  }
  if (status == SVC_OK) {
    PrvInsCopyText(pathForm.text, kInsPathBytes, path);
    status = PrvInsEditForm(&pathForm);
  }
  if (status == SVC_OK) {
    // The path is checked first, and only a good one is searched for an installation. Finding one
    // is the failure here: the call's success becomes INS_PATH_INSTALLED, and the type it reports
    // is not used.
    const uint32_t check = PrvCheckDstPath(pathForm.text);
    uint32_t upgradeType = 0;
    if (check != SVC_OK) {
      status = check;
    } else if (PrvGetUpgradeType(pathForm.text, &upgradeType) == SVC_OK) {
      status = INS_PATH_INSTALLED;
    }
    // The script shows its message and asks again with the path as the user typed it.
    if (status != SVC_OK) SUP_IGNORE_STATUS(SeSetStringParameter(context, 2, pathForm.text));
  }
  uint32_t row = 0;
  if (status == SVC_OK) {
    status = RunList(kDomainScreen, FillChoices(kDomainMap, 2, DomainRowShown), &row);
  }
  // The fallback to create only keeps the name screen from opening after a failure; it does not
  // reach the script, since the results are written on success alone.
  const int32_t code = status == SVC_OK && row < 2 ? kDomainMap[row].code : kCreateDomain;
  if (status == SVC_OK && code == kJoinDomain) {
    status = PrvInsAllocateGetText(&nameForm);
    if (status == SVC_OK) {
      status = PrvInsPutExplanation(nameForm.form, INS_MSG_JOIN_EXPLANATION, 3, 73);
    }
    if (status == SVC_OK) {
      PrvInsCopyText(nameForm.text, kInsTextFieldBytes, server);
      status = PrvInsEditForm(&nameForm);
    }
  }
  // Results are written together once every screen has been accepted. Escape on the name screen
  // therefore leaves all three parameters alone, including a path already accepted.
  if (status == SVC_OK) {
    SUP_IGNORE_STATUS(SeSetNumberParameter(context, 0, code));
    // Creating a domain asks no server name: the parameter keeps what the script passed.
    if (code == kJoinDomain) SUP_IGNORE_STATUS(SeSetStringParameter(context, 1, nameForm.text));
    // The texts live in the form records, so they are handed to the script before those are
    // released.
    SUP_IGNORE_STATUS(SeSetStringParameter(context, 2, pathForm.text));
  }
  PrvInsReleaseForm(&nameForm);
  PrvInsReleaseForm(&pathForm);
  return PrvInsEscapeStatus(status);
}
