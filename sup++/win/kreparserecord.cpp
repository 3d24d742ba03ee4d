// The reparse record of a link, junction or mounted folder read from the bytes the file system's
// control returned, every length and name checked against them before it is taken.
//
// Record (little-endian), offsets in bytes:
//   0  tag                      4
//   4  data length              2   bytes after the first 8
//   6  reserved                 2
//   8  substitute-name offset   2   into the path buffer
//  10  substitute-name length   2   bytes
//  12  print-name offset        2
//  14  print-name length        2
//  16  flags (symbolic link)    4   a mount point's path buffer begins at 16, a link's at 20
#include "kreparserecord.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "kreparserecord.h"
#include "kwin_int.h"
#include "sup/status.h"

namespace KB {
namespace KFileUtil {

namespace {

constexpr char kSourceFile[] = "sup++/win/kfileutil";
constexpr char kFunction[] = "KB::KFileUtil::GetReparseInfo";
constexpr unsigned long kTagMountPoint = 0xA0000003;
constexpr unsigned long kTagSymbolicLink = 0xA000000C;
constexpr unsigned long kMicrosoftTag = 0x80000000;
constexpr size_t kHeaderBytes = 8;
constexpr size_t kMountPointPaths = 16;
constexpr size_t kSymbolicLinkPaths = 20;

[[noreturn]] void Refuse() {
  RaiseWin(TRACE_CRITICAL, SVC_BAD_ARGUMENT, KErrorBase::KB_ERROR, kSourceFile, kFunction,
           __LINE__);
}

uint16_t Word(uint8_t const* bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// A name of the path buffer, which runs from `paths` to `end`; refused where it leaves it.
std::u16string Name(uint8_t const* bytes, size_t paths, size_t end, size_t offsetField) {
  const size_t offset = Word(bytes, offsetField);
  const size_t length = Word(bytes, offsetField + 2);
  if (length % 2 != 0 || paths + offset + length > end) Refuse();
  std::u16string name(length / 2, u'\0');
  for (size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char16_t>(Word(bytes, paths + offset + 2 * i));
  return name;
}

KString Win32Form(std::u16string name) {
  const size_t prefix = name.find(u"\\??\\");
  if (prefix != std::u16string::npos) name.replace(prefix, 4, u"\\\\?\\");
  return KString(reinterpret_cast<unsigned short const*>(name.c_str()));
}

}  // namespace

void ParseReparseRecord(uint8_t const* bytes, size_t returned, unsigned long& tag,
                        KString& target) {
  tag = 0;
  target.Empty();
  if (returned < kHeaderBytes) Refuse();
  const unsigned long found =
      bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<unsigned long>(bytes[3]) << 24);
  const size_t end = kHeaderBytes + Word(bytes, 4);
  if (end > returned) Refuse();
  if ((found & kMicrosoftTag) == 0) return;
  std::u16string name;
  if (found == kTagMountPoint) {
    if (end < kMountPointPaths) Refuse();
    name = Name(bytes, kMountPointPaths, end, 12);
    if (name.empty()) name = Name(bytes, kMountPointPaths, end, 8);
  } else if (found == kTagSymbolicLink) {
    if (end < kSymbolicLinkPaths) Refuse();
    name = Name(bytes, kSymbolicLinkPaths, end, 12);
    name.resize(std::char_traits<char16_t>::length(name.c_str()));
    // The print name up to an NT prefix inside it; one that begins with it stays whole.
    const size_t prefix = name.find(u"\\??\\");
    if (prefix != std::u16string::npos && prefix != 0) name.resize(prefix);
  } else {
    return;
  }
  target = Win32Form(name);
  tag = found;
}

}  // namespace KFileUtil
}  // namespace KB
