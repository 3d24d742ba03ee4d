// A walk of one folder, or a folder tree, whose entries come one at a time while a worker
// thread reads ahead into a queue of 100 reusable entries (the Windows build alone). The
// caller's Enum waits on the queue until the next entry or the walk's end is known; an error
// that ends the walk is thrown there. End, a new Begin and the destructor stop the worker
// first, which closes every search it holds open.
#pragma once

#include "sup++/kqueueprocessorbase.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "winapi.h"

namespace KB {

// One directory entry as the walk reports it; filled in place each time it is reused.
struct KB_EXPORT KBackupFileEnumEntry {
  // What the entry's reparse data names; empty for no reparse point.
  KString reparseTarget;
  // 0 for no reparse point and for reparse points that are neither mount points (junctions)
  // nor symbolic links.
  unsigned long reparseTag = 0;
  // The searched folder's path, which ends in a separator, and the entry's name.
  KString path;
  WIN32_FIND_DATAW findData{};
};

template <>
struct KQueueEntryFactory<KBackupFileEnumEntry> {
  static KBackupFileEnumEntry* Allocate() { return new KBackupFileEnumEntry(); }
};

class KB_EXPORT KBackupFileEnum : public KQueueProcessorBase<KBackupFileEnumEntry> {
 public:
  // The entries the queue holds, read ahead by at most this many.
  static constexpr unsigned int QUEUE_ENTRIES = 100;

  explicit KBackupFileEnum(char const* name = "KBackupFileEnum");
  KBackupFileEnum(KString const& rootPath, KString const& pattern, bool recurse,
                  bool includeFolders, char const* name = "KBackupFileEnum");
  ~KBackupFileEnum() override;
  KBackupFileEnum(KBackupFileEnum const&) = delete;
  KBackupFileEnum& operator=(KBackupFileEnum const&) = delete;

  // Starts a walk in the background, a running one stopped first and its entries dropped.
  // Entries whose names match `pattern` are reported; with `recurse` the subfolders are walked
  // too, and with `includeFolders` folders are reported as well.
  void Begin(KString const& rootPath, KString const& pattern, bool recurse, bool includeFolders);
  // Makes the next entry current: false once the walk is over (or stopped), and from then on.
  // An error that ended the walk is thrown, once.
  bool Enum();
  // Stops the walk.
  void End();
  void Reset() override;

  // The current entry's; 36 without one.
  KString GetFilePath() const;
  KQword GetFileSize() const;
  WIN32_FIND_DATAW const& GetWin32FindData() const;
  KString GetReparsePath() const;
  unsigned long GetReparseType() const;

  // The walk's settings, as the worker copies them before each walk.
  KString const& GetRootPath() const { return m_rootPath; }
  KString const& GetPattern() const { return m_pattern; }
  bool IsRecursive() const { return m_recurse; }
  bool IncludesFolders() const { return m_includeFolders; }

  // Called by the worker on its thread as its run ends: the error that ended the walk (an
  // unset one for none), published under the queue's section with the queue's completion, so
  // the caller waiting in Enum sees both at once.
  void FinishWalk(KError const& error);

 protected:
  KThread* AllocateThread() override;

 private:
  KBackupFileEnumEntry const& Current() const;
  void GiveBackCurrent();

  KString m_rootPath;
  KString m_pattern;
  bool m_recurse = false;
  bool m_includeFolders = false;
  // The caller's alone.
  KBackupFileEnumEntry* m_current = nullptr;
  bool m_walking = false;
  // Guarded by the queue's section: the error the worker's walk ended with.
  KError m_walkError;
};

}  // namespace KB
