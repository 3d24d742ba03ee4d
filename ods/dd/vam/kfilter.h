// The file filter: the file ids (file references) of the files that shadow-copy objects cover
// or that an administrator excludes, one set per volume, and the bytes of the files added. The
// file-system agent asks it whether a file is covered; one filter is filled by worker threads
// while another answers.
//
// Lock order: the filter's lock is the last of the manager's (manager, filter cache, client
// context, object context, filter): nothing is taken while it is held, and two filters' locks
// are never held together, so a merge copies the source under its own lock first.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/win/kbackupfile.h"
#include "sup++/win/kvolume.h"

namespace vam {

class KFilter : public KB::KBase {
 public:
  using IdSet = std::unordered_set<uint64_t>;

  explicit KFilter(char const* name = "KFilter");
  ~KFilter() override;
  KFilter(KFilter const&) = delete;
  KFilter& operator=(KFilter const&) = delete;

  // The open file's id joins the volume's set; its size is counted when the id is new. True
  // when it was new.
  bool AddFile(KB::KVolume const& volume, KB::KBackupFile const& file);
  bool Contains(KB::KVolume const& volume, uint64_t id) const;
  // The file at the path, opened to read its id, on the volume that holds the path.
  bool AddPath(KB::KString const& path);
  bool ContainsPath(KB::KVolume const& volume, KB::KString const& path) const;
  // Every id of the other filter joins this one; the byte total stays this filter's.
  void Merge(KFilter const& other);
  void Clear();

  KB::KQword GetSize() const;
  // The ids of every volume.
  uint64_t GetFileCount() const;
  // Seconds since 1970 of the filter's last refresh by the object filter cache; 0 when new.
  void SetTime(int64_t time);
  int64_t GetTime() const;
  std::vector<KB::KVolume> GetVolumes() const;

 private:
  using VolumeSets = std::map<KB::KVolume, IdSet>;

  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  // Guarded by m_lock.
  VolumeSets m_volumes;
  uint64_t m_size = 0;
  int64_t m_time = 0;
};

}  // namespace vam
