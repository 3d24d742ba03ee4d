// One file specification of a writer: a component's file, database file or log file, or a
// writer's exclude file; its directory with environment variables expanded, the volume that
// holds it and that volume's mount point. A directory whose expansion or mount point does not
// fit whole in 260 characters is refused with 123, never cut.
#pragma once

#include <cstdint>

#include "kclientctxbase.h"
#include "sup++/kbase.h"
#include "sup++/klogbase.h"
#include "sup++/kstring.h"
#include "sup++/win/kvolume.h"
#include "w32sim/vss.h"

namespace vam {

enum : int32_t {
  kDescriptorNone = 0,
  kDescriptorExclude = 1,
  kDescriptorFile = 2,
  kDescriptorDatabase = 3,
  kDescriptorLog = 4,
};

class KFileDescriptor : public KB::KBase {
 public:
  explicit KFileDescriptor(char const* name = "KFileDescriptor");
  ~KFileDescriptor() override;

  // Takes the specification's fields; the descriptor's interface stays the caller's.
  void Initialize(KClientCtxBase* context, IVssWMFiledesc* descriptor, int32_t type);
  // A plain file of the directory part of `filePath` and the file part as its specification.
  void Initialize(KB::KString const& filePath);
  void Set(KB::KString const& directory, KB::KString const& specification, bool recursive);

  int32_t GetType() const { return m_type; }
  KB::KString const& GetPath() const { return m_path; }
  KB::KString const& GetFileSpec() const { return m_fileSpec; }
  bool IsRecursive() const { return m_recursive; }
  uint32_t GetBackupTypeMask() const { return m_backupTypeMask; }
  KB::KVolume const& GetVolume() const { return m_volume; }
  KB::KString const& GetMountPath() const { return m_mountPath; }

 private:
  // The volume and the mount point that hold the directory.
  void Locate(char const* method);

  int32_t m_type = kDescriptorNone;
  KB::KString m_path;
  KB::KString m_fileSpec;
  bool m_recursive = false;
  uint32_t m_backupTypeMask = 0;
  KB::KVolume m_volume;
  KB::KString m_mountPath;
};

// The names of a file backup type mask, each followed by two blanks.
KB::KString BackupTypeMaskNames(uint32_t mask);

KB::KLogBase& operator<<(KB::KLogBase& log, KFileDescriptor const& descriptor);

}  // namespace vam
