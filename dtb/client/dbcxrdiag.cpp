// The diagnostics page of driver objects.
//
// The diagnostics are read from the instance's own list, which is named by its instance id.
// The catalog's driver object does not carry that id, but the instance record on the node
// carries the catalog object id that registration gave it, and that id names one instance
// only: the page finds the instance by it. The support service serves diagnostics to
// in-process connections alone, so the instance is looked up on this node.
#include <cstring>

#include "dbcx_int.h"
#include "dbcxrmedia_int.h"
#include "driver_int.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "dtb/render.h"
#include "handle_int.h"
#include "sup/diag.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

constexpr char kDiagnosticsPurpose[] = "Dtb: Diagnostics";

enum : uint32_t {
  PAGE_DIAGNOSTICS = 0x40010900,
  MSG_DIAGNOSTIC_MESSAGES = 0x2800E5,
  DIAGNOSTICS_REFRESH_MS = 1000,
  MESSAGE_BLOCK_BEGIN = 0x1000000,
  MESSAGE_BLOCK_END = 0x1000020,
};

SVC_HANDLE DiagnosticsConnection(const _tagDTBRENDERER* r) {
  SVC_VARIANT slot{};
  std::memcpy(&slot, r->classPrivate, sizeof slot);
  return slot.type == SVC_VT_HANDLE ? slot.value.handle : 0;
}

void KeepDiagnosticsConnection(_tagDTBRENDERER* r, SVC_HANDLE connection) {
  SVC_VARIANT slot{};
  if (connection != 0) {
    slot.type = SVC_VT_HANDLE;
    slot.value.handle = connection;
  }
  std::memcpy(r->classPrivate, &slot, sizeof slot);
}

const SVC_GUID& DriverObjectId(const _tagDTBRENDERER* r) {
  return (r->object.flags & DTB_OBJECT_FLAG_LINK) != 0 ? r->object.link : r->objectId;
}

uint32_t FindDriverInstance(const SVC_GUID& objectId, SVC_GUID* instanceId) {
  if (EntCheckObjectId(&objectId) != SVC_OK) return DTB_STATUS_INVALID_OBJECT_ID;
  SVC_HANDLE handle = 0;
  uint32_t status = SvcFindInstanceEx(nullptr, nullptr, nullptr, &objectId, nullptr, INSTANCE_ANY,
                                      INSTANCE_ANY, INSTANCE_ANY, nullptr, 0, &handle);
  if (status != SVC_OK) return status;
  PinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return instance.status();
  // An id the catalog has not confirmed to this instance names nothing yet.
  if ((instance->stateWord.load() & INSTANCE_FLAG_OBJECT_ID_VALID) == 0) return SVC_NOT_FOUND;
  *instanceId = instance->guid;
  return SVC_OK;
}

// Header lines carry their text as the item's name; the other items as name and value.
uint32_t LclDiagnosticCallback(uint32_t code, const char*, const char* name, const char* value,
                               void* data) {
  auto* r = static_cast<_tagDTBRENDERER*>(data);
  const char* messages = SvcGetMessagePtr(MSG_DIAGNOSTIC_MESSAGES);
  switch (code) {
    case DIAG_ENUM_HEADER_LINE:
      return SvcStreamMessage(r->stream, messages, value[0] != '\0' ? value : name);
    case DIAG_ENUM_ITEM:
      return SvcStreamStringString(r->stream, "", name, value);
    case DIAG_ENUM_HEADER_BEGIN:
      return SvcStreamMessageBegin(r->stream, MESSAGE_BLOCK_BEGIN, messages);
    case DIAG_ENUM_HEADER_END:
      return SvcStreamMessageEnd(r->stream, MESSAGE_BLOCK_END, messages);
    case DIAG_ENUM_SECTION_BEGIN:
      return SvcStreamSectionBegin(r->stream, "", name);
    case DIAG_ENUM_SECTION_END:
      return SvcStreamSectionEnd(r->stream, "", "");
    default:
      return SVC_OK;
  }
}

uint32_t RenderDiagnostics(_tagDTBRENDERER* r) {
  const SVC_HANDLE connection = DiagnosticsConnection(r);
  if (connection == 0) return SVC_BAD_ARGUMENT;
  SVC_GUID instanceId{};
  const uint32_t status = FindDriverInstance(DriverObjectId(r), &instanceId);
  if (status != SVC_OK) return status;
  return SvcEnumDiagnostics(connection, &instanceId, LclDiagnosticCallback, r);
}

}  // namespace

uint32_t PrvRender_OBJ_PUR_DRIVER(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = dtb_page::RenderBase(OBJ_PUR_DRIVER, r);
  if (status != SVC_OK || r->pageId != PAGE_DIAGNOSTICS) return status;
  switch (r->step) {
    case DTB_RENDER_STEP_INIT: {
      SVC_HANDLE connection = 0;
      status =
          EntAllocateObjectConnection(r->context, &r->objectId, kDiagnosticsPurpose, &connection);
      if (status == SVC_OK) KeepDiagnosticsConnection(r, connection);
      return status;
    }
    case DTB_RENDER_STEP_RELEASE: {
      const SVC_HANDLE connection = DiagnosticsConnection(r);
      KeepDiagnosticsConnection(r, 0);
      return connection != 0 ? EntReleaseObjectConnection(connection) : uint32_t{SVC_OK};
    }
    case DTB_RENDER_STEP_BODY:
      status = RenderDiagnostics(r);
      r->refreshInterval = DIAGNOSTICS_REFRESH_MS;
      return status;
    default:
      return SVC_OK;
  }
}
