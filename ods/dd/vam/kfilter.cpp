// The file filter's sets of file ids per volume.
#include "kfilter.h"

#include <utility>

namespace vam {

namespace {

// Opened only to read the id: no data is read and no transaction is used.
constexpr KB::KBackupFile::OPEN_MODE kStatMode = KB::KBackupFile::OPEN_STAT;
constexpr KB::KBackupFile::OPTIONS kStatOptions = KB::KBackupFile::OPT_NONE;

}  // namespace

KFilter::KFilter(char const* name) : KBase(name, true) {}

KFilter::~KFilter() = default;

bool KFilter::AddFile(KB::KVolume const& volume, KB::KBackupFile const& file) {
  const uint64_t id = file.GetInode().GetDword64();
  const uint64_t size = file.GetSize().GetDword64();
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const bool added = m_volumes[volume].insert(id).second;
  if (added) m_size += size;
  return added;
}

bool KFilter::Contains(KB::KVolume const& volume, uint64_t id) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto found = m_volumes.find(volume);
  return found != m_volumes.end() && found->second.count(id) != 0;
}

bool KFilter::AddPath(KB::KString const& path) {
  const KB::KVolume volume(path);
  const KB::KBackupFile file(kStatMode, path, kStatOptions, INVALID_HANDLE_VALUE);
  return AddFile(volume, file);
}

bool KFilter::ContainsPath(KB::KVolume const& volume, KB::KString const& path) const {
  const KB::KBackupFile file(kStatMode, path, kStatOptions, INVALID_HANDLE_VALUE);
  return Contains(volume, file.GetInode().GetDword64());
}

void KFilter::Merge(KFilter const& other) {
  if (&other == this) return;
  VolumeSets copied;
  {
    const KB::KCritSecScopeLock hold(other.m_lock, "KCritSecScopeLock");
    copied = other.m_volumes;
  }
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto& [volume, ids] : copied) {
    IdSet& into = m_volumes[volume];
    if (into.empty()) {
      into = std::move(ids);
      continue;
    }
    into.insert(ids.begin(), ids.end());
  }
}

void KFilter::Clear() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_volumes.clear();
  m_size = 0;
}

KB::KQword KFilter::GetSize() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return KB::KQword(m_size);
}

uint64_t KFilter::GetFileCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  uint64_t count = 0;
  for (auto const& [volume, ids] : m_volumes) count += ids.size();
  return count;
}

void KFilter::SetTime(int64_t time) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_time = time;
}

int64_t KFilter::GetTime() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_time;
}

std::vector<KB::KVolume> KFilter::GetVolumes() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  std::vector<KB::KVolume> volumes;
  volumes.reserve(m_volumes.size());
  for (auto const& [volume, ids] : m_volumes) volumes.push_back(volume);
  return volumes;
}

}  // namespace vam
