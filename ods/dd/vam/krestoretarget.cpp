// The restore stream's target names: the checks of a descriptor's paths and the alternate path
// put in.
#include "krestoretarget.h"

#include <limits>
#include <string_view>

#include "ods++/kvamheader.h"
#include "sup++/kerror.h"
#include "sup/bytes.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kMethod[] = "KBundleRestoreStream::RestoreFileBegin";
constexpr char16_t kSeparator = u'\\';
constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
constexpr std::u16string_view kVolumeGuidLead = u"Volume{";
constexpr size_t kGuidChars = 36;

// A path taken apart at its volume: the volume as written, a key that is the same for every
// spelling of that volume, and what follows the volume (a separator first, or nothing).
struct VolumeSplit {
  std::u16string_view volume;
  std::u16string key;
  std::u16string_view rest;
};

char16_t Upper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool IsLetter(char16_t unit) {
  return Upper(unit) >= u'A' && Upper(unit) <= u'Z';
}

bool IsHex(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (Upper(unit) >= u'A' && Upper(unit) <= u'F');
}

bool SameFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// 8-4-4-4-12 hexadecimal digits.
bool IsGuidText(std::u16string_view text) {
  if (text.size() != kGuidChars) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != u'-' : !IsHex(text[i])) return false;
  }
  return true;
}

// False for anything but "X:", "\\?\X:" and "\\?\Volume{guid}" followed by nothing or a
// separator; a drive-relative "C:f.txt", UNC and relative paths are refused.
bool SplitVolume(std::u16string_view path, VolumeSplit& split) {
  std::u16string_view body = path;
  size_t lead = 0;
  if (body.starts_with(kLongPrefix)) {
    lead = kLongPrefix.size();
    body.remove_prefix(lead);
  }
  size_t volumeChars = 0;
  if (body.size() >= 2 && IsLetter(body[0]) && body[1] == u':') {
    volumeChars = 2;
    split.key = std::u16string{Upper(body[0]), u':'};
  } else if (lead != 0 && SameFolded(body.substr(0, kVolumeGuidLead.size()), kVolumeGuidLead)) {
    const size_t close = kVolumeGuidLead.size() + kGuidChars;
    if (body.size() <= close || body[close] != u'}') return false;
    if (!IsGuidText(body.substr(kVolumeGuidLead.size(), kGuidChars))) return false;
    volumeChars = close + 1;
    split.key.clear();
    for (char16_t unit : body.substr(0, volumeChars)) split.key.push_back(Upper(unit));
  } else {
    return false;
  }
  split.volume = path.substr(0, lead + volumeChars);
  split.rest = path.substr(lead + volumeChars);
  return split.rest.empty() || split.rest.front() == kSeparator;
}

// One name inside a folder: not empty, not "." or "..", no NUL, no other separator, no stream
// or drive colon.
bool IsPlainName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  return name.find_first_of(std::u16string_view(u"\0\\/:", 4)) == std::u16string_view::npos;
}

// The part after a volume: nothing, the root's lone separator, or separator-led plain names; a
// folder's, as a backup names it, closes with one separator more.
bool IsRestorableRest(std::u16string_view rest) {
  if (rest.empty() || rest == u"\\") return true;
  rest.remove_prefix(1);
  if (rest.ends_with(kSeparator)) rest.remove_suffix(1);
  while (true) {
    const size_t next = rest.find(kSeparator);
    if (!IsPlainName(rest.substr(0, next))) return false;
    if (next == std::u16string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

bool CheckedSplit(std::u16string_view path, VolumeSplit& split) {
  return SplitVolume(path, split) && !split.rest.empty() && IsRestorableRest(split.rest);
}

std::u16string_view FileNameOf(std::u16string_view path) {
  const size_t last = path.rfind(kSeparator);
  return last == std::u16string_view::npos ? path : path.substr(last + 1);
}

KB::KString Text(std::u16string_view units) {
  const std::u16string copy(units);
  return KB::KString(reinterpret_cast<unsigned short const*>(copy.c_str()));
}

[[noreturn]] void Refuse(char const* stream, char const* what, KB::KString const& path) {
  Msg(static_cast<KB::TRACE_MESSAGE>(kTraceCritical), "%s %s %s", stream, what,
      static_cast<char const*>(path));
  Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, __FILE__, kMethod);
}

// The alternate path as a base names are put beneath: checked, and without its closing
// separator, a volume root keeping none either ("D:" + "\\a").
std::u16string AlternateBase(KB::KString const& alternatePath, char const* stream) {
  std::u16string alternate(
      reinterpret_cast<char16_t const*>(static_cast<unsigned short const*>(alternatePath)));
  if (alternate.ends_with(kSeparator)) alternate.pop_back();
  VolumeSplit split;
  if (!SplitVolume(alternate, split) || split.rest == u"\\" || !IsRestorableRest(split.rest)) {
    Refuse(stream, "refused alternate path", alternatePath);
  }
  return alternate;
}

// `rest` follows a volume: the base alone for the root, else the base and the rest.
std::u16string PutBeneath(std::u16string const& base, std::u16string_view rest) {
  if (rest == u"\\") {
    VolumeSplit split;
    return SplitVolume(base, split) && split.rest.empty() ? base + kSeparator : base;
  }
  return base + std::u16string(rest);
}

}  // namespace

std::vector<ODS::VamPathEntry> ReadDescriptorPaths(std::span<uint8_t const> descriptor) {
  std::vector<ODS::VamPathEntry> entries;
  uint32_t reported = 0;
  try {
    const std::span<uint8_t const> record = ODS::KVamHeader::CheckFileHeaderV1(descriptor);
    reported = bytes::GetU32(record.data() + ODS::VamFormat::OFF_V1_PATH_COUNT);
    // The walk ends at the list's end mark, so the count found can differ from the one reported.
    entries = ODS::KVamHeader::ReadPathList(record, ODS::VamFormat::OFF_V1_PATH_LIST,
                                            std::numeric_limits<uint32_t>::max());
    // The walk stops at the end mark's first unit; the whole mark must be there.
    if (!entries.empty()) {
      (void)ODS::KVamHeader::CheckPathList(record, ODS::VamFormat::OFF_V1_PATH_LIST,
                                           static_cast<uint32_t>(entries.size()));
    }
  } catch (KB::KError const&) {
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, __FILE__, kMethod);
  }
  if (entries.size() != reported || entries.empty()) {
    Msg(static_cast<KB::TRACE_MESSAGE>(kTraceCritical),
        "Failed to detect all reported paths, reported %u detected %u", reported,
        static_cast<uint32_t>(entries.size()));
    Raise(kTraceCritical, kStatusCorruptRecord, __LINE__, __FILE__, kMethod);
  }
  return entries;
}

KRestoreTarget ResolveRestoreTarget(std::span<uint8_t const> descriptor, uint32_t alternateMode,
                                    KB::KString const& alternatePath, char const* stream) {
  const std::vector<ODS::VamPathEntry> entries = ReadDescriptorPaths(descriptor);
  size_t primaryIndex = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].shortPath.empty()) {
      primaryIndex = i;
      break;
    }
  }
  std::vector<VolumeSplit> splits(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    ODS::VamPathEntry const& entry = entries[i];
    const bool shortOk = entry.shortPath.empty() || IsPlainName(entry.shortPath);
    if (!CheckedSplit(entry.longPath, splits[i]) || !shortOk) {
      Refuse(stream, "failed to parse path string", Text(entry.longPath + u'*' + entry.shortPath));
    }
  }
  // Hard links cannot leave their file's volume; one that claims to would be created elsewhere.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (splits[i].key != splits[primaryIndex].key) {
      Refuse(stream, "hard link on another volume", Text(entries[i].longPath));
    }
  }

  std::u16string base;
  if (!alternatePath.IsEmpty()) base = AlternateBase(alternatePath, stream);
  KRestoreTarget target;
  ODS::VamPathEntry const& primary = entries[primaryIndex];
  target.primary = Text(primary.longPath);
  target.file.shortName = Text(primary.shortPath);
  if (base.empty()) {
    target.file.path = target.primary;
  } else if (alternateMode == kAlternateModeFileName) {
    const std::u16string_view name = FileNameOf(primary.longPath);
    if (!IsPlainName(name)) Refuse(stream, "no file name to restore as", target.primary);
    target.file.path = Text(base + kSeparator + std::u16string(name));
  } else {
    target.file.path = Text(PutBeneath(base, splits[primaryIndex].rest));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == primaryIndex || entries[i].longPath == primary.longPath) continue;
    const std::u16string link =
        base.empty() ? entries[i].longPath : PutBeneath(base, splits[i].rest);
    target.links.push_back({Text(link), Text(entries[i].shortPath)});
  }
  return target;
}

}  // namespace vam
