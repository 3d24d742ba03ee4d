// The profile class "prof": one profile per object, opened by location and name, read and
// written through the profile layer, walked key by key, moved and closed. A profile's file is
// written when it is closed, so a close that fails to save is handed back to the script, and
// the close at the object's end traces it, since no script is there to tell. Under a location
// other than 0 the profile is read and saved beneath the map's directory, so that no link
// swapped in after the path's check leads out.
#include <cstring>

#include "profile_int.h"
#include "scr/hostcall.h"
#include "scrcontext_int.h"
#include "scrlocal_int.h"
#include "scrpath_int.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kValueBytes = 1024;
constexpr uint32_t kDefaultSave = 1;

struct ProfObject {
  _tagSCR_OBJECT header;
  SVC_HANDLE profile;
  uint32_t walk;
  ProfObject* next;  // the context's list of "prof" objects
  ProfObject* previous;
};

void Link(_tagSCR_CONTEXT* context, ProfObject* object) {
  auto* first = static_cast<ProfObject*>(context->profiles);
  object->next = first;
  object->previous = nullptr;
  if (first != nullptr) first->previous = object;
  context->profiles = object;
}

void Unlink(_tagSCR_CONTEXT* context, ProfObject* object) {
  if (object->previous != nullptr) {
    object->previous->next = object->next;
  } else if (context->profiles == object) {
    context->profiles = object->next;
  }
  if (object->next != nullptr) object->next->previous = object->previous;
  object->next = nullptr;
  object->previous = nullptr;
}

ProfObject* Object(_tagVariant* variants) {
  return static_cast<ProfObject*>(variants[0].value.pointer);
}

// The location and path of arguments 0 and 1, checked; *path is the path as given.
uint32_t Location(_tagSCR_CONTEXT* context, int32_t* location, const char** path) {
  char native[SVC_PATH_BYTES];
  uint32_t status = SeGetNumberParameter(context, 0, location);
  if (status == SVC_OK) status = PrvScrText(context, 1, path);
  return status != SVC_OK ? status : PrvScrNativePath(*location, *path, native);
}

// The handle goes whether or not the save succeeded; the status says which.
uint32_t Close(ProfObject* object, uint32_t save) {
  if (object->profile == 0) return SVC_OK;
  const SVC_HANDLE profile = object->profile;
  object->profile = 0;
  object->walk = 0;
  return SvcCloseProfileEx(profile, save);
}

uint32_t OpenProfile(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  ProfObject* object = Object(variants);
  const uint32_t closed = Close(object, kDefaultSave);
  if (closed != SVC_OK) Msg(TRACE_CRITICAL, "Scr: A replaced profile was not saved (%u)", closed);
  int32_t location = 0;
  const char* path = nullptr;
  const uint32_t status = Location(context, &location, &path);
  if (status != SVC_OK) return status;
  if (location == 0) return SvcOpenProfile(PATH_MAP_NONE, path, "", &object->profile);
  return PrvOpenProfileBeneath(static_cast<uint32_t>(location), path, &object->profile);
}

uint32_t PutProfileString(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[3] = {};
  const uint32_t status = PrvScrTexts(context, 3, texts);
  if (status != SVC_OK) return status;
  return SvcPutProfileString(Object(variants)->profile, texts[0], texts[1], texts[2]);
}

uint32_t GetProfileString(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[2] = {};
  const char* fallback = "";
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK && PrvScrArgumentCount(context) > 3)
    status = PrvScrText(context, 3, &fallback);
  if (status != SVC_OK) return status;
  char value[kValueBytes] = {};
  status = SvcGetProfileString(Object(variants)->profile, texts[0], texts[1], fallback,
                               sizeof value, value);
  return status != SVC_OK ? status : SeSetStringParameter(context, 2, value);
}

uint32_t PutProfileNumber(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[2] = {};
  int32_t value = 0;
  int32_t hex = 0;
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 2, &value);
  if (status == SVC_OK) status = PrvScrOptionalNumber(context, 3, 0, &hex);
  if (status != SVC_OK) return status;
  return SvcPutProfileDword(Object(variants)->profile, texts[0], texts[1], hex != 0 ? 1 : 0,
                            static_cast<uint32_t>(value));
}

uint32_t GetProfileNumber(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[2] = {};
  int32_t fallback = 0;
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK) status = PrvScrOptionalNumber(context, 3, 0, &fallback);
  if (status != SVC_OK) return status;
  uint32_t value = 0;
  status = SvcGetProfileDword(Object(variants)->profile, texts[0], texts[1],
                              static_cast<uint32_t>(fallback), &value);
  return status != SVC_OK ? status : SeSetNumberParameter(context, 2, static_cast<int32_t>(value));
}

uint32_t PutProfileYesNo(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[2] = {};
  int32_t value = 0;
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK) status = SeGetNumberParameter(context, 2, &value);
  if (status != SVC_OK) return status;
  return SvcPutProfileYesNo(Object(variants)->profile, texts[0], texts[1],
                            static_cast<uint32_t>(value));
}

uint32_t GetProfileYesNo(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[2] = {};
  int32_t fallback = 0;
  uint32_t status = PrvScrTexts(context, 2, texts);
  if (status == SVC_OK) status = PrvScrOptionalNumber(context, 3, 0, &fallback);
  if (status != SVC_OK) return status;
  uint32_t flag = 0;
  status = SvcGetProfileYesNo(Object(variants)->profile, texts[0], texts[1],
                              static_cast<uint32_t>(fallback), &flag);
  return status != SVC_OK ? status : SeSetNumberParameter(context, 2, static_cast<int32_t>(flag));
}

uint32_t SetProfileLocation(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  int32_t location = 0;
  const char* path = nullptr;
  const uint32_t status = Location(context, &location, &path);
  if (status != SVC_OK) return status;
  const SVC_HANDLE profile = Object(variants)->profile;
  if (location == 0) return SvcSetProfileLocation(profile, PATH_MAP_NONE, path);
  return PrvSetProfileLocationBeneath(profile, static_cast<uint32_t>(location), path);
}

uint32_t CloseProfile(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  int32_t save = kDefaultSave;
  const uint32_t status = PrvScrOptionalNumber(context, 0, kDefaultSave, &save);
  if (status != SVC_OK) return status;
  return Close(Object(variants), static_cast<uint32_t>(save));
}

// The key and value a walk step found, written back into arguments `index` and `index + 1`.
uint32_t WriteKey(_tagSCR_CONTEXT* context, uint32_t index, const char* key, const char* value) {
  const uint32_t status = SeSetStringParameter(context, index, key);
  return status != SVC_OK ? status : SeSetStringParameter(context, index + 1, value);
}

uint32_t FindFirst(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  ProfObject* object = Object(variants);
  const char* section = nullptr;
  uint32_t status = PrvScrText(context, 0, &section);
  if (status != SVC_OK) return status;
  char key[kValueBytes] = {};
  char value[kValueBytes] = {};
  status = SvcFindFirstProfileKeyInSection(object->profile, section, sizeof key, key, sizeof value,
                                           value, &object->walk);
  return status != SVC_OK ? status : WriteKey(context, 1, key, value);
}

uint32_t FindNext(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  ProfObject* object = Object(variants);
  char key[kValueBytes] = {};
  char value[kValueBytes] = {};
  const uint32_t status = SvcFindNextProfileKeyInSection(object->profile, sizeof key, key,
                                                         sizeof value, value, &object->walk);
  return status != SVC_OK ? status : WriteKey(context, 0, key, value);
}

uint32_t DeleteKey(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* texts[2] = {};
  const uint32_t status = PrvScrTexts(context, 2, texts);
  return status != SVC_OK ? status
                          : SvcDeleteProfileKey(Object(variants)->profile, texts[0], texts[1]);
}

uint32_t DeleteSection(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const char* section = nullptr;
  const uint32_t status = PrvScrText(context, 0, &section);
  return status != SVC_OK ? status : SvcDeleteProfileSection(Object(variants)->profile, section);
}

uint32_t Handle(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  return SeSetNumberResult(context, static_cast<int32_t>(Object(variants)->profile & 0xFFFFFFFF));
}

uint32_t ProfClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(ProfObject);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      Link(context, Object(variants));
      return SVC_OK;
    case SCR_CLASS_DESTRUCT: {
      Unlink(context, Object(variants));
      const uint32_t status = Close(Object(variants), kDefaultSave);
      if (status != SVC_OK)
        Msg(TRACE_CRITICAL, "Scr: A script's profile was not saved (%u)", status);
      return status;
    }
    default:
      return SVC_NOT_HANDLED;
  }
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t kNum = SCR_MEMBER_CLASS_NUMBER;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

_tagSCR_MEMBER g_profMembers[] = {
    SeClassMethod("openProfile", kErr, SeArguments(N, S), 2, 2, OpenProfile),
    SeClassMethod("putProfileString", kErr, SeArguments(S, S, S), 3, 3, PutProfileString),
    SeClassMethod("getProfileString", kErr, SeArguments(S, S, S, S), 3, 4, GetProfileString),
    SeClassMethod("putProfileNumber", kErr, SeArguments(S, S, N, N), 3, 4, PutProfileNumber),
    SeClassMethod("getProfileNumber", kErr, SeArguments(S, S, N, N), 3, 4, GetProfileNumber),
    SeClassMethod("putProfileYesNo", kErr, SeArguments(S, S, N), 3, 3, PutProfileYesNo),
    SeClassMethod("getProfileYesNo", kErr, SeArguments(S, S, N, N), 3, 4, GetProfileYesNo),
    SeClassMethod("setProfileLocation", kErr, SeArguments(N, S), 2, 2, SetProfileLocation),
    SeClassMethod("closeProfile", kErr, SeArguments(N), 0, 1, CloseProfile),
    SeClassMethod("findFirst", kErr, SeArguments(S, S, S), 3, 3, FindFirst),
    SeClassMethod("findNext", kErr, SeArguments(S, S), 2, 2, FindNext),
    SeClassMethod("deleteKey", kErr, SeArguments(S, S), 2, 2, DeleteKey),
    SeClassMethod("deleteSection", kErr, SeArguments(S), 1, 1, DeleteSection),
    SeClassMethod("handle", kNum, 0, 0, 0, Handle),
    {},
};

_tagSCR_CLASS g_profClass = {{}, "prof", ProfClass, nullptr, {}};

}  // namespace

uint32_t PrvSys_ProfInit(void) {
  return SeRegisterClass(&g_profClass, g_profMembers);
}

uint32_t PrvSys_ProfDeinit(void) {
  return SeDeregisterClass(&g_profClass);
}

uint32_t SeGetProfileHandle(_tagSCR_CONTEXT* context, int32_t lowWord, SVC_HANDLE* handle) {
  if (context == nullptr || handle == nullptr) return SVC_BAD_ARGUMENT;
  for (auto* object = static_cast<ProfObject*>(context->profiles); object != nullptr;
       object = object->next) {
    if (object->profile != 0 &&
        static_cast<uint32_t>(object->profile) == static_cast<uint32_t>(lowWord)) {
      *handle = object->profile;
      return SVC_OK;
    }
  }
  return SVC_BAD_ARGUMENT;
}
