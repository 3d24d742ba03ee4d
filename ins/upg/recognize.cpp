// Recognition of earlier installations from the marker files each kind leaves in its folder;
// no registry of installed products is consulted.
#include <cstring>
#include <initializer_list>

#include "sup/environment.h"
#include "sup/file.h"
#include "sup/format.h"
#include "sup/identity.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/svcctl.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "upg/recognition.h"
#include "upg_int.h"

namespace upg {
namespace {

// The text of this message is the name of the marker file that PostKb85 looks for, so the
// recognition of that layout depends on the message being available.
constexpr uint32_t kPostKb85MarkerMessage = 0x2B0001;
constexpr uint32_t kFreshAppRootMessage = 0x280003;

constexpr char kConfigFolder[] = "config";
constexpr char kResourceFolder[] = "resource";
constexpr char kVersionFile[] = "version.dat";
constexpr char kInstallInf[] = "install.inf";
constexpr char kRecoverIni[] = "recover.ini";
constexpr char kReelkeepProfile[] = "reelkeep.ini";
constexpr char kOrvanixProfile[] = "vxcfg.ini";
constexpr char kReelkeepPrefix[] = "rk";
constexpr char kOrvanixPrefix[] = "vx";
// The prefix fills the gap: "rk" gives rktapdev.ini and rkldrdev.ini, "vx" gives vxtapdev.ini and
// vxldrdev.ini.
constexpr char kTapeDevices[] = "%stapdev.ini";
constexpr char kLoaderDevices[] = "%sldrdev.ini";

constexpr char kUsualFolder[] = "/usr/local/%s";
constexpr char kReelkeepName[] = "Reelkeep";
constexpr char kOrvanixName[] = "Orvanix";
constexpr char kServiceLink[] = "/etc/init.d/$serviceName$";
constexpr char kServiceLinkFolder[] = "/etc/init.d";
// The start-script link names the service program some levels below the product folder; the
// two depths the product has used.
constexpr int kLinkCuts[] = {5, 4};

struct Path {
  char text[UPGRADE_PATH_BYTES];
};

// Any status but SVC_OK counts as absent, so an entry that cannot be examined looks the same to
// the callers as a missing one.
bool Exists(const char* folder, const char* name) {
  return SvcDoesFileExistEx(PATH_MAP_NONE, folder, name) == SVC_OK;
}

// Folder names of this product under a root, by operating-system class: empty where the root
// itself is the product folder.
void ProductFolders(uint32_t osClass, const char** current, const char** older) {
  const _tagOEMDATA* oem = SvcGetOEMDataEx();
  switch (osClass) {
    case OS_CLASS_WINDOWS:
      *current = oem->product;
      *older = oem->productShort;
      return;
    case OS_CLASS_NETWORK:
    case OS_CLASS_LINUX:
      *current = oem->productDirName;
      *older = oem->productShortDir;
      return;
    default:
      *current = "";
      *older = "";
      return;
  }
}

// A null output or a size of 0 means the caller wants only the verdict, as PrvGetUpgradeType does.
void CopyOut(const char* path, char* output, uint32_t size) {
  if (output != nullptr && size != 0) Utf8ncpy(output, path, size);
}

// version.dat proves the pre-KB8.5 layout intact when both of its lines can be read.
uint32_t ReadVersionFile(const char* path) {
  // A missing file is answered before the open, so only a file that exists but cannot be opened is
  // traced as a failure.
  if (SvcDoesFileExist(PATH_MAP_NONE, path) != SVC_OK) return SVC_NOT_FOUND;
  SVC_HANDLE file = 0;
  if (SvcOpenFile(PATH_MAP_NONE, path, SVC_OPEN_READ, &file) != SVC_OK) {
    Msg(kTraceClass, "Failed to open file %s", path);
    return SVC_NOT_FOUND;
  }
  uint8_t head[kVersionReadBytes];
  uint32_t count = sizeof head;
  const uint32_t read = SvcReadFileEx(file, 0, &count, head);
  SUP_IGNORE_STATUS(SvcCloseFile(file));
  // A failed read is handled as an empty file: with a count of 0 the parser returns 1 and the
  // missing number is traced. The file is closed by then, so no return below leaks the handle.
  if (read != SVC_OK) count = 0;
  char number[kVersionLineBytes];
  char prefix[kVersionLineBytes];
  switch (ParseVersionLines(head, count, number, prefix)) {
    case 0:
      return SVC_OK;
    case 1:
      Msg(kTraceClass, "Failed to get number to load %s", path);
      return SVC_NOT_FOUND;
    default:
      Msg(kTraceClass, "Failed to get product prefix %s", path);
      return SVC_NOT_FOUND;
  }
}

// The product folder is copied out before "config" is appended and before the verdict is known.
// The caller therefore gets the folder without the subfolder, and a failed test leaves its folder
// in the output until the next layout replaces it.
bool PostQtv(const char* root, const char* current, char* output, uint32_t size) {
  Path folder;
  if (SvcCopyAndAppendPathEntry(root, current, sizeof folder.text, folder.text) != SVC_OK) {
    return false;
  }
  CopyOut(folder.text, output, size);
  if (SvcAppendPathEntry(kConfigFolder, sizeof folder.text, folder.text) != SVC_OK) return false;
  const char* profile = SvcGetOEMDataEx()->inifile;
  Msg(kTraceClass, "Checking for post-QTV path [%s:%s]", folder.text, profile);
  return Exists(folder.text, profile);
}

bool PostKb85(const char* root, const char* older, const char* marker, char* output,
              uint32_t size) {
  Path folder;
  if (SvcCopyAndAppendPathEntry(root, older, sizeof folder.text, folder.text) != SVC_OK) {
    return false;
  }
  CopyOut(folder.text, output, size);
  if (SvcAppendPathEntry(kResourceFolder, sizeof folder.text, folder.text) != SVC_OK) {
    return false;
  }
  Msg(kTraceClass, "Checking for post-KB8.5 path [%s:%s]", folder.text, marker);
  // An empty marker text is no match, so the existence test is never asked about an empty name.
  return marker[0] != 0 && Exists(folder.text, marker);
}

// Looks in the same older folder as PostKb85, but for a readable version.dat in the folder itself
// rather than for a marker under "resource".
uint32_t PreKb85(const char* root, const char* older, char* output, uint32_t size) {
  Path folder;
  if (SvcCopyAndAppendPathEntry(root, older, sizeof folder.text, folder.text) != SVC_OK) {
    return SVC_NOT_FOUND;
  }
  CopyOut(folder.text, output, size);
  Msg(kTraceClass, "Checking for pre-KB8.5 path [%s:%s]", folder.text, kVersionFile);
  if (!Exists(folder.text, kVersionFile)) {
    Msg(kTraceClass, "Failed to find version.dat %s (%e)", folder.text, SVC_NOT_FOUND);
    return SVC_NOT_FOUND;
  }
  if (SvcAppendPathEntry(kVersionFile, sizeof folder.text, folder.text) != SVC_OK) {
    return SVC_NOT_FOUND;
  }
  const uint32_t status = ReadVersionFile(folder.text);
  if (status != SVC_OK) Msg(kTraceClass, "Failed to get version info %s (%e)", folder.text, status);
  return status;
}

// The tests of an earlier product's folder, in order: absent files first, then the profile and
// the two device files of the prefix.
uint32_t CheckEarlier(const char* folder, bool recoverMustLack, const char* profile,
                      const char* prefix) {
  if (folder == nullptr) return SVC_NOT_FOUND;
  // The presence of install.inf rules the folder out, whatever other marker files it holds.
  if (Exists(folder, kInstallInf)) return SVC_NOT_FOUND;
  if (recoverMustLack && Exists(folder, kRecoverIni)) return SVC_NOT_FOUND;
  if (!Exists(folder, profile)) return SVC_NOT_FOUND;
  for (const char* format : {kTapeDevices, kLoaderDevices}) {
    // The longest name built here, such as rktapdev.ini, has 12 characters, so it cannot be cut
    // and the returned length is not needed.
    char name[64];
    SUP_IGNORE_STATUS(Txtsnprintf(name, sizeof name, format, prefix));
    if (!Exists(folder, name)) return SVC_NOT_FOUND;
  }
  return SVC_OK;
}

bool FormatFolder(const char* name, Path* path) {
  const uint32_t length = Txtsnprintf(path->text, sizeof path->text, kUsualFolder, name);
  return length <= sizeof path->text;
}

// The service's start-script link cut by the components; false when the link cannot be read.
// A relative target counts from the link's own folder.
bool FollowServiceLink(int cuts, uint32_t size, char* folder) {
  Path link;
  Utf8ncpy(link.text, kServiceLink, sizeof link.text);
  if (SvcExpandString(sizeof link.text, link.text) != SVC_OK) return false;
  Path target;
  if (SvcExtReadLink(link.text, target.text, sizeof target.text) != SVC_OK) return false;
  Path resolved;
  if (target.text[0] == '/') {
    Utf8ncpy(resolved.text, target.text, sizeof resolved.text);
  } else if (SvcCopyAndAppendPathEntry(kServiceLinkFolder, target.text, sizeof resolved.text,
                                       resolved.text) != SVC_OK) {
    return false;
  }
  // The whole target must fit the caller's size with its terminator, even though the cuts below
  // shorten it. Nothing has been written to the output up to here, so on failure it keeps the last
  // path tried.
  if (std::strlen(resolved.text) >= size) return false;
  // Cutting "/a/b/c/d/e/f/g" five times leaves "/a/b", four times "/a/b/c". A target with fewer
  // components is no error here; the caller checks that what remains is absolute.
  for (int cut = 0; cut < cuts; ++cut) SUP_IGNORE_STATUS(SvcRemovePathEntry(0, resolved.text));
  Utf8ncpy(folder, resolved.text, size);
  return true;
}

// Only an absolute folder is looked into: what is left of a short target would otherwise be
// taken from the working directory.
bool IsAbsolute(const char* folder) {
  return folder[0] == '/';
}

}  // namespace

// Returns 0 when both lines were found, 1 when the data is empty and 2 when it ends with the first
// line. The outputs are complete only on 0: after 1 neither has been written, and after 2 the
// number still has its line end.
uint32_t ParseVersionLines(const uint8_t* data, size_t size, char (&number)[kVersionLineBytes],
                           char (&prefix)[kVersionLineBytes]) {
  size_t at = 0;
  char* lines[] = {number, prefix};
  for (uint32_t line = 0; line < 2; ++line) {
    // With the four bytes "850\n" the first pass takes all of them, so the second finds at equal
    // to size and returns 2. A line of nothing but a newline does count as read.
    if (at >= size) return line + 1;
    uint32_t length = 0;
    // One byte stays free for the terminator. A line longer than that is split, and its remainder
    // is taken as the following line.
    while (at < size && length < kVersionLineBytes - 1) {
      const uint8_t byte = data[at++];
      lines[line][length++] = static_cast<char>(byte);
      if (byte == '\n') break;
    }
    lines[line][length] = 0;
  }
  // Each line ends at its first byte outside 0x20 to 0x7F, which drops the line end: "850\r\n"
  // becomes "850". The comparison is unsigned so that bytes from 0x80 up also end the line instead
  // of turning negative.
  for (char* line : lines) {
    size_t cut = 0;
    while (line[cut] != 0 && static_cast<uint8_t>(line[cut]) >= 0x20 &&
           static_cast<uint8_t>(line[cut]) <= 0x7F) {
      ++cut;
    }
    line[cut] = 0;
  }
  return 0;
}

// Tries the layouts from newest to oldest and stops at the first match, each attempt overwriting
// the product folder of the one before. A null root or marker gives 64 with the output untouched.
// The class and the marker are parameters, so the result does not depend on the running machine's
// own class.
uint32_t CheckProductLayouts(const char* root, uint32_t osClass, const char* marker,
                             char* productFolder, uint32_t size) {
  if (root == nullptr || marker == nullptr) return SVC_NOT_FOUND;
  const char* current = nullptr;
  const char* older = nullptr;
  ProductFolders(osClass, &current, &older);
  if (PostQtv(root, current, productFolder, size)) return SVC_OK;
  if (PostKb85(root, older, marker, productFolder, size)) return SVC_OK;
  return PreKb85(root, older, productFolder, size) == SVC_OK ? SVC_OK : SVC_NOT_FOUND;
}

// A recover.ini rules the folder out on every system type except Linux, where its presence is
// ignored.
uint32_t CheckReelkeep(const char* folder, uint32_t osType) {
  return CheckEarlier(folder, osType != SVC_OS_TYPE_LINUX, kReelkeepProfile, kReelkeepPrefix);
}

uint32_t CheckOrvanix(const char* folder) {
  return CheckEarlier(folder, true, kOrvanixProfile, kOrvanixPrefix);
}

}  // namespace upg

uint32_t PrvCheckPath_KB(const char* root, char* productFolder, uint32_t size) {
  return upg::CheckProductLayouts(root, SvcGetOSClassEx(OS_TYPE_THIS_MACHINE),
                                  SvcGetMessagePtr(upg::kPostKb85MarkerMessage), productFolder,
                                  size);
}

uint32_t PrvCheckPath_Reelkeep(const char* folder) {
  return upg::CheckReelkeep(folder, SvcGetOSType());
}

uint32_t PrvCheckPath_Orvanix(const char* folder) {
  return upg::CheckOrvanix(folder);
}

// The kind is stored only on a match, so callers may keep their own default. A null folder needs
// no test here because each of the three checks answers 64 for it.
uint32_t PrvGetUpgradeType(const char* folder, uint32_t* kind) {
  if (kind == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t found = UPGRADE_TYPE_NONE;
  if (PrvCheckPath_KB(folder, nullptr, 0) == SVC_OK) {
    found = UPGRADE_TYPE_CURRENT;
  } else if (PrvCheckPath_Reelkeep(folder) == SVC_OK) {
    found = UPGRADE_TYPE_REELKEEP;
  } else if (PrvCheckPath_Orvanix(folder) == SVC_OK) {
    found = UPGRADE_TYPE_ORVANIX;
  } else {
    return SVC_NOT_FOUND;
  }
  *kind = found;
  return SVC_OK;
}

uint32_t PrvGetUpgradeAppRoot(const char* root, char* appRoot) {
  if (appRoot == nullptr) return SVC_OK;
  // The check leaves the last folder it tried here even when nothing matched, so the result goes
  // through this local and reaches appRoot only once it is final.
  upg::Path found;
  if (PrvCheckPath_KB(root, found.text, sizeof found.text) == SVC_OK) {
    Utf8ncpy(appRoot, found.text, UPGRADE_PATH_BYTES);
    return SVC_OK;
  }
  upg::Path entry;
  Utf8ncpy(entry.text, SvcGetMessagePtr(upg::kFreshAppRootMessage), sizeof entry.text);
  if (SvcExpandString(sizeof entry.text, entry.text) != SVC_OK ||
      SvcCopyAndAppendPathEntry(root != nullptr ? root : "", entry.text, sizeof found.text,
                                found.text) != SVC_OK) {
    // A root too long to take an entry is handed back as it is rather than cut.
    Utf8ncpy(found.text, root != nullptr ? root : "", sizeof found.text);
  }
  Utf8ncpy(appRoot, found.text, UPGRADE_PATH_BYTES);
  return SVC_OK;
}

uint32_t PrvCheckDstPath(const char* folder) {
  if (folder == nullptr || folder[0] == 0) return INS_INVALID_DESTINATION;
  uint32_t attributes = 0;
  // When the attributes cannot be read, for whatever reason, the attempt to create the folder
  // decides. An existing entry that is not a directory is refused before that.
  if (SvcGetEntryAttributes(PATH_MAP_NONE, folder, &attributes) == SVC_OK) {
    if ((attributes & SVC_ATTRIBUTE_DIRECTORY) != 0) return SVC_OK;
    return INS_INVALID_DESTINATION;
  }
  if (SvcCreateDirectory(PATH_MAP_NONE, folder, 1) == SVC_OK) return SVC_OK;
  return INS_INVALID_DESTINATION;
}

// Each candidate is written to the output before it is tested, so after a 64 the folder may hold a
// path where nothing was found. Only the status and the kind, which is stored on success alone,
// tell a result from a leftover.
uint32_t PrvGetDefaultUpgradePath(uint32_t size, char* folder, uint32_t* kind) {
  if (folder == nullptr || kind == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  upg::Path path;
  struct Usual {
    const char* name;
    bool lower;
    uint32_t (*check)(const char*);
    uint32_t kind;
  };
  // The order decides when several products are installed. The lambda adapts the three-argument
  // check to the shared pointer type; it captures nothing, which is what allows the conversion.
  const Usual usual[] = {
      {SvcGetOEMDataEx()->mfgLower, false,
       [](const char* at) { return PrvCheckPath_KB(at, nullptr, 0); }, UPGRADE_TYPE_CURRENT},
      {upg::kReelkeepName, true, PrvCheckPath_Reelkeep, UPGRADE_TYPE_REELKEEP},
      {upg::kOrvanixName, false, PrvCheckPath_Orvanix, UPGRADE_TYPE_ORVANIX},
  };
  for (const Usual& place : usual) {
    if (!upg::FormatFolder(place.name, &path)) continue;
    // "/usr/local/Reelkeep" is looked for as "/usr/local/reelkeep", while the OEM edition's folder
    // keeps its capital.
    if (place.lower) Utf8lwr(path.text);
    Utf8ncpy(folder, path.text, size);
    // The full path is tested, not the copy, and only if it fits: a cut copy would name a
    // different folder from the one recognised.
    if (std::strlen(path.text) < size && place.check(path.text) == SVC_OK) {
      *kind = place.kind;
      return SVC_OK;
    }
  }
  for (int cuts : upg::kLinkCuts) {
    // Both depths start from the same link, so one that cannot be read or does not fit ends the
    // search at once.
    if (!upg::FollowServiceLink(cuts, size, folder)) return SVC_NOT_FOUND;
    if (upg::IsAbsolute(folder) && PrvCheckPath_KB(folder, nullptr, 0) == SVC_OK) {
      *kind = UPGRADE_TYPE_CURRENT;
      return SVC_OK;
    }
  }
  return SVC_NOT_FOUND;
}
