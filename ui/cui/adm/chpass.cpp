// The console administrator's forms of secrets: the credentials a kernel step asks for and the
// password change. Every password buffer is wiped once the form is done with it.
#include <algorithm>
#include <cstring>
#include <string>

#include "chint.h"
#include "cui/menu.h"
#include "cui/strfield.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/status.h"
#include "sup/message.h"
#include "sup/scramble.h"
#include "sup/status.h"

namespace {

// Fields of both forms edit buffers of a struct on the stack in place, so that struct has to
// outlive its form. Status codes chain the steps: the first failure skips the rest, and control
// still reaches the release and the wipe at the end. The credentials form hands its texts back to
// the caller, while the password form asks again until the change succeeds, is cancelled or fails
// in a way new input can't cure.
constexpr uint32_t kOldLetterBytes = 64;

struct CredentialsForm {
  SVC_HANDLE form;
  char user[CAD_TEXT_BYTES];
  char password[CAD_TEXT_BYTES];
};

struct PasswordForm {
  SVC_HANDLE form;
  char oldPassword[CAD_TEXT_BYTES];
  char newPassword[CAD_TEXT_BYTES];
  char again[CAD_TEXT_BYTES];
};

// The text starts at column 30 and its prompt at column 1 of the same row; the first failing call
// ends the chain and gives the status.
uint32_t AddText(SVC_HANDLE form, uint32_t id, uint32_t flags, int32_t row, char* buffer,
                 uint32_t prompt) {
  uint32_t status = WinAddStringToForm(form, id, flags, row, 30, CAD_TEXT_BYTES, buffer);
  if (status == SVC_OK) status = WinSetStringDisplayWidth(form, id, 35);
  if (status == SVC_OK) status = WinSetFieldPrompt(form, id, row, 1, SvcGetMessagePtr(prompt));
  return status;
}

void Release(SVC_HANDLE form) {
  if (form != 0) SUP_IGNORE_STATUS(WinReleaseForm(form));
}

// After a failure past the allocation the handle stays in p->form, and the caller releases it.
uint32_t AllocatePasswordForm(PasswordForm* p) {
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(CAD_MSG_PASSWORD_TITLE), CAD_STYLE_DIALOG, -1,
                                    -1, 6, 70, 0, 0, &p->form);
  if (status != SVC_OK) return status;
  status = WinSetFormContextHelp(p->form, CAD_HELP_PASSWORD);
  char* const buffers[] = {p->oldPassword, p->newPassword, p->again};
  const uint32_t prompts[] = {CAD_MSG_PASSWORD_OLD, CAD_MSG_PASSWORD_NEW, CAD_MSG_PASSWORD_AGAIN};
  // The id doubles as the row and, less one, as the index: id 2 is newPassword on row 2. Id 1 has
  // to stay the old password, because PrvChangePassword hides that field by number.
  for (uint32_t id = 1; id <= 3 && status == SVC_OK; ++id) {
    status = AddText(p->form, id, WIN_STRING_ENCODED_MASKED, static_cast<int32_t>(id),
                     buffers[id - 1], prompts[id - 1]);
  }
  return status;
}

// The name the form's title shows: the given one, else the object's.
void TitleName(SVC_HANDLE view, const SVC_GUID* object, const char* name, char* title,
               uint32_t size) {
  // Declared outside the branch because name may point at it until the title is joined; it stays
  // empty when the object can't be read.
  char objectName[CAD_TEXT_BYTES] = "";
  if (name == nullptr) {
    _tagDTBOBJECT record{};
    if (view != 0 && EntGetObject(view, object, 0, &record) == SVC_OK)
      PrvCopyText(objectName, record.name, sizeof objectName);
    name = objectName;
  }
  const char* format = SvcGetMessagePtr(CAD_MSG_PASSWORD_OF);
  const char* mark = std::strstr(format, "%s");
  if (mark == nullptr) {
    PrvCopyText(title, format, size);
    return;
  }
  // The name is joined as text, never read as a format.
  std::string text(format, mark);
  text += name;
  // Skips the two characters of the mark: the format "A %s B" with the name "x%sy" gives "A x%sy
  // B".
  text += mark + 2;
  PrvCopyText(title, text.c_str(), size);
}

}  // namespace

uint32_t PrvGetNdsLogin(uint32_t size1, char* text1, uint32_t size2, char* text2) {
  CredentialsForm c{};
  uint32_t status = WinAllocateForm(SvcGetMessagePtr(CAD_MSG_CREDENTIALS_TITLE), CAD_STYLE_DIALOG,
                                    -1, -1, 6, 65, 0, 0, &c.form);
  if (text1 != nullptr) PrvCopyText(c.user, text1, std::min<uint32_t>(size1, sizeof c.user));
  if (text2 != nullptr)
    PrvCopyText(c.password, text2, std::min<uint32_t>(size2, sizeof c.password));
  if (status == SVC_OK) status = WinSetFormContextHelp(c.form, CAD_HELP_CREDENTIALS);
  if (status == SVC_OK) status = AddText(c.form, 1, 0, 0, c.user, CAD_MSG_CREDENTIALS_USER);
  if (status == SVC_OK) {
    status = AddText(c.form, 2, WIN_STRING_MASKED, 2, c.password, CAD_MSG_CREDENTIALS_PASSWORD);
  }
  if (status == SVC_OK) status = WinEditForm(c.form);
  // A cancelled or failed edit leaves the caller's texts as they were.
  if (status == SVC_OK) {
    PrvCopyText(text1, c.user, size1);
    PrvCopyText(text2, c.password, size2);
  }
  Release(c.form);
  explicit_bzero(c.password, sizeof c.password);
  return status;
}

// The old password is tried as given first. Only the wrong-password answer leads to a second try,
// with the old password run through SvcEncrypt2; the new one goes in as given both times.
uint32_t LclChangePassword(SVC_HANDLE view, const SVC_GUID* object, const char* oldPassword,
                           const char* newPassword) {
  uint32_t status = EntChangePasswordEx(view, object, oldPassword, newPassword);
  if (status != DTB_STATUS_WRONG_PASSWORD) return status;
  char letters[kOldLetterBytes];
  status = SvcEncrypt2(letters, oldPassword, sizeof letters);
  if (status == SVC_OK) status = EntChangePasswordEx(view, object, letters, newPassword);
  explicit_bzero(letters, sizeof letters);
  return status;
}

uint32_t PrvChangePassword(SVC_HANDLE view, const SVC_GUID* object, const char* name) {
  PasswordForm p{};
  uint32_t status = AllocatePasswordForm(&p);
  // A context of a login that waits for its new password is no view: its user gives the old.
  uint32_t required = 1;
  // A failed query counts as required, so the old password is left out only on a definite answer.
  if (status == SVC_OK && EntRequireOldPassword(view, object, &required) != SVC_OK) required = 1;
  if (status == SVC_OK && required == 0) status = WinHideField(p.form, 1);
  char title[CAD_TEXT_BYTES];
  if (status == SVC_OK) {
    TitleName(view, object, name, title, sizeof title);
    status = WinSetFormTitle(p.form, title);
  }
  while (status == SVC_OK) {
    status = WinEditForm(p.form);
    if (status != SVC_OK) break;
    // status is still SVC_OK here, so continue opens the form again.
    if (std::strcmp(p.newPassword, p.again) != 0) {
      PrvError(CAD_MSG_PASSWORDS_DIFFER);
      continue;
    }
    status = LclChangePassword(view, object, p.oldPassword, p.newPassword);
    // These four answers can be cured by typing again; any other status, success included, ends
    // the loop and goes to the caller.
    const bool again =
        status == DTB_STATUS_PASSWORD_TOO_SHORT || status == DTB_STATUS_PASSWORD_IN_HISTORY ||
        status == DTB_STATUS_WRONG_PASSWORD || status == DTB_STATUS_PASSWORD_REQUIRED;
    if (!again) break;
    PrvCatch(status);
    status = SVC_OK;
  }
  Release(p.form);
  // The wipe clears the form handle too, so the release has to come first.
  explicit_bzero(&p, sizeof p);
  return status;
}
