// Media choice of the mount code: the open mode, the rules a medium must pass, the encryption
// check, new media names, formatting and adding foreign media, and the media bookkeeping.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "dbsxmntmed_int.h"
#include "dbsxobj_int.h"
#include "dbsxstore_int.h"
#include "dcs/device.h"
#include "dtb/client.h"
#include "dtb/crypto.h"
#include "dtb/mediatag.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr char kMediaTag[] = "Dtb: Task media entry";
// Byte offsets into the raw control record. The readers below take a whole fixed-width field from
// them, so DTB_MEDIA_CONTROL_BYTES has to cover each offset plus the width of its field.
constexpr uint32_t kPassphraseAt = 1200;
constexpr uint32_t kHintAt = 1584;
constexpr uint32_t kNameLimit = DTB_MNT_MEDIA_NAME_BYTES - 1;  // bytes of a name, no terminator
// The low byte of a mode is a plain number to be compared, not a set of bits; the bits above it
// are flags that pass through the mode calculation unchanged.
constexpr uint32_t kMountModeMask = 0xFF;

using ControlRecord = DTB_MNT_CONTROL_RECORD;

// A passphrase field copied up to its terminator into a zeroed field of its whole width, so two
// equal texts compare equal whatever lay behind their terminators; wiped when it goes.
struct Passphrase {
  char text[DTB_MNT_PASSPHRASE_BYTES] = {};
  explicit Passphrase(const char* field) {
    // Stopping one byte short keeps the last byte zero even for a field that has no terminator.
    // Both sides of a comparison are cut the same way, so a full field still equals itself.
    for (uint32_t i = 0; i + 1 < sizeof text && field[i] != 0; ++i) text[i] = field[i];
  }
  // OPENSSL_cleanse rather than memset, because a compiler may drop a memset on an object that is
  // about to go.
  ~Passphrase() { OPENSSL_cleanse(text, sizeof text); }
};

// Tells whether an optional id was given at all; the callers use it for the requested medium and
// for the media folder.
bool IsNamed(const SVC_GUID& id) {
  return EntCheckObjectId(&id) == SVC_OK;
}

// The visits run under the caller's locks; a visit that needs one says so, checked in its body.
template <typename Visit>
void ForEachMedia(const DTBMNT_CTX* context, Visit visit) SUP_NO_THREAD_SAFETY_ANALYSIS {
  if (context->mediaList == nullptr) return;
  // The visit returns false to stop the walk. The next pointer is read after the visit, so a visit
  // must not unlink or free the entry it is handed.
  for (SVC_LIST_ITEM* at = context->mediaList->list.first; at != nullptr; at = at->next) {
    // The cast holds as long as the list item is the very first member of DTBTSK_MEDIA.
    if (!visit(*reinterpret_cast<DTBTSK_MEDIA*>(at))) return;
  }
}

// The length of `text` cut to at most `limit` bytes after a whole UTF-8 character; no more than
// `limit` + 1 bytes are read, so a full field without its terminator is cut too.
uint32_t WholeCharacterLength(const char* text, uint32_t limit) {
  uint32_t length = static_cast<uint32_t>(strnlen(text, size_t{limit} + 1));
  if (length <= limit) return length;
  // text[length] is the first byte that would be dropped. If it is a continuation byte, the cut
  // falls inside a character and moves back to that character's lead byte. With the bytes 61 62 C3
  // A9 and limit 3, A9 is a continuation byte, length becomes 2, C3 is not one, and "ab" is kept.
  length = limit;
  while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

// base, cut so that base and suffix fit `limit` bytes, then the suffix.
void Candidate(const char* base, const char* suffix, uint32_t limit, char* name) {
  // The suffix must not be longer than limit, since the subtraction is unsigned. With limit 10 and
  // suffix ":12", room is 7, so the base "WeeklySet" gives "WeeklyS:12". The name buffer needs
  // limit + 1 bytes.
  const uint32_t room = limit - static_cast<uint32_t>(std::strlen(suffix));
  const uint32_t kept = WholeCharacterLength(base, room);
  std::memcpy(name, base, kept);
  std::strcpy(name + kept, suffix);
}

// The text of a field of `size` bytes, cut after a whole character where it fills the field.
void CopyWholeCharacters(const char* field, uint32_t size, char* text) {
  // One byte of the field's width is held back for the terminator written below.
  const uint32_t kept = WholeCharacterLength(field, size - 1);
  std::memcpy(text, field, kept);
  text[kept] = '\0';
}

const char* MediaName(const DTBTSK_MEDIA* entry) {
  return entry != nullptr ? entry->head.name : "";
}

}  // namespace

void PrvMNTSetMediaTexts(DTBMNT_CTX* context, const char* baseName, const char* text) {
  // The width of the destination also bounds the read, so each source must be at least that wide
  // or end in a terminator before then.
  CopyWholeCharacters(baseName, sizeof context->mediaBaseName, context->mediaBaseName);
  CopyWholeCharacters(text, sizeof context->mediaText, context->mediaText);
}

const DTBMNT_RULES* PrvMNTRulesOf(const DTBMNT_CTX* context, const DTBTSK_DEVICE* device) {
  // The device's own rules replace the context's as a whole; the two are not merged field by
  // field. A null device gets the context's rules.
  return device != nullptr && device->rules != nullptr ? device->rules : &context->rules;
}

const DTBMNT_ENCRYPTION* PrvMNTEncryptionOf(const DTBMNT_CTX* context,
                                            const DTBTSK_DEVICE* device) {
  return device != nullptr && device->encryption != nullptr ? device->encryption
                                                            : &context->encryption;
}

DTBTSK_MEDIA* PrvMNTFindMedia(const DTBMNT_CTX* context, const SVC_GUID* mediaId) {
  // A missing list and a null id are both answered like an unknown medium. The entry handed out
  // still belongs to the list and may be changed by the caller, although the context is const.
  if (context->mediaList == nullptr || mediaId == nullptr) return nullptr;
  void* item = nullptr;
  if (SvcFindTaggedItemInLockedList(context->mediaList, mediaId, &item) != SVC_OK) return nullptr;
  return static_cast<DTBTSK_MEDIA*>(item);
}

// ---- Open mode ----

uint32_t PrvMNTGetDeviceOpenModeLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                       const DTBTSK_MEDIA* entry, uint32_t* mode) {
  const uint32_t mount = context->mode & kMountModeMask;
  // Without an entry the medium counts as neither formatted by the task nor taken unlisted.
  const uint32_t state = entry != nullptr ? entry->state : 0;
  const bool formatted = (state & DTB_MEDIA_FORMATTED) != 0;
  uint32_t result = 0;
  // Reading takes none of the option flags added below, just the upper bits of the context's mode.
  if (mount == DTB_MNT_OPEN_READ) {
    result = DTB_MNT_OPEN_READ;
  } else if (mount <= DTB_MNT_OPEN_OVERWRITE) {
    // A mount mode of 0 leaves the choice to the write mode in the options; 2 and 3 ask for append
    // or overwrite directly.
    if (mount == 0) {
      uint32_t write = context->options & DTB_MNT_OPTION_WRITE_MODE;
      // Append first means that the device's first open appends and later ones overwrite. With
      // openCount 0, write becomes 0 and the result is append; with openCount 1 an unformatted
      // medium is overwritten.
      if (write == DTB_MNT_WRITE_APPEND_FIRST)
        write = device->openCount != 0 ? uint32_t{DTB_MNT_WRITE_OVERWRITE} : 0;
      // A medium that was taken although it was not listed is appended to, whatever the write mode
      // says. This must follow the append-first step, which could otherwise turn it back into an
      // overwrite.
      if ((state & DTB_MEDIA_UNLISTED_TAKEN) != 0) write = 0;
      // A medium this task has formatted is appended to even when the job overwrites; a second
      // overwrite would destroy what the task has already written there.
      result = !formatted && write == DTB_MNT_WRITE_OVERWRITE ? DTB_MNT_OPEN_OVERWRITE
                                                              : DTB_MNT_OPEN_APPEND;
    } else {
      result = formatted ? DTB_MNT_OPEN_APPEND : context->mode;
    }
    // Write mode 2 on an unformatted medium, with neither option set, gives 3 | 0x80000 = 0x80003;
    // with the bootable option as well it is 0x180003.
    if ((context->options & DTB_MNT_OPTION_OPEN_FLAG) == 0) result |= DTB_MNT_OPEN_PLAIN;
    if ((context->options & DTB_MNT_OPTION_BOOTABLE) != 0) result |= DTB_MNT_OPEN_BOOTABLE;
  }
  // The upper bits are added for each mount mode, so callers must mask with kMountModeMask before
  // they compare the result with a mode.
  result |= context->mode & ~kMountModeMask;
  Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Computed write mode for %s:%s as %ld", device->head.name,
      MediaName(entry), static_cast<long>(result));
  *mode = result;
  return SVC_OK;
}

uint32_t PrvMNTGetDeviceOpenMode(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                 const DTBTSK_MEDIA* entry, uint32_t* mode) {
  PrvTaskGuard lock(context->task);
  return PrvMNTGetDeviceOpenModeLocked(context, device, entry, mode);
}

// ---- Compatibility ----

namespace {

// What the catalog said of a medium, asked with the task lock given up where the caller can:
// the task's connection serves one request at a time, and the request of another device
// thread of the task may be waiting in the catalog for the task lock.
struct MediaFacts {
  // Set when the medium is missing from the media list; a listed medium costs no object lookup.
  bool wantObject = false;
  bool objectKnown = false;
  _tagDTBOBJECT object{};
  bool flagsKnown = false;
  uint32_t flags = 0;
  bool removeFull = false;  // the stale full flag goes before the check goes on
};

// Returned by the check when it needs the catalog first; never leaves this file.
constexpr uint32_t kAskCatalog = 0xFFFFFFFEu;

uint32_t AskCatalog(DTBTASK* task, const SVC_GUID* mediaId, MediaFacts* facts) {
  // The removal comes first because the check asks for it once it already knows the flags. If the
  // catalog refuses, the whole check ends with that status.
  if (facts->removeFull) {
    facts->removeFull = false;
    const uint32_t status = EntRemoveMediaFlags(task->clientView, mediaId, DTB_MNT_CATALOG_FULL);
    if (status != SVC_OK) return status;
    // The local copy is cleared too and flagsKnown stays set, so the next pass sees a medium that
    // is not full and does not ask for the removal again.
    facts->flags &= ~uint32_t{DTB_MNT_CATALOG_FULL};
    return SVC_OK;
  }
  // One question a pass, in the order the check comes to them.
  if (facts->wantObject && !facts->objectKnown) {
    const uint32_t status = EntGetObject(task->clientView, mediaId, 0, &facts->object);
    if (status != SVC_OK) return status;
    facts->objectKnown = true;
    return SVC_OK;
  }
  if (!facts->flagsKnown) {
    const uint32_t status = EntGetMediaFlags(task->clientView, mediaId, &facts->flags);
    if (status != SVC_OK) return status;
    facts->flagsKnown = true;
  }
  return SVC_OK;
}

// Task lock held. kAskCatalog when it needs what `facts` does not hold yet: nothing was
// changed then, but for an unlisted medium that joined the list, which the next pass finds.
uint32_t CheckCompatible(DTBMNT_CTX* context, DTBTSK_DEVICE* device, const SVC_GUID* mediaId,
                         MediaFacts* facts) SUP_REQUIRES(context->task->pMutex) {
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  // The tests run in a fixed order and the first that fails gives the status: list membership,
  // task flags, skipped, used, expired, full, then requested medium. Callers act on the status, so
  // moving a test changes what is reported for a medium that fails several.
  const DTBMNT_RULES* rules = PrvMNTRulesOf(context, device);
  // Looked up afresh on each pass. Where the lock was given up for the catalog, an entry pointer
  // from the pass before might no longer hold.
  DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, mediaId);
  if (entry == nullptr) {
    if (rules->acceptUnlisted == 0) return DTB_MNT_UNLISTED_REFUSED;
    if (!facts->objectKnown) {
      // The object is needed for its name, which goes into the trace lines and the new list entry.
      facts->wantObject = true;
      return kAskCatalog;
    }
    const _tagDTBOBJECT& object = facts->object;
    const bool forceAppend = (context->options & DTB_MNT_OPTION_FORCE_APPEND) != 0;
    // An unlisted medium joins the list in two cases: the task reads, or force append is set and
    // the device is not in a loader. In a loader it is skipped; without force append another
    // medium is prompted for.
    if ((context->mode & kMountModeMask) != DTB_MNT_OPEN_READ) {
      if (!forceAppend) {
        Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Incorrect media %s, prompt for another", object.name);
        return DTB_MNT_PROMPT_OTHER;
      }
      if ((device->state & DTB_DEV_IN_LOADER) != 0) {
        Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Incorrect media %s, skipped", object.name);
        return DTB_MNT_MEDIA_SKIPPED;
      }
    }
    uint32_t status = PrvMNTAddMediaEntry(context, *mediaId, object.name, &entry);
    if (status != SVC_OK) return status;
    // Keeps the open mode at append for this medium when the mount mode is 0. The mark stays on
    // the entry, so later mode calculations see it as well.
    if (forceAppend) entry->state |= DTB_MEDIA_UNLISTED_TAKEN;
  }
  // Repeated on each pass, since the state of the task may have changed while the catalog was
  // asked.
  uint32_t status = DtbClsCheckLockedTaskFlags(task);
  if (status != SVC_OK) return status;
  if ((entry->state & DTB_MEDIA_SKIPPED) != 0) return DTB_MNT_MEDIA_SKIPPED;
  if (rules->useOnce != 0 && (entry->state & DTB_MEDIA_USED) != 0) {
    Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Media %s has already been used", entry->head.name);
    return DTB_MNT_MEDIA_USED;
  }
  // Asked this late so that a medium refused by the tests above costs no flag request.
  if (!facts->flagsKnown) return kAskCatalog;
  const uint32_t flags = facts->flags;
  uint32_t mode = 0;
  // The status is always SVC_OK. The mode is computed anew on each pass from the entry as it is
  // now.
  SUP_IGNORE_STATUS(PrvMNTGetDeviceOpenModeLocked(context, device, entry, &mode));
  const uint32_t low = mode & kMountModeMask;
  // Expiry counts against writing, append and overwrite alike; an expired medium can still be
  // read.
  if (low != DTB_MNT_OPEN_READ && (flags & DTB_MNT_CATALOG_EXPIRED) != 0) {
    Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Media %s has expired", entry->head.name);
    return DTB_MNT_MEDIA_EXPIRED;
  }
  // The full flag matters to append alone, since an overwrite does not add to the old contents. If
  // the task formatted the medium, the flag describes what was there before and is removed;
  // otherwise the caller gets the status of a medium that has run out of room.
  if (low == DTB_MNT_OPEN_APPEND && (flags & DTB_MNT_CATALOG_FULL) != 0) {
    if ((entry->state & DTB_MEDIA_FORMATTED) == 0) {
      Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Simulate EOM on full media %s", entry->head.name);
      return DTB_MNT_END_OF_MEDIA;
    }
    Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Not simulating EOM due to stale full flag on media %s",
        entry->head.name);
    facts->removeFull = true;
    return kAskCatalog;
  }
  // Without a requested medium in the rules this test is passed over.
  if (IsNamed(rules->requestedMedium) && !DtbSameObjectId(rules->requestedMedium, *mediaId))
    return DTB_MNT_OTHER_REQUESTED;
  Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Selected mode %ld on media %s", static_cast<long>(mode),
      entry->head.name);
  // Written on success alone; a refused medium leaves the device's earlier selected mode in place.
  device->selectedMode = mode;
  return SVC_OK;
}

// The check in passes, `decide` running one; what a pass asks for is asked between them. The
// passes run under the caller's locks, which `decide` says it needs.
template <typename Decide>
uint32_t CheckInPasses(DTBTASK* task, const SVC_GUID* mediaId,
                       Decide decide) SUP_NO_THREAD_SAFETY_ANALYSIS {
  // Kept across the passes, so an answer is fetched once. The object, the flags and the removal
  // are each asked for at most once, which bounds the loop at four passes. A formatted medium with
  // a stale full flag takes three: ask for flags, ask for removal, accept.
  MediaFacts facts;
  for (;;) {
    const uint32_t status = decide(&facts);
    if (status != kAskCatalog) return status;
    const uint32_t asked = AskCatalog(task, mediaId, &facts);
    if (asked != SVC_OK) return asked;
  }
}

}  // namespace

uint32_t LclMNTIsMediaCompatibleLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                       const SVC_GUID* mediaId) {
  // The lock is held by the caller throughout, so it also stays held during the catalog requests
  // between the passes.
  return CheckInPasses(context->task, mediaId,
                       [&](MediaFacts* facts) SUP_REQUIRES(context->task->pMutex) {
                         return CheckCompatible(context, device, mediaId, facts);
                       });
}

uint32_t LclMNTIsMediaCompatible(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                 const SVC_GUID* mediaId) {
  return CheckInPasses(context->task, mediaId, [&](MediaFacts* facts) {
    // The guard lives inside the lambda, so each pass takes the lock and gives it back before the
    // catalog is asked. Moving it outside would hold the lock across those requests.
    PrvTaskGuard lock(context->task);
    return CheckCompatible(context, device, mediaId, facts);
  });
}

uint32_t LclMNTIsMountedMediaCompatible(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  PrvTaskGuard lock(context->task);
  const DTBMNT_RULES* rules = PrvMNTRulesOf(context, device);
  // Works on the parameters already stored in the device, so they must have been read from the
  // present medium beforehand.
  const DCSMED& medium = device->parameters;
  if (rules->checkPredecessor != 0 &&
      !DtbSameObjectId(medium.mediaSetGuid, device->expectedPredecessor))
    return DTB_MNT_WRONG_PREDECESSOR;
  // A test of one bit, not of a revision number: the value 3 passes, while 5 has bit 0x2 clear and
  // is refused.
  if (rules->checkParameterFlag != 0 && (medium.headerRevision & DTB_MNT_PARAMETER_FLAG) == 0)
    return DTB_MNT_NO_PARAMETER_FLAG;
  return LclMNTAreCrsMediaParamsCompatible(context, device);
}

uint32_t LclMNTAreCrsMediaParamsCompatible(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &device->currentMedium);
  // A medium outside the list has no entry to judge and passes; list membership is decided in
  // CheckCompatible.
  if (entry == nullptr) return SVC_OK;
  uint32_t mode = 0;
  uint32_t status = PrvMNTGetDeviceOpenModeLocked(context, device, entry, &mode);
  if (status != SVC_OK) return status;
  // Encryption has to match for writing alone; a medium opened for reading is not held to the
  // job's settings.
  if ((mode & kMountModeMask) == DTB_MNT_OPEN_READ) return SVC_OK;
  const DTBMNT_ENCRYPTION* job = PrvMNTEncryptionOf(context, device);
  const uint32_t type = device->parameters.encryptionMode;
  const uint64_t algorithm = device->parameters.encryptionAlgorithm;
  // Automatic accepts software or hardware encryption but not an unencrypted medium. The algorithm
  // is compared for software only: a job of type 255 takes a type 2 medium with any algorithm, and
  // a type 1 medium only with its own.
  if (job->type == DTB_MNT_CRS_AUTOMATIC) {
    if (type != DTB_MNT_CRS_SOFTWARE && type != DTB_MNT_CRS_HARDWARE)
      return DTB_MNT_CRS_TYPE_MISMATCH;
    if (type == DTB_MNT_CRS_SOFTWARE && algorithm != job->algorithm)
      return DTB_MNT_CRS_ALGORITHM_MISMATCH;
  } else if (job->type != type) {
    return DTB_MNT_CRS_TYPE_MISMATCH;
  }
  if (job->type == DTB_MNT_CRS_SOFTWARE && type == DTB_MNT_CRS_SOFTWARE &&
      algorithm != job->algorithm)
    return DTB_MNT_CRS_ALGORITHM_MISMATCH;
  // After the type tests one side can be unencrypted only if both are, so there is no passphrase
  // to compare. Getting past this line means that both sides are encrypted.
  if (job->type == DTB_MNT_CRS_NONE || type == DTB_MNT_CRS_NONE) return SVC_OK;
  // The device controller hands out no key text: the medium's passphrase is the one the catalog
  // stores for it.
  ControlRecord stored;
  // The task lock is already held here and the database lock is taken inside it. Other code that
  // needs both has to keep that order.
  status = PrvMNTReadControlRecord(context->task, device->currentMedium, &stored);
  if (status != SVC_OK) return status;
  const Passphrase wanted(job->passphrase);
  const Passphrase found(reinterpret_cast<const char*>(stored.bytes + kPassphraseAt));
  // Compares the full zero-padded width in time that does not depend on where the texts differ.
  if (CRYPTO_memcmp(wanted.text, found.text, sizeof wanted.text) != 0)
    return DTB_MNT_CRS_PASSPHRASE_MISMATCH;
  return SVC_OK;
}

// ---- New media ----

namespace {

bool NameClaimed(const DTBMNT_CTX* context, const char* name) {
  // Claims of all devices of the task hang on this one chain, so the task lock must be held for
  // the walk. Names are compared byte for byte, case included.
  for (const DTBMNT_NAMING* at = context->naming; at != nullptr; at = at->next) {
    if (std::strcmp(at->name, name) == 0) return true;
  }
  return false;
}

}  // namespace

void LclMNTUnclaimMediaName(DTBMNT_CTX* context, DTBMNT_NAMING* claim) {
  // Walks the links rather than the nodes, so the first claim needs no special case. The claim is
  // matched by address, and one that was never linked is left alone; callers may therefore unclaim
  // without knowing whether a name was claimed.
  for (DTBMNT_NAMING** at = &context->naming; *at != nullptr; at = &(*at)->next) {
    if (*at == claim) {
      *at = claim->next;
      claim->next = nullptr;
      return;
    }
  }
}

uint32_t LclMNTBuildMediaName(DTBMNT_CTX* context, DTBTSK_DEVICE* device, uint32_t size, char* name,
                              DTBMNT_NAMING* claim) {
  // Size 0 would make the size - 1 below wrap around.
  if (size == 0) return SVC_BAD_ARGUMENT;
  DTBTASK* task = context->task;
  PrvTaskLockHeld(task);
  const DTBMNT_RULES* rules = PrvMNTRulesOf(context, device);
  const DTBTSK_MEDIA* current = PrvMNTFindMedia(context, &device->currentMedium);
  // The present name is kept if it contains the base name anywhere or if the rules do not rename.
  // With base "Weekly", a medium called "Weekly:3" keeps its name. No claim is made on this path.
  if (current != nullptr && (std::strstr(current->head.name, context->mediaBaseName) != nullptr ||
                             rules->renameOnOverwrite == 0)) {
    PrvCopyTextCut(current->head.name, size, name);
    return SVC_OK;
  }
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_MNT_STATE_NAMING));
  const uint32_t limit = size - 1 < kNameLimit ? size - 1 : kNameLimit;
  char base[DTB_MNT_MEDIA_NAME_BYTES] = {};
  PrvCopyTextCut(context->mediaBaseName, sizeof base, base);
  // Copied while the lock is still held, because the search below runs without it.
  const SVC_GUID folder = context->mediaFolder;
  char candidate[DTB_MNT_MEDIA_NAME_BYTES] = {};
  Candidate(base, "", limit, candidate);
  // Gives the lock up until the function returns and takes it back on each return path, as the
  // caller expects.
  PrvTaskUnlocked unlocked(task);
  while (true) {
    SVC_GUID found{};
    const uint32_t status =
        EntFindObject(task->clientView, &folder, candidate, DTB_MNT_FIND_BY_NAME, &found);
    // SVC_OK means the name is taken and SVC_NOT_FOUND that it is free in the catalog; other
    // answers end the search before a claim is made.
    if (status != SVC_OK && status != SVC_NOT_FOUND) return status;
    uint32_t number = 0;
    {
      // Devices of the task format at the same time: the counter is theirs together, and a
      // name another one formats under is not in the catalog until its format ends.
      PrvTaskGuard lock(task);
      // The claims are tested and the new one is linked under one hold of the lock. Between two
      // separate holds another device could choose the same name.
      if (status == SVC_NOT_FOUND && !NameClaimed(context, candidate)) {
        if (claim != nullptr) {
          std::memcpy(claim->name, candidate, sizeof claim->name);
          // The chain points into the caller's own object, which must stay alive until it is
          // unclaimed.
          claim->next = context->naming;
          context->naming = claim;
        }
        break;
      }
      // The counter belongs to the context and is not reset here, so a search goes on from the
      // last number used. With the counter at 4 and the plain base name taken, the next candidate
      // ends in ":5".
      number = ++context->nameCounter;
    }
    // Number 9999 is still tried; 10000 ends the search.
    if (number > DTB_MNT_MAX_NAME_NUMBER) return SVC_ALREADY_PRESENT;
    // A colon, at most ten digits and the terminator take 12 bytes, so the 16 are enough.
    char suffix[16] = {};
    std::snprintf(suffix, sizeof suffix, ":%u", number);
    // Built from the base each time, not from the last candidate, so suffixes do not pile up.
    Candidate(base, suffix, limit, candidate);
  }
  // Fits the caller's buffer, since limit is at most size - 1.
  std::memcpy(name, candidate, std::strlen(candidate) + 1);
  return SVC_OK;
}

uint32_t LclMNTFormatMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device, DTBTSK_MEDIA** entry) {
  DTBTASK* task = context->task;
  PrvTaskGuard lock(context->task);
  PrvTaskLockHeld(task);
  Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Formatting media in device %s", device->head.name);
  char name[DTB_MNT_MEDIA_NAME_BYTES] = {};
  // Linked into the context's chain by the name search, so it must be unlinked on each path before
  // this frame ends.
  DTBMNT_NAMING claim{};
  uint32_t status = LclMNTBuildMediaName(context, device, sizeof name, name, &claim);
  // The name search gave the lock up, so the task's flags are looked at again before the medium is
  // written.
  if (status == SVC_OK) status = DtbClsCheckLockedTaskFlags(task);
  if (status != SVC_OK) {
    LclMNTUnclaimMediaName(context, &claim);
    Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Error formatting device %s (%ld)", device->head.name,
        static_cast<long>(status));
    return status;
  }
  SUP_IGNORE_STATUS(DtbClsSetLockedTaskState(task, DTB_MNT_STATE_FORMATTING));
  const uint32_t argument = (context->options & DTB_MNT_OPTION_OPEN_FLAG) != 0 ? 1 : 2;
  uint32_t flags =
      (context->options & DTB_MNT_OPTION_BOOTABLE) != 0 ? uint32_t{DTB_MNT_FORMAT_BOOTABLE} : 0;
  if (PrvMNTRulesOf(context, device)->moveOnOverwrite != 0) flags |= DTB_MNT_FORMAT_MOVE;
  // Stays a pointer and is read after the lock is given up below, so the settings must neither
  // move nor be freed while the format runs. The handle, folder and predecessor are copied
  // instead.
  const DTBMNT_ENCRYPTION* encryption = PrvMNTEncryptionOf(context, device);
  const SVC_HANDLE handle = device->deviceHandle;
  const SVC_GUID folder = context->mediaFolder;
  const SVC_GUID predecessor = device->expectedPredecessor;
  SVC_GUID media{};
  {
    // The format runs without the task lock, so the task's other device threads can go on
    // meanwhile. The claim keeps them off this name until the catalog has it.
    PrvTaskUnlocked unlocked(task);
    status = EntDcsFormatMedia(handle, flags, DTB_MNT_FORMAT_DEFAULT, argument, encryption->type,
                               encryption->algorithm, encryption->passphrase, encryption->hint,
                               &folder, name, context->mediaText, &predecessor, &media);
  }
  // The medium stands in the catalog now, or the format failed.
  LclMNTUnclaimMediaName(context, &claim);
  DTBTSK_MEDIA* added = nullptr;
  if (status == SVC_OK) status = PrvMNTAddMediaEntry(context, media, name, &added);
  if (status != SVC_OK) {
    Msg(DTB_MNT_MEDIA_TRACE, "Mnt: Error formatting device %s (%ld)", device->head.name,
        static_cast<long>(status));
    return status;
  }
  // From here on the open mode for this medium is append unless the mount reads, and a full flag
  // in the catalog counts as stale.
  added->state |= DTB_MEDIA_FORMATTED;
  *entry = added;
  return SVC_OK;
}

uint32_t LclMNTReFormatMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device, DTBTSK_MEDIA* entry) {
  uint32_t mode = 0;
  SUP_IGNORE_STATUS(PrvMNTGetDeviceOpenMode(context, device, entry, &mode));
  if ((mode & kMountModeMask) != DTB_MNT_OPEN_OVERWRITE) return SVC_OK;
  {
    PrvTaskGuard lock(context->task);
    // The mode was computed under an earlier hold of the lock; another thread may have marked the
    // medium as formatted since.
    if ((entry->state & DTB_MEDIA_FORMATTED) != 0) return SVC_OK;
  }
  // The new entry is not passed on; it stays in the media list, where it is found by its id.
  DTBTSK_MEDIA* formatted = nullptr;
  return LclMNTFormatMedia(context, device, &formatted);
}

namespace {

// The steps of an add after the object exists; the caller deletes it when one fails.
uint32_t BindNewMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device, SVC_GUID* media) {
  DTBTASK* task = context->task;
  const DCSMED& medium = device->parameters;
  // Each step below runs only if the one before it succeeded, and the first failure is returned.
  uint32_t status = EntAssociateMediaUniqueId(task->clientView, media, &medium.mediaGuid);
  if (status == SVC_OK && medium.encryptionMode != DTB_MNT_CRS_NONE) {
    // The passphrase stored for the medium is the job's, while type and algorithm come from the
    // medium's own parameters.
    const DTBMNT_ENCRYPTION* encryption = PrvMNTEncryptionOf(context, device);
    // The device controller hands out no hint of a foreign medium: none is stored.
    status = EntAssociateMediaEncryptionSettings(task->clientView, media, medium.encryptionMode,
                                                 encryption->passphrase, "",
                                                 static_cast<uint32_t>(medium.encryptionAlgorithm));
  }
  // The medium is dismounted and mounted again after its unique id was tied to the new object, and
  // the binding comes last, on the fresh mount.
  if (status == SVC_OK) status = EntDcsDismountMedia(device->deviceHandle);
  // The mount answers the id the device controller now holds; ours stays the new object's.
  SVC_GUID mounted{};
  if (status == SVC_OK) status = EntDcsMountMedia(device->deviceHandle, &mounted);
  if (status == SVC_OK) status = EntDcsBindPhyMediaId(device->deviceHandle);
  return status;
}

}  // namespace

uint32_t LclMNTAddMediaToDatabase(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                  DTBTSK_MEDIA** entry) {
  DTBTASK* task = context->task;
  DCSMED medium{};
  uint32_t status = EntDcsGetMediaParameters(device->deviceHandle, &medium);
  if (status == SVC_OK) {
    // No key text is kept from the reply.
    OPENSSL_cleanse(medium.keyText, sizeof medium.keyText);
    // Both wipes come before the copy into the device below, so the device's parameters never hold
    // the key text.
    OPENSSL_cleanse(medium.password, sizeof medium.password);
    PrvTaskGuard lock(task);
    device->parameters = medium;
    // Tested whatever the rules say, unlike in LclMNTIsMountedMediaCompatible. The parameters are
    // already stored in the device by then, even if the medium is refused.
    if (!DtbSameObjectId(medium.mediaSetGuid, device->expectedPredecessor))
      status = DTB_MNT_WRONG_PREDECESSOR;
  }
  SVC_GUID parent = context->mediaFolder;
  // With no media folder set, the object goes below the fixed media home.
  if (status == SVC_OK && !IsNamed(parent))
    SUP_IGNORE_STATUS(EntGetFixedObjectId(DTB_MNT_MEDIA_HOME, &parent));
  SVC_GUID media{};
  // Marks that there is an object to delete; a failure before or in EntAddObject leaves nothing to
  // undo.
  bool created = false;
  if (status == SVC_OK) {
    _tagDTBOBJECT object{};
    object.classId = OBJ_MEDIA;
    PrvCopyTextCut(medium.name, sizeof object.name, object.name);
    status = EntAddObject(task->clientView, &parent, DTB_MNT_ADD_MEDIA, &object, &media);
    created = status == SVC_OK;
  }
  if (status == SVC_OK) status = BindNewMedia(context, device, &media);
  if (status == SVC_OK) {
    PrvTaskGuard lock(task);
    DTBTSK_MEDIA* added = nullptr;
    // The list entry comes last, so an object deleted after a failure never has an entry left in
    // the list.
    status = PrvMNTAddMediaEntry(context, media, medium.name, &added);
    if (status == SVC_OK) {
      added->creatingDevice = device->head.item.tag;
      *entry = added;
    }
  }
  // Each try that fails leaves no media object behind; its unique-id association goes with it.
  if (status != SVC_OK && created) SUP_IGNORE_STATUS(EntDeleteObject(task->clientView, &media, 0));
  // The status is ignored: the medium may already be dismounted if BindNewMedia stopped halfway,
  // and the caller should get the earlier result.
  SUP_IGNORE_STATUS(EntDcsDismountMedia(device->deviceHandle));
  return status;
}

// ---- Mounted and dismounted ----

uint32_t LclMNTSetMediaDeviceMounted(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, &device->currentMedium);
  // Returned before anything is changed, so neither device nor entry is left half marked as
  // mounted.
  if (entry == nullptr) return DTB_MNT_NOT_IN_LIST;
  device->state |= DTB_DEV_MOUNTED;
  entry->state |= DTB_MEDIA_MOUNTED;
  // The dismount relies on this pointer to find the entry, as it clears the device's current
  // medium.
  device->mountedEntry = entry;
  entry->encryptionType = device->parameters.encryptionMode;
  entry->encryptionAlgorithm = static_cast<uint32_t>(device->parameters.encryptionAlgorithm);
  // Cleared first, so a failed read below leaves an empty hint and not the one from an earlier
  // mount. That failure does not fail the mount.
  std::memset(entry->hint, 0, sizeof entry->hint);
  // The hint is the one the catalog stores for the medium; a medium it cannot read has none.
  ControlRecord stored;
  if (PrvMNTReadControlRecord(context->task, device->currentMedium, &stored) == SVC_OK)
    std::memcpy(entry->hint, stored.bytes + kHintAt, sizeof entry->hint);
  return SVC_OK;
}

uint32_t LclMNTSetMediaDeviceDismounted(DTBMNT_CTX*, DTBTSK_DEVICE* device) {
  // Must come before the next line, which wipes the id.
  device->lastDismounted = device->currentMedium;
  device->currentMedium = SVC_GUID{};
  // A device without a mounted entry is accepted; its other fields are reset all the same.
  if (device->mountedEntry != nullptr) device->mountedEntry->state &= ~DTB_MEDIA_MOUNTED;
  device->mountedEntry = nullptr;
  device->state &= ~DTB_DEV_MOUNTED;
  return SVC_OK;
}

uint32_t PrvMNTAddMediaEntry(DTBMNT_CTX* context, const SVC_GUID& mediaId, const char* name,
                             DTBTSK_MEDIA** entry) {
  void* item = nullptr;
  const uint32_t status =
      SvcAddTaggedItemToLockedListEx(context->mediaList, &mediaId, kMediaTag, &item);
  if (status != SVC_OK) return status;
  auto* media = static_cast<DTBTSK_MEDIA*>(item);
  media->head.classId = OBJ_MEDIA;
  // The name is cut to the entry's field. The list keeps ownership of the entry, and on failure
  // the caller's pointer is not touched.
  PrvCopyTextCut(name, sizeof media->head.name, media->head.name);
  *entry = media;
  return SVC_OK;
}

uint32_t PrvMNTReadControlRecord(DTBTASK* task, const SVC_GUID& mediaId,
                                 DTB_MNT_CONTROL_RECORD* record) {
  return PrvWithDatabaseLock([&]() SUP_REQUIRES(PrvDatabaseLock()) {
    // Fills the caller's record in place, so the record's own destructor wipes what was read here.
    return DtbClsGetProperty(&task->request, &mediaId, DTB_MEDIA_CONTROL_PROPERTY,
                             DTB_MEDIA_CONTROL_BYTES, 0, record->bytes);
  });
}

// ---- Bookkeeping ----

uint32_t PrvMNTIsMediaRunning(DTBMNT_CTX* context, const DTBTSK_MEDIA* entry) {
  PrvTaskGuard lock(context->task);
  return (entry->state & DTB_MEDIA_RUNNING) != 0 ? 1 : 0;
}

uint32_t PrvMNTAreAllMediaRunningLocked(DTBMNT_CTX* context, uint32_t) {
  // An empty or missing list answers 1, because no entry speaks against it. The walk stops at the
  // first medium that is not running.
  bool all = true;
  ForEachMedia(context, [&](const DTBTSK_MEDIA& media) {
    all = (media.state & DTB_MEDIA_RUNNING) != 0;
    return all;
  });
  return all ? 1 : 0;
}

uint32_t PrvMNTAreAllMediaRunning(DTBMNT_CTX* context, uint32_t ignored) {
  PrvTaskGuard lock(context->task);
  return PrvMNTAreAllMediaRunningLocked(context, ignored);
}

uint32_t PrvMNTHasMediaBeenUsed(DTBMNT_CTX* context, const DTBTSK_MEDIA* entry) {
  PrvTaskGuard lock(context->task);
  // One set bit of the mask is enough to count as used.
  return (entry->state & DTB_MEDIA_USED_MASK) != 0 ? 1 : 0;
}

uint32_t PrvMNTHasMediaBeenUsedById(DTBMNT_CTX* context, const SVC_GUID* mediaId) {
  PrvTaskGuard lock(context->task);
  const DTBTSK_MEDIA* entry = PrvMNTFindMedia(context, mediaId);
  // A medium that is not in the list counts as not used.
  return entry != nullptr && (entry->state & DTB_MEDIA_USED_MASK) != 0 ? 1 : 0;
}

uint32_t PrvMNTHaveAllMediaBeenUsedLocked(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  // If unlisted media are accepted, the list does not limit what may still come, so the answer is
  // 0 even when each listed medium has been used.
  if (PrvMNTRulesOf(context, device)->acceptUnlisted != 0) return 0;
  // Starts as true, so an empty list answers 1; with two media of which one is unused the answer
  // is 0.
  bool all = true;
  ForEachMedia(context, [&](const DTBTSK_MEDIA& media) {
    all = (media.state & DTB_MEDIA_USED_MASK) != 0;
    return all;
  });
  return all ? 1 : 0;
}

uint32_t PrvMNTHaveAllMediaBeenUsed(DTBMNT_CTX* context, DTBTSK_DEVICE* device) {
  PrvTaskGuard lock(context->task);
  return PrvMNTHaveAllMediaBeenUsedLocked(context, device);
}

uint32_t PrvMNTGetRequestedMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device, DTBTSK_MEDIA** entry) {
  if (context->mediaList == nullptr) return SVC_LIST_EMPTY;
  void* item = nullptr;
  const uint32_t status = SvcFindTaggedItemInLockedList(
      context->mediaList, &PrvMNTRulesOf(context, device)->requestedMedium, &item);
  if (status != SVC_OK) return status;
  *entry = static_cast<DTBTSK_MEDIA*>(item);
  return SVC_OK;
}

uint32_t PrvMNTFindFirstUnusedMedia(DTBMNT_CTX* context, DTBTSK_DEVICE* device,
                                    DTBTSK_MEDIA** entry) {
  DTBTSK_MEDIA* found = nullptr;
  // The requested medium wins even if it has already been used; its state is not looked at here.
  if (PrvMNTGetRequestedMedia(context, device, &found) == SVC_OK) {
    *entry = found;
    return 1;
  }
  // Goes in list order, so the media are offered in the order in which they stand in the list.
  ForEachMedia(context, [&](DTBTSK_MEDIA& media) {
    if ((media.state & DTB_MEDIA_USED_MASK) != 0) return true;
    found = &media;
    return false;
  });
  if (found == nullptr) return 0;
  *entry = found;
  return 1;
}
