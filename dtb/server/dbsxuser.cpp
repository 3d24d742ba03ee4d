// The user and group classes on the server (dbsxuser_int.h). Users cannot raise their own
// rights: a user's or group's rights, memberships, equivalences and the security fields of its
// login record are written by a login only with the supervisor right on that trustee, never on
// one's own user object, and an assignment grants only what the writer holds on the object.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "dbsxlogin_int.h"
#include "dbsxoid_int.h"
#include "dbsxrights_int.h"
#include "dbsxstore_int.h"
#include "dbsxuser_int.h"
#include "dtb/class.h"
#include "dtb/objectid.h"
#include "sup/status.h"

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

uint32_t SupervisorOfOther(const DTB_PUT_CALL& call, const DTB_LOGIN& login) {
  if (SameObject(login.user, *call.objectId)) return DTB_STATUS_NO_RIGHTS;
  return DtbClsCheckRights(call.request, call.primary, call.objectId, DTB_RIGHT_SUPERVISOR);
}

// Each right the new assignments add over the stored ones must be the writer's on the object.
uint32_t CheckGrants(const DTB_PUT_CALL& call, const DTB_OBJECT_SET& stored,
                     const DTB_OBJECT_SET& wanted) {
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

// The last user holding all rights on the root keeps them.
uint32_t CheckLastAdministrator(const SVC_GUID& user, const DTB_OBJECT_SET& wanted) {
  std::vector<SVC_GUID> holders;
  SUP_IGNORE_STATUS(PrvFindUsersWithRights(DTB_RIGHTS_ALL, &holders));
  if (holders.size() >= 2) return SVC_OK;
  bool holder = false;
  for (const SVC_GUID& id : holders) holder = holder || SameObject(id, user);
  if (!holder) return SVC_OK;
  const uint32_t slot = wanted.Find(DtbWellKnownIds().root);
  if (slot == DTB_SET_MEMBERS || (wanted.Rights(slot) & DTB_RIGHTS_ALL) != DTB_RIGHTS_ALL)
    return DTB_STATUS_LAST_ADMINISTRATOR;
  return SVC_OK;
}

uint32_t PutSet(DTB_PUT_CALL* call, uint32_t classId, DTB_CLASS_OPERATION root) {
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
uint32_t PutLoginRecord(DTB_PUT_CALL* call, uint32_t classId, DTB_CLASS_OPERATION root) {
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

uint32_t PutTrusteeProperty(void* block, uint32_t classId) {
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

}  // namespace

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
