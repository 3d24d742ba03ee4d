// Encryption of media on the client: the software algorithms the catalog's encryption driver
// objects offer, their records and display texts, the data modes and their names, and the
// codecs of the two records the catalog sends for them.
#include <cstring>
#include <iterator>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxtext_int.h"
#include "dtb/crypto.h"
#include "dtb/status.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/sysctl.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

enum : uint32_t {
  INFO_KIND = 0,
  INFO_LEVEL = 4,
  INFO_RESERVED = 8,
  INFO_ALGORITHM = 12,
  INFO_NAME = 16,
  MODE_AVAILABLE = 0,
  MODE_VALUE = 4,
  MODE_NAME = 8,
  NEXT_OPERATION = 0,
  NEXT_VIEW = 4,
  NEXT_CURSOR = 12,
  NEXT_ALGORITHM = DTB_CRS_DISPLAY_BYTES + 4,
  NEXT_FIRST = 0,
  NEXT_NEXT = 1,
};
static_assert(uint32_t{INFO_NAME} + DTB_CRS_NAME_BYTES == DTB_CRS_INFO_BYTES);
static_assert(uint32_t{MODE_NAME} + DTB_CRS_MODE_NAME_BYTES == DTB_CRS_MODE_ENTRY_BYTES);

constexpr uint32_t kMsgModeNone = Msg(0x02D7);
constexpr uint32_t kMsgModeSoftware = Msg(0x02D8);
constexpr uint32_t kMsgModeHardware = Msg(0x02D9);
constexpr uint32_t kMsgModeAutomatic = Msg(0x02DA);
constexpr uint32_t kMsgModeOther = Msg(0x02DB);
constexpr uint32_t kLevelTexts[DTB_CRS_LEVELS] = {Msg(0x02DF), Msg(0x02DC), Msg(0x02DD),
                                                  Msg(0x02DE)};
constexpr char kNameSeparator[] = ": ";

void CopyText(const char* source, uint32_t size, char* text) {
  if (size != 0) Utf8ncpy(text, source, size);
}

uint32_t NextAlgorithm(SVC_HANDLE view, uint64_t cursor, uint32_t operation, uint32_t size,
                       char* name, uint32_t* algorithmId) {
  uint8_t reply[DTB_CRS_NEXT_REPLY_BYTES];
  const uint32_t status = PrvRunViewRead(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    uint8_t body[DTB_CRS_NEXT_BODY_BYTES] = {};
    bytes::PutU32(body + NEXT_OPERATION, operation);
    bytes::PutU64(body + NEXT_VIEW, serverView);
    bytes::PutU64(body + NEXT_CURSOR, cursor);
    return PrvDtbRequest(connection, DTB_REQUEST_GET_NEXT_CRS, body, sizeof body,
                         {reply, sizeof reply, false});
  });
  if (status != SVC_OK) return status;
  reply[DTB_CRS_DISPLAY_BYTES - 1] = 0;
  if (name != nullptr) CopyText(reinterpret_cast<const char*>(reply), size, name);
  if (algorithmId != nullptr) *algorithmId = bytes::GetU32(reply + NEXT_ALGORITHM);
  return SVC_OK;
}

// The algorithm's name as a terminated text: the driver's field need not be.
void NameOf(const DTB_CRS_INFO& info, char (&name)[DTB_CRS_NAME_BYTES + 1]) {
  std::memcpy(name, info.name, DTB_CRS_NAME_BYTES);
  name[DTB_CRS_NAME_BYTES] = 0;
}

}  // namespace

uint32_t DtbClsPut_DTBCRSINFO(const DTB_CRS_INFO* record, uint32_t capacity, uint8_t* out) {
  if (record == nullptr || out == nullptr || capacity < DTB_CRS_INFO_BYTES) return SVC_BAD_ARGUMENT;
  bytes::PutU32(out + INFO_KIND, record->kind);
  bytes::PutU32(out + INFO_LEVEL, record->level);
  bytes::PutU32(out + INFO_RESERVED, record->reserved);
  bytes::PutU32(out + INFO_ALGORITHM, record->algorithmId);
  std::memcpy(out + INFO_NAME, record->name, DTB_CRS_NAME_BYTES);
  return SVC_OK;
}

uint32_t DtbClsGet_DTBCRSINFO(const uint8_t* in, uint32_t size, DTB_CRS_INFO* record) {
  if (in == nullptr || record == nullptr || size < DTB_CRS_INFO_BYTES) return SVC_BAD_ARGUMENT;
  record->kind = bytes::GetU32(in + INFO_KIND);
  record->level = bytes::GetU32(in + INFO_LEVEL);
  record->reserved = bytes::GetU32(in + INFO_RESERVED);
  record->algorithmId = bytes::GetU32(in + INFO_ALGORITHM);
  std::memcpy(record->name, in + INFO_NAME, DTB_CRS_NAME_BYTES);
  return SVC_OK;
}

uint32_t DtbClsPut_DTBCRSMODES(const DTB_CRS_MODE_CHOICE* record, uint32_t capacity, uint8_t* out) {
  if (record == nullptr || out == nullptr || capacity < DTB_CRS_MODE_CHOICE_BYTES)
    return SVC_BAD_ARGUMENT;
  for (const DTB_CRS_MODE_ENTRY& entry : record->entries) {
    if (std::memchr(entry.name, 0, sizeof entry.name) == nullptr) return SVC_DAMAGED;
  }
  for (uint32_t i = 0; i < DTB_CRS_MODES; ++i) {
    uint8_t* at = out + i * DTB_CRS_MODE_ENTRY_BYTES;
    bytes::PutU32(at + MODE_AVAILABLE, record->entries[i].available);
    bytes::PutU32(at + MODE_VALUE, record->entries[i].dataMode);
    std::memcpy(at + MODE_NAME, record->entries[i].name, DTB_CRS_MODE_NAME_BYTES);
  }
  return SVC_OK;
}

uint32_t DtbClsGet_DTBCRSMODES(const uint8_t* in, uint32_t size, DTB_CRS_MODE_CHOICE* record) {
  if (in == nullptr || record == nullptr || size < DTB_CRS_MODE_CHOICE_BYTES)
    return SVC_BAD_ARGUMENT;
  for (uint32_t i = 0; i < DTB_CRS_MODES; ++i) {
    if (std::memchr(in + i * DTB_CRS_MODE_ENTRY_BYTES + MODE_NAME, 0, DTB_CRS_MODE_NAME_BYTES) ==
        nullptr)
      return SVC_DAMAGED;
  }
  for (uint32_t i = 0; i < DTB_CRS_MODES; ++i) {
    const uint8_t* at = in + i * DTB_CRS_MODE_ENTRY_BYTES;
    record->entries[i].available = bytes::GetU32(at + MODE_AVAILABLE);
    record->entries[i].dataMode = bytes::GetU32(at + MODE_VALUE);
    std::memcpy(record->entries[i].name, at + MODE_NAME, DTB_CRS_MODE_NAME_BYTES);
  }
  return SVC_OK;
}

uint32_t EntCrsGetFirstSoftwareAlgorithm(SVC_HANDLE view, uint64_t cursor, uint32_t size,
                                         char* name, uint32_t* algorithmId) {
  return NextAlgorithm(view, cursor, NEXT_FIRST, size, name, algorithmId);
}

uint32_t EntCrsGetNextSoftwareAlgorithm(SVC_HANDLE view, uint64_t cursor, uint32_t size, char* name,
                                        uint32_t* algorithmId) {
  return NextAlgorithm(view, cursor, NEXT_NEXT, size, name, algorithmId);
}

uint32_t EntCrsGetAlgorithmInfo(SVC_HANDLE view, uint32_t algorithmId, DTB_CRS_INFO* info) {
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[DTB_CRS_INFO_BYTES];
  const uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t) {
    uint8_t body[4];
    bytes::PutU32(body, algorithmId);
    return PrvDtbRequest(connection, DTB_REQUEST_GET_CRS_INFO, body, sizeof body,
                         {reply, sizeof reply, false});
  });
  if (status != SVC_OK) return status;
  return DtbClsGet_DTBCRSINFO(reply, sizeof reply, info);
}

uint32_t EntCrsGetDataModeComboBoxOptionInfo(SVC_HANDLE view, DTB_CRS_MODE_CHOICE* choice) {
  if (choice == nullptr) return SVC_BAD_ARGUMENT;
  uint8_t reply[DTB_CRS_MODE_CHOICE_BYTES];
  const uint32_t status = PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t) {
    return PrvDtbRequest(connection, DTB_REQUEST_GET_CRS_DM_BOX_INFO, nullptr, 0,
                         {reply, sizeof reply, false});
  });
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcByteOrder_UI_COMBO_BOX_ENTRIES(DTB_CRS_MODES, reply));
  return DtbClsGet_DTBCRSMODES(reply, sizeof reply, choice);
}

uint32_t EntCrsMapCrsDataModeToName(uint32_t dataMode, uint32_t size, char* text) {
  if (text == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  uint32_t message = kMsgModeOther;
  switch (dataMode) {
    case DTB_CRS_MODE_NONE:
      message = kMsgModeNone;
      break;
    case DTB_CRS_MODE_SOFTWARE:
      message = kMsgModeSoftware;
      break;
    case DTB_CRS_MODE_HARDWARE:
      message = kMsgModeHardware;
      break;
    case DTB_CRS_MODE_AUTOMATIC:
      message = kMsgModeAutomatic;
      break;
    default:
      break;
  }
  CopyText(SvcGetMessagePtr(message), size, text);
  return SVC_OK;
}

uint32_t EntCrsMapCrsDataModeSoftwareAlgIdToName(SVC_HANDLE view, uint32_t dataMode,
                                                 uint32_t algorithmId, uint32_t size, char* text) {
  if (text == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  // The automatic mode has no algorithm of its own to name.
  if (dataMode == DTB_CRS_MODE_AUTOMATIC) {
    CopyText(SvcGetMessagePtr(kMsgModeOther), size, text);
    return SVC_OK;
  }
  if (dataMode != DTB_CRS_MODE_SOFTWARE) return EntCrsMapCrsDataModeToName(dataMode, size, text);
  DTB_CRS_INFO info{};
  const uint32_t status = EntCrsGetAlgorithmInfo(view, algorithmId, &info);
  if (status != SVC_OK) return status;
  return EntCrsGetDisplayName(&info, size, text);
}

uint32_t EntCrsGetSoftwareLevelString(uint32_t level, uint32_t size, char* text) {
  if (level >= DTB_CRS_LEVELS) return DTB_STATUS_CRS_LEVEL;
  if (text == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  CopyText(SvcGetMessagePtr(kLevelTexts[level]), size, text);
  return SVC_OK;
}

uint32_t EntCrsGetDisplayName(const DTB_CRS_INFO* info, uint32_t size, char* text) {
  if (info == nullptr || (text == nullptr && size != 0)) return SVC_BAD_ARGUMENT;
  const uint32_t status = EntCrsGetSoftwareLevelString(info->level, size, text);
  if (status != SVC_OK || size == 0) return status;
  char name[DTB_CRS_NAME_BYTES + 1];
  NameOf(*info, name);
  PrvAppendText(kNameSeparator, size, text);
  PrvAppendText(name, size, text);
  return SVC_OK;
}

uint32_t EntCrsGetDisplayNameFromMEDCTL(SVC_HANDLE view, const uint8_t* record, uint32_t size,
                                        char* text) {
  if (record == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t dataMode = bytes::GetU32(record + DTB_MEDCTL_DATA_MODE);
  if (dataMode != DTB_CRS_MODE_SOFTWARE) return EntCrsMapCrsDataModeToName(dataMode, size, text);
  DTB_CRS_INFO info{};
  const uint32_t status =
      EntCrsGetAlgorithmInfo(view, bytes::GetU32(record + DTB_MEDCTL_ALGORITHM), &info);
  if (status != SVC_OK) return status;
  return EntCrsGetDisplayName(&info, size, text);
}
