// The state column of drivers, a machine's connection page and columns, and the columns of
// storage objects (files, folders, application objects) and volumes.
//
// A driver's word 4 holds its state in its low byte; a machine's words 13 and 14 a time and a
// number; a volume's word 9 is nonzero when words 10 (its size) and 11 (the space used), both
// in KiB, are valid.
#include <cstring>

#include "bytes_int.h"
#include "dbcxcol_int.h"
#include "dbcxhost_int.h"
#include "dbcxrmedia_int.h"
#include "dtb/client.h"
#include "dtb/host.h"
#include "dtb/object.h"
#include "dtb/texts.h"
#include "sup/connection.h"
#include "sup/format.h"
#include "sup/netaddr.h"
#include "sup/status.h"

namespace {

using dtb_page::Section;
using dtb_page::Text;

enum : uint32_t {
  PAGE_CONNECTION = 0x4001010D,
  PAGE_OPTION_CONNECTION = 32,  // the connection handle in the page options
  ADDRESS_TEXT_BYTES = 256,
  DRIVER_AVAILABLE = 0x80000000,
  OBJECT_DELETED = 0x400,
  SELECTED_TIME_VALID = 0x4000000,
  WORD_DRIVER_STATE = 4,
  WORD_MACHINE_TIME = 13,
  WORD_MACHINE_NUMBER = 14,
  WORD_VOLUME_VALID = 9,
  WORD_VOLUME_SIZE = 10,
  WORD_VOLUME_USED = 11,
  VIEW_TYPE_FILES = 129,
  VIEW_TYPE_FILES_TOO = 130,
  // Columns.
  COLUMN_STATE = 3,
  COLUMN_SIZE = 5,
  COLUMN_ATTRIBUTES = 6,
  COLUMN_ACCESSED = 7,
  COLUMN_MODIFIED = 8,
  COLUMN_CREATED = 9,
  COLUMN_DELETED = 10,
  COLUMN_BACKED_UP = 11,
  COLUMN_SELECTED = 19,
  COLUMN_VOLUME_USED = 0x40001,
  COLUMN_VOLUME_SIZE = 0x40002,
  COLUMN_VOLUME_FREE = 0x40003,
  COLUMN_MACHINE_TIME = 0x60001,
  COLUMN_MACHINE_NUMBER = 0x60002,
  COLUMN_MACHINE_ADDRESS = 0x60003,
  REFRESH_STATE = 5000,
  REFRESH_STORAGE = 60000,
  // Texts of the connection page.
  MSG_PEER = 0x280250,
  MSG_COUNTERS = 0x280251,
  MSG_OBJECT = 0x280252,
  MSG_PURPOSE = 0x280253,
  MSG_PEER_NAME = 0x280254,
  MSG_PEER_ADDRESS = 0x280255,
  MSG_SECOND_NUMBER = 0x280264,
  MSG_FIRST_NUMBER = 0x280265,
  MSG_HANDLE = 0x280262,
  MSG_PEER_ID = 0x280263,
  MSG_FIRST_COUNTER = 0x280266,
  MSG_OBJECT_KNOWN = 0x28026C,
  MSG_OBJECT_KNOWN_NO = 0x28026E,
  MSG_SECOND_FLAG = 0x28026F,
  MSG_SECOND_FLAG_NO = 0x280271,
};

// A connection flag's line: its label, then the texts for set and clear.
struct FlagLine {
  uint32_t bit;
  uint32_t label;
  uint32_t set;
  uint32_t clear;
};
constexpr FlagLine kConnectionFlags[] = {
    {0x1, 0x280256, 0x280257, 0x280258},
    {0x2, 0x280259, 0x28025A, 0x28025B},
    {0x8, 0x28025C, 0x28025D, 0x28025E},
};

uint32_t PeerSection(_tagDTBRENDERER* r, const SYSCONINF& info) {
  Section s(r, MSG_PEER);
  uint32_t status = s.Begin();
  char address[ADDRESS_TEXT_BYTES] = {};
  if (SvcGetStringFromAddress(&info.peerAddress, sizeof address, address) != SVC_OK)
    address[0] = '\0';
  if (status == SVC_OK) status = s.Line(MSG_PEER_NAME, info.peerName);
  if (status == SVC_OK) status = s.Line(MSG_PEER_ADDRESS, address);
  if (status == SVC_OK) status = s.Line(MSG_PURPOSE, info.purpose);
  if (status == SVC_OK) status = s.Blank();
  for (const FlagLine& f : kConnectionFlags) {
    if (status == SVC_OK)
      status = s.Line(f.label, Text((info.flags & f.bit) != 0 ? f.set : f.clear));
  }
  if (status == SVC_OK) status = s.Number(MSG_SECOND_NUMBER, info.idleCount);
  if (status == SVC_OK) status = s.Number(MSG_FIRST_NUMBER, info.alertPending);
  if (status == SVC_OK) status = s.Blank();
  if (status == SVC_OK) status = s.Number(MSG_HANDLE, static_cast<uint32_t>(info.connection));
  if (status == SVC_OK) status = s.Number(MSG_PEER_ID, static_cast<uint32_t>(info.peerId));
  return status != SVC_OK ? status : s.End();
}

uint32_t CounterSection(_tagDTBRENDERER* r, const SYSCONINF& info) {
  const uint32_t counters[] = {info.requestsReceived, info.requestsSent,    info.repliesReceived,
                               info.repliesSent,      info.packetsReceived, info.packetsSent};
  Section s(r, MSG_COUNTERS);
  uint32_t status = s.Begin();
  for (uint32_t i = 0; i < sizeof counters / sizeof counters[0]; ++i) {
    if (status == SVC_OK) status = s.Number(MSG_FIRST_COUNTER + i, counters[i]);
  }
  return status != SVC_OK ? status : s.End();
}

// The connection record keeps the word of these two flags and the id of the connection's
// object reserved (zero), so both lines show the clear state and no object is named.
uint32_t ObjectSection(_tagDTBRENDERER* r) {
  Section s(r, MSG_OBJECT);
  uint32_t status = s.Begin();
  if (status == SVC_OK) status = s.Line(MSG_OBJECT_KNOWN, Text(MSG_OBJECT_KNOWN_NO));
  if (status == SVC_OK) status = s.Line(MSG_SECOND_FLAG, Text(MSG_SECOND_FLAG_NO));
  return status != SVC_OK ? status : s.End();
}

uint32_t DriverStateText(const _tagDTBOBJECT& o) {
  if ((o.flags & DRIVER_AVAILABLE) == 0) return 0x2801E4;
  switch (o.otherInfo[WORD_DRIVER_STATE] & 0xFF) {
    case 0:
      return 0x2801E3;
    case 1:
      return 0x2801E0;
    case 2:
      return 0x2801E1;
    case 3:
      return 0x2801E2;
    default:
      return 0x2801DF;
  }
}

uint32_t PutAddress(DTB_COLUMN_REQUEST* r) {
  uint8_t property[DTB_PROPERTY_ADDRESS_BYTES] = {};
  const uint32_t status = EntGetProperty(r->view, &r->object->objectId, DTB_PROPERTY_ADDRESS,
                                         sizeof property, 0, property);
  if (status != SVC_OK) return status;
  const _tagSYSADR address = PrvGetMachineAddress(property);
  char text[ADDRESS_TEXT_BYTES] = {};
  if (SvcGetStringFromAddress(&address, sizeof text, text) != SVC_OK) text[0] = '\0';
  PrvColumnPutText(r, text);
  return SVC_OK;
}

constexpr uint32_t kDriverPreferred[] = {COLUMN_STATE};
constexpr uint32_t kMachinePreferred[] = {COLUMN_MACHINE_NUMBER, COLUMN_MACHINE_ADDRESS};
constexpr uint32_t kStoragePreferred[] = {COLUMN_SIZE, COLUMN_ATTRIBUTES, COLUMN_MODIFIED};
constexpr uint32_t kVolumePreferred[] = {COLUMN_VOLUME_USED, COLUMN_VOLUME_FREE,
                                         COLUMN_VOLUME_SIZE};

constexpr dtb_page::InfoColumn kDriverColumns[] = {{COLUMN_STATE, 1, 100}};
constexpr dtb_page::InfoColumn kMachineColumns[] = {
    {DTB_COLUMN_SEPARATOR, 1, dtb_page::SEPARATOR_WIDTH},
    {COLUMN_MACHINE_TIME, 1, 150},
    {COLUMN_MACHINE_NUMBER, 1, 150},
    {COLUMN_MACHINE_ADDRESS, 1, 150},
};
constexpr dtb_page::InfoColumn kStorageColumns[] = {
    {COLUMN_ATTRIBUTES, 1, 50}, {COLUMN_SIZE, 1, 50},      {COLUMN_CREATED, 1, 100},
    {COLUMN_MODIFIED, 1, 100},  {COLUMN_ACCESSED, 1, 100}, {COLUMN_BACKED_UP, 1, 100},
    {COLUMN_DELETED, 1, 100},
};
constexpr dtb_page::InfoColumn kFileViewColumns[] = {{COLUMN_SELECTED, 1, 115}};
constexpr dtb_page::InfoColumn kVolumeColumns[] = {
    {DTB_COLUMN_SEPARATOR, 1, dtb_page::SEPARATOR_WIDTH},
    {COLUMN_VOLUME_SIZE, 1, 75},
    {COLUMN_VOLUME_USED, 1, 75},
    {COLUMN_VOLUME_FREE, 1, 75},
};

bool ValidRequest(const DTB_COLUMN_REQUEST* r) {
  return r != nullptr && r->object != nullptr && r->text != nullptr && r->size != 0;
}

// A storage object's own columns; false for the others.
bool StorageColumn(DTB_COLUMN_REQUEST* r) {
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_SIZE:
      dtb_page::PutColumnSize(r, uint64_t{o.dataSizeLow} | uint64_t{o.dataSizeHigh} << 32);
      return true;
    case COLUMN_ATTRIBUTES: {
      char text[DTB_ATTRIBUTE_TEXT_BYTES] = {};
      SUP_IGNORE_STATUS(EntGetAttributeString(o.attributes, o.flags, text));
      text[sizeof text - 1] = '\0';
      PrvColumnPutText(r, text);
      return true;
    }
    case COLUMN_ACCESSED:
      dtb_page::PutColumnDate(r, o.accessTime);
      return true;
    case COLUMN_MODIFIED:
      dtb_page::PutColumnDate(r, o.modifyTime);
      return true;
    case COLUMN_CREATED:
      dtb_page::PutColumnDate(r, o.createTime);
      return true;
    case COLUMN_DELETED:
      if ((o.flags & OBJECT_DELETED) != 0) dtb_page::PutColumnDate(r, o.deleteTime);
      return true;
    case COLUMN_BACKED_UP:
      dtb_page::PutColumnDate(r, o.backupTime);
      return true;
    case COLUMN_SELECTED:
      if ((o.flags & SELECTED_TIME_VALID) != 0) dtb_page::PutColumnDate(r, o.selectedInsTime);
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t LclRenderConn(_tagDTBRENDERER* r, const SYSCONINF& info) {
  uint32_t status = PeerSection(r, info);
  if (status == SVC_OK) status = CounterSection(r, info);
  if (status == SVC_OK) status = ObjectSection(r);
  return status;
}

uint32_t PrvGetInfoColumns_OBJ_PUR_DRIVER(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(OBJ_PUR_DRIVER, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kDriverColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_PUR_DRIVER(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (!ValidRequest(r)) return SVC_BAD_ARGUMENT;
  dtb_page::MapGeneralColumn(r, kDriverPreferred);
  if (r->columnId != COLUMN_STATE) return dtb_page::BaseColumns(OBJ_PUR_DRIVER, r);
  PrvColumnPutText(r, Text(DriverStateText(*r->object)));
  dtb_page::LowerRefresh(r, REFRESH_STATE);
  return SVC_OK;
}

uint32_t PrvRender_CNT_DRV_MACHINE(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = dtb_page::RenderBase(CNT_DRV_MACHINE, r);
  if (status != SVC_OK) return status;
  if (r->pageId != PAGE_CONNECTION || r->step != DTB_RENDER_STEP_BODY) return SVC_OK;
  const SVC_HANDLE remote = bytes::GetU64(r->pageOptions + PAGE_OPTION_CONNECTION);
  SYSCONINF info{};
  status = EntGetConnectionInfo(r->context, &r->objectId, remote, &info);
  if (status != SVC_OK) return status;
  info.peerName[sizeof info.peerName - 1] = '\0';
  info.purpose[sizeof info.purpose - 1] = '\0';
  return LclRenderConn(r, info);
}

uint32_t PrvGetInfoColumns_CNT_DRV_MACHINE(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(CNT_DRV_MACHINE, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kMachineColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_CNT_DRV_MACHINE(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (!ValidRequest(r)) return SVC_BAD_ARGUMENT;
  dtb_page::MapGeneralColumn(r, kMachinePreferred);
  const _tagDTBOBJECT& o = *r->object;
  switch (r->columnId) {
    case COLUMN_MACHINE_TIME:
      dtb_page::PutColumnDate(r, o.otherInfo[WORD_MACHINE_TIME]);
      dtb_page::LowerRefresh(r, REFRESH_STATE);
      return SVC_OK;
    case COLUMN_MACHINE_NUMBER:
      if (o.otherInfo[WORD_MACHINE_NUMBER] != 0)
        SUP_IGNORE_STATUS(Txtsnprintf(r->text, r->size, "%u", o.otherInfo[WORD_MACHINE_NUMBER]));
      return SVC_OK;
    case COLUMN_MACHINE_ADDRESS:
      return PutAddress(r);
    case COLUMN_SELECTED:
      if ((o.flags & SELECTED_TIME_VALID) != 0) dtb_page::PutColumnDate(r, o.selectedInsTime);
      return SVC_OK;
    default:
      return dtb_page::BaseColumns(CNT_DRV_MACHINE, r);
  }
}

uint32_t PrvGetInfoColumns_OBJ_PUR_STORAGE(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(OBJ_PUR_STORAGE, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kStorageColumns);
  if (r->viewType == VIEW_TYPE_FILES || r->viewType == VIEW_TYPE_FILES_TOO)
    dtb_page::AddInfoColumns(r, kFileViewColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_PUR_STORAGE(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (!ValidRequest(r)) return SVC_BAD_ARGUMENT;
  dtb_page::MapGeneralColumn(r, kStoragePreferred);
  if (StorageColumn(r)) {
    dtb_page::LowerRefresh(r, REFRESH_STORAGE);
    return SVC_OK;
  }
  SUP_IGNORE_STATUS(dtb_page::BaseColumns(OBJ_PUR_STORAGE, r));
  return SVC_OK;
}

uint32_t PrvGetInfoColumns_CNT_VOLUME(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  const uint32_t status = dtb_page::BaseInfoColumns(CNT_VOLUME, r);
  if (status != SVC_OK) return status;
  dtb_page::AddInfoColumns(r, kVolumeColumns);
  return SVC_OK;
}

uint32_t PrvGetColumnData_CNT_VOLUME(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (!ValidRequest(r)) return SVC_BAD_ARGUMENT;
  dtb_page::MapGeneralColumn(r, kVolumePreferred);
  const _tagDTBOBJECT& o = *r->object;
  const uint64_t size = uint64_t{o.otherInfo[WORD_VOLUME_SIZE]} << 10;
  const uint64_t used = uint64_t{o.otherInfo[WORD_VOLUME_USED]} << 10;
  uint64_t value = 0;
  switch (r->columnId) {
    case COLUMN_VOLUME_USED:
      value = used;
      break;
    case COLUMN_VOLUME_SIZE:
      value = size;
      break;
    case COLUMN_VOLUME_FREE:
      // The used space may be counted above the size; the free space is then none.
      value = used > size ? 0 : size - used;
      break;
    default:
      return dtb_page::BaseColumns(CNT_VOLUME, r);
  }
  if (o.otherInfo[WORD_VOLUME_VALID] != 0) dtb_page::PutColumnSize(r, value);
  return SVC_OK;
}
