// Static helpers of the class client that join a few catalog calls into one step: fixed ids,
// objects and property records, a machine's address, and the login and restore-option records
// of the SQL Server and Exchange agents' objects. Agent passwords travel and are stored only in
// the scrambled form their readers undo, and every buffer that held one is wiped.
#pragma once

#include <cstdint>

#include "dtb++/kobjid.h"
#include "dtb/object.h"
#include "sup++/kconnection.h"
#include "sup++/kstring.h"

struct _tagDTBPRP_ADDRESS {
  uint8_t bytes[64];  // 16 the network address record
};
struct _tagDTBPRP_CONFIG_EX2_SG {
  uint8_t bytes[542];  // 16 name (261), 277 u32 switch, 281 alternate restore path (261)
};
struct _tagDTBPRP_CONFIG_CNT_VAM_EXCHANGE {
  uint8_t bytes[256];  // 0 user (128), 128 scrambled password (128)
};
struct _tagDTBPRP_VAM_EXC_OBJ_RESTORE {
  uint8_t bytes[644];  // 0 u32 destination type, 4 text (128), 132 database (256), 388 log (256)
};
static_assert(sizeof(_tagDTBPRP_ADDRESS) == 64);
static_assert(sizeof(_tagDTBPRP_CONFIG_EX2_SG) == 542);
static_assert(sizeof(_tagDTBPRP_CONFIG_CNT_VAM_EXCHANGE) == 256);
static_assert(sizeof(_tagDTBPRP_VAM_EXC_OBJ_RESTORE) == 644);

namespace DTB {

class KEntContext;
class KEntView;

class KB_EXPORT KEntUtil {
 public:
  enum : uint32_t {
    FIXED_NETWORK = 0xFFFF0002u,
    PROPERTY_ADDRESS = 0x10010102u,
    PROPERTY_SQL_LOGIN = 0x08101501u,
    PROPERTY_EXCHANGE_SG = 0x080F9501u,
    PROPERTY_VAM_EXCHANGE = 0x280C0006u,
    PROPERTY_VAM_EXCHANGE_RESTORE = 0x0001022Eu,
    SQL_LOGIN_BYTES = 1320,
  };

  static KObjId GetFixedObjectId(unsigned int index);
  static _tagDTBOBJECT GetObject(KEntView const& view, KObjId const& id, unsigned int flags);
  static _tagDTBOBJECT GetObject(KEntView const& view, KB::KString const& displayPath,
                                 unsigned int flags);
  static KObjId GetHostObjectId(KEntView const& view, KObjId const& id);
  // A machine below the network container whose name equals the given one in any case; the
  // walk never enters a machine. 64 when there is none.
  static KObjId FindHostObjectId(KEntView const& view, KB::KString const& hostName);
  // Whether an open alert of the machine asks for a restart (code 3254).
  static bool DoesHostRequireReboot(KEntContext const& context, KObjId const& hostId);
  static KB::KString GetHostAddress(KEntView const& view, KB::KString const& displayPath);
  // A connection to the object's machine at its address property, owned by the result (closed
  // at its destruction); SUP_EXC and the status (1037 for a machine that cannot be reached).
  static KB::KConnection AllocateObjectConnection(KEntView const& view, KObjId const& id,
                                                  KB::KString const& purpose);

  // Raw property reads and writes of `size` bytes; SUP_EXC and the status on failure.
  static void GetPropertyBytes(KEntView const& view, KObjId const& id, unsigned int propertyId,
                               unsigned int index, unsigned int size, void* record);
  static void PutPropertyBytes(KEntView const& view, KObjId const& id, unsigned int propertyId,
                               unsigned int index, unsigned int size, void const* record);
  template <typename T>
  static void GetProperty(KEntView const& view, KObjId const& id, unsigned int propertyId,
                          unsigned int index, T& record) {
    GetPropertyBytes(view, id, propertyId, index, sizeof record, &record);
  }
  template <typename T>
  static void PutProperty(KEntView const& view, KObjId const& id, unsigned int propertyId,
                          unsigned int index, T const& record) {
    PutPropertyBytes(view, id, propertyId, index, sizeof record, &record);
  }
  template <typename T>
  static void GetProperty(KEntView const& view, KObjId const& id, unsigned int propertyId,
                          T& record) {
    GetProperty(view, id, propertyId, 0, record);
  }
  template <typename T>
  static void PutProperty(KEntView const& view, KObjId const& id, unsigned int propertyId,
                          T const& record) {
    PutProperty(view, id, propertyId, 0, record);
  }

  // A password whose scrambled form does not fit its field with the terminator (over 127
  // bytes for SQL Server, over 63 for Exchange) gives 36 and writes nothing. An empty password
  // keeps the stored one.
  static void SetSqlLogin(KEntView const& view, KObjId const& id, KB::KString const& user,
                          KB::KString const& password);
  static KB::KString GetSqlUser(KEntView const& view, KObjId const& id);
  static void SetVamExchangeLogin(KEntView const& view, KObjId const& id, KB::KString const& user,
                                  KB::KString const& password);
  static KB::KString GetVamExchangeUser(KEntView const& view, KObjId const& id);
  static void SetExchangeStorageGroupAlternateRestorePath(KEntView const& view, KObjId const& id,
                                                          KB::KString const& path);
  static void ClearExchangeStorageGroupAlternateRestorePath(KEntView const& view, KObjId const& id);
  static void SetVamExchangeDBRestoreOptions(KEntView const& view, KObjId const& id,
                                             unsigned int const& destinationType,
                                             KB::KString const& text,
                                             KB::KString const& databaseFolder,
                                             KB::KString const& logFolder);
  static void ClearVamExchangeDBRestoreOptions(KEntView const& view, KObjId const& id);
};

}  // namespace DTB
