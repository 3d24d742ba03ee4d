// Renames and deletions of files at the next start of Windows (the Windows build alone): a
// list of pairs, source and target (empty: delete), committed into the Session Manager's
// "PendingFileRenameOperations" value, whose earlier content a commit keeps so that it can be
// taken back. Failures throw KB::KError with trace class SUP_EXC. Commits, rollbacks and
// removals run one at a time in the process, under the Windows global object's second
// section (taken before the list's lock; 36 before the global object exists).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KPendingRename : public KBase {
 public:
  explicit KPendingRename(char const* name = "KPendingFileRename");
  // The copy holds lists of its own.
  KPendingRename(KPendingRename const& other);
  KPendingRename& operator=(KPendingRename const&) = delete;
  ~KPendingRename() override;

  KPendingRename& operator+=(std::pair<KString, KString> const& rename);
  // A deletion at restart.
  KPendingRename& operator+=(KString const& path);
  KPendingRename& operator+=(std::vector<KString> const& paths);
  // The pairs the other list holds when the call begins, the list itself included.
  KPendingRename& operator+=(KPendingRename const& other);

  // Clears the attributes of every file to be deleted, so that a read-only one goes too;
  // failures are ignored.
  void PreProcessPendingRenameEntries();
  // Appends the pending pairs to the value of the Session Manager key at `keyPath` under
  // HKEY_LOCAL_MACHINE (after the pairs it holds, in further numbered values where one is
  // full) and sets "AllowProtectedRenames" to 1 in the default key. A failure puts back what
  // the commit changed and is thrown; the pending list then stays whole, so that a later commit
  // writes its pairs once. It empties only after the whole commit succeeded.
  void Commit(KString const& keyPath);
  void Commit();
  // Writes back the values as the latest commit with pairs found them (a value that was
  // missing as an empty one); failures are ignored.
  void Rollback();
  // Drops from the default key's values every pair whose source or target is the path or lies
  // beneath it (letter case ignored), keeping the others in their order; a value that cannot
  // be read is thrown, the last one, after all were tried.
  static void RemovePath(KString const& path);

  unsigned long GetPendingRenameCount() const;
  unsigned long GetLastCommittedCount() const;

 private:
  struct Lists;
  void CommitInternal(KString const& keyPath);

  unsigned long m_lastCommittedCount;
  KCriticalSection m_lock;  // guards the lists while pairs are appended or committed
  std::unique_ptr<Lists> m_lists;
};

}  // namespace KB
