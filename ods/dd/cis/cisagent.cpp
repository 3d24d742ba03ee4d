// The content indexing agent's module (cis_int.h): its probe, the start that measures every
// catalog, the scan that lists one object per catalog key, and the backup and restore of a
// catalog's directory tree around its state changes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bndmatch.h"
#include "cis_int.h"
#include "dtb/path.h"
#include "dtb/records.h"
#include "ods/classdrv.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "w32sim/registry.h"

namespace cis {

const char kCatalogsKey[] = "SYSTEM\\CurrentControlSet\\Control\\ContentIndex\\Catalogs";
const char kObjectPrefix[] = "Content Indexing Database";

namespace {

constexpr char kLocationValue[] = "Location";
constexpr char kDirectoryName[] = "\\catalog.wci";
constexpr char kNameSeparator[] = " - ";
constexpr uint32_t kKeyBytes = 256;
constexpr char kStageSuffix[] = ".CIS.NEW";
constexpr char kAsideSuffix[] = ".CIS.OLD";

// Where a scan is: the index of the next catalog key, kept in the scan record's scratch.
uint32_t* NextIndex(ODS_SCAN_HEAD* head) {
  // The position lives in the caller's record, so separate scans do not disturb each other; the
  // build stops if the scratch area becomes too small for it.
  static_assert(sizeof(uint32_t) <= ODS_SCAN_SCRATCH_BYTES);
  return reinterpret_cast<uint32_t*>(head->scratch);
}

// The next catalog whose size can be taken, from the scan's index on, as its object record.
uint32_t ScanNext(ODS_SCAN_HEAD* head) {
  SVC_HKEY key = nullptr;
  // A catalogs key that cannot be opened makes an empty scan, not an error.
  if (SvcExtRegOpenKey(kTrace, HKEY_LOCAL_MACHINE, kCatalogsKey, KEY_READ, &key) != SVC_OK) {
    return SVC_NO_MORE;
  }
  uint32_t status = SVC_NO_MORE;
  // The index points into the scan record, so each step taken here is remembered for the next
  // call. A skipped catalog is passed by the loop's own increment.
  for (uint32_t* index = NextIndex(head);; ++*index) {
    char name[kKeyBytes];
    // Any enumeration failure ends the scan, not only running out of keys.
    if (SvcExtRegEnumKey(kTrace, key, *index, sizeof name, name) != SVC_OK) break;
    uint64_t bytes = 0;
    uint32_t count = 0;
    if (CatalogSize(name, &bytes, &count) != SVC_OK) continue;
    // The break below skips the loop's increment, so the index is moved here; otherwise the next
    // call would return the same catalog again.
    ++*index;
    DTBOBJECT* object = &head->current;
    std::memset(object, 0, sizeof *object);
    // The name cut to its field, as the catalog keeps it.
    const std::string full = std::string(kObjectPrefix) + kNameSeparator + name;
    const size_t length = std::min(full.size(), sizeof object->name - 1);
    std::memcpy(object->name, full.data(), length);
    object->name[length] = '\0';
    object->classId = kClass;
    object->nameSpace = SST_NAME_SPACE;
    object->attributes = SST_WORDS;
    object->flags = kWord76;
    // The 64-bit size is split in two: 5 GiB (0x140000000) is stored as low 0x40000000 and high 1.
    object->dataSizeLow = static_cast<uint32_t>(bytes);
    object->dataSizeHigh = static_cast<uint32_t>(bytes >> 32);
    status = SVC_OK;
    break;
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(kTrace, key));
  return status;
}

uint32_t Scan(uint32_t command, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
  // The end command has nothing to release, because ScanNext opens and closes the registry key
  // within each call. It is answered before the second argument is looked at.
  if (arguments[0].value.u32 != SST_CLASS_CONTAINER || command == IOCMD_ODS_SCAN_END) {
    return SVC_NO_MORE;
  }
  if (arguments[1].type != SVC_VT_POINTER || arguments[1].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  auto* head = static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer);
  // Only the begin command resets the index; a next command relies on the same record being passed
  // again.
  if (command == IOCMD_ODS_SCAN_BEGIN) *NextIndex(head) = 0;
  return ScanNext(head);
}

// Moves the catalog back to the state it had; a failure counts only after a success.
uint32_t ReturnState(const std::string& key, uint32_t old, bool succeeded) {
  Msg(kTrace, "Cis: Returning catalog to it's previous run state.");
  // The earlier state was never learned, so there is nothing to go back to.
  if (old == kGetState) return SVC_OK;
  uint32_t ignored = kGetState;
  // Direction 0 only ever raises the state: a catalog taken from writable (4) to read-only (2) is
  // raised again, while one that was stopped before stays stopped. After a failed operation the
  // limit is 0, which allows a single attempt without waiting for the state to be reached.
  const uint32_t status =
      SetCatalogState(key, old, succeeded ? uint32_t{kRetries} : 0u, 0, &ignored);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Cis: Reset state failed, State:%ld Er:%08X Db:%s", static_cast<long>(old),
        status, key.c_str());
  }
  return succeeded ? status : static_cast<uint32_t>(SVC_OK);
}

// Takes the status of the pause and returns the first failure met from there on. The frame is
// written in a fixed order: count header, section header, files, section end, finish.
uint32_t WriteBundle(BND_CTX* ctx, const std::string& key, const std::string& directory,
                     uint32_t status, uint32_t old) {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint32_t expected = 0;
  // A failed pause still writes the bundle's frame, with no file in it.
  uint32_t written = CatalogSize(key, &bytes, &expected);
  if (written == SVC_OK) written = PrvWriteBundleCountHeader(ctx, 1, &offset);
  if (written == SVC_OK) {
    written = PrvWriteBundleHeader(ctx, kSection, expected, 0, 0, nullptr, nullptr, &offset);
  }
  // An earlier pause failure takes precedence over a failure to write the headers.
  if (status == SVC_OK) status = written;
  if (status == SVC_OK) {
    uint32_t added = 0;
    status = BndAddDirectoryTree(ctx, directory.c_str(), nullptr, &added, &offset);
    if (status != SVC_OK) {
      // The file count went into the section header before the files were added. A tree that
      // gained or lost files in between no longer matches it, and the backup fails.
      Msg(kTraceCritical, "Cis: Backup database directory failed (%ld) Old State:%ld Catalog:%s",
          static_cast<long>(status), static_cast<long>(old), key.c_str());
    } else if (added != expected) {
      status = SST_STATUS_MISSING;
    }
  }
  // The section end and the finish run after failures too, and the section end is given the status
  // so far.
  const uint32_t ended = BndEndSection(ctx, kSection, status, &offset);
  if (status == SVC_OK) status = ended;
  const uint32_t finished = BndFinish(ctx);
  return status == SVC_OK ? finished : status;
}

// Serve hands this table to SstServe, which is how Backup and Restore are reached. The initializer
// is positional, so its order must follow SST_AGENT.
const SST_AGENT kAgent = {kClass,  0,      kValue44, kWord76, kTrace, nullptr,
                          nullptr, Backup, Restore,  true,    false};

uint32_t Probe() {
  return UtlIsOsVersionBetween(0x500, 0x520) != 0 ? uint32_t{SVC_OK}
                                                  : uint32_t{AGENT_STATUS_NOT_APPLICABLE};
}

// Runs the module's own scan from begin to end and discards the records. The result is success
// whatever the scan finds, so a missing or unreadable catalog does not stop the module from
// starting.
uint32_t Start(_tagSYSINS*) {
  // Every catalog measured once, so that an empty one shows in the trace.
  ODS_SCAN_HEAD head{};
  SVC_VARIANT arguments[2]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = SST_CLASS_CONTAINER;
  arguments[1].type = SVC_VT_POINTER;
  arguments[1].value.pointer = &head;
  // The command must change to next after the first pass; repeating begin would reset the index
  // and measure the first catalog forever.
  for (uint32_t command = IOCMD_ODS_SCAN_BEGIN; Scan(command, arguments) == SVC_OK;) {
    command = IOCMD_ODS_SCAN_NEXT;
  }
  return SVC_OK;
}

void Stop(_tagSYSINS*) {
  SstReleaseObjects();
  ReleaseLibrary();
}

// Scans are answered here because the objects come from the registry; every other command goes to
// the shared SstServe.
uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return Scan(command, arguments);
    default:
      return SstServe(&kAgent, instance, command, arguments);
  }
}

constexpr uint32_t kClasses[] = {kClass};

AGENT_MODULE g_module = {
    {0, AGENT_MODULE_KIND, AGENT_INSTANCE_DATA_BYTES, "cis", MODULE_FLAG_REENTRANT,
     "$product$ Content Indexing Server Connector", "", "", AgtEntry<&g_module>, nullptr, nullptr,
     kModuleValue, nullptr, nullptr},
    kClasses,
    1,
    0,
    nullptr,
    true,
    Probe,
    Start,
    Stop,
    Serve,
    {},
    {0},
};

}  // namespace

// Reverses the naming done in ScanNext: "Content Indexing Database - Web" gives "Web". The key is
// left empty on failure.
uint32_t CatalogKeyFromPath(const _tagDTBPATH& path, std::string* key) {
  key->clear();
  std::string joined;
  bool found = false;
  for (uint32_t index = 0; index < path.count; ++index) {
    const _tagDTBCOMP* component = nullptr;
    if (EntGetPathComponentPtr(&path, index, &component) != SVC_OK) return kStatusBadPath;
    // Components above the catalog are skipped; from the first one of this class on, all are
    // joined, whatever their class.
    if (!found && component->classId != kClass) continue;
    const size_t length = strnlen(component->name, sizeof component->name);
    // A name that fills its field without a terminator is refused.
    if (length == sizeof component->name) return kStatusBadPath;
    if (found) joined += "\\";
    joined.append(component->name, length);
    found = true;
  }
  // The first separator counts, and the object prefix contains none, so a catalog called "My -
  // Docs" keeps its full name.
  const size_t separator = joined.find(kNameSeparator);
  if (!found || separator == std::string::npos) return kStatusBadPath;
  *key = joined.substr(separator + std::strlen(kNameSeparator));
  // One registry name beneath the catalogs key, nothing that reaches past it.
  if (key->empty() || key->find('\\') != std::string::npos) {
    key->clear();
    return kStatusBadPath;
  }
  Msg(kTrace, "Cis: Opening '%s' with registry key %s.", joined.c_str(), key->c_str());
  return SVC_OK;
}

// The key is pasted into a registry path, so it must be a single name, as CatalogKeyFromPath and
// the scan's enumeration supply it. On failure *directory is not touched.
uint32_t CatalogDirectory(const std::string& key, std::string* directory) {
  char location[UTL_PATH_BYTES] = "";
  const std::string subkey = std::string(kCatalogsKey) + "\\" + key;
  const uint32_t status = SvcExtRegGetSubValueString(kTrace, HKEY_LOCAL_MACHINE, subkey.c_str(),
                                                     kLocationValue, sizeof location, location);
  if (status != SVC_OK) return status;
  // With an empty location the result would be "\catalog.wci", a directory at the root of the
  // current drive.
  if (location[0] == '\0') return kStatusBadPath;
  *directory = std::string(location) + kDirectoryName;
  return SVC_OK;
}

uint32_t CatalogSize(const std::string& key, uint64_t* bytes, uint32_t* count) {
  *bytes = 0;
  *count = 0;
  // Zero size with success, so that a scan in this mode still lists the catalogs.
  if (SvcIsDrMode() != 0) return SVC_OK;
  std::string directory;
  uint32_t status = CatalogDirectory(key, &directory);
  if (status == SVC_OK) status = BndCountDirectoryTree(directory.c_str(), nullptr, bytes, count);
  if (status == SVC_OK && *bytes == 0) {
    Msg(kTrace, "Cis: Found zero size for CIS datbase (%ld) '%s'", static_cast<long>(status),
        key.c_str());
  }
  return status;
}

// Success is reported as kStatusEndOfObject, not as 0. The name and directory are resolved before
// the state is touched, so those failures return with the catalog as it was.
uint32_t Backup(_tagODSOBJECT* object, BND_CTX* ctx) {
  uint32_t status = OdsClsReadPutAttributes(object);
  if (status != SVC_OK) return status;
  std::string key, directory;
  status = CatalogKeyFromPath(object->path, &key);
  if (status == SVC_OK) status = CatalogDirectory(key, &directory);
  if (status != SVC_OK) return status;
  Msg(kTrace, "Cis: Pausing catalog %s", key.c_str());
  uint32_t old = kGetState;
  status = SetCatalogState(key, kReadOnly, kRetries, 1, &old);
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Cis: Pause catalog failed ccode:%ld old:%ld reg:%s",
        static_cast<long>(status), static_cast<long>(old), key.c_str());
  }
  // Called even if the pause failed; the status passed in keeps files out of the bundle.
  status = WriteBundle(ctx, key, directory, status, old);
  // Also runs after a failure, because the catalog may already have been moved when the error
  // came. A failed return turns a good backup into a failed one.
  const uint32_t returned = ReturnState(key, old, status == SVC_OK);
  if (status == SVC_OK) status = returned;
  return status == SVC_OK ? uint32_t{kStatusEndOfObject} : status;
}

uint32_t Restore(_tagODSOBJECT* object, BND_CTX* ctx) {
  std::string key, directory;
  uint32_t status = CatalogKeyFromPath(object->path, &key);
  if (status == SVC_OK) status = CatalogDirectory(key, &directory);
  uint32_t processed = 0, sections = 0;
  uint32_t old = kGetState;
  // If the name or directory could not be resolved, no state was changed and none is returned.
  if (status == SVC_OK) {
    Msg(kTrace, "Cis: Pausing catalog %s", key.c_str());
    status = SetCatalogState(key, kStopped, kRetries, 1, &old);
    // A catalog that did not stop is never written beneath; its files go in whole or not at all.
    SST_PLACE_CHECK places{{{SST_PLACE::kTree, directory, ""}}, "Cis", {}};
    if (status == SVC_OK) {
      status = SstRestoreStagedBundle(ctx, &places, kSection, kStageSuffix, kAsideSuffix,
                                      &processed, &sections);
    }
    // The catalog is started again only after the staged files are dealt with, and also when the
    // stop or the restore failed.
    const uint32_t returned = ReturnState(key, old, status == SVC_OK);
    if (status == SVC_OK) status = returned;
  }
  // Recorded on success and failure alike, ahead of the early return below.
  ctx->work.restoreStatus = status;
  if (status != SVC_OK) {
    Msg(kTraceCritical, "Cis: Cis Database restore, ending, (%ld) processed:%ld sections:%ld",
        static_cast<long>(status), static_cast<long>(processed), static_cast<long>(sections));
    return status;
  }
  object->restoreEndFlags |= SST_RESTART_NEEDED;
  return SVC_OK;
}

}  // namespace cis

AGENT_MODULE* PrvCisModule() {
  return &cis::g_module;
}
