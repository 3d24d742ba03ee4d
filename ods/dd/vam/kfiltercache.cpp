// The object filter cache's document and its file in the world.
#include "kfiltercache.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "kxmltext.h"
#include "sup/datetime.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_int.h"
#include "w32sim/file.h"

namespace vam {

namespace {

constexpr char kElemRoot[] = "volumeFilters";
constexpr char kElemObject[] = "objectFilter";
constexpr char kAttrTimeStamp[] = "timeStamp";
constexpr char kAttrVersion[] = "version";
constexpr char kAttrObjectName[] = "objectName";
constexpr char kEncoding[] = "utf-8";
constexpr char kTemporarySuffix[] = ".tmp";
// The most a single read or write call is handed.
constexpr DWORD kChunkBytes = 1u << 20;
// The document nests three levels (filters, object, volume); a few more pass for what an
// older writer may add.
constexpr unsigned kCacheDepth = 16;

// Seconds since 1970 UTC: the process clock is local time, the bias takes it to UTC, so ages
// do not jump when daylight saving time begins or ends.
int64_t UtcNow() {
  int32_t minutes = 0;
  if (SvcGetUtcBiasTime(&minutes) != SVC_OK) minutes = 0;
  return static_cast<int64_t>(SvcGetTimeEx()) + int64_t{minutes} * 60;
}

char const* C(KB::KString const& text) {
  return static_cast<char const*>(text);
}

LPCWSTR Wide(KB::KString const& text) {
  return reinterpret_cast<LPCWSTR>(text.CreateCachedUtf16String());
}

enum class ReadResult { kMissing, kFailed, kRead };

ReadResult ReadWhole(KB::KString const& path, std::string& text) {
  if (::GetFileAttributesW(Wide(path)) == INVALID_FILE_ATTRIBUTES) return ReadResult::kMissing;
  HANDLE file = ::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ReadResult::kFailed;
  ReadResult result = ReadResult::kFailed;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
      static_cast<uint64_t>(size.QuadPart) <= kFilterCacheMaxBytes) {
    text.assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t done = 0;
    bool failed = false;
    while (done < text.size()) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, kChunkBytes));
      DWORD got = 0;
      if (!::ReadFile(file, text.data() + done, want, &got, nullptr) || got == 0) {
        failed = true;
        break;
      }
      done += got;
    }
    if (!failed) result = ReadResult::kRead;
  }
  ::CloseHandle(file);
  return result;
}

bool WriteAll(HANDLE file, std::string const& text) {
  size_t done = 0;
  while (done < text.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - done, kChunkBytes));
    DWORD put = 0;
    if (!::WriteFile(file, text.data() + done, want, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

// The text to a temporary name beside the path, flushed, then renamed over the path; on any
// failure the temporary file is removed and the path left as it was.
bool ReplaceWhole(KB::KString const& path, std::string const& text) {
  const KB::KString temporary(std::string(C(path)).append(kTemporarySuffix).c_str());
  HANDLE file = ::CreateFileW(Wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = WriteAll(file, text) && ::FlushFileBuffers(file);
  written = ::CloseHandle(file) && written;
  if (written && ::MoveFileExW(Wide(temporary), Wide(path),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  static_cast<void>(::DeleteFileW(Wide(temporary)));
  return false;
}

}  // namespace

bool FilterKeyOrder::operator()(KB::KString const& left, KB::KString const& right) const {
  return std::strcmp(C(left), C(right)) < 0;
}

std::string EncodeFilterCache(CachedFilters const& filters, int64_t now) {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration(kFilterCacheVersion, kEncoding, ""));
  auto root = std::make_unique<TiXmlElement>(kElemRoot);
  root->SetAttribute(kAttrTimeStamp, std::to_string(now).c_str());
  root->SetAttribute(kAttrVersion, kFilterCacheVersion);
  for (auto const& [key, filter] : filters) {
    auto element = std::make_unique<TiXmlElement>(kElemObject);
    element->SetAttribute(kAttrObjectName, C(key));
    filter->SaveToXml(*element);
    root->LinkEndChild(element.release());
  }
  document.LinkEndChild(root.release());
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

bool DecodeFilterCache(std::string_view text, CachedFilters& into) {
  TiXmlDocument document;
  // The parser reads up to a terminating zero, so the text is handed over as a string of its own.
  const std::string terminated(text);
  if (!IsParsableXml(terminated.c_str(), kCacheDepth)) return false;
  document.Parse(terminated.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  if (document.Error()) return false;
  TiXmlElement const* root = document.RootElement();
  if (root == nullptr) return false;
  char const* version = root->Attribute(kAttrVersion);
  if (version == nullptr || std::strcmp(version, kFilterCacheVersion) != 0) return true;
  for (TiXmlElement const* element = root->FirstChildElement(kElemObject); element != nullptr;
       element = element->NextSiblingElement(kElemObject)) {
    char const* name = element->Attribute(kAttrObjectName);
    auto filter = std::make_shared<KFilter>();
    filter->LoadFromXml(*element);
    into[KB::KString(name == nullptr ? "" : name)] = std::move(filter);
  }
  return true;
}

void KFilterCache::Load(KB::KString const& path) {
  std::string text;
  const ReadResult read = ReadWhole(path, text);
  if (read == ReadResult::kMissing) {
    Msg(kTraceVamSize, "KObjectFilterManager Filter cache not found %s", C(path));
    return;
  }
  CachedFilters loaded;
  if (read != ReadResult::kRead || !DecodeFilterCache(text, loaded)) {
    Msg(kTraceVamSize, "KObjectFilterManager Failed to load filter cache %s", C(path));
    return;
  }
  Msg(kTraceVamSize, "KObjectFilterManager Loaded filter cache %s", C(path));
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto& [key, filter] : loaded) m_filters[key] = std::move(filter);
}

bool KFilterCache::Save(KB::KString const& path) const {
  std::string text;
  {
    const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
    text = EncodeFilterCache(m_filters, UtcNow());
  }
  if (ReplaceWhole(path, text)) return true;
  Msg(kTraceCritical, "KObjectFilterManager Failed to save filter inode cache %s", C(path));
  return false;
}

void KFilterCache::Update(KB::KString const& key, std::shared_ptr<KFilter> filter) {
  filter->SetTime(UtcNow());
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_filters[key] = std::move(filter);
}

std::shared_ptr<KFilter> KFilterCache::Find(KB::KString const& key) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  const auto found = m_filters.find(key);
  return found == m_filters.end() ? nullptr : found->second;
}

bool KFilterCache::IsReady(KB::KString const& key) const {
  const std::shared_ptr<KFilter> filter = Find(key);
  if (filter == nullptr) return true;
  const int64_t age = UtcNow() - filter->GetTime();
  return age > kFilterMaxAgeSeconds;
}

CachedFilters KFilterCache::Entries() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_filters;
}

void KFilterCache::MergeAll(KFilter& target) const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  for (auto const& [key, filter] : m_filters) target.Merge(*filter);
}

KB::KQword KFilterCache::GetFilterTotals() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  uint64_t bytes = 0;
  for (auto const& [key, filter] : m_filters) bytes += filter->GetSize().GetDword64();
  return KB::KQword(bytes);
}

uint64_t KFilterCache::GetFilterFileCount() const {
  const KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  uint64_t count = 0;
  for (auto const& [key, filter] : m_filters) count += filter->GetFileCount();
  return count;
}

}  // namespace vam
