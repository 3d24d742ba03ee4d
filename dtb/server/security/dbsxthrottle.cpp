// Digest slots and the failure table of logins (dbsxthrottle_int.h).
//
// The table is an open-addressed hash of DTB_LOGIN_FAILURE_SLOTS entries under the failure
// lock: a key is looked for in a window of kProbe slots from its hash, and a new key takes the
// window's free slot or the one whose last failure is oldest, so the table never grows.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "dbsx_int.h"
#include "dbsxthrottle_int.h"
#include "sup/bytes.h"
#include "sup/connection.h"
#include "sup/lockguard.h"
#include "sup/netaddr.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/thread.h"

namespace {

constexpr uint32_t kProbe = 8;
constexpr uint32_t kKeyBytes = 32;
static_assert(sizeof(DTB_LOGIN_FAILURE::key) == kKeyBytes);

// A name is at most 255 bytes; an address is its 32 bytes and its family.
constexpr size_t kKeyTextBytes = 256;

// The key of a kind and its bytes. A digest that cannot be made leaves the kind alone, so
// such keys share one entry and still count.
void Digest(char kind, const uint8_t* bytes, size_t length, uint8_t* key) {
  uint8_t text[kKeyTextBytes + 1];
  length = std::min(length, kKeyTextBytes);
  text[0] = static_cast<uint8_t>(kind);
  std::memcpy(text + 1, bytes, length);
  unsigned int size = kKeyBytes;
  if (EVP_Digest(text, length + 1, key, &size, EVP_sha256(), nullptr) != 1) {
    std::memset(key, 0, kKeyBytes);
    key[0] = static_cast<uint8_t>(kind);
  }
}

bool Forgotten(const DTB_LOGIN_FAILURE& entry, uint64_t now) {
  return entry.failures == 0 || now - entry.lastMs >= DTB_LOGIN_FAILURE_MEMORY_MS;
}

// Whether `entry` is a better slot to give a new key than `spare`: a forgotten one first,
// else the one whose last failure is oldest.
bool Better(const DTB_LOGIN_FAILURE& entry, const DTB_LOGIN_FAILURE& spare, uint64_t now) {
  if (Forgotten(spare, now)) return false;
  return Forgotten(entry, now) || entry.lastMs < spare.lastMs;
}

// The key's entry; with `make`, a slot of its window is given to it when it has none.
DTB_LOGIN_FAILURE* Entry(const uint8_t* key, uint64_t now, bool make) {
  DTB_LOGIN_FAILURE* table = DtbGlobals().loginFailures;
  const uint32_t start = bytes::GetU32(key) % DTB_LOGIN_FAILURE_SLOTS;
  DTB_LOGIN_FAILURE* spare = nullptr;
  for (uint32_t i = 0; i < kProbe; ++i) {
    DTB_LOGIN_FAILURE* entry = &table[(start + i) % DTB_LOGIN_FAILURE_SLOTS];
    if (entry->failures != 0 && std::memcmp(entry->key, key, kKeyBytes) == 0) return entry;
    if (spare == nullptr || Better(*entry, *spare, now)) spare = entry;
  }
  if (!make) return nullptr;
  std::memcpy(spare->key, key, kKeyBytes);
  spare->failures = 0;
  spare->lastMs = now;
  return spare;
}

uint32_t CountFailure(const uint8_t* key, uint64_t now) {
  DTB_LOGIN_FAILURE* entry = Entry(key, now, true);
  if (Forgotten(*entry, now)) entry->failures = 0;
  if (entry->failures < UINT32_MAX) ++entry->failures;
  entry->lastMs = now;
  return entry->failures;
}

void Forget(const uint8_t* key, uint64_t now) {
  DTB_LOGIN_FAILURE* entry = Entry(key, now, false);
  if (entry != nullptr) std::memset(entry, 0, sizeof(*entry));
}

}  // namespace

uint32_t PrvLoginFailureWaitMs(uint32_t failures) {
  if (failures <= DTB_LOGIN_FREE_FAILURES) return 0;
  const uint32_t doublings = failures - DTB_LOGIN_FREE_FAILURES - 1;
  if (doublings >= 5) return DTB_LOGIN_LAST_WAIT_MS;
  return std::min<uint32_t>(DTB_LOGIN_FIRST_WAIT_MS << doublings, DTB_LOGIN_LAST_WAIT_MS);
}

void PrvGetLoginKeys(SVC_HANDLE connection, const char* name, DTB_LOGIN_KEYS* keys) {
  *keys = DTB_LOGIN_KEYS{};
  _tagSYSADR address{};
  keys->hasAddress = SvcGetConnectionAddress(connection, &address) == SVC_OK && address.family != 0;
  if (keys->hasAddress) {
    uint8_t raw[sizeof(address.address) + 4];
    std::memcpy(raw, address.address, sizeof(address.address));
    bytes::PutU32(raw + sizeof(address.address), address.family);
    Digest('A', raw, sizeof(raw), keys->address);
  }
  uint8_t folded[kKeyTextBytes] = {};
  const size_t length = strnlen(name, kKeyTextBytes);
  for (size_t i = 0; i < length; ++i) {
    folded[i] = static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  Digest('U', folded, length, keys->user);
}

uint32_t PrvNoteLoginFailure(const DTB_LOGIN_KEYS& keys) {
  DTB_GLOBALS& g = DtbGlobals();
  if (g.failureLock == 0) return 0;
  const uint64_t now = PrvGetKernelMilliseconds();
  uint32_t failures = 0;
  {
    SvcLockGuard lock(g.failureLock, g.pFailureLock);
    if (!lock.held()) return 0;
    failures = CountFailure(keys.user, now);
    if (keys.hasAddress) failures = std::max(failures, CountFailure(keys.address, now));
  }
  return PrvLoginFailureWaitMs(failures);
}

void PrvNoteLoginSuccess(const DTB_LOGIN_KEYS& keys) {
  DTB_GLOBALS& g = DtbGlobals();
  if (g.failureLock == 0) return;
  const uint64_t now = PrvGetKernelMilliseconds();
  SvcLockGuard lock(g.failureLock, g.pFailureLock);
  if (!lock.held()) return;
  Forget(keys.user, now);
  if (keys.hasAddress) Forget(keys.address, now);
}

PrvDigestSlot::PrvDigestSlot() : status_(SVC_NOT_READY) {
  const SVC_HANDLE slots = DtbGlobals().digestSlots;
  if (slots != 0) status_ = SvcWaitForEventTimeout(slots, DTB_DIGEST_SLOT_WAIT_MS);
}

PrvDigestSlot::~PrvDigestSlot() {
  if (status_ == SVC_OK) SUP_IGNORE_STATUS(SvcSignalEvent(DtbGlobals().digestSlots));
}
