// The registry agent "reg" (krwinreg.dll): the machine's and every user profile's hives as one
// object of the system state, backed up as a bundle of saved hive files and restored beside the
// live hives, with the keys that must survive a restore merged in from the live registry.
//
// Bundle of the registry object: the begin record (one section); a section record of type 354,
// object count 0xFFFFFFFF, empty names; per hive a hive record (root, key name, hive path) and
// the saved hive as a file recorded under the hive's path, the user hives first and the SYSTEM
// hive last; the closing section record with the final status.
//
// Module state: the added list of keys not to restore, from its first announcement to the last
// instance's stop, under its own lock (never held with another of this agent's).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bnd.h"
#include "frame.h"
#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/osdwin.h"

namespace reg {

enum : uint32_t {
  kClassRegistry = 1864,
  kClassSystemState = 1808,
  kSectionRegistry = 354,
  kSectionAllObjects = 0xFFFFFFFF,
  kMessageName = 0x420002,
  kScanFlags = 32,
  kScanKind = 5,
  kOpenModeBackup = 1,
  kOpenModeVerify = 2,
  kAttribute44 = 29999,
  kAttribute45 = 16,
  // The object context's flags word: a restart finishes the restore.
  kRestartNeeded = 0x4,
  kKeyNameBytes = 256,
  kHivePathBytes = 1024,
  kPathBytes = 1024,
  // The most of a value path in the added list, and of a KeysNotToRestore value read.
  kMostValuePath = 4095,
  kMostListValue = 1 << 20,
  kVersionLow = 0x400,
  kVersionHigh = 0x520,
  // Merge flags.
  kMergeNoSystemLists = 0x100000,
  kMergeNoHardware = 0x200000,
  kMergeDisasterRecovery = 0x300000,
  // Trace classes.
  kTraceMerge = 248,
  kTraceReg = 249,
  kTraceCritical = 1952,
  // Statuses.
  kStatusOk = 0,
  kStatusNotFound = 16,
  kStatusNotApplicable = 59,
  kStatusRegistry = 85,
  kStatusNoResult = 3020,
  kStatusBadArgument = 3022,
  kStatusReplacePending = 3014,
  kStatusComplete = 3085,
  kStatusBadRecord = 3136,
  kStatusValueCopy = 3140,
  kStatusSourceMissing = 3141,
  kStatusNoMemory = 14,
};

// The two roots a hive record names, as the record holds them.
constexpr uint64_t kRootMachine = 0xFFFFFFFF80000002ull;
constexpr uint64_t kRootUsers = 0xFFFFFFFF80000003ull;

SVC_HKEY RootKey(uint64_t root);
// A hive file loaded as a key of the root and given back: 0, else 85 with its line.
uint32_t LoadHive(SVC_HKEY root, const char* name, const char* path);
uint32_t UnloadHive(SVC_HKEY root, const char* name);

// A pair of multi-strings: labels and key or value paths relative to the SYSTEM hive; looked up
// whole, without case.
struct REG_KEY_LIST {
  std::vector<std::string> names;
  std::vector<std::string> values;
  bool HasName(const std::string& name) const;
  bool HasValue(const std::string& value) const;
  // Appends the strings of a value, the first dropped when it is exactly
  // "CurrentControlSet\Enum\".
  void AppendValues(const std::vector<std::string>& strings);
};

// Backup (regbackup.cpp).
uint32_t RegFindUserHive(const char* sid, uint32_t size, char* path);
uint32_t RegFindSystemHive(const char* keyName, uint32_t size, char* path);
uint32_t RegOpenUserHive(const char* sid, const char* path, bool* loaded, SVC_HKEY* key);
void RegCloseUserHive(const char* sid, const char* path, bool loaded, SVC_HKEY key);
void RegMeasure(uint64_t* size, uint32_t* count, SVC_HANDLE instance);
uint32_t RegSaveHive(BND_CTX* ctx, uint64_t root, const char* keyName, const char* hivePath,
                     uint32_t* count, uint64_t* offset);
// The bundle of the registry object (after its attribute record).
uint32_t RegBackupBundle(BND_CTX* ctx, uint64_t* offset);
// Every profile's identifier (the subkeys of ProfileList but ".DEFAULT"), in order.
std::vector<std::string> ProfileSids();
// The machine hives in the order of HKLM's subkeys: (root, key name), HARDWARE as ".DEFAULT"
// under HKEY_USERS, SYSTEM left out (it is saved last).
std::vector<std::pair<uint64_t, std::string>> MachineHives();

// Restore (regrestore.cpp). RegRestore, the write-object command on the object's bundle,
// asks for a restart when it succeeded (regagent.cpp).
uint32_t RegRestore(BND_CTX* ctx, _tagODSOBJECT* object);
uint32_t RegRestoreBundle(BND_CTX* ctx, uint32_t taskOptions, uint64_t* offset);
// One hive record's file into its ".NEW" file beside the hive (nothing put in place yet); the
// hive's place on this machine in *placed.
uint32_t RegRestoreHive(BND_CTX* ctx, uint64_t root, const char* keyName, const char* hivePath,
                        std::string* placed, uint64_t* offset);
uint32_t RegInstallHive(uint32_t flags, const std::string& oldPath, const std::string& newPath,
                        const char* keyName, const char* hivePath, uint64_t root);
// The hive path with its extension replaced: "ntuser.dat" and ".NEW" give "ntuser.NEW".
std::string SideFile(const std::string& hivePath, const char* extension);
// 0 when (root, key name) is a hive of this machine and its file lies beneath a live location
// of the registry (the system directory's CONFIG or a profile's folder), else 3136. The file's
// place in *target, the location spelt as the machine spells it.
uint32_t CheckRestorePlace(uint64_t root, const char* keyName, const char* hivePath,
                           std::string* target);

// Merge (regmerge.cpp).
void RegMergeKeys(uint32_t flags, const char* keyName, const std::string& newPath);
uint32_t RegBuildKeepLists(uint32_t flags, REG_KEY_LIST* keep, REG_KEY_LIST* hardware,
                           uint32_t* controlSet);
void RegReadKeyLists(REG_KEY_LIST* list, const REG_KEY_LIST* exclude, const char* keyPath);
uint32_t RegAddKeyNotToRestore(const char* label, const char* valuePath);
// The strings of one multi-string value of `bytes` read bytes: each must end inside them; a
// value past 1 MiB or with a string not ended inside it gives false.
bool ParseMultiString(const uint8_t* data, uint32_t bytes, std::vector<std::string>* strings);
// The added list, copied under its lock, and its end at the stop.
REG_KEY_LIST CopyAddedList();
void FreeAddedList();

}  // namespace reg

AGENT_MODULE* PrvRegModule();
