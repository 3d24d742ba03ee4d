// The catalog's request table: one slot per command id, each with who may ask it and its
// handler, and the gate that every request passes before its handler runs. A slot whose
// handler is not served yet answers as an empty one.
#include <array>
#include <utility>

#include "dbsx_int.h"
#include "dbsxalert_int.h"
#include "dbsxcopy_int.h"
#include "dbsxcpyrun_int.h"
#include "dbsxcrs_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxfilter_int.h"
#include "dbsxfind_int.h"
#include "dbsxgui_int.h"
#include "dbsxhive_int.h"
#include "dbsxins_int.h"
#include "dbsxload_int.h"
#include "dbsxlock_int.h"
#include "dbsxlogin_int.h"
#include "dbsxmedmap_int.h"
#include "dbsxmedsig_int.h"
#include "dbsxmenu_int.h"
#include "dbsxmod_int.h"
#include "dbsxmove_int.h"
#include "dbsxoid_int.h"
#include "dbsxpage_int.h"
#include "dbsxpath_int.h"
#include "dbsxreg_int.h"
#include "dbsxsel_int.h"
#include "dbsxstore_int.h"
#include "dbsxsupg_int.h"
#include "dbsxtsk_int.h"
#include "dbsxupg_int.h"
#include "dbsxwalk_int.h"
#include "sup/iobuf.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kHeader = SVC_PACKET_HEADER_BYTES;

struct RequestSlot {
  const char* name;
  DTB_ACCESS access;
  SVC_REQUEST_HANDLER handler;  // null: served by a later part of the engine
};

// Does nothing and answers 0; the reply is the request as it came.
uint32_t PrvRpl_DTB_QUERY(_tagSYSINS*, SVC_HANDLE, uint32_t, uint8_t*) {
  return SVC_OK;
}

constexpr DTB_ACCESS O = DTB_ACCESS_OPEN;
constexpr DTB_ACCESS N = DTB_ACCESS_NODE;
constexpr DTB_ACCESS S = DTB_ACCESS_SERVICE;
constexpr DTB_ACCESS V = DTB_ACCESS_SUPERVISOR;
constexpr DTB_ACCESS L = DTB_ACCESS_LOGGED_IN;
constexpr DTB_ACCESS X = DTB_ACCESS_NONE;

constexpr RequestSlot kSlots[DTB_SERVICE_SLOTS] = {
    {"", X, nullptr},
    {"QUERY", O, PrvRpl_DTB_QUERY},
    {"VIEW", L, PrvRpl_DTB_VIEW},
    {"GET_OBJECT", L, PrvRpl_DTB_GET_OBJECT},
    {"GET_NEXT_OBJECT", L, PrvRpl_DTB_GET_NEXT_OBJECT},
    {"FIND_OBJECT", L, PrvRpl_DTB_FIND_OBJECT},
    {"ADD_OBJECT", L, PrvRpl_DTB_ADD_OBJECT},
    {"COPY_OBJECT", L, PrvRpl_DTB_COPY_OBJECT},
    {"DELETE_OBJECT", L, PrvRpl_DTB_DELETE_OBJECT},
    {"MOVE_OBJECT", L, PrvRpl_DTB_MOVE_OBJECT},
    {"RENAME_OBJECT", L, PrvRpl_DTB_RENAME_OBJECT},
    {"UPDATE_OBJECT", L, PrvRpl_DTB_UPDATE_OBJECT},
    {"CONTROL_OBJECT", L, PrvRpl_DTB_CONTROL_OBJECT},
    {"LOCK_UNLOCK_OBJECT", L, PrvRpl_DTB_LOCK_UNLOCK_OBJECT},
    {"GET_PROPERTY", L, PrvRpl_DTB_GET_PROPERTY},
    {"PUT_PROPERTY", L, PrvRpl_DTB_PUT_PROPERTY},
    {"DELETE_PROPERTY", L, PrvRpl_DTB_DELETE_PROPERTY},
    {"GET_CONTEXT_INFO", L, PrvRpl_DTB_GET_CONTEXT_INFO},
    {"GET_PAGE_INFO", L, PrvRpl_DTB_GET_PAGE_INFO},
    {"HIVE_CONTROL", L, PrvRpl_DTB_HIVE_CONTROL},
    {"HIVE_READ", L, PrvRpl_DTB_HIVE_READ},
    {"HIVE_WRITE", L, PrvRpl_DTB_HIVE_WRITE},
    {"SELDES_OBJECT", L, PrvRpl_DTB_SELDES_OBJECT},
    {"PASSWORD", O, PrvRpl_DTB_PASSWORD},
    {"LOGIN", O, PrvRpl_DTB_LOGIN},
    {"LOGOUT", L, PrvRpl_DTB_LOGOUT},
    {"ALERT_REQUEST", L, PrvRpl_DTB_ALERT_REQUEST},
    {"ALERT_REPLY", L, PrvRpl_DTB_ALERT_REPLY},
    {"DRVREG", N, PrvRpl_DTB_DRVREG},
    {"GET_TICKET", L, PrvRpl_DTB_GET_TICKET},
    {"AUTHENTICATE", O, PrvRpl_DTB_AUTHENTICATE},
    {"CURSOR", L, PrvRpl_DTB_CURSOR},
    {"MEDIA_MAP_ASSOC", L, PrvRpl_DTB_MEDIA_MAP_ASSOC},
    {"GET_INSTANCE", L, PrvRpl_DTB_GET_INSTANCE},
    {"GET_NEXT_INSTANCE", L, PrvRpl_DTB_GET_NEXT_INSTANCE},
    {"FILTER", L, PrvRpl_DTB_FILTER},
    {"TASK_SIGNAL", S, PrvRpl_DTB_TASK_SIGNAL},
    {"ADD_INSTANCE", S, PrvRpl_DTB_ADD_INSTANCE},
    {"DEL_INSTANCE", L, PrvRpl_DTB_DEL_INSTANCE},
    {"OPEN_SESSION", S, PrvRpl_DTB_OPEN_SESSION},
    {"CLOSE_SESSION", S, PrvRpl_DTB_CLOSE_SESSION},
    {"COPY_SET_SESSION", S, PrvRpl_DTB_COPY_SET_SESSION},
    {"REBUILD_PROFILE", L, PrvRpl_DTB_REBUILD_PROFILE},
    {"", X, nullptr},
    {"GET_NEXT_CRS", L, PrvRpl_DTB_GET_NEXT_CRS},
    {"GET_CRS_INFO", L, PrvRpl_DTB_GET_CRS_INFO},
    {"GET_CRS_DM_BOX_INFO", L, PrvRpl_DTB_GET_CRS_DM_BOX_INFO},
    {"GET_DEVICE_ANCESTRY", L, PrvRpl_DTB_GET_DEVICE_ANCESTRY},
    {"GET_NEXT_PRE_ALLOCATED_STREAM", S, PrvRpl_DTB_GET_NEXT_PRE_ALLOCATED_STREAM},
    {"NORMALIZE_OBJECTID", L, PrvRpl_DTB_NORMALIZE_OBJECTID},
    {"GET_TASK_NAME_FROM_HANDLE", S, PrvRpl_DTB_GET_TASK_NAME_FROM_HANDLE},
    {"SIGNAL_NEW_MEDIA", L, PrvRpl_DTB_SIGNAL_NEW_MEDIA},
    {"GET_TASK_OBJECT_FROM_HANDLE", S, PrvRpl_DTB_GET_TASK_OBJECT_FROM_HANDLE},
    {"GET_UPGRADE_INFO", N, PrvRpl_DTB_GET_UPGRADE_INFO},
    {"BEGIN_UPGRADE_DOWNLOAD", N, PrvRpl_DTB_BEGIN_UPGRADE_DOWNLOAD},
    {"LOG_COMMAND_RESULT", S, PrvRpl_DTB_LOG_COMMAND_RESULT},
    {"GET_PATH", L, PrvRpl_DTB_GET_PATH},
    {"MAP_PATH_TO_OBJECT_ID", L, PrvRpl_DTB_MAP_PATH_TO_OBJECT_ID},
    {"GET_PATH_FROM_DISPLAY_PATH", L, PrvRpl_DTB_GET_PATH_FROM_DISPLAY_PATH},
    {"EXPAND_DISPLAY_PATH", L, PrvRpl_DTB_EXPAND_DISPLAY_PATH},
    {"GET_HOST_OBJID_DISPLAY_PATH", L, PrvRpl_DTB_GET_HOST_OBJID_DISPLAY_PATH},
    {"LOAD_OBJECT", L, PrvRpl_DTB_LOAD_OBJECT},
    {"CHECK_RIGHTS", L, PrvRpl_DTB_CHECK_RIGHTS},
    {"", X, nullptr},
    {"GET_SELECTION_POINTS", L, PrvRpl_DTB_GET_SELECTION_POINTS},
    {"GET_SERVER_UPGRADE_INFO", V, PrvRpl_DTB_GET_SERVER_UPGRADE_INFO},
    {"START_SERVER_UPGRADE", V, PrvRpl_DTB_START_SERVER_UPGRADE},
    {"CANCEL_SERVER_UPGRADE", V, PrvRpl_DTB_CANCEL_SERVER_UPGRADE},
    {"GET_SERVER_UPGRADE_STATUS", V, PrvRpl_DTB_GET_SERVER_UPGRADE_STATUS},
    {"", X, nullptr},
    {"TASK_HOST_SET_STATE", S, PrvRpl_DTB_TASK_HOST_SET_STATE},
    {"TASK_HOST_SET_FILTER_TOTALS", S, PrvRpl_DTB_TASK_HOST_SET_FILTER_TOTALS},
    {"TASK_HOST_SET_FILTER_DELTA", S, PrvRpl_DTB_TASK_HOST_SET_FILTER_DELTA},
};

bool MayAsk(DTB_ACCESS access, SVC_HANDLE connection) {
  if (access == DTB_ACCESS_OPEN || access == DTB_ACCESS_NODE) return true;
  DTB_LOGIN login{};
  if (PrvGetConnectionLogin(connection, &login) != SVC_OK) return false;
  if (access == DTB_ACCESS_SUPERVISOR) return (login.rootRights & DTB_RIGHT_SUPERVISOR) != 0;
  return true;
}

uint32_t Refuse(uint8_t* packet, uint32_t status) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  return status;
}

template <uint32_t Slot>
uint32_t Serve(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  const RequestSlot& slot = kSlots[Slot];
  if (slot.access == DTB_ACCESS_NONE) return Refuse(packet, SVC_NOT_HANDLED);
  if (!MayAsk(slot.access, connection)) {
    Msg(DTB_TRACE, "Dtb: Request %s refused: the connection may not ask it", slot.name);
    return Refuse(packet, DTB_STATUS_NO_RIGHTS);
  }
  if (slot.handler == nullptr) return Refuse(packet, SVC_NOT_HANDLED);
  return slot.handler(instance, connection, length, packet);
}

template <size_t... Slots>
constexpr std::array<SVC_REQUEST_HANDLER, sizeof...(Slots)> MakeTable(
    std::index_sequence<Slots...>) {
  return {Serve<static_cast<uint32_t>(Slots)>...};
}

constexpr std::array<SVC_REQUEST_HANDLER, DTB_SERVICE_SLOTS> kTable =
    MakeTable(std::make_index_sequence<DTB_SERVICE_SLOTS>());

}  // namespace

const SVC_REQUEST_HANDLER* const DatabaseServiceTable = kTable.data();

DTB_ACCESS PrvGetRequestAccess(uint32_t command) {
  return command < DTB_SERVICE_SLOTS ? kSlots[command].access : DTB_ACCESS_NONE;
}
