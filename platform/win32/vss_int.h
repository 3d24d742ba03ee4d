// The shadow-copy service's writers as the world declares them (vsswriter.cpp), for the backup
// components (vss.cpp).
#pragma once

#include <string>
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
// A writer's metadata interface (IVssExamineWriterMetadataEx), one reference.
IVssExamineWriterMetadata* NewWriterMetadata(const WorldWriter& writer);
// A component of the backup components document, as IVssWriterComponentsExt hands it out.
struct AddedComponent {
  VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
  std::u16string logicalPath;
  std::u16string name;
  bool succeeded = false;
  bool outcomeSet = false;
  // What a restore set.
  bool selectedForRestore = false;
  bool additionalRestores = false;
  std::u16string restoreOptions;
  UINT newTargets = 0;
  UINT subcomponents = 0;
};
IVssWriterComponentsExt* NewWriterComponents(const GUID& instance, const GUID& writer,
                                             std::vector<AddedComponent> components);
// Runs a writer's actions on the live files (the world lock not held); 0 or the first errno.
int RunWriterActions(const std::vector<std::string>& actions);

}  // namespace w32sim
