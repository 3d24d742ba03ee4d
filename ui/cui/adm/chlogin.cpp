// The console administrator's catalog context, its login loop with the login form and the
// domain list, the once-asked notice, and the main loop of a logged-in user.
#include <cstring>
#include <string>

#include "chint.h"
#include "cui/keys.h"
#include "cui/list.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/status.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "sup/connection.h"
#include "sup/domain.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kContextKind = DTB_CONTEXT_KIND_ADMINISTRATOR;
constexpr uint32_t kMainViewKind = 7;
constexpr uint32_t kRootFixedId = 0;  // 0xFFFF0000, the catalog's root
constexpr uint32_t kLoginFlags = DTB_LOGIN_SCRAMBLED;
constexpr char kAlertsPurpose[] = "Dtb: Alerts";
constexpr char kLoginHandlerName[] = "Cad: Login";
constexpr char kSection[] = "configuration";
constexpr char kNoticeKey[] = "skipCUIDeprecatedMsg";
constexpr uint32_t kSettingsName = 0x280028;

enum : uint32_t { kFieldServer = 1, kFieldUser = 2, kFieldPassword = 3 };

// The login form's record: the form handle, then the fields' storage in field order.
struct LoginForm {
  SVC_HANDLE form;
  char server[CAD_TEXT_BYTES];
  char user[CAD_TEXT_BYTES];
  char password[CAD_PASSWORD_BYTES];
};

bool IsPasswordWarning(uint32_t status) {
  return status == DTB_STATUS_PASSWORD_REQUIRED || status == DTB_STATUS_GRACE_LOGIN ||
         status == DTB_STATUS_NO_GRACE_LEFT || status == DTB_STATUS_PASSWORD_EXPIRED;
}

// The password leaves the form's buffer and the field's working copy: nothing of it is kept
// once a login was tried, nor after the form is gone.
void WipePassword(LoginForm* login) {
  explicit_bzero(login->password, sizeof login->password);
  WinFldCtl* field = nullptr;
  if (login->form == 0 || WinGetField(login->form, kFieldPassword, &field) != SVC_OK) return;
  SUP_IGNORE_STATUS(WinSetFieldString(field, 0));
  SUP_IGNORE_STATUS(field->kind(login->form, kFieldPassword, WIN_MSG_FORM_START, nullptr));
}

uint32_t AddDomain(const char* address, void* data) {
  const SVC_HANDLE form = *static_cast<SVC_HANDLE*>(data);
  return WinAddItem(form, 1, address, nullptr, nullptr);
}

// In the domain list Enter and Insert accept, as F10 does.
uint32_t DomainListKeys(SVC_HANDLE, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  if (variants->value.u32 == WIN_KEY_ENTER || variants->value.u32 == WIN_KEY_INSERT)
    variants->value.u32 = WIN_KEY_F10;
  return SVC_OK;
}

// Lets the user pick a domain into the server field; the field shows it at once.
void ChooseDomain(SVC_HANDLE loginForm) {
  SVC_HANDLE form = 0;
  if (WinAllocateForm(SvcGetMessagePtr(CAD_MSG_DOMAINS), CAD_STYLE_FORM, -1, -1, 12, 35, 0, 0,
                      &form) != SVC_OK) {
    return;
  }
  WinItemData chosen{};
  if (WinAddListToForm(form, 1, 0, 0, 0, 12, 35, &chosen) == SVC_OK &&
      WinSetFieldCallback(form, 1, DomainListKeys) == SVC_OK &&
      SvcEnumDomains(AddDomain, &form) == SVC_OK && WinEditForm(form) == SVC_OK) {
    uint32_t current = 0;
    WinFldCtl* field = nullptr;
    if (WinGetCurrentItem(form, 1, &current) == SVC_OK &&
        WinGetField(loginForm, kFieldServer, &field) == SVC_OK &&
        WinGetItemText(form, 1, current, static_cast<char*>(field->value), field->valueSize) ==
            SVC_OK) {
      SUP_IGNORE_STATUS(field->kind(loginForm, kFieldServer, WIN_MSG_FORM_START, nullptr));
      SUP_IGNORE_STATUS(WinRefreshField(loginForm, kFieldServer));
    }
  }
  SUP_IGNORE_STATUS(WinReleaseForm(form));
}

uint32_t ServerFieldKeys(SVC_HANDLE form, uint32_t, uint32_t event, SVC_VARIANT* variants) {
  if (event != WIN_EVENT_KEY || variants == nullptr) return SVC_OK;
  if (variants->value.u32 == WIN_KEY_ENTER || variants->value.u32 == WIN_KEY_INSERT)
    ChooseDomain(form);
  return SVC_OK;
}

uint32_t AddText(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, uint32_t capacity,
                 char* buffer, uint32_t prompt) {
  uint32_t status = WinAddStringToForm(form, id, flags, row, 33, capacity, buffer);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, id, 41);
  if (status == SVC_OK) status = WinSetFieldPrompt(form, id, row, 1, SvcGetMessagePtr(prompt));
  return status;
}

uint32_t AllocateLoginForm(LoginForm* login) {
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(CAD_MSG_LOGIN_TITLE), CAD_STYLE_FORM, -1, -1,
                                    5, 76, 0, 0, &login->form);
  if (status != SVC_OK) return status;
  status = AddText(login->form, kFieldServer, 0, 1, sizeof login->server, login->server,
                   CAD_MSG_LOGIN_SERVER);
  if (status == SVC_OK) {
    status =
        AddText(login->form, kFieldUser, 0, 2, sizeof login->user, login->user, CAD_MSG_LOGIN_USER);
  }
  if (status == SVC_OK) {
    status = AddText(login->form, kFieldPassword, WIN_STRING_ENCODED_MASKED, 3,
                     sizeof login->password, login->password, CAD_MSG_LOGIN_PASSWORD);
  }
  return status;
}

void ReleaseLoginForm(LoginForm* login) {
  WipePassword(login);
  if (login->form != 0) SUP_IGNORE_STATUS(WinReleaseForm(login->form));
  login->form = 0;
}

// Catalog views and tasks of the process. The count of all handles would take in the
// program's windows and forms, and that of connections the kernel's own.
uint32_t CatalogHandles() {
  uint32_t tasks = 0;
  uint32_t views = 0;
  SUP_IGNORE_STATUS(EntGetOpenHandleCounts(nullptr, &tasks, nullptr));
  SUP_IGNORE_STATUS(SvcGetHandleCountOfType(HANDLE_TYPE_ENTVIEW, &views));
  return tasks + views;
}

// Whether the user leaves: the question names catalog handles left open since the login form
// was first shown, when there are any.
bool ConfirmLeave(uint32_t before) {
  const bool open = CatalogHandles() > before;
  return PrvAsk(open ? CAD_MSG_EXIT_WITH_HANDLES : CAD_MSG_EXIT, 1) == 1;
}

// One round of the form: 0 to show it again, else the status that ends the loop.
uint32_t LoginOnce(LoginForm* login, uint32_t handlesBefore, bool* leave) {
  hConn = 0;
  if (WinEditForm(login->form) != SVC_OK) {
    *leave = ConfirmLeave(handlesBefore);
    return SVC_OK;
  }
  if (login->server[0] == '\0') {
    PrvError(CAD_MSG_NO_SERVER);
    return SVC_OK;
  }
  uint32_t status = LclLogin(hContext, login->server, login->user, login->password);
  // A password once tried is wiped whatever the answer: a refused one is typed again.
  WipePassword(login);
  if (status != SVC_OK) {
    if (!IsPasswordWarning(status)) PrvCatch(status);
    return SVC_OK;
  }
  status = SvcAllocateConnection(nullptr, kAlertsPurpose, &hConn);
  if (status != SVC_OK) {
    hConn = 0;
    SUP_IGNORE_STATUS(EntLogout(hContext));
    *leave = true;
    return status;
  }
  SUP_IGNORE_STATUS(PrvMainMenu(hContext));
  SUP_IGNORE_STATUS(SvcReleaseConnection(hConn));
  hConn = 0;
  SUP_IGNORE_STATUS(EntLogout(hContext));
  return SVC_OK;
}

}  // namespace

uint32_t PrvStartDatabase() {
  return EntAllocateContextEx(kContextKind, &hContext);
}

uint32_t PrvStopDatabase() {
  if (hDatabaseView != 0) SUP_IGNORE_STATUS(EntReleaseView(hDatabaseView));
  hDatabaseView = 0;
  if (hContext != 0) SUP_IGNORE_STATUS(EntReleaseContext(hContext));
  hContext = 0;
  return SVC_OK;
}

uint32_t PrvMainLoop() {
  const uint32_t status = PrvStartDatabase();
  if (status != SVC_OK) {
    PrvCatch(status);
  } else {
    SUP_IGNORE_STATUS(PrvUserLogin());
  }
  return PrvStopDatabase();
}

uint32_t LclLogin(SVC_HANDLE context, const char* server, const char* user, const char* password) {
  const uint32_t status = EntLoginEx(context, server, user, password, kLoginFlags, 0, nullptr);
  if (status != DTB_STATUS_WRONG_PASSWORD) return status;
  return EntLoginEx(context, server, user, password, 0, 0, nullptr);
}

uint32_t LclDisplayDepMsg() {
  SVC_HANDLE profile = 0;
  // A missing file is an empty profile, written at the close once the answer is in it.
  const bool opened = SvcCreateProfile(PATH_MAP_CONFIG, SvcGetMessagePtr(kSettingsName), nullptr,
                                       &profile) == SVC_OK;
  uint32_t skip = 0;
  if (opened) SUP_IGNORE_STATUS(SvcGetProfileYesNo(profile, kSection, kNoticeKey, 0, &skip));
  uint32_t result = SVC_OK;
  if (skip == 0) {
    if (PrvAsk(CAD_MSG_NOTICE, 1) == 0) {
      result = CAD_CANCELLED;
    } else if (opened) {
      PrvCatch(SvcPutProfileYesNo(profile, kSection, kNoticeKey, 1));
    }
  }
  // A change that did not reach the file is shown; the question then comes again next time.
  if (opened) PrvCatch(SvcCloseProfile(profile));
  return result;
}

uint32_t LclLoginEventHandler(uint32_t event, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (event == CAD_EVENT_EXIT_REQUEST) {
    ExitRequest.store(1);
    for (uint32_t key = 0; key < CAD_ESC_STACK; ++key)
      SUP_IGNORE_STATUS(WinPushKeyStroke(WIN_KEY_ESCAPE));
    return SVC_OK;
  }
  if (event != DTB_EVENT_LOGIN_WARNING || arguments == nullptr) return CAD_NOT_HANDLED;
  const uint32_t status = arguments[0].value.u32;
  PrvCatch(status);
  const bool straight = status == DTB_STATUS_PASSWORD_REQUIRED ||
                        status == DTB_STATUS_NO_GRACE_LEFT || status == DTB_STATUS_PASSWORD_EXPIRED;
  if (!straight && PrvAsk(CAD_MSG_CHANGE_NOW, 1) == 0) return SVC_OK;
  // The change goes on the login's own context, which then logs in with the new password.
  const SVC_GUID user = arguments[2].value.guid;
  const uint32_t changed =
      PrvChangePassword(arguments[1].value.handle, &user, arguments[3].value.text);
  PrvCatch(changed);
  return changed == SVC_OK ? SVC_OK : CAD_NOT_HANDLED;
}

uint32_t PrvUserLogin() {
  LoginForm login{};
  uint32_t status = AllocateLoginForm(&login);
  if (status != SVC_OK) {
    ReleaseLoginForm(&login);
    return status;
  }
  SUP_IGNORE_STATUS(EntGetDefaultLogin(sizeof login.server, login.server, sizeof login.user,
                                       login.user, 0, nullptr));
  SUP_IGNORE_STATUS(WinSetCurrentFormField(login.form, kFieldUser));
  SUP_IGNORE_STATUS(WinSetFieldCallback(login.form, kFieldServer, ServerFieldKeys));
  SVC_HANDLE handler = 0;
  status = SvcAllocateEventHandler(LclLoginEventHandler, kLoginHandlerName, 0, nullptr, &handler);
  if (status == SVC_OK && LclDisplayDepMsg() == SVC_OK) {
    bool leave = false;
    const uint32_t handlesBefore = CatalogHandles();
    while (ExitRequest.load() == 0 && !leave) {
      status = LoginOnce(&login, handlesBefore, &leave);
    }
  }
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  PrvCatch(status);
  ReleaseLoginForm(&login);
  SUP_IGNORE_STATUS(PrvCloseHeader());
  return SVC_OK;
}

uint32_t PrvMainMenu(SVC_HANDLE context) {
  uint32_t status = EntAllocateView(context, nullptr, kMainViewKind, &hDatabaseView);
  if (status != SVC_OK) {
    hDatabaseView = 0;
    return status;
  }
  for (;;) {
    SUP_IGNORE_STATUS(LclCatalogView());
    if (ExitRequest.load() != 0) break;
    if (PrvAsk(CAD_MSG_LOGOUT, 1) == 1) break;
  }
  SUP_IGNORE_STATUS(EntReleaseView(hDatabaseView));
  hDatabaseView = 0;
  return SVC_OK;
}

uint32_t LclCatalogView() {
  SVC_GUID root{};
  SUP_IGNORE_STATUS(EntGetFixedObjectId(kRootFixedId, &root));
  return PrvViewDatabase(hContext, CAD_STYLE_FORM, kMainViewKind, &root);
}
