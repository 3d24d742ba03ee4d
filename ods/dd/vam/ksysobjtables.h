// The constant tables the system-state objects are built with, and the texts of the failures
// their operations trace: the registry keys whose live state a registry restore keeps, and the
// extra files the system-files object adds to its component.
#pragma once

#include <cstdint>
#include <vector>

#include "sup++/kstring.h"
#include "w32sim/registry.h"

namespace vam {

// What a keys-not-to-restore entry keeps live.
enum : uint32_t {
  kKeepKeyTree = 0,  // the key and everything below it
  kKeepKey = 1,      // the key alone
  kKeepValue = 2,    // one value: the path's last component is its name
};

struct KKeyNotToRestore {
  HKEY root;
  // Below the hive, without the hive's name.
  KB::KString path;
  uint32_t kind;
  KB::KString hive;
};

// The fixed entries, in the order they head every registry restore's list.
std::vector<KKeyNotToRestore> FixedKeysNotToRestore();
// The key that holds a value entry's value, and the value's name.
KB::KString ValueKeyPath(KKeyNotToRestore const& entry);
KB::KString ValueName(KKeyNotToRestore const& entry);

struct KExtraFile {
  // Environment variables expanded.
  KB::KString directory;
  // Wildcards allowed.
  KB::KString specification;
  bool subdirectories;
};

// The component of the object context that the extra files join.
inline constexpr char kSystemFilesComponent[] = "System Files";

// The extra files with their directories expanded once, when the module loads, so every backup
// of one load names the same folders.
class KSysObjTables {
 public:
  KSysObjTables();
  std::vector<KExtraFile> const& ExtraFiles() const { return m_extraFiles; }

 private:
  std::vector<KExtraFile> m_extraFiles;
};

// The texts of the failures the objects, containers and streams trace; each line begins with the
// writer's class name and a blank, and a text that ends in a blank or a colon is followed by what
// it names or by the error.
inline constexpr char kTextExcludedValueFailed[] = "Failed to process excluded value ";
inline constexpr char kTextSoftwareHiveFailed[] = "Failed to restore software hive ";
inline constexpr char kTextChannelConfigFailed[] = "Failed to open event channel config key ";
inline constexpr char kTextEventHiveFailed[] = "General failure processing event log hive ";
inline constexpr char kTextFilterCheckFailed[] =
    "Failed to check if file is filtered, assuming it is not ";
inline constexpr char kTextSendingRestoreBegin[] =
    "Sending restore begin signal to selected objects";
inline constexpr char kTextExchange2010Undetected[] = "Cannot detect Exchange 2010 due to:\n";
inline constexpr char kTextExchangeObjectFailed[] = "Cannot instantiate Exchange Object";
inline constexpr char kTextDueToError[] = "\nDue to error: ";
inline constexpr char kTextSkippingFile[] = " Skipping file ";
inline constexpr char kTextFileBackupFailed[] = " Failed to backup file ";

// "Failed to process excluded value " with the entry's path, a separator and the value's name;
// the error follows after a blank.
KB::KString ExcludedValueText(KKeyNotToRestore const& entry);
// "Cannot instantiate Exchange Object" with whether the database's component record is there;
// the error follows.
KB::KString ExchangeObjectText(bool componentPresent);

}  // namespace vam
