// The file-system object of the edition that takes over the machine's file systems: the task's
// file-system selections of the catalog become its own backup and exclude lists, the machine's
// ordinary file-system object is deselected so that nothing is backed up twice, files that fail
// are skipped, and files go through the task's path filters before they are submitted.
#pragma once

#include <cstdint>

#include "kofsobjimp.h"

namespace vam {

enum : uint32_t {
  // Catalog classes of the file-system tree: the file-system component, and the ranges of its
  // folder and file classes that selection points take.
  kClassFileSystems = 1536,
  kClassFileSystemFirst = 1537,
  kClassFileSystemLast = 1543,
  kClassFileSystemSecondFirst = 1792,
  kClassFileSystemSecondLast = 1798,
  // A mount path selected whole.
  kSelectionWhole = 0x4000000,
  // A selection point that takes everything beneath it.
  kPointRecursive = 0x20,
  // The catalog text of the machine's file-system component.
  kFileSystemsText = 0x2803AE,
  kFileSystemsKind = 5,
};

class KZelOfsObjImp : public KOfsObjImp {
 public:
  KZelOfsObjImp(KManager* manager, KSysCntImp* parent, ObjectEntry const& entry,
                KB::KString const& name);
  ~KZelOfsObjImp() override;

  // Several streams, and files that fail to open or save are recorded and passed over.
  void OpenForBackup(KSysObjCtx* context, _tagODSOBJECT* object) override;
  // Only a file that no filter takes goes on to the queue.
  void SubmitPath(KSysObjCtx* context, KFileDescriptor const& descriptor,
                  KB::KString const& path) override;
  void SubmitFile(KSysObjCtx* context, KFileDescriptor const& descriptor,
                  KB::KBackupFileEnum& files) override;
  // Nothing without a data stream task. The implied selections of whole mount paths and the
  // selection points of the host; the machine's file-system object is deselected even when
  // reading the points failed, whose error is thrown after it.
  void BackupBegin(KSysObjCtx* context) override;
  // Outside the edition always false. Selected in the catalog while a fixed volume's mount path
  // carries selection bits, else deselected; an object the catalog cannot give is not selected.
  bool IsObjectSelected(_tagODSTSK* task) override;
  // The exclude list alone: the backup list is what this object takes, not what it leaves.
  void AddToFilter(KSysObjCtx* context) override;

 private:
  // True when the client context's filter holds the file or the task's path filters take it.
  bool IsFiltered(KSysObjCtx* context, KFileDescriptor const& descriptor, KB::KString const& path);
  void AddSelectionPoints(KSysObjCtx* context, SVC_HANDLE view);
  void DeselectFileSystems(SVC_HANDLE view);
};

}  // namespace vam
