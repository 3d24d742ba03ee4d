// The file filter's sets of file ids per volume.
#include "kfilter.h"

#include <tinyxml.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

// Opened only to read the id: no data is read and no transaction is used.
constexpr KB::KBackupFile::OPEN_MODE kStatMode = KB::KBackupFile::OPEN_STAT;
constexpr KB::KBackupFile::OPTIONS kStatOptions = KB::KBackupFile::OPT_NONE;

constexpr char kAttrTime[] = "time";
constexpr char kAttrSize[] = "size";
constexpr char kElemVolume[] = "volumeFilter";
constexpr char kAttrGuidPath[] = "guidPath";
constexpr char kAttrInodes[] = "inodes";
constexpr char kAttrCount[] = "count";
// Width of one saved file id; encoding and decoding must agree on it, or saved filters can no
// longer be read.
constexpr size_t kIdBytes = 8;

// A decimal of the element's attribute; 0 when missing, malformed or out of the type's range.
template <typename Number>
Number NumberOf(TiXmlElement const& element, char const* name) {
  char const* text = element.Attribute(name);
  if (text == nullptr) return 0;
  const std::string_view view(text);
  Number value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // from_chars reports success for "12x" and stops at the "x", so the end position has to be
  // compared as well.
  if (error != std::errc() || end != view.data() + view.size()) return 0;
  return value;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\", as a volume's unique name reads.
bool IsVolumeGuidPath(std::string_view path) {
  constexpr std::string_view lead = "\\\\?\\Volume{";
  constexpr size_t guidChars = 36;
  // The lead is 11 characters, so a valid path has exactly 11 + 36 + 2 = 49. Checking this first
  // keeps the cuts below in range.
  if (path.size() != lead.size() + guidChars + 2 || !path.starts_with(lead)) return false;
  const std::string_view guid = path.substr(lead.size(), guidChars);
  for (size_t i = 0; i < guid.size(); ++i) {
    // The dashes of the 8-4-4-4-12 grouping stand at these offsets; every other position must be a
    // hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? guid[i] != '-' : !IsHexDigit(guid[i])) return false;
  }
  return path.substr(lead.size() + guidChars) == "}\\";
}

}  // namespace

KFilter::KFilter(char const* name) : KBase(name, true) {}

KFilter::~KFilter() = default;

// The id and size are read before the lock is taken, so other threads do not wait on the file. The
// size is added only when the id is new to the volume, so a file reached twice, for instance
// through two hard links, counts once.
bool KFilter::AddFile(KB::KVolume const& volume, KB::KBackupFile const& file) {
  const uint64_t id = file.GetInode().GetDword64();
  const uint64_t size = file.GetSize().GetDword64();
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const bool added = m_volumes[volume].insert(id).second;
  if (added) m_size += size;
  return added;
}

bool KFilter::Contains(KB::KVolume const& volume, uint64_t id) const {
  // A lookup with find leaves the map alone, where the index operator would add an empty set for
  // an unknown volume.
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto found = m_volumes.find(volume);
  return found != m_volumes.end() && found->second.count(id) != 0;
}

bool KFilter::AddPath(KB::KString const& path) {
  const KB::KVolume volume(path);
  const KB::KBackupFile file(kStatMode, path, kStatOptions, INVALID_HANDLE_VALUE);
  return AddFile(volume, file);
}

// Ids identify a file only within its volume, so the caller must pass the volume whose set the
// path's id is to be sought in; it is not derived from the path.
bool KFilter::ContainsPath(KB::KVolume const& volume, KB::KString const& path) const {
  const KB::KBackupFile file(kStatMode, path, kStatOptions, INVALID_HANDLE_VALUE);
  return Contains(volume, file.GetInode().GetDword64());
}

void KFilter::Merge(KFilter const& other) {
  // Merging a filter into itself would change nothing, so it ends here.
  if (&other == this) return;
  VolumeSets copied;
  {
    // The other filter's sets are copied and its lock released before this one's is taken. As the
    // two locks are never held together, two filters merging into each other on two threads cannot
    // deadlock.
    const KB::KCritSecScopeLock hold(other.m_lock, "KCritSecScopeLock");
    copied = other.m_volumes;
  }
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto& [volume, ids] : copied) {
    IdSet& into = m_volumes[volume];
    // With nothing to unite, the copied set is moved in whole instead of being inserted id by id.
    if (into.empty()) {
      into = std::move(ids);
      continue;
    }
    into.insert(ids.begin(), ids.end());
  }
}

// The sets and the size are reset under one lock, so a reader cannot see one cleared without the
// other; the time is kept.
void KFilter::Clear() {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_volumes.clear();
  m_size = 0;
}

KB::KQword KFilter::GetSize() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return KB::KQword(m_size);
}

// Ids are counted per volume, so the same number on two volumes counts as two files.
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

// Returns copies, so the caller can walk the volumes without holding the lock; files added
// meanwhile do not disturb the list.
std::vector<KB::KVolume> KFilter::GetVolumes() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  std::vector<KB::KVolume> volumes;
  volumes.reserve(m_volumes.size());
  for (auto const& [volume, ids] : m_volumes) volumes.push_back(volume);
  return volumes;
}

KB::KString KFilter::EncodeVolumeIds(IdSet const& ids) {
  // Ascending, so that one filter always gives the same text.
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::string bytes;
  bytes.reserve(sorted.size() * kIdBytes);
  for (uint64_t id : sorted) {
    // The lowest byte goes first whatever the machine's byte order: id 0x0102 is stored as 02 01
    // and six zero bytes.
    for (size_t i = 0; i < kIdBytes; ++i) bytes.push_back(static_cast<char>(id >> (8 * i)));
  }
  if (bytes.empty()) return KB::KString("");
  return KB::KString(KB::base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()),
                                       static_cast<unsigned int>(bytes.size()))
                         .c_str());
}

// Returns the number of decoded bytes, not of ids, so that the caller can detect a cut-off tail:
// 20 bytes yield two ids, the last four bytes are skipped, and 20 is returned.
uint64_t KFilter::DecodeVolumeIds(IdSet& ids, KB::KString const& text) {
  const std::string bytes = KB::base64_decode(std::string(static_cast<char const*>(text)));
  for (size_t at = 0; at + kIdBytes <= bytes.size(); at += kIdBytes) {
    uint64_t id = 0;
    for (size_t i = 0; i < kIdBytes; ++i) {
      // Without the unsigned cast a byte from 0x80 up could be sign-extended and set all the
      // higher bits of the id.
      id |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    ids.insert(id);
  }
  return bytes.size();
}

// The lock is held for the whole walk, so time, size and sets come from the same moment. The count
// is written beside the ids because LoadFromXml uses it to check them.
void KFilter::SaveToXml(TiXmlElement& element) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  element.SetAttribute(kAttrTime, std::to_string(m_time).c_str());
  element.SetAttribute(kAttrSize, std::to_string(m_size).c_str());
  for (auto const& [volume, ids] : m_volumes) {
    auto child = std::make_unique<TiXmlElement>(kElemVolume);
    child->SetAttribute(kAttrGuidPath, static_cast<char const*>(volume.GetGuidPath()));
    child->SetAttribute(kAttrInodes, static_cast<char const*>(EncodeVolumeIds(ids)));
    child->SetAttribute(kAttrCount, std::to_string(ids.size()).c_str());
    // LinkEndChild makes the parent element the owner, so the pointer is released here to avoid a
    // second delete.
    element.LinkEndChild(child.release());
  }
}

// Replaces the filter's former content under one lock. A volume element that fails its checks is
// logged and skipped while the others still load. The size is taken from the attribute, since the
// saved ids carry no file sizes.
void KFilter::LoadFromXml(TiXmlElement const& element) {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_volumes.clear();
  m_time = NumberOf<int64_t>(element, kAttrTime);
  m_size = NumberOf<uint64_t>(element, kAttrSize);
  for (TiXmlElement const* child = element.FirstChildElement(kElemVolume); child != nullptr;
       child = child->NextSiblingElement(kElemVolume)) {
    char const* guidPath = child->Attribute(kAttrGuidPath);
    if (guidPath == nullptr || !IsVolumeGuidPath(guidPath)) {
      Msg(kTraceVamSize, "KFilter Not a volume GUID path: %s", guidPath == nullptr ? "" : guidPath);
      continue;
    }
    KB::KVolume::_tagVOL_INFO info;
    info.guid = KB::KString(guidPath);
    // The entry is made before the ids are checked, so a volume whose ids are refused still
    // appears in GetVolumes, with an empty set.
    IdSet& ids = m_volumes[KB::KVolume(info)];
    char const* inodes = child->Attribute(kAttrInodes);
    const uint64_t count = NumberOf<uint64_t>(*child, kAttrCount);
    // The ids go into a set of their own so that its size speaks for this element alone. With a
    // count of 3 and 24 bytes in which one id repeats, it holds 2 and the element is refused; with
    // a count of 2 and 20 bytes, the remainder of 4 refuses it.
    IdSet read;
    const uint64_t bytes = DecodeVolumeIds(read, KB::KString(inodes == nullptr ? "" : inodes));
    // Ids repeated or bytes beyond the count say the set is not the one that was saved.
    if (bytes / kIdBytes != count || bytes % kIdBytes != 0 || read.size() != count) {
      Msg(kTraceCritical, "KFilter Filter count doesn't match %s %s", std::to_string(count).c_str(),
          std::to_string(read.size()).c_str());
      ids.clear();
      continue;
    }
    // Inserting rather than assigning unites the ids when two elements name the same volume.
    ids.insert(read.begin(), read.end());
  }
}

}  // namespace vam
