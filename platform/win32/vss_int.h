// The shadow-copy service's writers as the world declares them (vsswriter.cpp), for the backup
// components (vss.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "w32sim/vss.h"
#include "w32sim_int.h"

namespace w32sim {

struct WriterFile {
  std::u16string path;
  std::u16string spec;
  std::u16string alternate;
  bool recursive = false;
  DWORD mask = 0;
};
struct WriterDependency {
  GUID writer{};
  std::u16string logicalPath;
  std::u16string name;
};
struct WriterComponent {
  VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
  std::u16string logicalPath;
  std::u16string name;
  std::u16string caption;
  bool restoreMetadata = false;
  bool notify = false;
  bool selectable = true;
  bool selectableForRestore = false;
  DWORD flags = 0;
  // What the writer stores with the component in a backup's document.
  std::u16string backupMetadata;
  std::vector<WriterFile> files;
  std::vector<WriterFile> databases;
  std::vector<WriterFile> logs;
  std::vector<WriterDependency> dependencies;
};
// The phases a writer goes through, in order, each failing into its own state (6 identify ...
// 14 post-restore).
enum class WriterPhase {
  kIdentify,
  kPrepareBackup,
  kPrepareSnapshot,
  kFreeze,
  kThaw,
  kPostSnapshot,
  kBackupComplete,
  kPreRestore,
  kPostRestore
};
struct WorldWriter {
  GUID instance{};
  GUID id{};
  std::u16string name;
  std::u16string instanceName;
  int32_t usage = 0;
  int32_t source = 0;
  int32_t restoreMethod = 0;
  int32_t restoreCondition = 0;
  std::u16string service;
  std::u16string userProcedure;
  bool reboot = false;
  // Whether the writer takes a restore's files where its new targets put them (a database's
  // writer restoring into another database), rather than moving them back at the post-restore.
  bool keepNewTargets = false;
  UINT mappings = 0;
  DWORD schema = 0;
  std::vector<WriterFile> includes;
  std::vector<WriterFile> excludes;
  std::vector<WriterComponent> components;
  // The phase scripted to fail ("" for none) and the failure the writer then reports.
  std::string failPhase;
  HRESULT failure = S_OK;
  // What the writer does to its files at the freeze and at the thaw: "rewrite\t<path>\t<text>"
  // or "delete\t<path>", the path on a world drive.
  std::vector<std::string> freeze;
  std::vector<std::string> thaw;
};

// The writers of the world's "vss" file: each section "writer" with the "component" sections
// after it (world lock held).
std::vector<WorldWriter> ReadWriters(const World& world);
// The phase's name as the world's "fail" key gives it ("identify", "prepareBackup",
// "prepareSnapshot", "freeze", "thaw", "postSnapshot", "backupComplete").
const char* PhaseName(WriterPhase phase);
// Frees a component information record GetComponentInfo handed out, with its texts (either
// face's record).
template <typename Info>
void FreeComponentInfoRecord(const Info* info) {
  if (info == nullptr) return;
  SysFreeString(info->bstrLogicalPath);
  SysFreeString(info->bstrComponentName);
  SysFreeString(info->bstrCaption);
  delete info;
}
// A writer's metadata interface (IVssExamineWriterMetadataEx), one reference.
IVssExamineWriterMetadata* NewWriterMetadata(const WorldWriter& writer);
struct RestoreSubcomponent {
  std::u16string logicalPath;
  std::u16string name;
  bool repair = false;
};
// A component of the backup components document, as IVssWriterComponentsExt hands it out.
struct AddedComponent {
  VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
  std::u16string logicalPath;
  std::u16string name;
  bool succeeded = false;
  bool outcomeSet = false;
  std::u16string backupMetadata;
  // What a restore set.
  bool selectedForRestore = false;
  bool additionalRestores = false;
  std::u16string restoreOptions;
  // Each new target's path, file specification, recursion and alternate location.
  std::vector<WriterFile> newTargets;
  std::vector<RestoreSubcomponent> subcomponents;
};
IVssWriterComponentsExt* NewWriterComponents(const GUID& instance, const GUID& writer,
                                             std::vector<AddedComponent> components);
// Runs a writer's actions on the live files (the world lock not held); 0 or the first errno.
int RunWriterActions(const std::vector<std::string>& actions);
// The live file of a world path ("C:\dir\f"), beneath its volume's directory; empty for none
// (a shadow copy's path included).
std::string HostPathOf(const std::u16string& path);

// The older library's snapshot-property release, exported by ordinal alone; the call log counts
// it as "VssFreeSnapshotProperties" (vss51.cpp).
void FreeOlderSnapshotProperties(VSS_SNAPSHOT_PROP* properties);

// The restore side of the writers (vssrestore.cpp).
// One line of what a writer was told, its fields joined by tabs, into the world's record (world
// lock held).
void RecordRestore(World& world, const std::vector<std::string>& fields);
// A component's fields of a record line: writer id, instance id ("" when the call names none),
// logical path, name.
std::vector<std::string> RestoreFields(std::string_view what, const GUID& writer,
                                       const GUID* instance, const std::u16string& logicalPath,
                                       const std::u16string& name);
// A writer's act at the post-restore: the files the restore wrote to each new target's alternate
// location (those its specification matches, beneath it too when recursive) moved back to the
// target's path, each move recorded (world lock not held); 0 or the first errno.
int MoveNewTargets(const std::vector<WriterFile>& targets);

}  // namespace w32sim
