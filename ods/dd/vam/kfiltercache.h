// The object filter cache kept across restarts: each shadow-copy object's last filter, keyed by
// the text of the object's relative catalog path, in the document "vamvolumefilter.xml".
//
// The document (declaration version "1.2", encoding "utf-8"):
//   <volumeFilters timeStamp=save time version="1.2">
//     <objectFilter objectName=key time=filter's time size=bytes>   one per entry, key order
//       <volumeFilter guidPath=volume inodes=Base64 of the ids count=ids/>   one per volume
// `inodes` holds each id as 8 bytes, least significant first. The file is read and written
// through the Windows layer; a save goes to a temporary name beside it, flushed and renamed, so
// a failed save keeps the previous file.
//
// Lock order: the cache's lock comes after the manager's and before any client context's or
// filter's (manager, filter cache, client context, object context, filter).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kfilter.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"

namespace vam {

// Keys compare byte-wise on their UTF-8 text.
struct FilterKeyOrder {
  bool operator()(KB::KString const& left, KB::KString const& right) const;
};
using CachedFilters = std::map<KB::KString, std::shared_ptr<KFilter>, FilterKeyOrder>;

inline constexpr char kFilterCacheName[] = "vamvolumefilter.xml";
inline constexpr char kFilterCacheVersion[] = "1.2";
// A larger file is not read.
inline constexpr uint64_t kFilterCacheMaxBytes = 256ull << 20;
// A filter is refreshed once it is older than a day.
inline constexpr int64_t kFilterMaxAgeSeconds = 86400;

// The document's text for the entries, saved at `now`.
std::string EncodeFilterCache(CachedFilters const& filters, int64_t now);
// The entries of a document's text into `into` (an entry of the same key replaced). False when
// the text is no document; a document of another version adds nothing and gives true.
bool DecodeFilterCache(std::string_view text, CachedFilters& into);

class KFilterCache {
 public:
  KFilterCache() = default;
  KFilterCache(KFilterCache const&) = delete;
  KFilterCache& operator=(KFilterCache const&) = delete;

  // Reads the file at the world path into the cache; a missing, oversized or unreadable file
  // loads nothing and says so in the trace.
  void Load(KB::KString const& path);
  // Writes the whole cache to the world path; false (after a CRITICAL line) when it could not,
  // the previous file then left as it was.
  [[nodiscard]] bool Save(KB::KString const& path) const;

  // The filter becomes the key's entry, stamped now; the cache shares it with the caller.
  void Update(KB::KString const& key, std::shared_ptr<KFilter> filter);
  std::shared_ptr<KFilter> Find(KB::KString const& key) const;
  // Whether the key's filter is to be refreshed: none, or older than a day by the process
  // clock (seconds since 1970 UTC, as the filters are stamped).
  bool IsReady(KB::KString const& key) const;
  CachedFilters Entries() const;
  // Held by a walk that must see the cache unchanged from its start to its end.
  KB::KCriticalSection& GetLock() const { return m_lock; }
  // Every entry's ids join the target, in key order.
  void MergeAll(KFilter& target) const;
  // The sums over all entries of the bytes and of the file ids.
  KB::KQword GetFilterTotals() const;
  uint64_t GetFilterFileCount() const;

 private:
  mutable KB::KCriticalSection m_lock{"KCriticalSection"};
  // Guarded by m_lock.
  CachedFilters m_filters;
};

}  // namespace vam
