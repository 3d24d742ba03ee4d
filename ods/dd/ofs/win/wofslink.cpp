// The Windows file-system agent's symbolic links in the plain format (wofs_int.h): a link's
// target goes into the cross-platform link record (tag 55) at backup, and a restore makes the
// link again from that record, or from the target text (tag 21) of a link a Unix agent
// recorded, whose kind then follows what its target is beside the link.
#include <string>
#include <vector>

#include "sup/osdwinfile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utl.h"
#include "utlwin.h"
#include "w32sim/backup.h"
#include "w32sim/file.h"
#include "wofs_int.h"
#include "wofsreparse.h"

namespace {

using namespace wofs;

constexpr uint32_t kLocusEmptyTarget = 0x474C03E1;
constexpr uint32_t kLocusNoTarget = 0x530001;
constexpr uint32_t kLocusTagWrite = 0x530003;
constexpr uint32_t kLocusNoText = 0x470001;
constexpr uint32_t kLocusNoRecord = 0x470002;
constexpr uint32_t kLocusRecord = 0x504C0460;
constexpr uint32_t kLocusCreate = 0x504C047F;
constexpr uint32_t kStatusNotSupported = 105;
constexpr uint32_t kStatusKindMismatch = 82;
constexpr uint32_t kLinkDirectoryFlag = 0x1;
constexpr char kLongPrefix[] = "\\\\?\\";

void TraceRecordFailure(uint32_t status, uint32_t locus, const std::string& path) {
  Msg(kTraceOfs,
      "Ofs: Failed to set cross platform non-native soft link path,(%e) locus:%08X path:%s", status,
      locus, path.c_str());
}

bool Absolute(const std::string& target) {
  return (!target.empty() && target.front() == '\\') || (target.size() >= 2 && target[1] == ':');
}

// The path a relative target names beside the link, its "." and ".." taken away by name; empty
// where it would climb above the volume's root.
std::string Beside(const std::string& link, const std::string& target) {
  const size_t volumeEnd = link.find('\\', link.rfind(kLongPrefix, 0) == 0 ? 4 : 0);
  const size_t cut = link.rfind('\\');
  if (volumeEnd == std::string::npos || cut == std::string::npos) return {};
  std::vector<std::string> names;
  const std::string below = link.substr(volumeEnd + 1, cut > volumeEnd ? cut - volumeEnd - 1 : 0);
  const std::string steps = below + (below.empty() ? "" : "\\") + target;
  for (size_t start = 0; start <= steps.size();) {
    size_t end = steps.find('\\', start);
    if (end == std::string::npos) end = steps.size();
    const std::string name = steps.substr(start, end - start);
    if (name == "..") {
      if (names.empty()) return {};
      names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  std::string path = link.substr(0, volumeEnd + 1);
  for (size_t at = 0; at < names.size(); ++at) path += (at == 0 ? "" : "\\") + names[at];
  return path;
}

// Whether a link recorded without its kind names a directory, looked up where its target is.
bool NamesDirectory(const std::string& link, const std::string& target) {
  const std::string path = Absolute(target) ? target : Beside(link, target);
  uint32_t attributes = kUnknownAttributes;
  if (path.empty() || UtlGetFileAttributes(path.c_str(), &attributes) != SVC_OK) return false;
  return attributes != kUnknownAttributes && (attributes & kAttributeDirectory) != 0;
}

// An entry in the link's way: a file or an empty directory (or a link) goes; a directory that
// holds entries stays, and the restore fails as for any other directory over a file.
uint32_t ClearWay(const std::string& path, uint32_t existing) {
  if (existing == kUnknownAttributes) return SVC_OK;
  std::u16string wide;
  if (WideName(path, &wide) != SVC_OK) return kStatusBadRecord;
  const auto* name = reinterpret_cast<LPCWSTR>(wide.c_str());
  if ((existing & kAttributeDirectory) != 0) {
    if (RemoveDirectoryW(name)) return SVC_OK;
    const DWORD error = GetLastError();
    return error == ERROR_DIR_NOT_EMPTY ? kStatusKindMismatch : UtlMapOsError(error, 0);
  }
  return UtlDeleteFile(path.c_str(), 1);
}

}  // namespace

namespace wofs {

uint32_t PutLinkRecord(SVC_ATTRIBUTE_BUFFER** attributes, const std::string& io,
                       const std::string& live, uint32_t diskAttributes, uint32_t tag) {
  std::string target;
  const uint32_t status = ReparseDataTarget(io, &target);
  if (status != SVC_OK) return status;
  if (target.empty()) {
    Msg(kTraceOfs, "Ofs: Failed to get soft link attribute,(%e) locus:%08X path:%s", uint32_t{0},
        kLocusEmptyTarget, live.c_str());
    return SVC_OK;
  }
  const uint32_t flags =
      ResolutionFlags(diskAttributes, tag, target, UtlIsRootPath(target.c_str()) != 0) &
      (kResolvedDirectory | kResolvedRoot);
  std::string record;
  uint32_t made = LinkRecord(flags, target, &record);
  if (made != SVC_OK) {
    Msg(kTraceOfs, "Ofs: Failed to set soft link attribute,(%e) locus:%08X path:%s", made,
        kLocusNoTarget, live.c_str());
    return made;
  }
  made = SvcPutTagBytes(attributes, kTagLinkRecord, static_cast<uint32_t>(record.size()),
                        record.data());
  if (made != SVC_OK) {
    Msg(kTraceCritical, "Ofs: Failed to set soft link attribute,(%e) locus:%08X path:%s", made,
        kLocusTagWrite, live.c_str());
  }
  return made;
}

uint32_t MakeLink(uint32_t classId, const Recorded& recorded, const std::string& path,
                  uint32_t existing, uint32_t* attributes) {
  uint32_t flags = recorded.linkFlags;
  std::string target = recorded.linkTarget;
  if (classId == kClassUnixLink) {
    if (!recorded.linkText) {
      Msg(kTraceOfs, "Ofs: Failed to get soft link attribute,(%e) locus:%08X path:%s",
          uint32_t{kStatusBadRecord}, kLocusNoText, path.c_str());
      return kStatusBadRecord;
    }
    // A Unix link's target, its separators made Windows ones; its kind is not known.
    flags = kLinkFlagsUnknown;
    target = recorded.linkTextTarget;
    for (char& c : target) c = c == '/' ? '\\' : c;
  } else if (!recorded.linkRecord) {
    TraceRecordFailure(kStatusBadRecord, kLocusNoRecord, path);
    return kStatusBadRecord;
  }
  if (target.empty()) {
    TraceRecordFailure(kStatusBadRecord, kLocusRecord, path);
    return kStatusBadRecord;
  }
  const bool directory =
      flags == kLinkFlagsUnknown ? NamesDirectory(path, target) : (flags & kResolvedDirectory) != 0;
  uint32_t status = ClearWay(path, existing);
  if (status != SVC_OK) return status;
  status =
      SvcExtCreateSymbolicLink(path.c_str(), target.c_str(), directory ? kLinkDirectoryFlag : 0);
  if (status == kStatusNotSupported) status = kStatusSkipped;
  if (status != SVC_OK) {
    Msg(kTraceCritical,
        "Ofs: Failed to set cross platform non-native soft link path,(%e) locus:%08X path:%s",
        status, kLocusCreate, path.c_str());
    return status;
  }
  // The restore's type check then takes the link for what it is.
  if (*attributes == kUnknownAttributes) *attributes = kAttributeReparse;
  *attributes =
      directory ? *attributes | kAttributeDirectory : *attributes & ~uint32_t{kAttributeDirectory};
  return SVC_OK;
}

}  // namespace wofs
