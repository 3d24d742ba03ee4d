// Object configuration: a driver's configuration property travels to and from the driver on
// its node (the support service's configuration command) and is stored in the catalog only as
// the driver accepted it.
#include <cstring>
#include <vector>

#include "dbsxdrvctl_int.h"
#include "dbsxobj_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/handle.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/sysctl.h"

namespace {

constexpr char kPurpose[] = "Dtb: Driver Config";

// Offsets of the configuration command from the packet's start.
enum : uint32_t {
  CFG_OPERATION = 20,
  CFG_INSTANCE = 24,
  CFG_VALUE = 32,
  CFG_RECORDS = 36,
  CFG_LENGTH = 40,
  CFG_OPTIONS = 44,
  CFG_NAME = 48,
  // The node's support service reads the word at 36 as the count of property records the data
  // holds; the configuration is one. The driver knows its property as it registered it.
  CFG_ONE_RECORD = SYS_CONFIG_ONE_RECORD,
};

// The driver's entry: by its node and instance handle when the object keeps the handle's low
// half, else by the object.
uint32_t FindDriver(const _tagDTBRQU* request, const SVC_GUID* objectId,
                    const _tagDTBOBJECT& object, DTB_REG_FACTS* driver) {
  const uint32_t low = object.otherInfo[DTB_INFO_INSTANCE_LOW];
  if (low == 0) return PrvRegFindFactsByObjectId(objectId, driver);
  SVC_GUID node{};
  const uint32_t status = DtbClsGetHostNodeGuidByObjectId(request, objectId, &node);
  if (status != SVC_OK) return status;
  const SVC_HANDLE instance = SVC_HANDLE{HANDLE_TYPE_INSTANCE} << 32 | low;
  return PrvRegFindFactsByNodeAndInstance(&node, instance, driver);
}

// Sends one command and copies the driver's data back on success; the lock is given up while
// the node answers.
uint32_t Exchange(SVC_HANDLE connection, const DTB_REG_FACTS& driver, const _tagDTBOBJECT& object,
                  uint32_t operation, uint32_t length, uint32_t options, void* data) {
  uint8_t* packet = nullptr;
  uint32_t status = SvcAllocateCommand(connection, SVC_SERVICE_SUPPORT, SYS_CONFIG,
                                       SYS_CONFIG_FIXED_LENGTH + length, &packet);
  if (status != SVC_OK) return status;
  bytes::PutU32(packet + CFG_OPERATION, operation);
  bytes::PutU64(packet + CFG_INSTANCE, driver.instance);
  bytes::PutU32(packet + CFG_VALUE, object.otherInfo[DTB_INFO_CONFIG_VALUE]);
  bytes::PutU32(packet + CFG_RECORDS, CFG_ONE_RECORD);
  bytes::PutU32(packet + CFG_LENGTH, length);
  bytes::PutU32(packet + CFG_OPTIONS, options);
  std::memset(packet + CFG_NAME, 0, SYS_CONFIG_TEXT_BYTES);
  PrvCopyTextCut(object.name, SYS_CONFIG_TEXT_BYTES, reinterpret_cast<char*>(packet + CFG_NAME));
  uint8_t* records = packet + SYS_CONFIG_FIXED_LENGTH;
  if (length != 0) std::memcpy(records, data, length);
  DtbClsByteOrder_DTBPRP(CFG_ONE_RECORD, reinterpret_cast<_tagDTBPRP*>(records));

  status = PrvCallNodeUnlocked([&] { return SvcSubmitRequest(connection, &packet); });
  uint32_t replied = 0;
  SUP_IGNORE_STATUS(SvcGetCommandLength(packet, &replied));
  // A reply too short for the data it must carry is no answer.
  if (status == SVC_OK && replied < SYS_CONFIG_FIXED_LENGTH + length) status = SVC_BAD_ARGUMENT;
  if (status == SVC_OK && length != 0) {
    records = packet + SYS_CONFIG_FIXED_LENGTH;
    DtbClsByteOrder_DTBPRP(CFG_ONE_RECORD, reinterpret_cast<_tagDTBPRP*>(records));
    std::memcpy(data, records, length);
  }
  SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  return status;
}

// What the host lists below an object may change with the configuration its driver accepted
// (a login that now reaches a server): the object's next load asks the host again instead of
// keeping, for the rescan interval, a listing taken before.
uint32_t ForgetLoad(const SVC_GUID* objectId) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  DTBOBJ_PRI primary{};
  const uint32_t status = DtbClsReadPrimary(engine, objectId, &primary);
  if (status != SVC_OK || primary.loadedTime == 0) return status;
  primary.loadedTime = 0;
  return DtbClsWritePrimary(engine, objectId, &primary);
}

}  // namespace

uint32_t LclConfigureObject(const _tagDTBRQU* request, SVC_HANDLE connection,
                            const SVC_GUID* objectId, uint32_t operation, uint32_t length,
                            uint32_t options, void* data) {
  if (objectId == nullptr || (data == nullptr && length != 0)) return SVC_BAD_ARGUMENT;
  if (length > DTB_PROPERTY_DATA_BYTES) return DTB_STATUS_PROPERTY_REFUSED;
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(request, objectId, 0, &object);
  if (status != SVC_OK) return status;
  DTB_REG_FACTS driver{};
  status = FindDriver(request, objectId, object, &driver);
  if (status != SVC_OK) return status;
  SVC_HANDLE own = 0;
  if (connection == 0) {
    status = DtbClsAllocateObjectConnection(request, objectId, kPurpose, &own);
    if (status != SVC_OK) return status;
    connection = own;
  }
  status = Exchange(connection, driver, object, operation, length, options, data);
  if (own != 0) SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(own));
  return status;
}

uint32_t DtbClsSetObjectConfiguration(const _tagDTBRQU* request, SVC_HANDLE connection,
                                      const SVC_GUID* objectId, uint32_t propertyId,
                                      uint32_t length, uint32_t options, const void* data) {
  if (request == nullptr || (data == nullptr && length != 0)) return SVC_BAD_ARGUMENT;
  // The driver may change what it accepts; the catalog stores its answer.
  std::vector<uint8_t> value(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + length);
  uint32_t status = LclConfigureObject(request, connection, objectId, DTB_CONFIG_SET, length,
                                       options, value.data());
  if (status != SVC_OK) return status;
  status = DtbClsPutProperty(request, objectId, propertyId, length,
                             (options & ~uint32_t{DTB_OPTION_CLIENT}) | DTB_PUT_NO_CONFIGURATION,
                             value.data());
  if (status != SVC_OK) return status;
  return ForgetLoad(objectId);
}

uint32_t DtbClsGetObjectConfiguration(const _tagDTBRQU* request, const SVC_GUID* objectId, uint32_t,
                                      uint32_t length, void* data) {
  if (request == nullptr || (data == nullptr && length != 0)) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> value(length);
  const uint32_t status =
      LclConfigureObject(request, 0, objectId, DTB_CONFIG_GET, length, 0, value.data());
  if (status == SVC_OK && length != 0) std::memcpy(data, value.data(), length);
  return status;
}

uint32_t PrvConfigureObject(SVC_HANDLE connection, uint32_t takeFromDriver,
                            const SVC_GUID* objectId) {
  const _tagDTBRQU* engine = &DtbGlobals().globalRequest;
  DTBOBJ_PRI primary{};
  uint32_t status = DtbClsReadPrimary(engine, objectId, &primary);
  if (status != SVC_OK) return status;
  const uint32_t propertyId = primary.otherInfo[DTB_INFO_CONFIG_PROPERTY];
  const uint32_t length = primary.otherInfo[DTB_INFO_CONFIG_LENGTH];
  if (length > DTB_PROPERTY_DATA_BYTES) return DTB_STATUS_PROPERTY_REFUSED;
  std::vector<uint8_t> value(length);
  if (takeFromDriver == 0) {
    status = DtbClsGetProperty(engine, objectId, propertyId, length, DTB_GET_STORED_CONFIGURATION,
                               value.data());
    if (status == SVC_OK)
      return DtbClsSetObjectConfiguration(engine, connection, objectId, propertyId, length, 0,
                                          value.data());
  }
  status =
      LclConfigureObject(engine, connection, objectId, DTB_CONFIG_GET, length, 0, value.data());
  if (status != SVC_OK) return status;
  return DtbClsPutProperty(engine, objectId, propertyId, length, DTB_PUT_NO_CONFIGURATION,
                           value.data());
}
