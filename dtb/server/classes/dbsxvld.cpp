// Virtual loader handlers: the library behind the object lives on its node, so adding,
// re-adding and deleting the object call the node's device controller, and a configuration
// the catalog does not hold yet is the node's default. The catalog lock is given up while a
// request is on the wire, so the catalog keeps serving and the node may call back.
// Properties that are not the loader's own pass over the loader class to the driver class.
#include <cstring>
#include <vector>

#include "dbsxclass_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxdrvctl_int.h"
#include "dbsxmenu_int.h"
#include "dbsxobj_int.h"
#include "dbsxpage_int.h"
#include "dbsxregcall_int.h"
#include "dbsxstore_int.h"
#include "dbsxvld_int.h"
#include "dcs/device.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/iobuf.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;
constexpr char kPurpose[] = "Dcs: VLD Maint";

// The pieces of the stored record each view shows: view offset, record offset, length.
struct Piece {
  uint32_t view;
  uint32_t record;
  uint32_t length;
};
constexpr Piece kConfigPieces[] = {
    {0, 44, 16},  {16, 60, 16}, {32, 76, 16}, {48, 92, 2048},
    {2096, 0, 4}, {2100, 4, 4}, {2104, 8, 4},
};
constexpr Piece kPolicyPieces[] = {{0, 12, 32}, {32, 2144, 912}};

struct View {
  const Piece* pieces;
  uint32_t count;
  uint32_t bytes;
};

bool ViewOf(uint32_t propertyId, View* view) {
  if (propertyId == DTB_VLD_CONFIG_VIEW) {
    *view = {kConfigPieces, sizeof kConfigPieces / sizeof kConfigPieces[0],
             DTB_VLD_CONFIG_VIEW_BYTES};
    return true;
  }
  if (propertyId == DTB_VLD_POLICY_VIEW) {
    *view = {kPolicyPieces, sizeof kPolicyPieces / sizeof kPolicyPieces[0],
             DTB_VLD_POLICY_VIEW_BYTES};
    return true;
  }
  return false;
}

// The driver class's handler: the loader class's own property handling is not a virtual
// loader's.
uint32_t DriverSlot(DtbClassSlot slot, void* call) {
  return PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, slot, call);
}

void DefaultLogOptions(uint8_t* options) {
  std::memset(options, 0, DTB_VLD_LOG_OPTIONS_BYTES);
  bytes::PutU32(options, 7);
  bytes::PutU32(options + 788, 1);
  bytes::PutU32(options + 792, 1);
  bytes::PutU32(options + 796, 9999);
}

// The name the node's library goes by: the device name for a removal (the object may have
// been renamed since), else the object's name.
uint32_t LoaderName(const _tagDTBRQU* request, const SVC_GUID* loaderId, uint32_t requestId,
                    char (&name)[DTB_VLD_NAME_BYTES]) SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  uint32_t status = DtbClsGetObject(request, loaderId, DTB_OPTION_LINK_ITSELF, &object);
  if (status != SVC_OK) return status;
  std::memcpy(name, object.name, DTB_VLD_NAME_BYTES);
  if (requestId == DCS_REQUEST_REMOVE_VLD) {
    char device[DTB_VLD_NAME_BYTES] = {};
    if (DtbClsGetProperty(request, loaderId, DTB_VLD_DEVICE_NAME, DTB_VLD_NAME_BYTES, 0, device) ==
        SVC_OK)
      std::memcpy(name, device, DTB_VLD_NAME_BYTES);
  }
  return PrvCheckVLDName(name, DTB_VLD_NAME_BYTES);
}

// Sends the request to the loader's node with the catalog lock given up; a reply record, when
// one is asked for, must arrive whole.
uint32_t SendVLDRequest(const _tagDTBRQU* request, const SVC_GUID* loaderId, uint32_t requestId,
                        uint8_t* reply, uint32_t replyBytes) SUP_REQUIRES(PrvDatabaseLock()) {
  char name[DTB_VLD_NAME_BYTES];
  uint32_t status = LoaderName(request, loaderId, requestId, name);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = DtbClsAllocateObjectConnection(request, loaderId, kPurpose, &connection);
  if (status != SVC_OK) return status;
  uint8_t* packet = nullptr;
  status = SvcAllocateCommand(connection, SVC_SERVICE_DCS, requestId,
                              kHeader + DTB_VLD_REQUEST_BYTES, &packet);
  if (status == SVC_OK) {
    std::memset(packet + kHeader, 0, DTB_VLD_REQUEST_BYTES);
    std::memcpy(packet + kHeader, name, std::strlen(name));
    uint32_t relocked = SVC_OK;
    {
      PrvDatabaseUnlocked unlocked;
      status = SvcSubmitRequest(connection, &packet);
      relocked = unlocked.Relock();
    }
    uint32_t length = 0;
    if (status == SVC_OK && replyBytes != 0) {
      if (packet == nullptr || SvcGetCommandLength(packet, &length) != SVC_OK ||
          length < kHeader + replyBytes)
        status = SVC_BAD_ARGUMENT;
      else
        std::memcpy(reply, packet + kHeader, replyBytes);
    }
    if (status == SVC_OK) status = relocked;
    SUP_IGNORE_STATUS(SvcReleaseCommand(connection));
  }
  SUP_IGNORE_STATUS(DtbClsReleaseObjectConnection(connection));
  return status;
}

uint32_t LclAddVLD(const _tagDTBRQU* request, const SVC_GUID* loaderId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return SendVLDRequest(request, loaderId, DCS_REQUEST_ADD_VLD, nullptr, 0);
}

uint32_t LclRemoveVLD(const _tagDTBRQU* request, const SVC_GUID* loaderId)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return SendVLDRequest(request, loaderId, DCS_REQUEST_REMOVE_VLD, nullptr, 0);
}

uint32_t LclGetVLDDefaultConfig(const _tagDTBRQU* request, const SVC_GUID* loaderId,
                                uint8_t* record) SUP_REQUIRES(PrvDatabaseLock()) {
  return SendVLDRequest(request, loaderId, DCS_REQUEST_GET_VLD_DEFAULT_CONFIG, record,
                        DTB_VLD_CONFIG_BYTES);
}

uint32_t ReadConfig(const _tagDTBRQU* request, const SVC_GUID* loaderId, uint8_t* record)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return DtbClsGetProperty(request, loaderId, DTB_VLD_CONFIG_PROPERTY, DTB_VLD_CONFIG_BYTES, 0,
                           record);
}

uint32_t GetView(DTB_PROPERTY_CALL* call, const View& view) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length > view.bytes || (call->buffer == nullptr && call->length != 0))
    return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> record(DTB_VLD_CONFIG_BYTES);
  const uint32_t status = ReadConfig(call->request, call->objectId, record.data());
  if (status != SVC_OK) return status;
  std::vector<uint8_t> cut(view.bytes);
  for (uint32_t i = 0; i < view.count; ++i) {
    const Piece& piece = view.pieces[i];
    std::memcpy(cut.data() + piece.view, record.data() + piece.record, piece.length);
  }
  if (call->length != 0) std::memcpy(call->buffer, cut.data(), call->length);
  return SVC_OK;
}

uint32_t PutView(const DTB_PUT_CALL* call, const View& view) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length != view.bytes || call->data == nullptr) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> record(DTB_VLD_CONFIG_BYTES);
  uint32_t status = ReadConfig(call->request, call->objectId, record.data());
  if (status != SVC_OK) return status;
  const auto* data = static_cast<const uint8_t*>(call->data);
  for (uint32_t i = 0; i < view.count; ++i) {
    const Piece& piece = view.pieces[i];
    std::memcpy(record.data() + piece.record, data + piece.view, piece.length);
  }
  return DtbClsPutPropertyEx(call->request, call->objectId, call->secondId, DTB_VLD_CONFIG_PROPERTY,
                             DTB_VLD_CONFIG_BYTES, call->options, record.data());
}

// A library no node has registered has no driver to ask: its configuration is the catalog's.
bool Unregistered(const SVC_GUID* objectId) {
  DTB_REG_FACTS facts{};
  return PrvRegFindFactsByObjectId(objectId, &facts) != SVC_OK;
}

}  // namespace

uint32_t PrvCheckVLDName(const char* name, uint32_t size) {
  if (name == nullptr) return SVC_BAD_ARGUMENT;
  const void* end = std::memchr(name, 0, size);
  if (end == nullptr || end == name) return SVC_BAD_ARGUMENT;
  if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr ||
      std::strstr(name, "..") != nullptr)
    return SVC_BAD_ARGUMENT;
  return SVC_OK;
}

uint32_t PrvAddObject_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  const char* name = call->name != nullptr ? call->name : call->object->name;
  if (Utf8len(name) > DTB_VLD_MAX_NAME_CHARACTERS) return SVC_BAD_PATH;
  const bool callsNode = (call->options & (DTB_VLD_REGISTERED | DTB_VLD_NO_NODE)) == 0;
  // A name the node may not be sent makes no object either.
  if (callsNode && PrvCheckVLDName(name, static_cast<uint32_t>(std::strlen(name)) + 1) != SVC_OK)
    return SVC_BAD_ARGUMENT;
  const uint32_t status = PrvCallBaseClass(CNT_VIR_LOADER, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK || !callsNode) return status;
  return LclAddVLD(call->request, call->newId);
}

// A library the node cannot remove now stays there; the object goes all the same.
uint32_t PrvDeleteObject_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_DELETE_CALL*>(block);
  if ((call->options & DTB_VLD_NO_NODE) == 0)
    SUP_IGNORE_STATUS(LclRemoveVLD(call->request, call->objectId));
  return PrvCallBaseClass(CNT_VIR_LOADER, dtb_slot::DELETE_OBJECT, call);
}

uint32_t PrvControlObject_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  if (call->code == DTB_VLD_ADD_AGAIN) return LclAddVLD(call->request, call->objectId);
  return PrvCallBaseClass(CNT_VIR_LOADER, dtb_slot::CONTROL_OBJECT, call);
}

// A running library cannot be made again on its node; a stopped one may be deleted, which the
// driver class otherwise never offers.
uint32_t PrvGetContextInfo_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(CNT_VIR_LOADER, dtb_slot::GET_CONTEXT_INFO, call);
  if (status != SVC_OK) return status;
  DTB_REG_FACTS facts{};
  if (PrvRegFindFactsByObjectId(call->objectId, &facts) != SVC_OK) return SVC_OK;
  if ((facts.flags & DTB_VLD_RUN_STATE) != 0)
    return DtbClsRemoveContextMenuItem(call, DTB_VLD_COMMAND_ADD_AGAIN);
  return DtbClsAddContextMenuItem(call, DTB_COMMAND_DELETE);
}

// The device controller's own configuration page is not offered: its slot stays with id 0.
uint32_t PrvGetPages_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_VLD_CONFIG_VIEW));
  SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_VLD_POLICY_VIEW));
  const uint32_t status = PrvCallBaseClass(CNT_VIR_LOADER, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < call->pages->count && i < DTB_PAGES; ++i) {
    if (call->pages->ids[i] == DTB_VLD_CONFIG_PROPERTY) call->pages->ids[i] = 0;
  }
  return SVC_OK;
}

uint32_t PrvGetProperty_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  if (Unregistered(call->objectId)) call->options |= DTB_GET_STORED_CONFIGURATION;
  View view{};
  if (ViewOf(call->propertyId, &view)) return GetView(call, view);
  const uint32_t status = DriverSlot(dtb_slot::GET_PROPERTY, call);
  if (status != SVC_NOT_FOUND) return status;
  if (call->propertyId == DTB_VLD_LOG_OPTIONS && call->length <= DTB_VLD_LOG_OPTIONS_BYTES) {
    uint8_t options[DTB_VLD_LOG_OPTIONS_BYTES];
    DefaultLogOptions(options);
    if (call->length != 0) std::memcpy(call->buffer, options, call->length);
    call->defaulted = 1;
    return SVC_OK;
  }
  if (call->propertyId == DTB_VLD_CONFIG_PROPERTY && call->length <= DTB_VLD_CONFIG_BYTES) {
    std::vector<uint8_t> record(DTB_VLD_CONFIG_BYTES);
    const uint32_t fetched = LclGetVLDDefaultConfig(call->request, call->objectId, record.data());
    if (fetched != SVC_OK) return fetched;
    if (call->length != 0) std::memcpy(call->buffer, record.data(), call->length);
    call->defaulted = 1;
    return SVC_OK;
  }
  return status;
}

uint32_t PrvPutProperty_CNT_VIR_LOADER(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (Unregistered(call->objectId)) call->options |= DTB_PUT_NO_CONFIGURATION;
  View view{};
  if (ViewOf(call->propertyId, &view)) return PutView(call, view);
  return DriverSlot(dtb_slot::PUT_PROPERTY, call);
}
