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

class TiXmlElement;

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

  // The ids as 8 bytes each, least significant first, in ascending order, in Base64; an empty
  // set gives an empty text.
  static KB::KString EncodeVolumeIds(IdSet const& ids);
  // Every complete 8-byte group of the decoded text joins the set; a shorter tail is ignored.
  // The count of decoded bytes.
  static uint64_t DecodeVolumeIds(IdSet& ids, KB::KString const& text);
  // The filter's time, size and volumes as attributes and `volumeFilter` children of an
  // `objectFilter` element of the filter cache.
  void SaveToXml(TiXmlElement& element) const;
  // The filter as the element has it, in place of what it held. A number that is missing or out
  // of range reads as 0; a volume whose `guidPath` is no volume GUID path is left out; a volume
  // whose `inodes` are not exactly `count` distinct ids is kept with no ids (CRITICAL line).
  void LoadFromXml(TiXmlElement const& element);

 private:
  using VolumeSets = std::map<KB::KVolume, IdSet>;

  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  // Guarded by m_lock.
  VolumeSets m_volumes;
  uint64_t m_size = 0;
  int64_t m_time = 0;
};

}  // namespace vam
