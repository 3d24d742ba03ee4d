// The user and group classes on the server (dbsxuser_int.h). Users cannot raise their own
// rights: a user's or group's rights, memberships, equivalences and the security fields of its
// login record are written by a login only with the supervisor right on that trustee, never on
// one's own user object, and an assignment grants only what the writer holds on the object.
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbsxdel_int.h"
#include "dbsxlogin_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dbsxuser_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/datetime.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/utf8.h"

namespace {

// The login record's fields that only a supervisor of the trustee writes: the account and
// password policy, and the allowed nodes. The passwords between them are never a client's.
constexpr uint32_t kPolicyFirst = DTB_UR_DISABLED;
constexpr uint32_t kPolicyEnd = DTB_UR_PASSWORD;
constexpr uint32_t kPasswordsEnd = DTB_UR_NODES;
constexpr uint32_t kNodesEnd = DTB_UR_JOB_MEDIA;

bool SameObject(const SVC_GUID& a, const SVC_GUID& b) {
  return a.data[0] == b.data[0] && a.data[3] == b.data[3];
}

uint32_t Base(uint32_t classId, DTB_CLASS_OPERATION _tagDTBCLS::*slot, DTB_CLASS_OPERATION root,
              void* call) {
  const _tagDTBCLS* descriptor = EntGetClassEx(classId);
  const DTB_CLASS_OPERATION base = descriptor != nullptr && descriptor->baseClass != nullptr
                                       ? descriptor->baseClass->*slot
                                       : nullptr;
  return base != nullptr ? base(call) : root(call);
}

// The login of the request when it is a user's: engine requests, the root's login and the
// engine's contexts act for no user and are not guarded.
bool UserLogin(const _tagDTBRQU* request, DTB_LOGIN* login) {
  return request->connection != 0 && PrvGetConnectionLogin(request->connection, login) == SVC_OK &&
         login->rights != nullptr;
}

uint32_t SupervisorOfOther(const DTB_PUT_CALL& call, const DTB_LOGIN& login)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (SameObject(login.user, *call.objectId)) return DTB_STATUS_NO_RIGHTS;
  return DtbClsCheckRights(call.request, call.primary, call.objectId, DTB_RIGHT_SUPERVISOR);
}

// Each right the new assignments add over the stored ones must be the writer's on the object.
uint32_t CheckGrants(const DTB_PUT_CALL& call, const DTB_OBJECT_SET& stored,
                     const DTB_OBJECT_SET& wanted) SUP_REQUIRES(PrvDatabaseLock()) {
  for (uint32_t slot = 0; slot < DTB_SET_MEMBERS; ++slot) {
    const SVC_GUID member = wanted.Member(slot);
    if (!PrvIsSetMember(member)) continue;
    uint32_t held = 0;
    for (uint32_t s = 0; s < DTB_SET_MEMBERS; ++s) {
      if (PrvIsSetMember(stored.Member(s)) && SameObject(stored.Member(s), member))
        held |= stored.Rights(s);
    }
    const uint32_t added = wanted.Rights(slot) & DTB_RIGHTS_ALL & ~held;
    if (added == 0) continue;
    const uint32_t status = DtbClsCheckRights(call.request, nullptr, &member, added);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Whether the user is the one user left that holds all rights on the root.
uint32_t IsLastAdministrator(const SVC_GUID& user, bool* last) SUP_REQUIRES(PrvDatabaseLock()) {
  *last = false;
  std::vector<SVC_GUID> holders;
  const uint32_t status = PrvFindUsersWithRights(DTB_RIGHTS_ALL, &holders);
  if (status != SVC_OK || holders.size() >= 2) return status;
  for (const SVC_GUID& id : holders) *last = *last || SameObject(id, user);
  return SVC_OK;
}

// The last user holding all rights on the root keeps them.
uint32_t CheckLastAdministrator(const SVC_GUID& user, const DTB_OBJECT_SET& wanted)
    SUP_REQUIRES(PrvDatabaseLock()) {
  bool last = false;
  const uint32_t status = IsLastAdministrator(user, &last);
  if (status != SVC_OK || !last) return status;
  const uint32_t slot = wanted.Find(DtbWellKnownIds().root);
  if (slot == DTB_SET_MEMBERS || (wanted.Rights(slot) & DTB_RIGHTS_ALL) != DTB_RIGHTS_ALL)
    return DTB_STATUS_LAST_ADMINISTRATOR;
  return SVC_OK;
}

uint32_t PutSet(DTB_PUT_CALL* call, uint32_t classId, DTB_CLASS_OPERATION root)
    SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < DTB_SET_BYTES) return SVC_BAD_ARGUMENT;
  DTB_OBJECT_SET wanted;
  std::memcpy(wanted.bytes, call->data, DTB_SET_BYTES);
  DTB_LOGIN login{};
  if (UserLogin(call->request, &login)) {
    uint32_t status = SupervisorOfOther(*call, login);
    if (status == SVC_OK && call->propertyId == DTB_PROPERTY_RIGHTS_SET) {
      DTB_OBJECT_SET stored;
      status = PrvReadObjectSet(&DtbGlobals().globalRequest, *call->objectId,
                                DTB_PROPERTY_RIGHTS_SET, &stored);
      if (status == SVC_OK) status = CheckGrants(*call, stored, wanted);
    }
    if (status != SVC_OK) return status;
  }
  if (classId == OBJ_USER && call->propertyId == DTB_PROPERTY_RIGHTS_SET) {
    const uint32_t status = CheckLastAdministrator(*call->objectId, wanted);
    if (status != SVC_OK) return status;
  }
  return Base(classId, &_tagDTBCLS::PutProperty, root, call);
}

// A client's login record keeps the stored passwords; a user's login changes its policy and
// nodes only as a supervisor of another user.
uint32_t PutLoginRecord(DTB_PUT_CALL* call, uint32_t classId, DTB_CLASS_OPERATION root)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_LOGIN login{};
  const bool client = (call->options & DTB_OPTION_CLIENT) != 0;
  const bool user = UserLogin(call->request, &login);
  if (!client && !user) return Base(classId, &_tagDTBCLS::PutProperty, root, call);
  if (call->length != DTB_USER_RECORD_BYTES) return SVC_BAD_ARGUMENT;
  struct Records {
    uint8_t stored[DTB_USER_RECORD_BYTES] = {};
    uint8_t wanted[DTB_USER_RECORD_BYTES] = {};
    ~Records() {
      OPENSSL_cleanse(stored, sizeof stored);
      OPENSSL_cleanse(wanted, sizeof wanted);
    }
  } r;
  uint32_t status = DtbClsGetProperty(&DtbGlobals().globalRequest, call->objectId,
                                      DTB_USER_RECORD_PROPERTY, DTB_USER_RECORD_BYTES, 0, r.stored);
  if (status != SVC_OK) return status;
  std::memcpy(r.wanted, call->data, DTB_USER_RECORD_BYTES);
  if (client) std::memcpy(r.wanted + kPolicyEnd, r.stored + kPolicyEnd, kPasswordsEnd - kPolicyEnd);
  const bool policy = std::memcmp(r.wanted + kPolicyFirst, r.stored + kPolicyFirst,
                                  kPolicyEnd - kPolicyFirst) != 0 ||
                      std::memcmp(r.wanted + kPasswordsEnd, r.stored + kPasswordsEnd,
                                  kNodesEnd - kPasswordsEnd) != 0;
  if (policy && user) {
    status = SupervisorOfOther(*call, login);
    if (status != SVC_OK) return status;
  }
  DTB_PUT_CALL merged = *call;
  merged.data = r.wanted;
  return Base(classId, &_tagDTBCLS::PutProperty, root, &merged);
}

uint32_t PutTrusteeProperty(void* block, uint32_t classId) SUP_REQUIRES(PrvDatabaseLock()) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  switch (call->propertyId) {
    case DTB_PROPERTY_RIGHTS_SET:
    case DTB_PROPERTY_GROUPS:
    case DTB_PROPERTY_EQUIVALENCES:
      return PutSet(call, classId, PrvPutProperty_OBJ_PUR_ROOT);
    case DTB_USER_RECORD_PROPERTY:
      return PutLoginRecord(call, classId, PrvPutProperty_OBJ_PUR_ROOT);
    default:
      return Base(classId, &_tagDTBCLS::PutProperty, PrvPutProperty_OBJ_PUR_ROOT, call);
  }
}

// ---- Adding, renaming and the objects that belong to a user ----

constexpr uint32_t kDaySeconds = 86400;
constexpr uint32_t kGraceLogins = 6;
constexpr uint32_t kMaxLogins = 9999;
constexpr uint32_t kMinLength = 5;
constexpr uint32_t kLifetimeDays = 40;
constexpr uint32_t kPreferenceWords[] = {4, 16, 304};

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

const char* Text(uint32_t messageId) {
  const char* text = SvcGetMessagePtr(messageId);
  return text != nullptr ? text : "";
}

// A login record, wiped when it goes: it holds password digests.
struct LoginRecord {
  uint8_t bytes[DTB_USER_RECORD_BYTES] = {};
  ~LoginRecord() { OPENSSL_cleanse(bytes, sizeof bytes); }
  void Put(uint32_t at, uint32_t value) { bytes::PutU32(bytes + at, value); }
  SVC_GUID Id(uint32_t at) const { return DtbGetObjectId(bytes + at); }
  void PutId(uint32_t at, const SVC_GUID& id) { DtbPutObjectId(bytes + at, id); }
  uint32_t Read(const SVC_GUID& user) SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsGetProperty(Engine(), &user, DTB_USER_RECORD_PROPERTY, sizeof bytes, 0, bytes);
  }
  uint32_t Write(const _tagDTBRQU* request, const SVC_GUID& user) const
      SUP_REQUIRES(PrvDatabaseLock()) {
    return DtbClsPutProperty(request, &user, DTB_USER_RECORD_PROPERTY, sizeof bytes, 0, bytes);
  }
};

// The child of that class and name, by its key; 64 when there is none.
uint32_t FindChild(const SVC_GUID& parent, uint32_t classId, const char* name, SVC_GUID* child) {
  _tagDTBOBJECT key{};
  key.parentObjectId = parent;
  key.classId = classId;
  const _tagDTBCLS* descriptor = EntGetClassEx(classId);
  if (descriptor != nullptr && (descriptor->flags & DTB_CLASS_CONTAINER) != 0)
    key.flags = DTB_OBJECT_FLAG_CONTAINER;
  std::strncpy(key.name, name, sizeof key.name - 1);
  return PrvFindObjectKey(key, child);
}

// An existing child of the name (62) counts as made when `existing` allows it.
uint32_t AddChild(const _tagDTBRQU* request, const SVC_GUID& parent, uint32_t options,
                  uint32_t classId, const char* name, bool existing, SVC_GUID* child)
    SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = DtbClsAddSimpleObject(request, &parent, options, classId, 0, name, child);
  return status == SVC_ALREADY_PRESENT && existing ? uint32_t{SVC_OK} : status;
}

// The home container of a new user or group, of its name inside the home container, with the
// trustee's rights on it.
uint32_t LclUserGroupCommonAdd(const DTB_ADD_CALL& call, uint32_t classId, uint32_t rights,
                               SVC_GUID* home) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status =
      AddChild(call.request, DtbWellKnownIds().home, 0, classId, call.name, true, home);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(DtbClsAddTrustee(Engine(), call.newId, home, rights));
  return SVC_OK;
}

uint32_t AddScreenProfiles(const _tagDTBRQU* request, const SVC_GUID& profile, LoginRecord* record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID gui{};
  SVC_GUID console{};
  uint32_t status =
      AddChild(request, profile, 0, DTB_CLASS_GUI_PROFILE, Text(DTB_MSG_GUI_PROFILE), true, &gui);
  if (status == SVC_OK) {
    status = AddChild(request, profile, 0, DTB_CLASS_CONSOLE_PROFILE, Text(DTB_MSG_CONSOLE_PROFILE),
                      true, &console);
  }
  if (status != SVC_OK) return status;
  record->PutId(DTB_UR_GUI_PROFILE, gui);
  record->PutId(DTB_UR_CONSOLE_PROFILE, console);
  return SVC_OK;
}

// The first day of the next month, at the current time of day.
uint32_t NextMonth(uint32_t now) {
  _tagSYSDATETIME fields{};
  if (SvcConvertToLocalTime(now, &fields) != SVC_OK) return 0;
  fields.day = 1;
  fields.month = fields.month == 12 ? 1 : fields.month + 1;
  if (fields.month == 1) ++fields.year;
  uint32_t time = 0;
  SUP_IGNORE_STATUS(SvcConvertFromLocalTime(&fields, &time));
  return time;
}

// New users must set a password at their first login.
void FillLoginDefaults(LoginRecord* record) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  record->Put(DTB_UR_MAY_CHANGE, 1);
  record->Put(DTB_UR_REQUIRED, 1);
  record->Put(DTB_UR_GRACE_ENABLED, 1);
  record->Put(DTB_UR_GRACE_ALLOWED, kGraceLogins);
  record->Put(DTB_UR_MAX_LOGINS, kMaxLogins);
  record->Put(DTB_UR_MIN_LENGTH, kMinLength);
  record->Put(DTB_UR_LIFETIME_DAYS, kLifetimeDays);
  record->Put(DTB_UR_ACCOUNT_EXPIRY, NextMonth(now));
  record->Put(DTB_UR_PASSWORD_EXPIRY, now + kLifetimeDays * kDaySeconds);
  record->Put(DTB_UR_GRACE_LEFT, kGraceLogins);
}

uint32_t LclAddUserToGroup(const _tagDTBRQU* request, const SVC_GUID& user, const SVC_GUID& group)
    SUP_REQUIRES(PrvDatabaseLock()) {
  DTB_OBJECT_SET set;
  uint32_t status = PrvReadObjectSet(request, user, DTB_PROPERTY_GROUPS, &set);
  if (status != SVC_OK) return status;
  if (set.Find(group) != DTB_SET_MEMBERS) return SVC_OK;
  uint32_t slot = 0;
  while (slot < DTB_SET_MEMBERS && PrvIsSetMember(set.Member(slot))) ++slot;
  if (slot == DTB_SET_MEMBERS) return DTB_STATUS_SET_FULL;
  set.Put(slot, group, 0);
  return DtbClsPutProperty(request, &user, DTB_PROPERTY_GROUPS, DTB_SET_BYTES, DTB_PUT_AS_RECORD,
                           set.bytes);
}

uint32_t WritePreferences(const SVC_GUID& user) SUP_REQUIRES(PrvDatabaseLock()) {
  uint8_t preferences[DTB_PREFERENCES_BYTES] = {};
  for (uint32_t at : kPreferenceWords) bytes::PutU32(preferences + at, 1);
  return DtbClsPutProperty(Engine(), &user, DTB_PROPERTY_PREFERENCES, sizeof preferences, 0,
                           preferences);
}

// The name of a user or group: every "@" becomes "_", in the call and its wire object.
void ReplaceAtSigns(DTB_ADD_CALL* call, std::string* name) {
  *name = call->name;
  for (char& c : *name) {
    if (c == '@') c = '_';
  }
  call->name = name->c_str();
  for (char& c : call->object->name) {
    if (c == '@') c = '_';
  }
}

uint32_t LclUserGroupCommonRename(const DTB_RENAME_CALL& call) SUP_REQUIRES(PrvDatabaseLock()) {
  LoginRecord record;
  const uint32_t status = record.Read(*call.objectId);
  if (status != SVC_OK) return status;
  const SVC_GUID home = record.Id(DTB_UR_CONTAINER);
  SUP_IGNORE_STATUS(DtbClsRenameObject(call.request, &home, 0, call.nameSpace, call.name));
  return SVC_OK;
}

uint32_t RenameTrustee(void* block, uint32_t classId) SUP_REQUIRES(PrvDatabaseLock()) {
  auto* call = static_cast<DTB_RENAME_CALL*>(block);
  const uint32_t status =
      Base(classId, &_tagDTBCLS::RenameObject, PrvRenameObject_OBJ_PUR_ROOT, call);
  if (status != SVC_OK) return status;
  // The home container follows the name where it can; the user's rename stands either way.
  SUP_IGNORE_STATUS(LclUserGroupCommonRename(*call));
  return SVC_OK;
}

}  // namespace

uint32_t PrvAddObject_OBJ_USER(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  std::string name;
  ReplaceAtSigns(call, &name);
  uint32_t status = Base(OBJ_USER, &_tagDTBCLS::AddObject, PrvAddObject_OBJ_PUR_ROOT, call);
  // A view's own records hold the object alone: homes and login records are the catalog's.
  if (status != SVC_OK || PrvIsVirtualView(call->request)) return status;
  const SVC_GUID user = *call->newId;
  LoginRecord record;
  SVC_GUID home{};
  status = LclUserGroupCommonAdd(*call, CNT_USER, DTB_RIGHTS_USER_ON_HOME, &home);
  if (status != SVC_OK) return status;
  record.PutId(DTB_UR_CONTAINER, home);
  // The profile is a copy of the profile template where there is one: its screen profiles are
  // then there already, and the ones taken.
  SVC_GUID profile{};
  status =
      AddChild(call->request, home, 0, DTB_CLASS_PROFILE, Text(DTB_MSG_PROFILE), false, &profile);
  if (status == SVC_OK) status = AddScreenProfiles(call->request, profile, &record);
  if (status != SVC_OK) return status;
  FillLoginDefaults(&record);
  status = record.Write(Engine(), user);
  if (status != SVC_OK) return status;
  SVC_GUID group{};
  if (FindChild(DtbWellKnownIds().security, OBJ_GROUP, Text(DTB_MSG_DEFAULT_GROUP), &group) ==
      SVC_OK) {
    SUP_IGNORE_STATUS(LclAddUserToGroup(Engine(), user, group));
  }
  SUP_IGNORE_STATUS(DtbClsAddTrustee(Engine(), &user, &user, DTB_RIGHTS_USER_ON_SELF));
  return WritePreferences(user);
}

uint32_t PrvAddObject_OBJ_GROUP(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  std::string name;
  ReplaceAtSigns(call, &name);
  uint32_t status = Base(OBJ_GROUP, &_tagDTBCLS::AddObject, PrvAddObject_OBJ_PUR_ROOT, call);
  if (status != SVC_OK || PrvIsVirtualView(call->request)) return status;
  const SVC_GUID group = *call->newId;
  SVC_GUID home{};
  status = LclUserGroupCommonAdd(*call, DTB_CLASS_GROUP_HOME, DTB_RIGHTS_GROUP_ON_HOME, &home);
  if (status != SVC_OK) return status;
  LoginRecord record;
  record.PutId(DTB_UR_CONTAINER, home);
  return record.Write(Engine(), group);
}

uint32_t PrvRenameObject_OBJ_USER(void* call) {
  return RenameTrustee(call, OBJ_USER);
}

uint32_t PrvRenameObject_OBJ_GROUP(void* call) {
  return RenameTrustee(call, OBJ_GROUP);
}

uint32_t PrvCreateDefaultFolders(const _tagDTBRQU* request, const SVC_GUID& user,
                                 DTB_LOGIN* login) {
  LoginRecord record;
  uint32_t status = record.Read(user);
  if (status != SVC_OK) return status;
  const SVC_GUID home = record.Id(DTB_UR_CONTAINER);
  const struct {
    uint32_t classId;
    uint32_t name;
    uint32_t options;
    uint32_t at;
  } folders[] = {
      {DTB_CLASS_JOB_MEDIA, DTB_MSG_JOB_MEDIA, DTB_ADD_HIDDEN, DTB_UR_JOB_MEDIA},
      {DTB_CLASS_ACTION_MEDIA, DTB_MSG_ACTION_MEDIA_1, 0, DTB_UR_ACTION_MEDIA},
      {DTB_CLASS_ACTION_MEDIA, DTB_MSG_ACTION_MEDIA_2, 0, DTB_UR_ACTION_MEDIA + 16},
  };
  for (const auto& folder : folders) {
    SVC_GUID id{};
    status = AddChild(Engine(), home, folder.options, folder.classId, Text(folder.name), true, &id);
    if (status != SVC_OK) return status;
    record.PutId(folder.at, id);
  }
  status = record.Write(request, user);
  if (status != SVC_OK) return status;
  if (login != nullptr) {
    login->jobMedia = record.Id(DTB_UR_JOB_MEDIA);
    login->actionMedia[0] = record.Id(DTB_UR_ACTION_MEDIA);
    login->actionMedia[1] = record.Id(DTB_UR_ACTION_MEDIA + 16);
  }
  return SVC_OK;
}

void PrvApplyProfileOverride(DTB_LOGIN* login, const char* name) {
  const char* wanted = name[0] != 0 ? name : Text(DTB_MSG_PROFILE);
  SVC_GUID profile{};
  uint32_t status = FindChild(login->userContainer, DTB_CLASS_PROFILE, wanted, &profile);
  SVC_GUID screen{};
  if (status == SVC_OK) {
    status = FindChild(profile, DTB_CLASS_GUI_PROFILE, Text(DTB_MSG_GUI_PROFILE), &screen);
    if (status == SVC_OK) login->guiProfile = screen;
  }
  if (status == SVC_OK) {
    status = FindChild(profile, DTB_CLASS_CONSOLE_PROFILE, Text(DTB_MSG_CONSOLE_PROFILE), &screen);
    if (status == SVC_OK) login->consoleProfile = screen;
  }
  if (status != SVC_OK)
    Msg(TRACE_CRITICAL, "Dtb: Could not find profile %s (%ld)", wanted, static_cast<long>(status));
}

uint32_t PrvPutProperty_OBJ_USER(void* call) {
  return PutTrusteeProperty(call, OBJ_USER);
}

uint32_t PrvPutProperty_OBJ_GROUP(void* call) {
  return PutTrusteeProperty(call, OBJ_GROUP);
}

// A client never reads the password digests.
uint32_t PrvGetProperty_OBJ_USER(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  const uint32_t status =
      Base(OBJ_USER, &_tagDTBCLS::GetProperty, PrvGetProperty_OBJ_PUR_ROOT, call);
  if (status != SVC_OK || call->propertyId != DTB_USER_RECORD_PROPERTY ||
      (call->options & DTB_OPTION_CLIENT) == 0 || call->length <= kPolicyEnd)
    return status;
  const uint32_t end = call->length < kPasswordsEnd ? call->length : kPasswordsEnd;
  OPENSSL_cleanse(static_cast<uint8_t*>(call->buffer) + kPolicyEnd, end - kPolicyEnd);
  return SVC_OK;
}

uint32_t PrvCreateProfile(const _tagDTBRQU* request, const SVC_GUID& user, const SVC_GUID& home,
                          const char* name) {
  const char* wanted = name[0] != 0 ? name : Text(DTB_MSG_PROFILE);
  SVC_GUID old{};
  if (FindChild(home, DTB_CLASS_PROFILE, wanted, &old) == SVC_OK)
    SUP_IGNORE_STATUS(DtbClsDeleteObject(request, &old, 0));
  // Only the standard profile is made from the profile template; another is an empty container.
  const bool standard = Utf8icmp(wanted, Text(DTB_MSG_PROFILE)) == 0;
  SVC_GUID profile{};
  uint32_t status = AddChild(request, home, standard ? 0u : uint32_t{DTB_ADD_NO_TEMPLATE},
                             DTB_CLASS_PROFILE, wanted, false, &profile);
  if (status != SVC_OK || !standard) return status;
  LoginRecord record;
  status = record.Read(user);
  if (status == SVC_OK) status = AddScreenProfiles(request, profile, &record);
  return status == SVC_OK ? record.Write(request, user) : status;
}

// No login deletes its own user, nor the last user holding all rights on the root.
uint32_t PrvDeleteObject_OBJ_USER(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  DTB_LOGIN login{};
  if (UserLogin(call->request, &login) && SameObject(login.user, *call->objectId))
    return DTB_STATUS_NO_RIGHTS;
  bool last = false;
  const uint32_t status = IsLastAdministrator(*call->objectId, &last);
  if (status != SVC_OK) return status;
  if (last) return DTB_STATUS_LAST_ADMINISTRATOR;
  return Base(OBJ_USER, &_tagDTBCLS::DeleteObject, PrvDeleteObject_OBJ_PUR_ROOT, call);
}

// No login deletes its own home container.
uint32_t PrvDeleteObject_CNT_USER(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  DTB_LOGIN login{};
  if (UserLogin(call->request, &login) && SameObject(login.userContainer, *call->objectId))
    return DTB_STATUS_NO_RIGHTS;
  return Base(CNT_USER, &_tagDTBCLS::DeleteObject, PrvDeleteObject_OBJ_PUR_ROOT, call);
}

// Preferences and printer for whoever may change the user; the security pages only under
// domain security, the login record and memberships for a supervisor of the user.
uint32_t PrvGetPages_OBJ_USER(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = Base(OBJ_USER, &_tagDTBCLS::GetPages, PrvGetPages_OBJ_PUR_ROOT, call);
  if (status != SVC_OK) return status;
  DTBPAGE* pages = call->pages;
  const bool domain = DtbGlobals().domainSecuritySettings.load() != 0;
  if ((call->rights & DTB_RIGHT_MODIFY) != 0) {
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, call->pageFlag, DTB_PROPERTY_PREFERENCES));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, call->pageFlag, DTB_PAGE_USER_PRINTER));
  }
  if (domain && (call->rights & DTB_RIGHT_SUPERVISOR) != 0) {
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, 0, DTB_USER_RECORD_PROPERTY));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, 0, DTB_PROPERTY_GROUPS));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, 0, DTB_PROPERTY_EQUIVALENCES));
  }
  if (domain && (call->rights & DTB_RIGHT_AUDIT) != 0)
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, 0, DTB_PROPERTY_RIGHTS_SET));
  return SVC_OK;
}

uint32_t PrvGetPages_OBJ_GROUP(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = Base(OBJ_GROUP, &_tagDTBCLS::GetPages, PrvGetPages_OBJ_PUR_ROOT, call);
  if (status != SVC_OK) return status;
  if ((call->rights & DTB_RIGHT_SUPERVISOR) != 0)
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, 0, DTB_PAGE_GROUP_MEMBERS));
  if ((call->rights & DTB_RIGHT_AUDIT) != 0)
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, 0, DTB_PROPERTY_RIGHTS_SET));
  return SVC_OK;
}
