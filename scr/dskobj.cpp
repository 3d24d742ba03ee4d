// The desktop class "dskObj": program groups and their items, desktop and start-up links and
// the default installation directory, each member one call of the OS layer. Linux has no
// program groups (the layer answers for them) and writes links as desktop-entry files.
#include "scr/hostcall.h"
#include "scrlocal_int.h"
#include "sup/link.h"
#include "sup/pathmap.h"
#include "sup/program.h"
#include "sup/status.h"

namespace {

constexpr int32_t kAllUsers = 1;

// The optional number at the index as the layer takes it, the default when it is absent.
uint32_t Optional(_tagSCR_CONTEXT* context, uint32_t index, int32_t fallback, uint32_t* value) {
  int32_t number = fallback;
  const uint32_t status = PrvScrOptionalNumber(context, index, fallback, &number);
  *value = static_cast<uint32_t>(number);
  return status;
}

uint32_t CreateGroup(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[1] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 1, texts);
  if (status == SVC_OK) status = Optional(context, 1, kAllUsers, &allUsers);
  return status != SVC_OK ? status : SvcCreateProgramGroup(texts[0], allUsers);
}

uint32_t DeleteGroup(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[1] = {};
  uint32_t allUsers = 0;
  uint32_t withContents = 0;
  uint32_t status = PrvScrTexts(context, 1, texts);
  if (status == SVC_OK) status = Optional(context, 1, kAllUsers, &allUsers);
  if (status == SVC_OK) status = Optional(context, 2, 0, &withContents);
  return status != SVC_OK ? status : SvcDeleteProgramGroup(texts[0], allUsers, withContents);
}

uint32_t CreateGroupItem(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[4] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 4, texts);
  if (status == SVC_OK) status = Optional(context, 4, kAllUsers, &allUsers);
  if (status != SVC_OK) return status;
  return SvcCreateProgramGroupItem(texts[0], texts[1], texts[2], texts[3], allUsers);
}

uint32_t DeleteGroupItem(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[2] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK) status = Optional(context, 2, kAllUsers, &allUsers);
  return status != SVC_OK ? status : SvcDeleteProgramGroupItem(texts[0], texts[1], allUsers);
}

uint32_t CreateDesktopLink(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[4] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 4, texts);
  if (status == SVC_OK) status = Optional(context, 4, kAllUsers, &allUsers);
  if (status != SVC_OK) return status;
  return SvcCreateDesktopLink(texts[0], texts[1], texts[2], texts[3], allUsers);
}

uint32_t DeleteDesktopLink(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[1] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 1, texts);
  if (status == SVC_OK) status = Optional(context, 1, kAllUsers, &allUsers);
  return status != SVC_OK ? status : SvcDeleteDesktopLink(texts[0], allUsers);
}

uint32_t CreateStartupLink(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[4] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 4, texts);
  if (status == SVC_OK) status = Optional(context, 4, kAllUsers, &allUsers);
  if (status != SVC_OK) return status;
  return SvcCreateStartupLink(texts[0], texts[1], texts[2], texts[3], allUsers);
}

// The first argument is handed on; neither platform's layer uses it.
uint32_t DeleteStartupLink(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* texts[2] = {};
  uint32_t allUsers = 0;
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK) status = Optional(context, 2, kAllUsers, &allUsers);
  return status != SVC_OK ? status : SvcDeleteStartupLink(texts[0], texts[1], allUsers);
}

uint32_t GetDefaultInstallDir(_tagSCR_CONTEXT* context, _tagVariant*) {
  char directory[SVC_PATH_BYTES] = {};
  const uint32_t status = SvcGetDefaultInstallDirectory(sizeof directory, directory);
  return status != SVC_OK ? status : SeSetStringResult(context, directory);
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t kStr = SCR_MEMBER_CLASS_STRING;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;
constexpr uint32_t kFourTexts = SeArguments(S, S, S, S);

_tagSCR_MEMBER g_dskMembers[] = {
    SeClassMethod("createGroup", kErr, SeArguments(S, N), 1, 2, CreateGroup),
    SeClassMethod("deleteGroup", kErr, SeArguments(S, N, N), 1, 3, DeleteGroup),
    SeClassMethod("createGroupItem", kErr, kFourTexts | N << 8, 4, 5, CreateGroupItem),
    SeClassMethod("deleteGroupItem", kErr, SeArguments(S, S, N), 2, 3, DeleteGroupItem),
    SeClassMethod("createDesktopLink", kErr, kFourTexts | N << 8, 4, 5, CreateDesktopLink),
    SeClassMethod("deleteDesktopLink", kErr, SeArguments(S, N), 1, 2, DeleteDesktopLink),
    SeClassMethod("createStartupLink", kErr, kFourTexts | N << 8, 4, 5, CreateStartupLink),
    SeClassMethod("deleteStartupLink", kErr, SeArguments(S, S, N), 2, 3, DeleteStartupLink),
    SeClassMethod("getDefaultInstallDir", kStr, 0, 0, 0, GetDefaultInstallDir),
    {},
};

_tagSCR_CLASS g_dskClass = {{}, "dskObj", PrvScrFieldlessClass, nullptr, {}};

}  // namespace

uint32_t PrvDsk_Init(void) {
  return SeRegisterClass(&g_dskClass, g_dskMembers);
}

uint32_t PrvDsk_Deinit(void) {
  return SeDeregisterClass(&g_dskClass);
}
