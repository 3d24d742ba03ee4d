// The registry's object: the users' hives added to a backup, and a restore that stages the
// hives, repairs the mounted copies and has them replaced at the next start.
#include "kregistryobjimp.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "kbundlestreamentry.h"
#include "kbundlestreammanager.h"
#include "kclientctx.h"
#include "kglobal.h"
#include "kregistryobjctx.h"
#include "krestoretarget.h"
#include "kvamheader.h"
#include "kvamline.h"
#include "kvsstext.h"
#include "sup++/kerror.h"
#include "sup++/kfileutil.h"
#include "sup++/kglobalapi.h"
#include "sup++/kprofile.h"
#include "sup++/kutil.h"
#include "sup++/win/kbackupfileenum.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup++/win/kwinutil.h"
#include "sup/copy.h"
#include "sup/identity.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kregistryobjimp";
constexpr unsigned long kAllAccess = 0xF003F;
constexpr uint32_t kConfigurationDirectory = 6;

constexpr char kUserHiveComponent[] = "Registry";
// Put before a hive's file name, this gives the key below HKEY_LOCAL_MACHINE where the restored
// copy is mounted, so that it stands beside the live hive and not in its place.
constexpr char kMountPrefix[] = "reg_restore_";
constexpr char kSoftwareHive[] = "software";
constexpr char kSystemHive[] = "system";
// The native spelling of HKEY_LOCAL_MACHINE. Registry links are made between native paths, so
// CreateLink gets this form where the other calls take a root key and a relative path.
constexpr char kNativeMachine[] = "\\Registry\\Machine\\";
constexpr char kReliability[] = "\\Microsoft\\Windows\\CurrentVersion\\Reliability";
constexpr char const* kReliabilityValues[] = {"LastAliveStamp", "DirtyShutdown",
                                              "DirtyShutdownTime"};
constexpr char kKeysNotToRestore[] =
    "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\KeysNotToRestore";
constexpr char kRestoreIdKey[] = "\\CurrentControlSet\\Control\\BackupRestore\\SystemStateRestore";
constexpr char kRestoreIdValue[] = "LastRestoreId";
constexpr char kOldHivePrefix[] = "%systemroot%\\system32\\config\\old_";
constexpr char kOldHivePending[] = "%windir%\\system32\\config\\old_";
constexpr char kConfigFolder[] = "%systemroot%\\system32\\config\\";

constexpr char kDrBootProfile[] = "drboot.ini";
constexpr char kDrCommandProfile[] = "drp3cmd.ini";

// A yes/no key of the object's profile section, and the line LoadSwitches traces when the key
// turns the feature off.
struct Switch {
  char const* key;
  char const* offLine;
};
// In the order their off lines are traced.
constexpr Switch kKeysSwitch{"processKeysNotToRestore", "Registry will not honor KeysNotToRestore"};
constexpr Switch kSystemSwitch{"processSystemHive", "Registry will not process system hive"};
constexpr Switch kReplaceSwitch{"replaceHives", "Registry will not replace hives"};

struct BuiltIn {
  char const* keyPath;
  int32_t mode;
};
// The paths are relative to the root of the system hive, which CollectKeysNotToRestore fills in.
// The mode is stated outright here and not derived from the ending, as it is for parsed texts; a
// trailing separator is removed before the path is used.
constexpr BuiltIn kBuiltInEntries[] = {
    {"CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations",
     KKeyNotToRestoreEntry::kKeepValue},
    {"MountedDevices\\", KKeyNotToRestoreEntry::kKeepKey},
    {"CurrentControlSet\\Services\\", KKeyNotToRestoreEntry::kMergeSubKeys}};

// Each prefix includes its separator, so a root is recognized only as a whole first element of the
// text.
struct RootPrefix {
  char const* prefix;
  HKEY root;
};

// Tested in this order.
constexpr char const* kParsedHives[] = {"SYSTEM",   "SOFTWARE", "COMPONENTS",
                                        "SECURITY", "SAM",      "HARDWARE"};

template <typename... Parts>
void Trace(uint32_t traceClass, KRegistryObjImp const& object, Parts const&... parts) {
  TraceLine(traceClass, object.GetDerivedName(), " ", parts...);
}

// Folds the ASCII letters A to Z and leaves every other byte alone, so the result does not depend
// on a locale.
std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StartsFolded(std::string const& text, std::string const& prefix) {
  return text.size() >= prefix.size() && Folded(text.substr(0, prefix.size())) == Folded(prefix);
}

// Removes all trailing backslashes: "A\B\\" becomes "A\B", and a text of nothing but backslashes
// becomes empty.
std::string StripSeparators(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

// The key path's last element and the path before it, trailing separators removed first.
std::pair<std::string, std::string> LastElement(KB::KString const& keyPath) {
  // The pair holds the parent first and the element second: "A\B\C\" gives "A\B" and "C". A path
  // of one element, such as "MountedDevices\", gives an empty parent, which Joined then takes as
  // the hive's root.
  const std::string path = StripSeparators(static_cast<char const*>(keyPath));
  const size_t last = path.rfind('\\');
  if (last == std::string::npos) return {std::string(), path};
  return {path.substr(0, last), path.substr(last + 1)};
}

// An empty right side returns the left unchanged, without a separator at its end, so a path can
// name the hive's root itself.
KB::KString Joined(KB::KString const& left, std::string const& right) {
  if (right.empty()) return left;
  return AppendSep(left) + KB::KString(right.c_str());
}

// Tells whether a name can stand for a file of its own. Callers pass the last element of a path,
// so separators are already gone and the names left to refuse are the empty one, "." and "..".
bool IsPlainName(std::string const& name) {
  return !name.empty() && name != "." && name != "..";
}

KB::KString Expanded(char const* text) {
  return KB::KWinUtil::ExpandEnvironmentMacros(KB::KString(text));
}

std::string NameOfPath(KB::KString const& path) {
  const std::string text = static_cast<char const*>(path);
  const size_t last = text.find_last_of("\\/");
  return last == std::string::npos ? text : text.substr(last + 1);
}

}  // namespace

// Hive and key path are compared without regard to case, so "system" from the built-in table
// equals "SYSTEM" from a parsed text. The mode counts as well: the same path under two modes makes
// two entries, and both are processed.
bool KKeyNotToRestoreEntry::IsDuplicateOf(KKeyNotToRestoreEntry const& other) const {
  return root == other.root && restoreMode == other.restoreMode &&
         keyPath.Compare(other.keyPath, false) == 0 && hive.Compare(other.hive, false) == 0;
}

KRegistryObjImp::KRegistryObjImp(KManager* manager, KSysCntImp* parent, KB::KString const& name,
                                 KB::KWinUtil::KWinGuid const& writerId, char const* traceName)
    : KVssObjImp(manager, parent, name, writerId, traceName) {}

KRegistryObjImp::KRegistryObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                                 KB::KString const& name)
    : KVssObjImp(manager, parent, entry, name, "KRegistryObjImp") {}

KRegistryObjImp::~KRegistryObjImp() = default;

uint32_t KRegistryObjImp::GetSequence() const {
  return kSequence;
}

// The context made here is the type that RegistryContext asks for in the begin and restore
// methods.
std::unique_ptr<KSysObjCtx> KRegistryObjImp::CreateObjectCtx(KClientCtx* client, _tagODSTSK* task) {
  return std::make_unique<KRegistryObjCtx>(client, this, GetInstanceId(), task, "KRegistryObjCtx");
}

// A null context fails the cast just like one of another type, so both raise the same bad-argument
// error under the calling method's name.
KRegistryObjCtx* KRegistryObjImp::RegistryContext(KSysObjCtx* context, char const* method) {
  auto* registry = dynamic_cast<KRegistryObjCtx*>(context);
  if (registry == nullptr) Raise(kTraceCritical, SVC_BAD_ARGUMENT, __LINE__, kSource, method);
  return registry;
}

// ---- Switches, backup and restore begin ----

void KRegistryObjImp::LoadSwitches(KRegistryObjCtx* context) {
  // The switches are read anew at the start of every backup and restore, so a change in the
  // profile takes effect with the next run. A key that is not set counts as yes.
  const KB::KProfile profile(
      KB::KUtil::GetPathName(kConfigurationDirectory, SvcGetOEMDataEx()->inifile));
  const KB::KString section = GetProfileSection();
  context->SetProcessSystemHive(profile.GetYesNo(section, kSystemSwitch.key, true));
  context->SetProcessKeysNotToRestore(profile.GetYesNo(section, kKeysSwitch.key, true));
  context->SetReplaceHives(profile.GetYesNo(section, kReplaceSwitch.key, true));
  if (!context->GetProcessKeysNotToRestore()) Trace(kTraceCritical, *this, kKeysSwitch.offLine);
  if (!context->GetProcessSystemHive()) Trace(kTraceCritical, *this, kSystemSwitch.offLine);
  if (!context->GetReplaceHives()) Trace(kTraceCritical, *this, kReplaceSwitch.offLine);
}

// The users' hives are added to the component before the base class begins. If the profile list
// cannot be opened, the exception leaves before the base class has started.
void KRegistryObjImp::BackupBegin(KSysObjCtx* context) {
  KRegistryObjCtx* registry = RegistryContext(context, "KRegistryObjImp::BackupBegin");
  LoadSwitches(registry);
  registry->BuildUserHiveList();
  for (KB::KString const& hive : registry->GetUserHives()) {
    AddPathToComponent(context, KB::KString(kUserHiveComponent), hive);
  }
  KVssObjImp::BackupBegin(context);
}

void KRegistryObjImp::RestoreBegin(KSysObjCtx* context) {
  KRegistryObjCtx* registry = RegistryContext(context, "KRegistryObjImp::RestoreBegin");
  LoadSwitches(registry);
  KVssObjImp::RestoreBegin(context);
  // The directory has to exist before the first file header arrives, since OnFileHeader sends
  // hives into it. It is made after the base class has begun, so a failure there leaves no
  // directory behind.
  registry->CreateHiveRestoreDirectory();
}

// ---- The restore's files ----

void KRegistryObjImp::OnFileHeader(KSysObjCtx* context, KVamHeader& header, uint32_t alternate,
                                   uint32_t openMode) {
  static constexpr char kMethod[] = "KRegistryObjImp::OnFileHeader";
  KRegistryObjCtx* registry = RegistryContext(context, kMethod);
  // Three ways lead on from here. Outside WinPE a hive goes to the hive restore directory; in
  // WinPE the system hive goes where the base class puts it and its path is noted; everything else
  // is left to the base class.
  const bool winpe = IsWinpe();
  const bool hive = !winpe && registry->IsHive(std::addressof(header));
  const bool winpeSystem = winpe && registry->IsHiveSystem(std::addressof(header));
  if (!hive && !winpeSystem) {
    KVssObjImp::OnFileHeader(context, header, alternate, openMode);
    return;
  }
  // The names come from the medium: the first path must name a file.
  const std::vector<ODS::VamPathEntry> entries = ReadDescriptorPaths(header.Bytes());
  const KB::KString firstPath = TextOf(entries.front().longPath);
  // A path such as "C:\dir\" or one ending in ".." has no usable last element and is refused as a
  // corrupt record before anything is created.
  if (!IsPlainName(NameOfPath(firstPath))) {
    Trace(kTraceCritical, *this, "Failed to restore hive without a file name ", firstPath);
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kMethod);
  }
  if (winpeSystem) {
    // The base class goes first, so the path is recorded only if it accepted the file.
    KVssObjImp::OnFileHeader(context, header, alternate, openMode);
    Trace(kTraceVamReg, *this, "Adding restored system hive path ", firstPath);
    SvcGetGlobal()->GetWinpeUtil().SetRestoredSystemHive(firstPath);
    return;
  }
  // The stream creates the file under the name worked out here; only a hive's own name may
  // become a restored hive, and so a mount name.
  KB::KString const& directory = registry->GetHiveRestoreDirectory();
  // IsHive is satisfied by any path of the header, but the file may be created under another of
  // them. A header listing both "system" and "other.dll" passes that test, so the name that was
  // really resolved is checked again.
  const KRestoreTarget target =
      ResolveRestoreTarget(header.Bytes(), kAlternateModeFileName, directory, GetDerivedName());
  const KB::KString name(NameOfPath(target.file.path).c_str());
  if (!registry->IsHiveName(name)) {
    Trace(kTraceCritical, *this, "Failed to restore hive under a name of its own ", target.primary);
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, kMethod);
  }
  // The mode and directory are the same ones given to ResolveRestoreTarget above, so the name just
  // checked and the file that is created belong together. Change them in both places or in
  // neither.
  context->GetBundleManager().SubmitFileBegin(kAlternateModeFileName, 1, &directory,
                                              KBundleRestoreEntry::NoTransaction());
  // This list drives the later steps: RestoreHives mounts, dismounts and replaces exactly these
  // files, and IsHiveMounted looks hives up in it. The path is added only after the submission
  // succeeded.
  registry->GetRestoredHives().push_back(AppendSep(directory) + name);
}

void KRegistryObjImp::RestoreFiles(KSysObjCtx* context, uint32_t alternate, uint32_t openMode) {
  static constexpr char kMethod[] = "KRegistryObjImp::RestoreFiles";
  KRegistryObjCtx* registry = RegistryContext(context, kMethod);
  // This comes before any file is restored, so that an earlier object's failure keeps the registry
  // untouched by this one.
  if (registry->GetClientCtx()->ScanObjectContexts()) {
    Raise(kTraceCritical, kStatusEarlierObjectFailed, __LINE__, kSource, kMethod);
  }
  KVssObjImp::RestoreFiles(context, alternate, openMode);
  // The commit comes before RestoreHives, which loads the restored files as registry hives.
  registry->GetTransaction().Commit();
  // In disaster recovery mode the system root comes from the boot profile and not from the running
  // environment. The repair copy of the registry is then laid over that system's config folder,
  // and a failed copy ends the restore with its own status.
  if (SvcIsDrMode() != 0) {
    const KB::KProfile boot(KB::KUtil::GetPathName(kConfigurationDirectory, kDrBootProfile));
    const KB::KString root = boot.GetString("configuration", "systemRoot", "");
    const KB::KString source = AppendSep(root) + "Repair\\Backup\\BootableSystemState\\Registry";
    const KB::KString target = AppendSep(root) + "system32\\config";
    Trace(kTraceVamReg, *this, "Copying registry from ", source, " to ", target);
    const uint32_t status = SvcCopyDirectory(0, source, 0, target, 0);
    if (status != SVC_OK) Raise(kTraceCritical, status, __LINE__, kSource, kMethod);
    const KB::KString bootStatus = AppendSep(root) + "bootstat.dat";
    if (KB::KFileUtil::DoesFileExist(bootStatus, INVALID_HANDLE_VALUE)) {
      KB::KFileUtil::DeleteFileW(bootStatus, INVALID_HANDLE_VALUE);
    }
    // Written whole or not at all by the profile's commit.
    KB::KProfile commands;
    commands.Create(KB::KUtil::GetPathName(kConfigurationDirectory, kDrCommandProfile));
    commands.PutString("postRestoreCommands", "mstdcreset",
                       AppendSep(root) + "system32\\msdtc.exe -resetlog");
    commands.Close();
  }
  // In WinPE OnFileHeader puts nothing on the list of restored hives, so there is nothing to
  // mount. With the replace switch off, the hives stay as plain files in the restore directory and
  // the live registry is left as it is.
  if (!IsWinpe() && registry->GetReplaceHives()) RestoreHives(registry);
}

// ---- Hives ----

KB::KString KRegistryObjImp::GetMountName(KRegistryObjCtx const* context,
                                          KB::KString const& fileName) {
  // A full path is cut to its file name, so every caller gets the same key for the same hive: a
  // path ending in "\SYSTEM" gives "reg_restore_SYSTEM" and the bare name "system" gives
  // "reg_restore_system", which are one key, as registry key names ignore case. Any name outside
  // the hive map is refused, so no other mount key can arise.
  const KB::KString name(NameOfPath(fileName).c_str());
  if (!context->IsHiveName(name)) {
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, kSource, "KRegistryObjImp::GetMountName");
  }
  return KB::KString(kMountPrefix) + name;
}

void KRegistryObjImp::MountHive(KRegistryObjCtx* context, KB::KString const& path) {
  Trace(kTraceVamReg, *this, "Mounting hive ", path);
  try {
    // The file stays in the registry's hands until DismountHive is called with a path of the same
    // file name.
    context->GetRegistry().LoadHive(HKEY_LOCAL_MACHINE, GetMountName(context, path), path);
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to mount hive ", path, " ", error);
    throw;
  }
}

void KRegistryObjImp::DismountHive(KRegistryObjCtx* context, KB::KString const& path) {
  Trace(kTraceVamReg, *this, "Dismounting hive ", path);
  try {
    context->GetRegistry().UnloadHive(HKEY_LOCAL_MACHINE, GetMountName(context, path));
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to dismount hive ", path, " ", error);
    throw;
  }
}

void KRegistryObjImp::RestoreHives(KRegistryObjCtx* context) {
  std::vector<KB::KString> const& hives = context->GetRestoredHives();
  // All hives are mounted before any is edited, because the keys not to restore may lie in any of
  // them, not only in the system hive.
  for (KB::KString const& path : hives) MountHive(context, path);
  RestoreSoftwareHive(context);
  if (context->GetProcessSystemHive()) RestoreSystemHive(context);
  // A hive that cannot be replaced does not hold up the ones after it: the error is kept, the loop
  // goes on, and the last error kept is thrown at the end. A failed dismount is outside the inner
  // try and ends the loop at once.
  KB::KError failure;
  bool failed = false;
  for (KB::KString const& path : hives) {
    // The order matters: while the file is mounted the registry holds it open, so it must be
    // dismounted before it can be replaced or renamed.
    DismountHive(context, path);
    try {
      ReplaceHive(context, path);
    } catch (KB::KError const& error) {
      failure = error;
      failed = true;
    }
  }
  if (failed) throw failure;
}

void KRegistryObjImp::RestoreSoftwareHive(KRegistryObjCtx* context) {
  Trace(kTraceVamReg, *this, "Restoring software hive");
  try {
    KB::KRegistry reliability("KRegistry");
    reliability.Open(HKEY_LOCAL_MACHINE,
                     GetMountName(context, KB::KString(kSoftwareHive)) + kReliability, 0,
                     kAllAccess);
    // Each value has its own try, so one that is missing does not keep the next from being
    // deleted. Failing to open the key itself is an error and goes to the outer handler.
    for (char const* value : kReliabilityValues) {
      try {
        reliability.DeleteValue(KB::KString(value));
      } catch (KB::KError const&) {
        // A value that is not there is the normal case.
      }
    }
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to restore software hive ", error);
    throw;
  }
}

void KRegistryObjImp::RestoreSystemHive(KRegistryObjCtx* context) {
  Trace(kTraceVamReg, *this, "Restoring system hive");
  try {
    const KB::KString system = GetMountName(context, KB::KString(kSystemHive));
    KB::KRegistry select("KRegistry");
    // Only a running system has CurrentControlSet; a hive loaded from a file has just the numbered
    // sets. The Current value of the Select key says which of them is in use.
    select.Open(HKEY_LOCAL_MACHINE, system + "\\Select", 0, kAllAccess);
    const unsigned long current = select.GetValueDWORD(KB::KString("Current"));
    select.Close();
    char controlSet[32];
    // The number is padded to three digits: 1 gives "ControlSet001" and 12 gives "ControlSet012".
    // Even a ten-digit number needs only 21 bytes with the terminator, so the buffer is large
    // enough.
    std::snprintf(controlSet, sizeof controlSet, "ControlSet%3.3lu", current);
    KB::KRegistry link("KRegistry");
    // The built-in entries and SetLastRestoreId use paths that begin with CurrentControlSet, so
    // this link must exist before either runs.
    link.CreateLink(KB::KString(kNativeMachine) + system + "\\CurrentControlSet",
                    KB::KString(kNativeMachine) + system + "\\" + controlSet);

    KB::KPendingRename& pending = context->GetPendingRenames();
    KB::KString const& directory = context->GetHiveRestoreDirectory();
    {
      // The files are queued before their directory, because a directory can be removed only once
      // it is empty. The block ends the enumeration before the directory itself is queued below.
      KB::KBackupFileEnum files("KBackupFileEnum");
      files.Begin(directory, KB::KString("*"), false, false);
      while (files.Enum()) pending += files.GetFilePath();
    }
    // These old copies do not exist yet. ReplaceHive makes them after the system hive has been
    // dismounted, when nothing more can be written into it, so their names are queued ahead of
    // time.
    for (KB::KString const& path : context->GetRestoredHives()) {
      pending += Expanded(kOldHivePending) + NameOfPath(path).c_str();
    }
    pending += directory;
    // The commit has to come before the keys are processed: the first built-in entry copies the
    // live PendingFileRenameOperations value into the mounted hive, and a later commit would miss
    // that copy.
    pending.Commit();

    if (context->GetProcessKeysNotToRestore()) {
      Trace(kTraceVamReg, *this, "Processing keys not to restore subkey");
      ProcessKeysNotToRestore(context);
    }
    // The restore id is written whether or not the keys not to restore are processed.
    SetLastRestoreId(context);
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to restore system hive ", error);
    throw;
  }
}

void KRegistryObjImp::SetLastRestoreId(KRegistryObjCtx* context) {
  try {
    KB::KRegistry key("KRegistry");
    // The path runs through the CurrentControlSet link made in RestoreSystemHive. A fresh GUID at
    // every restore lets a program that remembers the last one notice that the system state has
    // been restored.
    key.Create(HKEY_LOCAL_MACHINE, GetMountName(context, KB::KString(kSystemHive)) + kRestoreIdKey,
               0, kAllAccess);
    key.SetValueString(KB::KString(kRestoreIdValue), KB::KWinUtil::GetGuidString());
    key.Close();
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to set final system state restore key ", error);
    throw KB::KError(error);
  }
}

void KRegistryObjImp::ReplaceHive(KRegistryObjCtx* context, KB::KString const& path) {
  static constexpr char kMethod[] = "KRegistryObjImp::ReplaceHive";
  const KB::KString file(NameOfPath(path).c_str());
  // For the system hive this is "old_" followed by the hive's file name in the config folder; it
  // receives the contents being replaced. A copy left by an earlier restore is deleted first.
  const KB::KString old = Expanded(kOldHivePrefix) + file;
  KB::KString keyPath;
  try {
    const KRegistryObjCtx::HiveKey key = context->GetHiveRestorePath(file);
    keyPath = key.second;
    if (KB::KFileUtil::DoesFileExist(old, INVALID_HANDLE_VALUE)) {
      const std::u16string wide = WideOf(old);
      if (::DeleteFileW(reinterpret_cast<LPCWSTR>(wide.c_str())) == FALSE) {
        // The code is taken before anything else is called, since tracing could change the
        // thread's last error. It is then raised as a Win32 error and not as one of the product's
        // own status values.
        const unsigned long code = GetLastError();
        Trace(kTraceCritical, *this, "Failed to delete previous restored hive ", old, " ",
              static_cast<unsigned long long>(code));
        RaiseOfType(kTraceCritical, static_cast<uint32_t>(code), KB::KErrorBase::WIN32_ERROR,
                    __LINE__, kSource, kMethod);
      }
    }
    Trace(kTraceVamReg, *this, "Replacing hive ", keyPath, " ", path, " ", old);
    KB::KRegistry registry("KRegistry");
    // A loaded hive is in use, so its file cannot simply be exchanged; ReplaceKey registers the
    // new file, which takes effect at the next start. A hive that need not be loaded, such as
    // COMPONENTS, has no key here, and its file is moved straight into the config folder.
    if (registry.DoesKeyExist(key.first, keyPath)) {
      registry.ReplaceKey(key.first, keyPath, path, old);
    } else {
      Trace(kTraceVamReg, *this, "Hive not loaded, renaming to target location");
      const KB::KString target = Expanded(kConfigFolder) + file;
      if (KB::KFileUtil::DoesFileExist(target, INVALID_HANDLE_VALUE)) {
        try {
          KB::KFileUtil::DeleteFileW(target, INVALID_HANDLE_VALUE);
        } catch (KB::KError const&) {
          // The rename reports a file still in the way.
        }
      }
      KB::KFileUtil::RenameFile(path, target, INVALID_HANDLE_VALUE);
    }
    context->GetPendingRenames() += old;
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to replace hive ", keyPath, " ", path, " ", old);
    Trace(kTraceCritical, *this, error);
    throw;
  }
}

// ---- Keys not to restore ----

void KRegistryObjImp::ParseKeyNotToRestore(KB::KString const& text, KKeyNotToRestoreEntry& entry) {
  static const RootPrefix kRoots[] = {{"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
                                      {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
                                      {"HKEY_CLASSES_ROOT\\", HKEY_CLASSES_ROOT},
                                      {"HKEY_USERS\\", HKEY_USERS},
                                      {"HKEY_CURRENT_CONFIG\\", HKEY_CURRENT_CONFIG}};
  std::string rest = static_cast<char const*>(text);
  // A text without a root prefix is taken as lying below HKEY_LOCAL_MACHINE.
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Foo\Bar\*" loses its root, then "SOFTWARE\", and ends as hive
  // SOFTWARE, key path "Foo\Bar\" and mode kMergeSubKeys.
  entry.root = HKEY_LOCAL_MACHINE;
  for (RootPrefix const& root : kRoots) {
    if (!StartsFolded(rest, root.prefix)) continue;
    entry.root = root.root;
    rest.erase(0, std::strlen(root.prefix));
    break;
  }
  // A hive counts only as a whole first element: "SAMPLE\Key" lies in the system hive.
  entry.hive = KB::KString("SYSTEM");
  for (char const* hive : kParsedHives) {
    const std::string element = std::string(hive) + "\\";
    if (!StartsFolded(rest, element)) continue;
    entry.hive = KB::KString(hive);
    rest.erase(0, element.size());
    break;
  }
  // The ending chooses the mode: "Foo\*" merges sub-keys, "Foo\" keeps the whole key, and
  // "Foo\Bar" keeps the value Bar of the key Foo. The separator stays in the key path, and the
  // methods that use it strip it.
  if (!rest.empty() && rest.back() == '*') {
    entry.restoreMode = KKeyNotToRestoreEntry::kMergeSubKeys;
    while (!rest.empty() && rest.back() == '*') rest.pop_back();
  } else if (!rest.empty() && rest.back() == '\\') {
    entry.restoreMode = KKeyNotToRestoreEntry::kKeepKey;
  } else {
    entry.restoreMode = KKeyNotToRestoreEntry::kKeepValue;
  }
  entry.keyPath = KB::KString(rest.c_str());
  TraceLine(kTraceVamReg, "KRegistryObjImp Parsed key ", text, " as ",
            KB::KRegistry::StringFromHKEY(entry.root), "\\", entry.keyPath);
}

bool KRegistryObjImp::FirstKeyText(unsigned char const* data, unsigned long length,
                                   KB::KString& text) {
  if (data == nullptr) return false;
  // Only the bytes the registry returned count: the first string ends inside them.
  unsigned long terminator = 0;
  bool terminated = false;
  // Goes through the data in 16-bit units, and the bound ignores a single odd byte at the end. For
  // "AB" with its two terminators, 8 bytes in all, the scan stops at offset 4. The units are
  // copied out because the buffer need not be aligned for them.
  for (unsigned long at = 0; at + 1 < length; at += 2) {
    uint16_t unit = 0;
    std::memcpy(&unit, data + at, sizeof unit);
    if (unit == 0) {
      terminator = at;
      terminated = true;
      break;
    }
  }
  // Data without a terminator and a list whose first string is empty both count as having no key.
  // The list is read only after this check, when the end of the first string is known to lie
  // inside the data.
  if (!terminated || terminator == 0) return false;
  KB::KRegistryMultiString list("KRegistryMultiString");
  list.SetRawValue(length, data);
  WCHAR const* first = list.GetNextEntry(nullptr);
  if (first == nullptr) return false;
  text = KB::KString(reinterpret_cast<unsigned short const*>(first));
  return true;
}

void KRegistryObjImp::TraceEntry(char const* text, KKeyNotToRestoreEntry const& entry) const {
  Trace(kTraceVamReg, *this, text, "Entry: ");
  TraceLine(kTraceVamReg, "Key path ", entry.keyPath);
  TraceLine(kTraceVamReg, "Restore mode ", static_cast<unsigned long long>(entry.restoreMode));
  TraceLine(kTraceVamReg, "Hive ", entry.hive);
}

void KRegistryObjImp::AddKeyNotToRestore(std::vector<KKeyNotToRestoreEntry>& list,
                                         KKeyNotToRestoreEntry const& entry) const {
  // The entry already held stays and the new one is dropped. As the built-in entries are added
  // first, a live value that repeats one of them adds nothing.
  for (KKeyNotToRestoreEntry const& held : list) {
    if (held.IsDuplicateOf(entry)) {
      TraceEntry("Not re-adding duplicate entry ", entry);
      return;
    }
  }
  list.push_back(entry);
  TraceEntry("Adding entry ", entry);
}

void KRegistryObjImp::CollectKeysNotToRestore(std::vector<KKeyNotToRestoreEntry>& list) const {
  for (BuiltIn const& builtIn : kBuiltInEntries) {
    KKeyNotToRestoreEntry entry;
    entry.root = HKEY_LOCAL_MACHINE;
    entry.keyPath = KB::KString(builtIn.keyPath);
    entry.restoreMode = builtIn.mode;
    entry.hive = KB::KString(kSystemHive);
    AddKeyNotToRestore(list, entry);
  }
  KB::KRegistry live("KRegistry");
  // The list is read from the running system and not from the restored hive. A failure to open it
  // goes up through ProcessKeysNotToRestore and ends the work on the system hive.
  live.Open(HKEY_LOCAL_MACHINE, KB::KString(kKeysNotToRestore), 0, kAllAccess);
  while (live.EnumValue()) {
    KB::KString text;
    // Only multi-string values are used, and of each only the first string; a value of another
    // type is traced and passed over, not treated as an error.
    if (live.m_valueType != REG_MULTI_SZ ||
        !FirstKeyText(live.m_buffer.GetPointer<unsigned char>(), live.m_buffer.Size(), text)) {
      Trace(kTraceVamReg, *this, "Skipping keys not to restore value without a key ",
            live.m_currentValueName);
      continue;
    }
    KKeyNotToRestoreEntry entry;
    ParseKeyNotToRestore(text, entry);
    AddKeyNotToRestore(list, entry);
  }
}

bool KRegistryObjImp::IsHiveMounted(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry) {
  // Compares the entry's hive with the file names of the restored hives, ignoring case. HARDWARE
  // can be parsed as a hive but is not in the hive map, so it never becomes a restored hive and
  // its entries are skipped.
  for (KB::KString const& path : context->GetRestoredHives()) {
    if (entry.hive.Compare(KB::KString(NameOfPath(path).c_str()), false) == 0) return true;
  }
  return false;
}

void KRegistryObjImp::ProcessKeysNotToRestore(KRegistryObjCtx* context) {
  try {
    std::vector<KKeyNotToRestoreEntry> list;
    CollectKeysNotToRestore(list);
    // Entries are handled in the order they were collected, the built-in ones first. KeepLiveKey
    // and KeepLiveValue absorb a live key or value they cannot read, while an exception that
    // leaves a handler ends the whole loop.
    for (KKeyNotToRestoreEntry const& entry : list) {
      TraceEntry("Processing entry ", entry);
      // Keys are kept only in a hive this restore mounted; no other key below the live
      // machine root is made.
      if (!IsHiveMounted(context, entry)) {
        Trace(kTraceVamReg, *this, "Skipping entry of a hive not restored ", entry.hive);
        continue;
      }
      switch (entry.restoreMode) {
        case KKeyNotToRestoreEntry::kMergeSubKeys:
          MergeLiveSubKeys(context, entry);
          break;
        case KKeyNotToRestoreEntry::kKeepKey:
          KeepLiveKey(context, entry);
          break;
        case KKeyNotToRestoreEntry::kKeepValue:
          KeepLiveValue(context, entry);
          break;
        default:
          break;
      }
    }
  } catch (KB::KError const& error) {
    Trace(kTraceCritical, *this, "Failed to process keys not to restore ", error);
    throw;
  }
}

namespace {

// The live side is the hive's own key below the entry's root: hive SYSTEM with path
// "MountedDevices" gives "SYSTEM\MountedDevices".
KB::KString LiveKey(KKeyNotToRestoreEntry const& entry, std::string const& path) {
  return Joined(entry.hive, path);
}

// The counterpart of LiveKey in the mounted copy, to be opened below HKEY_LOCAL_MACHINE whatever
// root the entry has: the same entry gives "reg_restore_SYSTEM\MountedDevices".
KB::KString RestoredKey(KRegistryObjCtx const* context, KKeyNotToRestoreEntry const& entry,
                        std::string const& path) {
  return Joined(KRegistryObjImp::GetMountName(context, entry.hive), path);
}

}  // namespace

void KRegistryObjImp::MergeLiveSubKeys(KRegistryObjCtx* context,
                                       KKeyNotToRestoreEntry const& entry) {
  Trace(kTraceVamReg, *this, "Adding new child keys");
  const std::string path = StripSeparators(static_cast<char const*>(entry.keyPath));
  KB::KRegistry live("KRegistry");
  // Both keys are opened and not created, so each must already exist. Unlike in KeepLiveKey, a
  // failure is not absorbed here and goes to ProcessKeysNotToRestore.
  live.Open(entry.root, LiveKey(entry, path), 0, kAllAccess);
  KB::KRegistry restored("KRegistry");
  restored.Open(HKEY_LOCAL_MACHINE, RestoredKey(context, entry, path), 0, kAllAccess);
  restored.CopyTree(live, false);
}

void KRegistryObjImp::KeepLiveKey(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry) {
  const std::string path = StripSeparators(static_cast<char const*>(entry.keyPath));
  const std::string name = LastElement(entry.keyPath).second;
  KB::KRegistry live("KRegistry");
  // If the live key cannot be opened, the method returns before it has touched the mounted hive,
  // which then keeps the key as it was backed up. The name is checked because it becomes a file
  // name below.
  try {
    if (!IsPlainName(name)) {
      Raise(kTraceVamReg, SVC_BAD_ARGUMENT, __LINE__, kSource, "KRegistryObjImp::KeepLiveKey");
    }
    live.Open(entry.root, LiveKey(entry, path), 0, kAllAccess);
  } catch (KB::KError const& error) {
    Trace(kTraceVamReg, *this, "Failed to process excluded key ", entry.keyPath, " ", error);
    return;
  }
  // The live key travels through a file in the hive restore directory, named after the key's last
  // element: "MountedDevices\" is saved as "MountedDevices". It must be written before the
  // restored key is deleted, so that a failed save loses nothing.
  const KB::KString saved = AppendSep(context->GetHiveRestoreDirectory()) + name.c_str();
  live.SaveKey(saved);
  live.Close();
  KB::KRegistry hive("KRegistry");
  // Opened at the root of the mounted hive, because DeleteKey below takes its path relative to the
  // open key.
  hive.Create(HKEY_LOCAL_MACHINE, GetMountName(context, entry.hive), 0, kAllAccess);
  // A key the restored hive lacks has nothing to delete.
  if (hive.DoesKeyExist(HKEY_LOCAL_MACHINE, RestoredKey(context, entry, path))) {
    hive.DeleteKey(KB::KString(path.c_str()));
  }
  KB::KRegistry restored("KRegistry");
  // Makes the key again after the deletion, or for the first time if the backup had none, since
  // RestoreKey needs an open key to load the saved contents into.
  restored.Create(HKEY_LOCAL_MACHINE, RestoredKey(context, entry, path), 0, kAllAccess);
  restored.RestoreKey(saved);
  try {
    KB::KFileUtil::DeleteFileW(saved, INVALID_HANDLE_VALUE);
  } catch (KB::KError const&) {
    // The hive restore directory goes at the restart.
  }
}

void KRegistryObjImp::KeepLiveValue(KRegistryObjCtx* context, KKeyNotToRestoreEntry const& entry) {
  // "CurrentControlSet\Control\Session Manager\PendingFileRenameOperations" splits into the key
  // that ends in "Session Manager" and the value name after it.
  const auto [parent, value] = LastElement(entry.keyPath);
  const KB::KString valueName(value.c_str());
  try {
    KB::KRegistry live("KRegistry");
    live.Open(entry.root, LiveKey(entry, parent), 0, kAllAccess);
    // The live value is read before the restored key is created, so a value the running system
    // lacks does not leave an empty key in the mounted hive. Type and bytes are then passed on
    // unchanged.
    live.LoadKeyData(valueName);
    KB::KRegistry restored("KRegistry");
    restored.Create(HKEY_LOCAL_MACHINE, RestoredKey(context, entry, parent), 0, kAllAccess);
    restored.SetValue(valueName, live.m_valueType, live.m_buffer.GetPointer<unsigned char>(),
                      live.m_buffer.Size());
  } catch (KB::KError const& error) {
    Trace(kTraceVamReg, *this, "Failed to process excluded value ", entry.keyPath, " ", error);
    // A value that could not be carried over is removed from the mounted hive, so the backed-up
    // one does not come back in its place. The key is opened here and not created, as a missing
    // key has no value to delete.
    try {
      KB::KRegistry restored("KRegistry");
      restored.Open(HKEY_LOCAL_MACHINE, RestoredKey(context, entry, parent), 0, kAllAccess);
      restored.DeleteValue(valueName);
    } catch (KB::KError const&) {
      // Nothing to remove.
    }
  }
}

}  // namespace vam
