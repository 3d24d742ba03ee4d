// Static helpers of the class client: fixed ids, objects and property records, a machine's
// address, and the agents' login and restore-option records.
#include "dtb++/kentutil.h"

#include <cstring>

#include "dtb++/kentcontext.h"
#include "dtb++/kentenum.h"
#include "dtb++/kentpath.h"
#include "dtb/client.h"
#include "dtb/hive.h"
#include "dtb/host.h"
#include "kent_int.h"
#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup/bytes.h"
#include "sup/netaddr.h"
#include "sup/scramble.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

namespace {

constexpr uint32_t kKind = 0x1002;
constexpr uint32_t kMachineClass = 1027;
constexpr uint32_t kAlertViewType = 7;
constexpr uint32_t kRebootAlert = 3254;

// Where an agent's login record keeps its user and scrambled password.
struct LoginLayout {
  uint32_t propertyId;
  uint32_t size;
  uint32_t userAt;
  uint32_t userBytes;
  uint32_t passwordAt;
  uint32_t passwordBytes;
};
constexpr LoginLayout kSqlLogin = {
    KEntUtil::PROPERTY_SQL_LOGIN, KEntUtil::SQL_LOGIN_BYTES, 16, 256, 272, 256};
constexpr LoginLayout kExchangeLogin = {KEntUtil::PROPERTY_VAM_EXCHANGE, 256, 0, 128, 128, 128};

void Check(KB::TRACE_MESSAGE mask, uint32_t status, char const* operation) {
  if (status != SVC_OK) KB_RAISE(mask, status, operation);
}

// A record buffer of secrets, wiped when it goes, whatever the path.
PrvSecret SecretRecord(uint32_t size, char const* operation) {
  PrvSecret secret;
  Check(KB::TRACE_CRITICAL, secret.Allocate(size), operation);
  return secret;
}

void SetLogin(LoginLayout const& layout, KEntView const& view, KObjId const& id,
              KB::KString const& user, KB::KString const& password, char const* operation) {
  const std::size_t length = password.GetLength() == 0 ? 0 : std::strlen(password);
  if (2 * length + 1 > layout.passwordBytes)
    KB_RAISE(KB::TRACE_CRITICAL, SVC_BAD_ARGUMENT, operation);
  PrvSecret scrambled = SecretRecord(layout.passwordBytes, operation);
  Check(KB::TRACE_CRITICAL,
        SvcEncrypt2(reinterpret_cast<char*>(scrambled.data()), password, layout.passwordBytes),
        operation);
  PrvSecret record = SecretRecord(layout.size, operation);
  _tagGuid raw = id;
  Check(KB::TRACE_CRITICAL,
        EntGetProperty(view, &raw, layout.propertyId, layout.size, 0, record.data()), operation);
  PutField(record.data() + layout.userAt, layout.userBytes, user);
  std::memcpy(record.data() + layout.passwordAt, scrambled.data(), layout.passwordBytes);
  Check(KB::TRACE_CRITICAL,
        EntPutProperty(view, &raw, layout.propertyId, layout.size, 0, record.data()), operation);
}

KB::KString GetUser(LoginLayout const& layout, KEntView const& view, KObjId const& id,
                    char const* operation) {
  PrvSecret record = SecretRecord(layout.size, operation);
  _tagGuid raw = id;
  Check(KB::TRACE_CRITICAL,
        EntGetProperty(view, &raw, layout.propertyId, layout.size, 0, record.data()), operation);
  auto const* user = reinterpret_cast<char const*>(record.data() + layout.userAt);
  return KB::KString(std::string(user, strnlen(user, layout.userBytes - 1)));
}

}  // namespace

KObjId KEntUtil::GetFixedObjectId(unsigned int index) {
  _tagGuid id{};
  id.data[0] = kKind;
  id.data[3] = index;
  return KObjId(id);
}

_tagDTBOBJECT KEntUtil::GetObject(KEntView const& view, KObjId const& id, unsigned int flags) {
  _tagDTBOBJECT record{};
  _tagGuid raw = id;
  Check(KB::TRACE_CRITICAL, EntGetObject(view, &raw, flags, &record), "GetObject");
  return record;
}

_tagDTBOBJECT KEntUtil::GetObject(KEntView const& view, KB::KString const& displayPath,
                                  unsigned int flags) {
  const KEntView same(view.GetHandleValue(), "KEntView");
  const KEntPath path(same, displayPath, true, "KEntPath");
  return GetObject(view, path.GetObjectId(), flags);
}

KObjId KEntUtil::GetHostObjectId(KEntView const& view, KObjId const& id) {
  _tagGuid raw = id;
  _tagGuid host{};
  Check(KB::TRACE_SUP_EXC, EntGetHostObjectId(view, &raw, &host), "GetHostObjectId");
  return KObjId(host);
}

KObjId KEntUtil::FindHostObjectId(KEntView const& view, KB::KString const& hostName) {
  KEntObjectEnum walk(view, GetFixedObjectId(FIXED_NETWORK), 0, true, "KEntObjectEnum");
  while (walk.Enum()) {
    _tagDTBOBJECT const& object = walk.GetCurrentObject();
    if (object.classId != kMachineClass) continue;
    walk.Skip();
    if (hostName.Compare(object.name, false) == 0) return KObjId(object.objectId);
  }
  KB_RAISE(KB::TRACE_SUP_EXC, SVC_NOT_FOUND, "FindHostObjectId");
}

bool KEntUtil::DoesHostRequireReboot(KEntContext const& context, KObjId const& hostId) {
  const KEntView view(context, kAlertViewType, "KEntView");
  KEntAlertEnum alerts(view, hostId, "KEntAlertEnum");
  while (alerts.Enum()) {
    if (alerts.GetCurrentAlert().code == kRebootAlert) return true;
  }
  return false;
}

KB::KString KEntUtil::GetHostAddress(KEntView const& view, KB::KString const& displayPath) {
  const KObjId host = KEntPath::GetHostObjectIdFromDisplayPath(view, displayPath);
  _tagDTBPRP_ADDRESS property{};
  GetProperty(view, host, PROPERTY_ADDRESS, property);
  _tagSYSADR address{};
  std::memcpy(&address, property.bytes + 16, sizeof address);
  return KB::KUtil::GetStringFromAddress(&address);
}

KB::KConnection KEntUtil::AllocateObjectConnection(KEntView const& view, KObjId const& id,
                                                   KB::KString const& purpose) {
  _tagGuid raw = id;
  SVC_HANDLE connection = 0;
  Check(KB::TRACE_SUP_EXC, EntAllocateObjectConnection(view, &raw, purpose, &connection),
        "AllocateObjectConnection");
  return KB::KConnection(KB::KConnection::Adopt{}, connection, "KConnection");
}

void KEntUtil::GetPropertyBytes(KEntView const& view, KObjId const& id, unsigned int propertyId,
                                unsigned int index, unsigned int size, void* record) {
  _tagGuid raw = id;
  Check(KB::TRACE_SUP_EXC, EntGetProperty(view, &raw, propertyId, size, index, record),
        "GetProperty");
}

void KEntUtil::PutPropertyBytes(KEntView const& view, KObjId const& id, unsigned int propertyId,
                                unsigned int index, unsigned int size, void const* record) {
  _tagGuid raw = id;
  Check(KB::TRACE_SUP_EXC, EntPutProperty(view, &raw, propertyId, size, index, record),
        "PutProperty");
}

void KEntUtil::SetSqlLogin(KEntView const& view, KObjId const& id, KB::KString const& user,
                           KB::KString const& password) {
  SetLogin(kSqlLogin, view, id, user, password, "SetSqlLogin");
}

KB::KString KEntUtil::GetSqlUser(KEntView const& view, KObjId const& id) {
  return GetUser(kSqlLogin, view, id, "GetSqlUser");
}

void KEntUtil::SetVamExchangeLogin(KEntView const& view, KObjId const& id, KB::KString const& user,
                                   KB::KString const& password) {
  SetLogin(kExchangeLogin, view, id, user, password, "SetVamExchangeLogin");
}

KB::KString KEntUtil::GetVamExchangeUser(KEntView const& view, KObjId const& id) {
  return GetUser(kExchangeLogin, view, id, "GetVamExchangeUser");
}

void KEntUtil::SetExchangeStorageGroupAlternateRestorePath(KEntView const& view, KObjId const& id,
                                                           KB::KString const& path) {
  const _tagDTBOBJECT object = GetObject(view, id, 0);
  _tagDTBPRP_CONFIG_EX2_SG record{};
  GetProperty(view, id, PROPERTY_EXCHANGE_SG, record);
  PutField(record.bytes + 16, 261, object.name);
  bytes::PutU32(record.bytes + 277, 1);
  PutField(record.bytes + 281, 261, path);
  PutProperty(view, id, PROPERTY_EXCHANGE_SG, record);
}

void KEntUtil::ClearExchangeStorageGroupAlternateRestorePath(KEntView const& view,
                                                             KObjId const& id) {
  _tagDTBPRP_CONFIG_EX2_SG record{};
  GetProperty(view, id, PROPERTY_EXCHANGE_SG, record);
  bytes::PutU32(record.bytes + 277, 0);
  PutProperty(view, id, PROPERTY_EXCHANGE_SG, record);
}

void KEntUtil::SetVamExchangeDBRestoreOptions(KEntView const& view, KObjId const& id,
                                              unsigned int const& destinationType,
                                              KB::KString const& text,
                                              KB::KString const& databaseFolder,
                                              KB::KString const& logFolder) {
  if (SvcIsMessageEnabled(KB::TRACE_CRITICAL) != 0)
    Msg(KB::TRACE_CRITICAL, "desttype %u", destinationType);
  _tagDTBPRP_VAM_EXC_OBJ_RESTORE record{};
  GetProperty(view, id, PROPERTY_VAM_EXCHANGE_RESTORE, record);
  bytes::PutU32(record.bytes, destinationType);
  PutField(record.bytes + 4, 128, text);
  PutField(record.bytes + 132, 256, databaseFolder);
  PutField(record.bytes + 388, 256, logFolder);
  PutProperty(view, id, PROPERTY_VAM_EXCHANGE_RESTORE, record);
}

void KEntUtil::ClearVamExchangeDBRestoreOptions(KEntView const& view, KObjId const& id) {
  const _tagDTBPRP_VAM_EXC_OBJ_RESTORE record{};
  PutProperty(view, id, PROPERTY_VAM_EXCHANGE_RESTORE, record);
}

}  // namespace DTB
