// The root class's columns: the general object columns every class inherits (name, class
// name, data size, times and the display path below the catalog root). Classes with columns of
// their own pass the ones they do not own on to these.
#include <cstring>

#include "dbcxcol_int.h"
#include "dtb/client.h"
#include "dtb/column.h"
#include "dtb/path.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/txtutil.h"
#include "sup/util.h"

namespace {

enum : uint32_t {
  COLUMN_NAME = 2,
  COLUMN_STATE = 3,
  COLUMN_CLASS_NAME = 4,
  COLUMN_DATA_SIZE = 5,
  COLUMN_ACCESS_TIME = 7,
  COLUMN_MODIFY_TIME = 8,
  COLUMN_CREATE_TIME = 9,
  COLUMN_PATH = 20,
  PATH_BYTES = 4096,
};

struct InfoColumn {
  uint32_t id;
  uint32_t flag;
  uint32_t width;
};

constexpr InfoColumn kRootColumns[] = {
    {COLUMN_NAME, 0, 75},         {COLUMN_PATH, 0, 200},        {COLUMN_CLASS_NAME, 0, 100},
    {COLUMN_ACCESS_TIME, 0, 100}, {COLUMN_MODIFY_TIME, 0, 100}, {COLUMN_CREATE_TIME, 0, 100},
    {COLUMN_STATE, 0, 100},
};

// The bytes of the character at `at`: a lead byte's count, 1 for a stray continuation byte.
size_t CharacterBytes(const char* at) {
  const auto lead = static_cast<unsigned char>(*at);
  size_t bytes = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  for (size_t i = 1; i < bytes; ++i) {
    if (at[i] == '\0') return i;
  }
  return bytes;
}

const char* Entity(char c) {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

void PutText(DTB_COLUMN_REQUEST* r, const char* text) {
  PrvColumnPutText(r, text);
}

void PutSize(DTB_COLUMN_REQUEST* r) {
  SVC_QWORD size{};
  SUP_IGNORE_STATUS(SvcSetQword(r->object->dataSizeHigh, r->object->dataSizeLow, &size));
  if (SvcGetSizeStringFromQword(&size, r->size, r->text) != SVC_OK) r->text[0] = '\0';
}

// The path of a link is its target's.
void PutPath(DTB_COLUMN_REQUEST* r) {
  const _tagDTBOBJECT& o = *r->object;
  const SVC_GUID& id = EntCheckObjectId(&o.link) == SVC_OK ? o.link : o.objectId;
  const uint32_t size = r->size < PATH_BYTES ? r->size : uint32_t{PATH_BYTES};
  if (EntGetDisplayPath(r->view, &id, CNT_ROOT, size, r->text) != SVC_OK) r->text[0] = '\0';
}

}  // namespace

void PrvColumnPutText(DTB_COLUMN_REQUEST* r, const char* text) {
  if (r == nullptr || r->text == nullptr || r->size == 0) return;
  const bool plain = (r->options & DTB_COLUMN_PLAIN_TEXT) != 0;
  size_t used = 0;
  for (const char* at = text != nullptr ? text : ""; *at != '\0';) {
    const char* entity = plain ? nullptr : Entity(*at);
    const size_t bytes = entity != nullptr ? std::strlen(entity) : CharacterBytes(at);
    if (used + bytes >= r->size) break;
    std::memcpy(r->text + used, entity != nullptr ? entity : at, bytes);
    used += bytes;
    at += entity != nullptr ? 1 : bytes;
  }
  r->text[used] = '\0';
}

uint32_t PrvGetInfoColumns_OBJ_PUR_ROOT(void* request) {
  auto* r = static_cast<DTB_COLUMN_LIST_REQUEST*>(request);
  for (const InfoColumn& c : kRootColumns)
    SUP_IGNORE_STATUS(PrvAddInfoColumn(r, c.id, c.flag, c.width));
  return SVC_OK;
}

uint32_t PrvGetColumnData_OBJ_PUR_ROOT(void* request) {
  auto* r = static_cast<DTB_COLUMN_REQUEST*>(request);
  if (r == nullptr || r->object == nullptr || r->text == nullptr || r->size == 0) return SVC_OK;
  const _tagDTBOBJECT& o = *r->object;
  r->text[0] = '\0';
  switch (r->columnId) {
    case COLUMN_NAME:
      PutText(r, o.name);
      break;
    case COLUMN_CLASS_NAME:
      PutText(r, SvcGetMessagePtr(o.msgIdClassName));
      break;
    case COLUMN_DATA_SIZE:
      PutSize(r);
      break;
    case COLUMN_ACCESS_TIME:
      EntColumnOutputDate(r, o.accessTime);
      break;
    case COLUMN_MODIFY_TIME:
      EntColumnOutputDate(r, o.modifyTime);
      break;
    case COLUMN_CREATE_TIME:
      EntColumnOutputDate(r, o.createTime);
      break;
    case COLUMN_PATH:
      PutPath(r);
      break;
    default:
      break;
  }
  return SVC_OK;
}
