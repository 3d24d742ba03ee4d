// Fuzzes the reading of the object filter cache's document over arbitrary text: the reading
// never fails beyond refusing the text, every volume it keeps is named by a volume GUID path,
// and what it read is written and read back to the same document (where every text it kept is
// UTF-8: the parser takes a byte of a malformed sequence together with the next one, so such a
// key may not come back as it was).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "kfiltercache.h"
#include "sup++/kmemorytracker.h"
#include "sup/convert.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;

constexpr size_t kGuidPathChars = 49;  // "\\?\Volume{" 36 characters "}\"

void RequireVolumes(vam::CachedFilters const& filters) {
  for (auto const& [key, filter] : filters) {
    for (KB::KVolume const& volume : filter->GetVolumes()) {
      const std::string path = static_cast<char const*>(volume.GetGuidPath());
      Require(path.size() == kGuidPathChars);
      Require(path.starts_with("\\\\?\\Volume{") && path.ends_with("}\\"));
    }
  }
}

bool KeysAreUtf8(vam::CachedFilters const& filters) {
  for (auto const& [key, filter] : filters) {
    if (Utf8Valid(static_cast<char const*>(key)) == 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size > (1u << 20)) return 0;
  const std::string_view text(reinterpret_cast<char const*>(data), size);
  vam::CachedFilters read;
  if (!vam::DecodeFilterCache(text, read)) return 0;
  RequireVolumes(read);
  if (!KeysAreUtf8(read)) return 0;
  const std::string written = vam::EncodeFilterCache(read, 1);
  vam::CachedFilters again;
  Require(vam::DecodeFilterCache(written, again));
  Require(again.size() == read.size());
  RequireVolumes(again);
  Require(vam::EncodeFilterCache(again, 1) == written);
  return 0;
}
