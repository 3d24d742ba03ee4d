// The volume names of paths, read from their text alone: drive letters, volume GUID paths,
// long drive forms, registered snapshot devices and native volume devices.
#include <string>

#include "kwin_int.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace KB {
namespace KWinUtil {

namespace {

constexpr char kSourceFile[] = "sup++\\win\\kwinutil";
constexpr unsigned int kUnrecognizedVolume = 205;
constexpr char16_t kVolumePrefix[] = u"\\\\?\\Volume";
constexpr char16_t kLongPrefix[] = u"\\\\?\\";
constexpr char16_t kDevicePrefix[] = u"\\\\?\\GlobalRoot\\Device\\HarddiskVolume";

KString Units(std::u16string const& text, size_t count) {
  return TextOfUnits(text.c_str(), count);
}

}  // namespace

KString GetVolumeFromPath(KString const& path, bool* isSnapshot) {
  if (isSnapshot != nullptr) *isSnapshot = false;
  // Every part comes from the UTF-16 form, which Windows is given; its conversion ends at bytes
  // that are no UTF-8.
  const std::u16string text = WideText(path);
  const KString whole = Units(text, text.size());
  if (text.size() >= 2 && text[1] == u':') return Units(text, 2);
  if (StartsFolded(text, kVolumePrefix)) {
    const size_t close = text.find(u'}');
    return (close == std::u16string::npos ? whole : Units(text, close)) + "}";
  }
  if (text.size() > 5 && StartsFolded(text, kLongPrefix) && text[5] == u':') {
    return Units(text, 6);
  }
  KString snapshot;
  if (FindRegisteredSnapshot(path, snapshot)) {
    if (isSnapshot != nullptr) *isSnapshot = true;
    return snapshot;
  }
  const std::u16string_view device = kDevicePrefix;
  if (StartsFolded(text, device)) {
    const size_t end = text.find(u'\\', device.size());
    return end == std::u16string::npos ? whole : Units(text, end);
  }
  Msg(TRACE_CRITICAL, "Unrecognized volume path %s", static_cast<char const*>(path));
  RaiseWin(TRACE_CRITICAL, kUnrecognizedVolume, KErrorBase::KB_ERROR, kSourceFile,
           "KB::KWinUtil::GetVolumeFromPath", __LINE__);
}

KString RemoveVolumeFromPath(KString const& path) {
  const KString volume = GetVolumeFromPath(path, nullptr);
  const std::u16string text = WideText(path);
  if (volume == Units(text, text.size())) return KString();
  const std::u16string head = WideText(AppendWinPathSep(volume));
  if (!StartsFolded(text, head)) return path;
  return Units(text.substr(head.size()), text.size() - head.size());
}

bool IsPathVolume(KString const& path) {
  return RemoveVolumeFromPath(path).IsEmpty();
}

}  // namespace KWinUtil
}  // namespace KB
