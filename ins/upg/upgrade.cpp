// The upgrade of an earlier installation: its old configuration read into the process-wide
// state, its files set aside and its programs removed (phase 1), its volumes and catalog taken
// into the new system (phase 2). Every entry beneath the recognised root is reached beneath it,
// links as themselves, so that nothing outside the root is followed into or deleted.
#include "upg/upgrade.h"

#include <atomic>
#include <cstring>

#include "dtb/context.h"
#include "dtb/convert.h"
#include "dtb/view.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/identity.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/link.h"
#include "sup/lockguard.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/secret.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "upg/recognition.h"
#include "upg_int.h"

namespace upg {
namespace {

constexpr char kLockName[] = "Ins: Upgrade Lock";
constexpr char kReelkeepProfile[] = "reelkeep.ini";
constexpr char kOrvanixProfile[] = "vxcfg.ini";
constexpr char kReelkeepService[] = "Reelkeep";
constexpr char kOrvanixService[] = "Orvanix";
// Phase 1 renames the old profile to this name and phase 2 opens it under this name, so the two
// phases are tied together by the file and not by an open handle.
constexpr char kSavedProfile[] = "oldcfg.ini";
constexpr char kSavedCatalog[] = "olddtb";
constexpr char kCatalogFolder[] = "database";
constexpr char kConfigFolder[] = "config";
// Entries of the root that match this pattern survive DeleteOldFiles whether or not the old
// profile lists them as volumes.
constexpr char kVolumeFiles[] = "??$dsk??.???";
constexpr uint32_t kMatchMode = 5;  // wildcards, without regard to case

constexpr char kConfiguration[] = "configuration";
constexpr char kCreateZone[] = "createZone";
constexpr char kDatabasePath[] = "databasePath";
constexpr char kIsDatabaseServer[] = "isDatabaseServer";
constexpr char kInternational[] = "international";
constexpr char kLanguageId[] = "lngId";
constexpr char kDocumentLog[] = "document.log";
constexpr char kModules[] = "modules";
constexpr char kDeviceKey[] = "device";
constexpr char kModuleKey[] = "module";
// Searched for in text that Lower has already folded, so this constant and kVirtualDiskKey must
// stay in lower case or no record would match.
constexpr char kDiskModule[] = "dsk.";
constexpr char kVirtualDisks[] = "VirtualDiskDevices";
constexpr char kVirtualDiskKey[] = "vdd.";
constexpr char kVolumePath[] = "volumePath";
constexpr char kModuleEntry[] = "dcs.%u";
constexpr char kModuleValue[] = "%s,dsk";

// The catalog login of the conversion: the new system profile's own setting, by default the
// catalog's first administrator with the password the new catalog is made with.
constexpr char kInstall[] = "install";
constexpr char kUpgradeUser[] = "upgradeUser";
constexpr char kUpgradePassword[] = "upgradePassword";
constexpr char kInitialPassword[] = "initialAdminPassword";
constexpr uint32_t kDefaultUserMessage = 0x2803AD;

constexpr char kCatalogModule[] = "dtb";
constexpr char kCatalogInstance[] = "Upgrade Database Service";
constexpr uint32_t kConversionViewType = 7;

// Room for a name of at most 63 characters and its terminator; FitsName enforces this before an
// instance name reaches a callback.
constexpr uint32_t kNameBytes = 64;
constexpr uint32_t kEntryBytes = 256;

// Wrapping the array in a struct keeps its size when it is passed by pointer, so that sizeof
// path->text gives the whole buffer and not the size of a pointer.
struct Path {
  char text[UPGRADE_PATH_BYTES];
};

// The process-wide upgrade state. Lock order: the state's lock alone; it is held across a
// whole step, catalog conversion included, since only one upgrade can be under way.
struct UpgradeState {
  std::atomic<SVC_HANDLE> lock;
  SVC_SEMAPHORE* lockPin;  // the lock's record, pinned while the lock exists
  // Under the lock.
  char root[UPGRADE_PATH_BYTES] SUP_GUARDED_BY(lockPin);
  uint32_t type SUP_GUARDED_BY(lockPin);
  // A bare file name. For the two older kinds it lies directly in the root; for the current kind
  // it lies in the "config" folder beneath appRoot.
  char configFile[UPGRADE_CONFIG_FILE_BYTES] SUP_GUARDED_BY(lockPin);
  // Filled for the current kind and emptied for the two older ones, so that a value from an
  // earlier Begin cannot linger.
  char appRoot[UPGRADE_PATH_BYTES] SUP_GUARDED_BY(lockPin);
  // Nonzero when the old profile says yes to "isDatabaseServer" (current kind) or "createZone"
  // (older kinds). For the older kinds it decides whether there is a catalog to set aside, convert
  // and delete.
  uint32_t domainServer SUP_GUARDED_BY(lockPin);
  // Empty means that the old catalog is the root's own "database" folder, which phase 1 renames to
  // "olddtb". Otherwise the catalog stays where this path says and is converted from there.
  char databasePath[UPGRADE_PATH_BYTES] SUP_GUARDED_BY(lockPin);
};

// Begin fills the state, the two phases read it, and PrvUpgradeEnd sets the type back to none. The
// constant initialisation makes it zero before any code runs, and a lock of 0 is what
// PrvInitUpgrade takes as not yet set up.
constinit UpgradeState g_state{};

class SUP_SCOPED_CAPABILITY StateLock : public SvcLockGuard {
 public:
  // Loads the handle at each use, so a guard made before PrvInitUpgrade or after PrvDeinitUpgrade
  // gets 0. Callers must test held() before they touch the state.
  StateLock() SUP_ACQUIRE(g_state.lockPin) : SvcLockGuard(g_state.lock.load(), g_state.lockPin) {}
  ~StateLock() SUP_RELEASE() {}
};

// Gives false when the joined path cannot be built, for instance because it does not fit; a caller
// must not use the path then.
bool Join(const char* folder, const char* entry, Path* path) {
  return SvcCopyAndAppendPathEntry(folder, entry, sizeof path->text, path->text) == SVC_OK;
}

// The old configuration of the state's kind: read, and closed again on every path.
uint32_t ReadOldConfiguration(char* language) SUP_REQUIRES(g_state.lockPin) {
  Path file;
  if (g_state.type == UPGRADE_TYPE_CURRENT) {
    // The system profile that the recognition found in the post-QTV layout.
    Utf8ncpy(g_state.configFile, SvcGetOEMDataEx()->inifile, sizeof g_state.configFile);
    SUP_IGNORE_STATUS(PrvGetUpgradeAppRoot(g_state.root, g_state.appRoot));
    Path config;
    if (!Join(g_state.appRoot, kConfigFolder, &config) ||
        !Join(config.text, g_state.configFile, &file)) {
      return SVC_BAD_PATH;
    }
  } else {
    Utf8ncpy(g_state.configFile,
             g_state.type == UPGRADE_TYPE_REELKEEP ? kReelkeepProfile : kOrvanixProfile,
             sizeof g_state.configFile);
    g_state.appRoot[0] = 0;
    if (!Join(g_state.root, g_state.configFile, &file)) return SVC_BAD_PATH;
  }
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenProfile(PATH_MAP_NONE, file.text, nullptr, &profile);
  if (status != SVC_OK) return status;
  if (g_state.type == UPGRADE_TYPE_CURRENT) {
    // No catalog path is read for this kind, so databasePath stays empty as Begin left it.
    status =
        SvcGetProfileYesNo(profile, kConfiguration, kIsDatabaseServer, 0, &g_state.domainServer);
    if (status == SVC_OK && language != nullptr) {
      status = SvcGetProfileString(profile, kInternational, kLanguageId, "", UPGRADE_LANGUAGE_BYTES,
                                   language);
    }
  } else {
    status = SvcGetProfileYesNo(profile, kConfiguration, kCreateZone, 0, &g_state.domainServer);
    if (status == SVC_OK) {
      status = SvcGetProfileString(profile, kConfiguration, kDatabasePath, "",
                                   sizeof g_state.databasePath, g_state.databasePath);
    }
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  return status;
}

// The kind goes into a local first, so a folder that is not recognised leaves the state of an
// earlier Begin untouched. The length test comes before the copy, so the root is never stored cut
// short; a shortened root would send the later deletions to another folder.
uint32_t Begin(const char* folder, char* language) SUP_REQUIRES(g_state.lockPin) {
  if (folder == nullptr) return SVC_BAD_ARGUMENT;
  if (std::strlen(folder) >= sizeof g_state.root) return SVC_BAD_ARGUMENT;
  uint32_t kind = UPGRADE_TYPE_NONE;
  const uint32_t status = PrvGetUpgradeType(folder, &kind);
  if (status != SVC_OK) return status;
  Utf8ncpy(g_state.root, folder, sizeof g_state.root);
  g_state.type = kind;
  // Cleared here because the current kind does not read this value and would otherwise inherit the
  // path of an earlier upgrade.
  g_state.databasePath[0] = 0;
  return ReadOldConfiguration(language);
}

// Compares without regard to case, while IsKept compares exactly: these names are fixed, whereas
// the kept ones were taken from paths in the profile.
bool IsSaved(const char* name) {
  return Utf8icmp(name, kSavedProfile) == 0 || Utf8icmp(name, kSavedCatalog) == 0 ||
         SvcCheckMatch(kMatchMode, kVolumeFiles, name) == SVC_OK;
}

// Folders of the user's data that the old configuration names beneath the root: the root's
// entries that hold them survive the removal of the old programs.
struct KeptFolders {
  const char* root;
  // Each entry is a direct child of the root, not a full path. Keeping a child spares everything
  // inside it, old program files included.
  char entries[8][kEntryBytes];
  uint32_t count;
};

// The root's entry on the way to the folder, when the folder lies beneath the root.
bool EntryBeneath(const char* root, const char* folder, char (&entry)[kEntryBytes]) {
  const size_t length = std::strlen(root);
  if (length == 0 || std::strncmp(folder, root, length) != 0 || folder[length] != '/') {
    return false;
  }
  const char* start = folder + length + 1;
  const char* end = std::strchr(start, '/');
  const size_t size = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  if (size == 0 || size >= sizeof entry) return false;
  std::memcpy(entry, start, size);
  entry[size] = 0;
  return true;
}

// A folder outside the root needs no entry, since the walk in DeleteOldFiles does not reach it.
// Several volumes under one child of the root share a single slot, so the table fills by distinct
// children and not by volumes.
void Keep(KeptFolders* kept, const char* folder) {
  char entry[kEntryBytes];
  if (!EntryBeneath(kept->root, folder, entry)) return;
  for (uint32_t i = 0; i < kept->count; ++i) {
    if (std::strcmp(kept->entries[i], entry) == 0) return;
  }
  if (kept->count == sizeof kept->entries / sizeof kept->entries[0]) {
    // More than the table holds: the walk keeps the whole root rather than guess.
    Utf8ncpy(kept->entries[0], "*", sizeof kept->entries[0]);
    kept->count = 1;
    return;
  }
  Utf8ncpy(kept->entries[kept->count++], entry, sizeof kept->entries[0]);
}

bool IsKept(const KeptFolders& kept, const char* name) {
  for (uint32_t i = 0; i < kept.count; ++i) {
    if (std::strcmp(kept.entries[i], "*") == 0 || std::strcmp(kept.entries[i], name) == 0) {
      return true;
    }
  }
  return false;
}

// Deletes every entry of the root but the saved ones and those holding the user's data. An
// entry that cannot be read or deleted is traced and passed over.
void DeleteOldFiles(const char* root, const KeptFolders& kept) {
  void* stream = nullptr;
  uint32_t status = OsdOpenDirectoryBeneath(root, ".", 0, &stream);
  if (status != SVC_OK) {
    Msg(kTraceClass, "Failed to list the old installation %s (%e)", root, status);
    return;
  }
  for (;;) {
    char name[kEntryBytes];
    uint32_t kind = 0;
    status = OsdReadDirectoryEntry(stream, sizeof name, name, &kind);
    if (status == SVC_NOT_FOUND) break;
    if (status == SVC_BUFFER_TOO_SMALL) {
      Msg(kTraceClass, "Skipped an entry of %s whose name is too long", root);
      continue;
    }
    if (status != SVC_OK) {
      Msg(kTraceClass, "Failed to read the old installation %s (%e)", root, status);
      break;
    }
    if (IsSaved(name) || IsKept(kept, name)) continue;
    if (kind == 0) {
      Msg(kTraceClass, "Skipped %s of %s: its status cannot be read", name, root);
      continue;
    }
    // Whatever is not a directory, a symbolic link included, takes the file deletion. The name is
    // passed relative to the root, which keeps the deletion beneath it.
    status = kind == SVC_ENTRY_DIRECTORY ? OsdDeleteDirectoryTreeBeneath(root, name, 0)
                                         : OsdDeleteFileBeneath(root, name, 0);
    if (status != SVC_OK) Msg(kTraceClass, "Failed to delete %s of %s (%e)", name, root, status);
  }
  SUP_IGNORE_STATUS(OsdCloseDirectory(stream));
}

uint32_t Number(const char* text) {
  uint32_t value = 0;
  SUP_IGNORE_STATUS(SvcParseDword(text, &value));
  return value;
}

// The line is cut up in place, and the values point into it. Lines that do not parse, or that have
// the wrong number of values for their kind, are passed over. The registry and value kinds do
// parse, but reach the default case and do nothing.
void ActOnDocumentLine(char* line) {
  uint32_t kind = 0;
  uint32_t count = 0;
  char* values[kDocumentValues] = {};
  if (ParseDocumentLine(line, &kind, &count, values) != SVC_OK) return;
  uint32_t status = SVC_OK;
  switch (kind) {
    case kDocumentLink:
      if (count != 1) return;
      status = SvcDeleteDesktopLink(values[0], 1);
      break;
    case kDocumentGroup:
      if (count != 2) return;
      // The line "grp: Tools, 1" arrives here with a count of 2, "Tools" as the group and 1 from
      // Number as the second argument.
      status = SvcDeleteProgramGroup(values[0], Number(values[1]), 1);
      break;
    case kDocumentItem:
      if (count != 3) return;
      status = SvcDeleteProgramGroupItem(values[0], values[1], Number(values[2]));
      break;
    default:
      return;
  }
  if (status != SVC_OK) Msg(kTraceClass, "Failed to delete a desktop entry (%e)", status);
}

// Asks for the values without their keys. The parser may write into the buffer because each step
// of the walk fills it afresh.
void DeleteDesktopEntries(SVC_HANDLE profile) {
  Path line;
  uint32_t walk = 0;
  uint32_t status = SvcFindFirstProfileKeyInSection(profile, kDocumentLog, 0, nullptr,
                                                    sizeof line.text, line.text, &walk);
  while (status == SVC_OK) {
    ActOnDocumentLine(line.text);
    status =
        SvcFindNextProfileKeyInSection(profile, 0, nullptr, sizeof line.text, line.text, &walk);
  }
}

// The old profile and catalog moved to their saved names; on failure all is as it was.
uint32_t SaveOldFiles() SUP_REQUIRES(g_state.lockPin) {
  const char* root = g_state.root;
  uint32_t attributes = 0;
  // Must come before the older saved copy is deleted. If phase 1 runs again after the rename, the
  // configured name is gone, the routine returns here, and "oldcfg.ini" from the first run is left
  // alone.
  uint32_t status = OsdGetEntryAttributesBeneath(root, g_state.configFile, 0, &attributes);
  if (status != SVC_OK) return status;
  if (OsdGetEntryAttributesBeneath(root, kSavedProfile, 0, &attributes) == SVC_OK) {
    SUP_IGNORE_STATUS(OsdDeleteFileBeneath(root, kSavedProfile, 0));
  }
  status = OsdRenameBeneath(root, g_state.configFile, kSavedProfile, 0);
  if (status != SVC_OK) return status;
  // Either there is no catalog, or it lies at its own path and is not moved; in the second case
  // Phase1 protects it through Keep.
  if (g_state.domainServer == 0 || g_state.databasePath[0] != 0) return SVC_OK;
  status = OsdGetEntryAttributesBeneath(root, kCatalogFolder, 0, &attributes);
  if (status == SVC_OK) {
    if (OsdGetEntryAttributesBeneath(root, kSavedCatalog, 0, &attributes) == SVC_OK) {
      SUP_IGNORE_STATUS(OsdDeleteDirectoryTreeBeneath(root, kSavedCatalog, 0));
    }
    status = OsdRenameBeneath(root, kCatalogFolder, kSavedCatalog, 0);
  }
  // Reached with an error also when the "database" folder is missing. The profile gets its old
  // name back so that phase 1 can be tried again, and Phase1 stops before it deletes any program
  // files.
  if (status != SVC_OK)
    SUP_IGNORE_STATUS(OsdRenameBeneath(root, kSavedProfile, g_state.configFile, 0));
  return status;
}

void KeepVolume(const char*, const char* volumePath, void* user) {
  Keep(static_cast<KeptFolders*>(user), volumePath);
}

// The service is stopped and removed before its files move, and failures of those two calls do not
// stop the upgrade. Next the profile and catalog are set aside, the user's folders collected, and
// the rest of the root deleted; collecting has to come before deleting.
uint32_t Phase1() SUP_REQUIRES(g_state.lockPin) {
  if (g_state.type == UPGRADE_TYPE_NONE) return SVC_NOT_HANDLED;
  // Kinds numbered above this one have nothing to set aside or remove; both phases report success
  // for them without touching a file.
  if (g_state.type > UPGRADE_TYPE_ORVANIX) return SVC_OK;
  const char* service = g_state.type == UPGRADE_TYPE_REELKEEP ? kReelkeepService : kOrvanixService;
  SUP_IGNORE_STATUS(SvcStopService(nullptr, service));
  SUP_IGNORE_STATUS(SvcDeleteService(nullptr, service));
  const uint32_t status = SaveOldFiles();
  if (status != SVC_OK) return status;
  KeptFolders kept{};
  kept.root = g_state.root;
  if (g_state.databasePath[0] != 0) Keep(&kept, g_state.databasePath);
  Path saved;
  SVC_HANDLE profile = 0;
  if (Join(g_state.root, kSavedProfile, &saved) &&
      SvcOpenProfile(PATH_MAP_NONE, saved.text, nullptr, &profile) == SVC_OK) {
    ForEachVolume(profile, KeepVolume, &kept);
  }
  DeleteOldFiles(g_state.root, kept);
  if (profile != 0) {
    // The list of desktop entries is read from the renamed profile, which IsSaved spared during
    // the deletion just before.
    DeleteDesktopEntries(profile);
    SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  }
  return SVC_OK;
}

struct Migration {
  SVC_HANDLE profile;
  uint32_t next;   // the running number of the section "modules"
  uint32_t moved;  // volumes written
};

// The first number from the migration's next whose "dcs." key is free or names this value
// already (a phase 2 run again): a driver instance the new profile lists itself is never
// overwritten.
void FreeNumber(Migration* migration, const char* value, char (&key)[kNameBytes]) {
  for (;; ++migration->next) {
    SUP_IGNORE_STATUS(Txtsnprintf(key, sizeof key, kModuleEntry, migration->next));
    Path present;
    if (SvcGetProfileString(migration->profile, kModules, key, "", sizeof present.text,
                            present.text) != SVC_OK ||
        present.text[0] == 0 || Utf8icmp(present.text, value) == 0) {
      return;
    }
  }
}

void MigrateVolume(const char* instance, const char* volumePath, void* user) {
  auto* migration = static_cast<Migration*>(user);
  char key[kNameBytes];
  // A name of 63 characters, ",dsk" and the terminator take 68 bytes of these 72. The bound holds
  // because ForEachVolume passes on only names that FitsName accepts.
  char value[kNameBytes + 8];
  SUP_IGNORE_STATUS(Txtsnprintf(value, sizeof value, kModuleValue, instance));
  FreeNumber(migration, value, key);
  // The path is written before the entry in "modules", so a failure here leaves no module entry
  // that points to an instance without its volume.
  uint32_t status = SvcPutProfileString(migration->profile, instance, kVolumePath, volumePath);
  if (status == SVC_OK) status = SvcPutProfileString(migration->profile, kModules, key, value);
  if (status != SVC_OK) {
    Msg(kTraceClass, "Failed to move the volume %s into the new profile (%e)", instance, status);
    return;
  }
  // Advanced only after both writes succeed, so a number whose volume failed is offered to the
  // next one.
  ++migration->next;
  ++migration->moved;
}

}  // namespace

void ReadCatalogLogin(SVC_HANDLE profile, char (&user)[kLoginUserBytes],
                      char (&password)[kLoginPasswordBytes]) {
  // The default user applies in two ways: handed in as the default for an absent key, and copied
  // below when the read itself fails.
  if (SvcGetProfileString(profile, kInstall, kUpgradeUser, SvcGetMessagePtr(kDefaultUserMessage),
                          sizeof user, user) != SVC_OK) {
    Utf8ncpy(user, SvcGetMessagePtr(kDefaultUserMessage), sizeof user);
  }
  password[0] = 0;
  if (SvcGetProfileString(profile, kInstall, kUpgradePassword, "", sizeof password, password) !=
          SVC_OK ||
      password[0] == 0) {
    // An empty "upgradePassword" counts as not set and leads to the initial password. If that read
    // fails too, the buffer is emptied so that no partial text is used as a password.
    if (SvcGetProfileString(profile, kConfiguration, kInitialPassword, "", sizeof password,
                            password) != SVC_OK) {
      password[0] = 0;
    }
  }
}

namespace {

// Each step runs only if those before it succeeded, and the handles start at 0 so that the cleanup
// releases just what was obtained. The view goes before its context and the catalog instance last.
// The result is that of the conversion steps; cleanup failures do not change it.
uint32_t ConvertOldCatalog(SVC_HANDLE profile, const char* databaseFolder, const char* source) {
  char user[kLoginUserBytes];
  char password[kLoginPasswordBytes];
  // Has to precede the start of the instance below, because the starting catalog consumes the
  // initial password.
  ReadCatalogLogin(profile, user, password);
  uint32_t status = SvcInitialize(SVC_START_CONNECTION, 0, nullptr);
  if (status != SVC_OK) {
    PrvWipeSecret(password, sizeof password);
    return status;
  }
  SVC_HANDLE instance = 0;
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  status = SvcSetPathMap(PATH_MAP_DATABASE, databaseFolder);
  if (status == SVC_OK) {
    status = SvcAllocateAndStartInstance(profile, 0, INSTANCE_ANY, kCatalogModule, kCatalogInstance,
                                         &instance);
  }
  if (status == SVC_OK) status = EntAllocateContext(&context);
  if (status == SVC_OK) status = EntLogin(context, nullptr, user, password);
  // Wiped straight after the login attempt, whether or not it was reached, so the password is not
  // in memory during the long conversion. The early return above needs its own wipe.
  PrvWipeSecret(password, sizeof password);
  if (status == SVC_OK) status = EntAllocateView(context, nullptr, kConversionViewType, &view);
  if (status == SVC_OK) status = EntConvertDatabase(view, source);
  if (view != 0) SUP_IGNORE_STATUS(EntReleaseView(view));
  if (context != 0) SUP_IGNORE_STATUS(EntReleaseContext(context));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONNECTION));
  if (instance != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance));
  return status;
}

// Deletes a folder with its contents, reached from its parent; links inside are removed as
// themselves.
uint32_t DeleteTree(const char* folder) {
  Path parent;
  Utf8ncpy(parent.text, folder, sizeof parent.text);
  SUP_IGNORE_STATUS(SvcRemovePathEntry(0, parent.text));
  // For "/srv/old/db" the parent is "/srv/old", 8 characters long, so the entry starts at index 9:
  // "db". For "/db" the parent is empty and the entry starts at index 1. This must be computed
  // before the empty parent becomes "/", or the entry would start one character too late.
  const char* entry = folder + std::strlen(parent.text) + 1;
  if (parent.text[0] == 0) Utf8ncpy(parent.text, "/", sizeof parent.text);
  return OsdDeleteDirectoryTreeBeneath(parent.text, entry, 0);
}

// Runs after a successful phase 2. Failures are traced but not returned, since the new system
// already has its data. A catalog at its own path is deleted only if MayDeleteOldCatalog agrees;
// "olddtb" needs no such test because it is reached beneath the root.
void DeleteSavedFiles(const char* databaseFolder) SUP_REQUIRES(g_state.lockPin) {
  const char* root = g_state.root;
  uint32_t status = OsdDeleteFileBeneath(root, kSavedProfile, 0);
  if (status != SVC_OK)
    Msg(kTraceClass, "Failed to delete %s of %s (%e)", kSavedProfile, root, status);
  if (g_state.domainServer != 0) {
    if (g_state.databasePath[0] == 0) {
      status = OsdDeleteDirectoryTreeBeneath(root, kSavedCatalog, 0);
      if (status != SVC_OK)
        Msg(kTraceClass, "Failed to delete %s of %s (%e)", kSavedCatalog, root, status);
    } else if (!MayDeleteOldCatalog(g_state.databasePath, databaseFolder, root)) {
      Msg(kTraceClass, "Kept the old catalog folder %s", g_state.databasePath);
    } else if ((status = DeleteTree(g_state.databasePath)) != SVC_OK) {
      Msg(kTraceClass, "Failed to delete the old catalog folder %s (%e)", g_state.databasePath,
          status);
    }
  }
  // A failure is not reported: volume files and kept folders may still be in the root at this
  // point.
  SUP_IGNORE_STATUS(OsdRemoveDirectory(root));
}

// Relies on phase 1 having renamed the profile. Volumes are written before the catalog is
// converted, so they stay in the new profile even if the conversion fails. The old files are then
// left in place, and phase 2 can run again with the same volume numbers.
uint32_t Phase2(SVC_HANDLE profile, const char* databaseFolder) SUP_REQUIRES(g_state.lockPin) {
  if (g_state.type == UPGRADE_TYPE_NONE) return SVC_NOT_HANDLED;
  if (g_state.type > UPGRADE_TYPE_ORVANIX) return SVC_OK;
  if (profile == 0 || databaseFolder == nullptr) return SVC_BAD_ARGUMENT;
  Path saved;
  if (!Join(g_state.root, kSavedProfile, &saved)) return SVC_BAD_PATH;
  SVC_HANDLE old = 0;
  uint32_t status = SvcOpenProfile(PATH_MAP_NONE, saved.text, nullptr, &old);
  if (status != SVC_OK) return status;
  MigrateVolumes(old, profile);
  if (g_state.domainServer != 0) {
    Path source;
    if (g_state.databasePath[0] != 0) {
      Utf8ncpy(source.text, g_state.databasePath, sizeof source.text);
    } else if (!Join(g_state.root, kSavedCatalog, &source)) {
      status = SVC_BAD_PATH;
    }
    if (status == SVC_OK) status = ConvertOldCatalog(profile, databaseFolder, source.text);
    if (status != SVC_OK) {
      Msg(kTraceClass, "Failed to convert the old catalog %s (%e)", source.text, status);
    }
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(old));
  if (status == SVC_OK) DeleteSavedFiles(databaseFolder);
  return status;
}

// A volume record's instance section, read; false when it cannot be, or names no volume.
bool ReadVolumePath(SVC_HANDLE profile, const char* instance, Path* volumePath) {
  return SvcGetProfileString(profile, instance, kVolumePath, "", sizeof volumePath->text,
                             volumePath->text) == SVC_OK &&
         volumePath->text[0] != 0;
}

// Works on a copy so that the caller's text keeps its case; the lowered text serves for searching
// alone.
void Lower(const char* text, Path* lower) {
  Utf8ncpy(lower->text, text, sizeof lower->text);
  Utf8lwr(lower->text);
}

// Refuses an empty name, which could not serve as a section, and one that would overflow the
// buffers of MigrateVolume.
bool FitsName(const char* instance) {
  return instance[0] != 0 && std::strlen(instance) < kNameBytes;
}

}  // namespace

// Writes the outputs only on success, but the line itself may already be cut by then, so it cannot
// be parsed a second time. The values live as long as the caller's buffer.
uint32_t ParseDocumentLine(char* line, uint32_t* kind, uint32_t* count,
                           char* (&values)[kDocumentValues]) {
  struct Word {
    const char* text;
    uint32_t code;
  };
  static constexpr Word kWords[] = {{"lnk", kDocumentLink},
                                    {"reg", kDocumentRegistry},
                                    {"val", kDocumentValue},
                                    {"grp", kDocumentGroup},
                                    {"itm", kDocumentItem}};
  char* colon = std::strchr(line, ':');
  if (colon == nullptr) return SVC_BAD_ARGUMENT;
  *colon = 0;
  char* word = line;
  SUP_IGNORE_STATUS(SvcTrim(word));
  // The known codes are all nonzero, so 0 is free to mean that no word matched.
  uint32_t code = 0;
  for (const Word& known : kWords) {
    if (Utf8icmp(word, known.text) == 0) code = known.code;
  }
  if (code == 0) return SVC_BAD_ARGUMENT;
  char* at = colon + 1;
  uint32_t found = 0;
  while (*at == ' ' || *at == '\t') ++at;
  while (*at != 0) {
    if (found == kDocumentValues) return SVC_BAD_ARGUMENT;
    while (*at == ' ' || *at == '\t') ++at;
    char* value = at;
    char* end = nullptr;
    if (*at == '"') {
      value = at + 1;
      char* close = std::strchr(value, '"');
      if (close == nullptr) return SVC_BAD_ARGUMENT;
      *close = 0;
      // The search for the comma starts behind the closing quote, so commas inside quotes belong
      // to the value: in the line "lnk: "a, b", c" the values are "a, b" and "c". Text between the
      // closing quote and the next comma is dropped.
      end = std::strchr(close + 1, ',');
    } else {
      end = std::strchr(at, ',');
    }
    if (end != nullptr) *end = 0;
    SUP_IGNORE_STATUS(SvcTrim(value));
    values[found++] = value;
    if (end == nullptr) break;
    at = end + 1;
    // A comma at the end leaves one more, empty value.
    if (*at == 0) {
      if (found == kDocumentValues) return SVC_BAD_ARGUMENT;
      values[found++] = at;
    }
  }
  *kind = code;
  *count = found;
  return SVC_OK;
}

void ForEachVolume(SVC_HANDLE profile, VolumeCallback callback, void* user) {
  char key[kNameBytes];
  // Much larger than an accepted name, so that an overlong one can be seen by FitsName and skipped
  // rather than shortened to the name of another section.
  Path instance;
  Path volumePath;
  uint32_t walk = 0;
  // Records of the first version: a "device" key in "modules" per instance of a disk module.
  uint32_t status = SvcFindFirstProfileKeyInSection(profile, kModules, sizeof key, key,
                                                    sizeof instance.text, instance.text, &walk);
  for (; status == SVC_OK;
       status = SvcFindNextProfileKeyInSection(profile, sizeof key, key, sizeof instance.text,
                                               instance.text, &walk)) {
    // The key "device" may occur many times in the section, each time with another instance as its
    // value; hence the walk instead of a single lookup.
    if (Utf8icmp(key, kDeviceKey) != 0 || !FitsName(instance.text)) continue;
    Path module;
    if (SvcGetProfileString(profile, instance.text, kModuleKey, "", sizeof module.text,
                            module.text) != SVC_OK) {
      continue;
    }
    Path lower;
    Lower(module.text, &lower);
    // For "device=Vol1" whose section has "module=/lib/DSK.so", the lowered path contains "dsk.",
    // so Vol1 is taken as a disk volume. Instances of other modules are passed over.
    if (std::strstr(lower.text, kDiskModule) == nullptr) continue;
    if (ReadVolumePath(profile, instance.text, &volumePath)) {
      callback(instance.text, volumePath.text, user);
    }
  }
  // Records of the second version: every "vdd." key of "VirtualDiskDevices".
  status = SvcFindFirstProfileKeyInSection(profile, kVirtualDisks, sizeof key, key,
                                           sizeof instance.text, instance.text, &walk);
  for (; status == SVC_OK;
       status = SvcFindNextProfileKeyInSection(profile, sizeof key, key, sizeof instance.text,
                                               instance.text, &walk)) {
    Path lower;
    Lower(key, &lower);
    // In this section the key marks the record and the value names the instance, so no module has
    // to be looked up.
    if (std::strstr(lower.text, kVirtualDiskKey) == nullptr || !FitsName(instance.text)) continue;
    if (ReadVolumePath(profile, instance.text, &volumePath)) {
      callback(instance.text, volumePath.text, user);
    }
  }
}

uint32_t MigrateVolumes(SVC_HANDLE old, SVC_HANDLE profile) {
  Migration migration{profile, 1, 0};
  ForEachVolume(old, MigrateVolume, &migration);
  return migration.moved;
}

bool MayDeleteOldCatalog(const char* folder, const char* newDatabase, const char* root) {
  if (folder == nullptr || folder[0] != '/') return false;
  if (std::strcmp(folder, "/") == 0) return false;
  // No ".." entry anywhere in the path.
  for (const char* at = folder; (at = std::strstr(at, "..")) != nullptr; at += 2) {
    // Both tests are needed to single out a whole path entry: "/a/../b" is refused, while
    // "/a/x..y" passes because its dots are part of a longer name.
    const bool starts = at == folder || at[-1] == '/';
    const bool ends = at[2] == 0 || at[2] == '/';
    if (starts && ends) return false;
  }
  Path normal;
  Utf8ncpy(normal.text, folder, sizeof normal.text);
  // Trailing slashes are cut so that "/data/old/" compares like "/data/old"; otherwise the test of
  // the character after the prefix would look one place too far.
  size_t length = std::strlen(normal.text);
  while (length > 1 && normal.text[length - 1] == '/') normal.text[--length] = 0;
  // Neither the new catalog's folder, nor one holding it or the installation.
  for (const char* other : {newDatabase, root}) {
    if (other == nullptr) continue;
    // With the folder "/data", a new catalog in "/data/new" has a slash at index 5 and blocks the
    // deletion, while "/database" has "b" there and does not. The test runs one way: an old
    // catalog inside the installation's root may be deleted.
    if (std::strncmp(other, normal.text, length) == 0 &&
        (other[length] == 0 || other[length] == '/')) {
      return false;
    }
  }
  return true;
}

}  // namespace upg

using upg::g_state;

uint32_t PrvInitUpgrade(void) {
  // A repeated call succeeds without allocating a second lock.
  if (g_state.lock.load() != 0) return SVC_OK;
  SVC_HANDLE lock = 0;
  const uint32_t status = SvcAllocateResourceLockEx(upg::kLockName, &lock, &g_state.lockPin);
  if (status != SVC_OK) return status;
  // Published last, once the pinned record is in place, because StateLock reads the handle and the
  // record together.
  g_state.lock.store(lock);
  return SVC_OK;
}

void PrvDeinitUpgrade(void) {
  // The exchange takes the handle out of the state before the release, so a second call finds 0
  // and does nothing.
  const SVC_HANDLE lock = g_state.lock.exchange(0);
  if (lock != 0) SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(lock, &g_state.lockPin));
}

// Passes no language buffer, so the language is not read. Success prepares the state for the two
// phases, just as PrvUpgradeGetParameters does.
uint32_t PrvUpgradeBegin(const char* folder) {
  upg::StateLock hold;
  if (!hold.held()) return SVC_NOT_HANDLED;
  return upg::Begin(folder, nullptr);
}

// Also begins an upgrade: the state afterwards is that of PrvUpgradeBegin. The caller's buffers
// must have the full UPGRADE_ sizes, since no lengths are passed, and they are written only on
// success.
uint32_t PrvUpgradeGetParameters(const char* folder, uint32_t* kind, char* configFile,
                                 char* appRoot, char* language) {
  if (kind == nullptr || configFile == nullptr || appRoot == nullptr || language == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  upg::StateLock hold;
  if (!hold.held()) return SVC_NOT_HANDLED;
  // Starts empty because the older kinds do not read a language; the caller then receives an empty
  // string.
  char read[UPGRADE_LANGUAGE_BYTES] = "";
  const uint32_t status = upg::Begin(folder, read);
  if (status != SVC_OK) return status;
  *kind = g_state.type;
  Utf8ncpy(configFile, g_state.configFile, UPGRADE_CONFIG_FILE_BYTES);
  Utf8ncpy(appRoot, g_state.appRoot, UPGRADE_PATH_BYTES);
  Utf8ncpy(language, read, UPGRADE_LANGUAGE_BYTES);
  return SVC_OK;
}

uint32_t PrvUpgradePhase1(void) {
  upg::StateLock hold;
  if (!hold.held()) return SVC_NOT_HANDLED;
  return upg::Phase1();
}

uint32_t PrvUpgradePhase2(SVC_HANDLE profile, const char* databaseFolder) {
  upg::StateLock hold;
  if (!hold.held()) return SVC_NOT_HANDLED;
  return upg::Phase2(profile, databaseFolder);
}

uint32_t PrvUpgradeEnd(void) {
  upg::StateLock hold;
  if (!hold.held()) return SVC_NOT_HANDLED;
  // A second end, or one without a begin, is reported as not handled. The other fields keep their
  // old contents, but the type of none stops both phases before they use them.
  if (g_state.type == UPGRADE_TYPE_NONE) return SVC_NOT_HANDLED;
  g_state.type = UPGRADE_TYPE_NONE;
  return SVC_OK;
}
