// Handlers of the catalog root, the object that keeps the catalog-wide settings: the defaults
// of settings never written, the logs list filtered to what the caller may read, the barcode
// options kept in three stored parts, and the domain security word that the engine keeps in
// memory.
#include <cstring>

#include "dbsxclass_int.h"
#include "dbsxpage_int.h"
#include "dbsxroot_int.h"
#include "dbsxstore_int.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "sup/bytes.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace {

constexpr uint32_t kReadRight = 0x01;
// The port takes the four bytes just before the sender, so the sender begins at 260 and its 256
// bytes end at 516, which is DTB_ROOT_MAIL_BYTES.
constexpr uint32_t MAIL_PORT = 256;
constexpr uint32_t MAIL_SENDER = 260;
constexpr uint32_t MAIL_TEXT_BYTES = 256;
constexpr uint32_t kDefaultMailPort = 25;
constexpr char kConfiguration[] = "configuration";
constexpr char kMailSenderKey[] = "mailSender";
constexpr char kDefaultMailSender[] = "backup@localhost";
// The ids follow the 200 four-byte words: 4 * 200 = 800, and 800 + 16 * 200 = 4000, the full
// DTB_ROOT_LOGS_BYTES.
constexpr uint32_t LOGS_IDS = 800;
constexpr uint32_t kOsWindows = 1;
constexpr uint32_t kOsLinux = 3;

// Stored parts of the barcode options, in the record's order.
struct Part {
  uint32_t propertyId;
  uint32_t offset;
  uint32_t bytes;
};
// The parts must adjoin, each starting where the one before ends (0 + 4 = 4, 4 + 4072 = 4076),
// because both barcode handlers check only the total length before using these offsets.
constexpr Part kBarcodeParts[] = {
    {DTB_ROOT_BARCODE_HEAD, 0, 4},
    {DTB_ROOT_BARCODE_BODY, 4, 4072},
    {DTB_ROOT_BARCODE_TAIL, 4076, 4072},
};
static_assert(4076 + 4072 == DTB_ROOT_BARCODE_BYTES);

// A word that does not fit whole in the caller's buffer is skipped without an error, so a default
// may be filled in part: with 4 bytes, LimitsDefault sets its first word and leaves out the
// second.
void PutWord(DTB_PROPERTY_CALL* call, uint32_t offset, uint32_t value) {
  if (call->length >= offset + 4)
    bytes::PutU32(static_cast<uint8_t*>(call->buffer) + offset, value);
}

void MailDefault(DTB_PROPERTY_CALL* call) {
  PutWord(call, MAIL_PORT, kDefaultMailPort);
  // The sender is written only when its whole field fits. A buffer of 260 bytes therefore gets the
  // port alone.
  if (call->length < MAIL_SENDER + MAIL_TEXT_BYTES) return;
  char* sender = static_cast<char*>(call->buffer) + MAIL_SENDER;
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) == SVC_OK) {
    SUP_IGNORE_STATUS(SvcGetProfileString(profile, kConfiguration, kMailSenderKey,
                                          kDefaultMailSender, MAIL_TEXT_BYTES, sender));
    SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  } else {
    // sizeof counts the terminating zero, so the copied text is a complete string.
    std::memcpy(sender, kDefaultMailSender, sizeof kDefaultMailSender);
  }
}

void LimitsDefault(DTB_PROPERTY_CALL* call) {
  PutWord(call, 0, 100);
  PutWord(call, 4, 4);
}

// The word at offset 4 is not set here and keeps what the buffer held.
void UpgradeDefault(DTB_PROPERTY_CALL* call) {
  PutWord(call, 0, 1);
  PutWord(call, 8, 5);
}

void NodesDefault(DTB_PROPERTY_CALL* call) {
  for (uint32_t word = 0; word < 4; ++word) PutWord(call, 4 * word, 1);
}

// Writes nothing, so the default is the buffer as it stood before the call. The table still needs
// a function here, since the entry's presence is what sends the property through
// PrvGetPropertyOrDefault.
void ZeroDefault(DTB_PROPERTY_CALL*) {}

struct Default {
  uint32_t propertyId;
  void (*fill)(DTB_PROPERTY_CALL* call);
};
// A property listed here is read with a fallback, while one that is missing goes straight to the
// base class. Each id should appear once, as the lookup stops at the first match.
constexpr Default kDefaults[] = {
    {DTB_ROOT_MAIL, MailDefault},       {DTB_ROOT_LIMITS, LimitsDefault},
    {DTB_ROOT_UPGRADE, UpgradeDefault}, {DTB_ROOT_NODES, NodesDefault},
    {DTB_ROOT_SETTING_2B, ZeroDefault}, {DTB_ROOT_DOMAIN_SECURITY, ZeroDefault},
    {DTB_ROOT_SETTING_2D, ZeroDefault},
};

uint32_t Base(DTB_PROPERTY_CALL* call) {
  return PrvCallBaseClass(CNT_ROOT, dtb_slot::GET_PROPERTY, call);
}

uint32_t BasePut(DTB_PUT_CALL* call) {
  return PrvCallBaseClass(CNT_ROOT, dtb_slot::PUT_PROPERTY, call);
}

// An entry stays when its object exists, the caller can read it, and the object grants the
// caller the read right; the kept entries close up to the front.
uint32_t FilterLogs(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  // The loop below reads all 200 entries at fixed offsets, so a shorter buffer is turned away
  // before anything is read into it.
  if (call->length < DTB_ROOT_LOGS_BYTES) return SVC_BAD_ARGUMENT;
  const uint32_t status = Base(call);
  if (status != SVC_OK) return status;
  auto* d = static_cast<uint8_t*>(call->buffer);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < DTB_ROOT_LOGS_ENTRIES; ++i) {
    const uint32_t word = bytes::GetU32(d + 4 * i);
    const SVC_GUID id = DtbGetObjectId(d + LOGS_IDS + 16 * i);
    if (EntCheckObjectId(&id) != SVC_OK) continue;
    _tagDTBOBJECT object{};
    // An object that cannot be read drops its own entry and does not fail the whole list.
    if (DtbClsGetObject(call->request, &id, 0, &object) != SVC_OK) continue;
    if ((object.rights & kReadRight) == 0) continue;
    // The word and the id move together. Since kept is never above i, the copy cannot overwrite an
    // entry that is still to be examined: if 0 and 2 stay and 1 goes, entry 2 lands in slot 1.
    bytes::PutU32(d + 4 * kept, word);
    DtbPutObjectId(d + LOGS_IDS + 16 * kept, id);
    ++kept;
  }
  // Clears the stale copies behind the kept entries, so that dropped ids do not reach the caller.
  // With 3 kept, 197 words from byte 12 and 197 ids from byte 848 become zero.
  std::memset(d + 4 * kept, 0, 4 * (DTB_ROOT_LOGS_ENTRIES - kept));
  std::memset(d + LOGS_IDS + 16 * kept, 0, 16 * (DTB_ROOT_LOGS_ENTRIES - kept));
  return SVC_OK;
}

uint32_t GetBarcode(DTB_PROPERTY_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < DTB_ROOT_BARCODE_BYTES) return SVC_BAD_ARGUMENT;
  auto* d = static_cast<uint8_t*>(call->buffer);
  // Each part is read under its own property id, none of which is DTB_ROOT_BARCODE, so these reads
  // cannot come back to this function. The first failure ends the loop with the earlier parts
  // already in the buffer.
  for (const Part& part : kBarcodeParts) {
    const uint32_t status = DtbClsGetProperty(call->request, call->objectId, part.propertyId,
                                              part.bytes, call->options, d + part.offset);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PutBarcode(const DTB_PUT_CALL* call) SUP_REQUIRES(PrvDatabaseLock()) {
  if (call->length < DTB_ROOT_BARCODE_BYTES) return SVC_BAD_ARGUMENT;
  const auto* d = static_cast<const uint8_t*>(call->data);
  // Parts are stored one after another and the first failure is returned. This function does not
  // undo the parts written before it.
  for (const Part& part : kBarcodeParts) {
    const uint32_t status = DtbClsPutProperty(call->request, call->objectId, part.propertyId,
                                              part.bytes, call->options, d + part.offset);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Asked both when the pages are listed and when DTB_ROOT_NODES is read, so a host that does not
// offer the page also refuses the property.
bool ServesNodeSettings() {
  const uint32_t osClass = SvcGetOSClass();
  return osClass == kOsWindows || osClass == kOsLinux;
}

}  // namespace

// The domain settings are a supervisor's pages; the logs list is everyone's, read-only.
uint32_t PrvGetPages_CNT_ROOT(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  const uint32_t status = PrvCallBaseClass(CNT_ROOT, dtb_slot::GET_PAGES, call);
  if (status != SVC_OK) return status;
  DTBPAGE* pages = call->pages;
  const uint32_t mode = call->pageFlag;
  if ((call->rights & DTB_RIGHT_SUPERVISOR) != 0) {
    // Ignored statuses mean that a page that could not be added does not fail the request or keep
    // the later ones from being tried.
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, 0, DTB_ROOT_MAIL));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, 0, DTB_ROOT_UPGRADE));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_ROOT_BARCODE));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_ROOT_LIMITS));
    if (ServesNodeSettings()) SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_ROOT_NODES));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_ROOT_SETTING_2B));
    SUP_IGNORE_STATUS(DtbClsAddPage(pages, mode, DTB_ROOT_DOMAIN_SECURITY));
  }
  // Added outside the supervisor check because FilterLogs cuts the list down to the caller's own
  // rights when it is read.
  SUP_IGNORE_STATUS(DtbClsAddPage(pages, DTB_PAGE_FLAG, DTB_ROOT_LOGS));
  return SVC_OK;
}

uint32_t PrvGetProperty_CNT_ROOT(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  switch (call->propertyId) {
    case DTB_ROOT_LOGS:
      return FilterLogs(call);
    case DTB_ROOT_BARCODE:
      return GetBarcode(call);
    case DTB_ROOT_NODES:
      if (!ServesNodeSettings()) return DTB_STATUS_PROPERTY_REFUSED;
      break;
    default:
      break;
  }
  for (const Default& entry : kDefaults) {
    if (entry.propertyId == call->propertyId)
      return PrvGetPropertyOrDefault(CNT_ROOT, call, entry.fill);
  }
  return Base(call);
}

uint32_t PrvPutProperty_CNT_ROOT(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  // The combined record is never stored under its own id, so it must branch off before the base
  // class's put.
  if (call->propertyId == DTB_ROOT_BARCODE) return PutBarcode(call);
  // The base class stores the value first, so a failed put leaves the word in memory as it was.
  const uint32_t status = BasePut(call);
  if (status != SVC_OK || call->propertyId != DTB_ROOT_DOMAIN_SECURITY) return status;
  // Data shorter than a word leaves the word in memory unchanged, though the put still reports
  // success.
  if (call->length >= 4)
    DtbGlobals().domainSecuritySettings.store(
        bytes::GetU32(static_cast<const uint8_t*>(call->data)));
  return SVC_OK;
}
