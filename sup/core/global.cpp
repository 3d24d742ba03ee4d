// The kernel global record and the product identity: the one static instance of each, the
// identity's values, the update-pack verification key and the process's fatal error.
#include <atomic>
#include <cstring>

#include "global_int.h"
#include "semaphore_int.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

// DER SubjectPublicKeyInfo of the maker's RSA update-signing key.
constexpr uint8_t kBuiltInPublicKey[] = {
    0x30, 0x82, 0x01, 0xb9, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01,
    0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0xa6, 0x00, 0x30, 0x82, 0x01, 0xa1, 0x02, 0x82, 0x01, 0x98,
    0x00, 0xd6, 0xe3, 0x93, 0xad, 0x96, 0xd3, 0x07, 0x45, 0x4f, 0x20, 0x4e, 0x74, 0x7b, 0x53, 0x55,
    0xb4, 0xb3, 0x29, 0x4d, 0x67, 0x90, 0x55, 0x7e, 0x7f, 0x79, 0x45, 0x90, 0xd7, 0x96, 0xc2, 0x2d,
    0x8a, 0x20, 0x98, 0x35, 0xca, 0x5b, 0x87, 0xb2, 0x88, 0x55, 0xa8, 0xa8, 0x8e, 0x45, 0x85, 0x06,
    0x10, 0x62, 0x4d, 0x31, 0x04, 0x58, 0x29, 0x89, 0x7c, 0xfc, 0xd5, 0x38, 0x0a, 0x94, 0xd2, 0x6e,
    0x23, 0x7a, 0x99, 0x57, 0x3e, 0xfc, 0xc2, 0x7f, 0x47, 0x62, 0xe7, 0xee, 0x1e, 0x6c, 0xe0, 0x4a,
    0xf5, 0x5f, 0xf8, 0x22, 0x1e, 0xd8, 0x92, 0x9f, 0x58, 0xd9, 0xe1, 0x8c, 0x73, 0x4c, 0x3a, 0x9f,
    0xc1, 0x2f, 0xe9, 0xae, 0xc1, 0xf9, 0xa0, 0xbe, 0x55, 0x7d, 0xc6, 0x87, 0xbf, 0x64, 0x7c, 0xf5,
    0x07, 0x3a, 0xdd, 0x21, 0x7d, 0x6c, 0x30, 0x5e, 0xcd, 0x8d, 0x69, 0x7a, 0x92, 0x23, 0x55, 0x07,
    0xc2, 0x78, 0xc4, 0xda, 0xd7, 0x8c, 0xf5, 0x26, 0x50, 0x7e, 0x79, 0x92, 0x36, 0x5e, 0xda, 0x5c,
    0x77, 0x93, 0x81, 0x91, 0x50, 0x24, 0x55, 0xd4, 0x32, 0x47, 0x2d, 0x75, 0x28, 0xaa, 0x5d, 0x25,
    0x03, 0x66, 0xf9, 0x58, 0x41, 0x25, 0x4e, 0x09, 0xc4, 0x86, 0x30, 0xc0, 0x6d, 0xaf, 0xf8, 0xc5,
    0xc8, 0xc4, 0x64, 0xa1, 0x87, 0x00, 0x7b, 0x18, 0xdb, 0x36, 0xfc, 0xa2, 0x24, 0x89, 0xfd, 0xf4,
    0x6b, 0x3c, 0x48, 0xba, 0xe9, 0xa4, 0x50, 0xfc, 0xe3, 0xba, 0xd0, 0xf7, 0x8c, 0x27, 0x1f, 0xbd,
    0x1a, 0x95, 0xcd, 0xa1, 0x1e, 0xe2, 0x2f, 0x84, 0x1c, 0x12, 0xc9, 0x8f, 0xd1, 0xce, 0xa2, 0x55,
    0xbc, 0x02, 0x55, 0x08, 0x34, 0x93, 0x41, 0x3b, 0x0f, 0x1c, 0xe6, 0xad, 0xdc, 0xcc, 0x0d, 0x3c,
    0xfe, 0xeb, 0x42, 0xe4, 0x81, 0x8e, 0xff, 0xff, 0x53, 0x61, 0x24, 0x6e, 0x2d, 0x50, 0x6e, 0x90,
    0xd3, 0x9c, 0xdb, 0x93, 0x82, 0x42, 0xb3, 0x5e, 0xbb, 0x06, 0xa5, 0x08, 0xde, 0x7e, 0xd0, 0xa0,
    0xc6, 0x66, 0x37, 0x3a, 0x6a, 0xee, 0x2e, 0x27, 0x3b, 0x0d, 0x56, 0x01, 0xb4, 0x34, 0x75, 0x77,
    0xbf, 0x38, 0x50, 0xe2, 0xc0, 0x42, 0xbd, 0x84, 0xfe, 0x0c, 0xab, 0xf5, 0x8c, 0x12, 0xc5, 0x06,
    0x82, 0x19, 0x6d, 0xb5, 0xd6, 0x8f, 0xc1, 0x0f, 0x4f, 0xc4, 0x62, 0xae, 0xa4, 0xc3, 0xde, 0xda,
    0xad, 0xd4, 0x20, 0x94, 0x8a, 0xc1, 0xeb, 0x70, 0xea, 0x53, 0xeb, 0xe6, 0x05, 0x66, 0x7c, 0x8e,
    0xe0, 0xa7, 0x46, 0xd3, 0x6c, 0xac, 0x8d, 0x1f, 0x10, 0xf7, 0x2f, 0x3e, 0xed, 0x13, 0x53, 0x6b,
    0xd5, 0xe4, 0x1a, 0xcf, 0x08, 0xbb, 0x17, 0x31, 0x75, 0xff, 0xed, 0x97, 0x31, 0x5e, 0x1c, 0xde,
    0x23, 0x8d, 0x3f, 0xd7, 0x9b, 0x5c, 0x70, 0xa0, 0x6e, 0x94, 0x6f, 0xe1, 0x9c, 0x78, 0x3e, 0x09,
    0x21, 0x27, 0x0e, 0xed, 0xbf, 0xd9, 0x64, 0x18, 0x62, 0xd4, 0x48, 0x18, 0x42, 0x49, 0xed, 0x70,
    0xbb, 0xc9, 0x89, 0x25, 0x56, 0x40, 0xff, 0xf1, 0x02, 0x03, 0x01, 0x00, 0x01};
static_assert(sizeof kBuiltInPublicKey == 445);

constinit _tagSVCGLOBALDATA g_globalData{};
constinit _tagOEMDATA g_oemData{};
enum : uint32_t { kOemEmpty = 0, kOemFilling = 1, kOemFilled = 2 };
constinit std::atomic<uint32_t> g_oemState{kOemEmpty};

struct PublicKeySetting {
  std::atomic<const uint8_t*> key;
  std::atomic<uint32_t> size;
  uint8_t replacement[PUBLIC_KEY_MAX_BYTES];
};

constinit PublicKeySetting g_publicKey{};

template <size_t N>
void Put(char (&field)[N], const char* text) {
  Utf8ncpy(field, text, N);
}

void FillNames(_tagOEMDATA& d) {
  Put(d.buildDate, "01-Sep-2010");
  Put(d.mfg, "Marlov Networks, Inc.");
  Put(d.mfgRegistry, "Korrin Labs, Inc.");
  Put(d.mfgshort, "Marlov Networks, Inc.");
  Put(d.product, "Korrin Server Backup");
  Put(d.productNameOld, "Korrin Backup");
  Put(d.productRegistry, "Korrin Backup");
  Put(d.programGroup, "Marlov");
  Put(d.mfgAlias, "Marlov");
  Put(d.mfgLower, "marlov");
  Put(d.mfgDirName, "marlov");
  Put(d.productAlias, "Korrin Server Backup");
  Put(d.productLower, "korrinserverbackup");
  Put(d.productDirName, "korrinserverbackup");
  Put(d.productShort, "Korrin Backup");
  Put(d.productShortLower, "korrinbackup");
  Put(d.productShortDir, "korrinbackup");
  Put(d.serviceName, "KRBackup");
  Put(d.prefix, "kr");
  Put(d.oldprefix, "rk");
  Put(d.tracefile, "krtrace");
  Put(d.inifile, "krconfig.ini");
  Put(d.languageName, "English");
  Put(d.defaultLngId, "eng");
  Put(d.verdate, "");
  Put(d.copyright1, "Copyright (c) 2010 Marlov Networks, Inc. All rights reserved.");
  Put(d.copyright2, "Portions of this product are licensed from third parties.");
}

void FillContacts(_tagOEMDATA& d) {
  Put(d.supportphone, "+1-555-0100");
  Put(d.supportemail, "support@marlov.example");
  Put(d.salesphone, "+1-555-0101");
  Put(d.salesemail, "sales@marlov.example");
  Put(d.website, "http://www.marlov.example");
  Put(d.websupport, "$website$/support");
  Put(d.webDocumentation, "$website$/documentation");
  Put(d.webinventory, "");
  Put(d.webupdate, "$website$/downloads/update/server-backup");
  Put(d.webupgrade, "$website$/products/server-backup");
}

void FillVersion(_tagOEMDATA& d) {
  Put(d.updateServer, "update.marlov.example:80");
  // The product has no statistics service of its own: an administrator names one.
  Put(d.statisticsServerDefault, "");
  d.vermajor = 8;
  d.verminor = 900;
  Put(d.servicepack, "");
  Put(d.quickaccess, "Quick Access");
  Put(d.producttv, "Korrin Trovel");
  Put(d.prefixtv, "tv");
  Put(d.userguide, "$prefix$usr$lngid$.pdf");
  Put(d.userguideeng, "$prefix$usreng.pdf");
  d.defaultPort = 3817;
  Put(d.defaultBindTo, "");
  Put(d.releaseNotesServer, "http://releasenotes.marlov.example");
  d.usageStatistics = 1;
  d.editionCode = SVC_EDITION_PRODUCT;
}

// The record is zero from process start and filled once, so its padding and the contact block
// are clear before the values go in. The build number goes in last: a record with a build
// number is complete.
void FillIdentity() {
  _tagOEMDATA& d = g_oemData;
  FillNames(d);
  FillContacts(d);
  FillVersion(d);
  d.buildnumber = 59646;
}

}  // namespace

// The start-up fills the record before other threads run; a caller before start-up that races
// another waits for the first one's fill.
uint32_t PrvInitOEMInfo(void) {
  uint32_t state = g_oemState.load(std::memory_order_acquire);
  if (state == kOemFilled) return SVC_OK;
  if (state == kOemEmpty && g_oemState.compare_exchange_strong(state, kOemFilling)) {
    FillIdentity();
    g_oemState.store(kOemFilled, std::memory_order_release);
    g_oemState.notify_all();
    return SVC_OK;
  }
  while ((state = g_oemState.load(std::memory_order_acquire)) != kOemFilled) {
    g_oemState.wait(state, std::memory_order_acquire);
  }
  return SVC_OK;
}

_tagOEMDATA* PrvGetOEMData(void) {
  SUP_IGNORE_STATUS(PrvInitOEMInfo());
  return &g_oemData;
}

_tagOEMDATA* SvcGetOEMDataEx(void) {
  return PrvGetOEMData();
}

uint32_t SvcGetOEMData(_tagOEMDATA** data) {
  if (data == nullptr) return SVC_BAD_ARGUMENT;
  *data = PrvGetOEMData();
  return SVC_OK;
}

_tagSVCGLOBALDATA* SvcGetGlobalDataEx(void) {
  return &g_globalData;
}

uint32_t SvcGetGlobalData(_tagSVCGLOBALDATA** data) {
  if (data == nullptr) return SVC_BAD_ARGUMENT;
  *data = &g_globalData;
  return SVC_OK;
}

uint32_t SvcSetFatalError(uint32_t status) {
  if (status != SVC_OK) g_globalData.fatalError.store(status);
  return SVC_OK;
}

uint32_t SvcGetFatalError(void) {
  return g_globalData.fatalError.load();
}

uint32_t SvcIsDrMode(void) {
  return (g_globalData.startFlags.load() & SVC_START_DR_MODE) != 0 ? 1 : 0;
}

// The lock is held on a flag (a copy goes ahead without it), which the analysis cannot follow.
void PrvCopyGlobalText(const char* field, uint32_t size, char* text) SUP_NO_THREAD_SAFETY_ANALYSIS {
  SVC_SEMAPHORE* lock = &g_globalData.globalLock;
  bool locked = OsdWaitSemaphore(lock) == SVC_OK;
  Utf8ncpy(text, field, size);
  if (locked) PrvUnlockOrDie(lock);
}

const uint8_t* SvcGetPublicKey(void) {
  const uint8_t* key = g_publicKey.key.load();
  return key != nullptr ? key : kBuiltInPublicKey;
}

uint32_t SvcGetPublicKeySize(void) {
  return g_publicKey.key.load() != nullptr ? g_publicKey.size.load()
                                           : static_cast<uint32_t>(sizeof kBuiltInPublicKey);
}

uint32_t PrvSetPublicKey(const uint8_t* key, uint32_t size) {
  if (key == nullptr) {
    g_publicKey.key.store(nullptr);
    return SVC_OK;
  }
  if (size == 0 || size > PUBLIC_KEY_MAX_BYTES) return SVC_BAD_ARGUMENT;
  std::memcpy(g_publicKey.replacement, key, size);
  g_publicKey.size.store(size);
  g_publicKey.key.store(g_publicKey.replacement);
  return SVC_OK;
}
