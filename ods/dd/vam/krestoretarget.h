// Where a restore stream puts the file of a file descriptor: the names it creates, worked out
// from the descriptor's path list and the restore's alternate path before anything is opened.
//
// The names come from the medium, so each is checked first: a long path is a drive path
// ("C:\a\f.txt", "\\?\C:\a\f.txt") or a volume GUID path ("\\?\Volume{...}\a\f.txt"), a volume
// root ("C:\") or components that are neither empty nor "." or ".." and hold no NUL, "/" or ":";
// a short name is empty or one such component. Every name of the file lies on the volume of the
// first (drive letters and GUIDs compared without case, "C:" and "\\?\C:" the same volume).
//
// With an alternate path, the volume at the start of each name is replaced by it, and with
// alternate mode 1 the file itself goes directly into it under its own file name; only the
// leading volume is replaced, so every name lies beneath the alternate path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ods++/kvamheader.h"
#include "sup++/kstring.h"

namespace vam {

enum : uint32_t {
  // The file itself goes directly into the alternate path; its links keep their folders.
  kAlternateModeFileName = 1,
};

struct KRestoreName {
  KB::KString path;
  KB::KString shortName;  // empty where the name has none
};

struct KRestoreTarget {
  KB::KString primary;              // the file's long path as the medium holds it
  KRestoreName file;                // where the file is created
  std::vector<KRestoreName> links;  // its other names, in the list's order
};

// The entries of a version-1 descriptor's path list, walked to its end mark. A descriptor that
// is cut or whose list cannot be walked is thrown as CRITICAL/4055; one whose entries differ
// in number from its path count is traced "Failed to detect all reported paths, reported N
// detected M" first.
std::vector<ODS::VamPathEntry> ReadDescriptorPaths(std::span<uint8_t const> descriptor);

// The primary entry of a version-1 file descriptor is the first with a short name, else the
// first; the other entries are its links. Every check happens before the caller creates
// anything: a path list ReadDescriptorPaths refuses, a name that fails
// the checks above, a link on another volume, or a file name that is no plain name under mode 1
// is traced under CRITICAL with `stream` in front and thrown as CRITICAL/4055.
KRestoreTarget ResolveRestoreTarget(std::span<uint8_t const> descriptor, uint32_t alternateMode,
                                    KB::KString const& alternatePath, char const* stream);

}  // namespace vam
