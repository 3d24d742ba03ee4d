// The recognition's and the upgrade's internal seams: the routines with the machine's
// operating system and the post-KB8.5 marker given, so that tests and the fuzz targets reach
// each branch, and the decoders of the files the kit reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sup/base.h"

namespace upg {

// The kit's log texts go to this trace class.
constexpr uint32_t kTraceClass = 4;

// Bytes of a version.dat line, terminator included.
constexpr uint32_t kVersionLineBytes = 32;

// The two lines of a version.dat read from its first bytes as a text stream reads them: each
// read takes at most 31 bytes or up to and including a line end. 0 with both lines cut at their
// first byte below 0x20 or above 0x7F; 1 when the first line is missing, 2 when the second is.
[[nodiscard]] uint32_t ParseVersionLines(const uint8_t* data, size_t size,
                                         char (&number)[kVersionLineBytes],
                                         char (&prefix)[kVersionLineBytes]);

// Bytes of version.dat that the two line reads can reach.
constexpr uint32_t kVersionReadBytes = 2 * (kVersionLineBytes - 1);

// PrvCheckPath_KB for a machine of the operating-system class, with the post-KB8.5 marker's
// file name (an empty one never matches).
[[nodiscard]] uint32_t CheckProductLayouts(const char* root, uint32_t osClass, const char* marker,
                                           char* productFolder, uint32_t size);
// PrvCheckPath_Reelkeep and PrvCheckPath_Orvanix on a machine of the operating-system type.
[[nodiscard]] uint32_t CheckReelkeep(const char* folder, uint32_t osType);
[[nodiscard]] uint32_t CheckOrvanix(const char* folder);

// Kinds of a "document.log" line of an old configuration.
enum : uint32_t {
  kDocumentLink = 1,
  kDocumentRegistry = 2,
  kDocumentValue = 4,
  kDocumentGroup = 8,
  kDocumentItem = 16,
};
constexpr uint32_t kDocumentValues = 8;

// A "document.log" line split in place: a kind word, a colon and up to eight values separated
// by commas, each trimmed, a quoted one running to the next quote. 0 with the kind and the
// values (pointers into the line); 36 for a line without a colon, with another kind word, a
// missing closing quote or more than eight values.
[[nodiscard]] uint32_t ParseDocumentLine(char* line, uint32_t* kind, uint32_t* count,
                                         char* (&values)[kDocumentValues]);

// Each backup-to-disk volume of an old configuration, the records of "modules" first, then
// those of "VirtualDiskDevices": the instance's name and its volume folder.
typedef void (*VolumeCallback)(const char* instance, const char* volumePath, void* user);
void ForEachVolume(SVC_HANDLE profile, VolumeCallback callback, void* user);

// Writes each volume of the old configuration into the new profile: "volumePath" in the
// section of the instance's name and "dcs.<n>" = "<instance>,dsk" in "modules", n running from
// 1 over both versions and passing over the numbers whose key names another instance. The
// number of volumes written.
uint32_t MigrateVolumes(SVC_HANDLE old, SVC_HANDLE profile);

// The catalog login of the conversion from the new system profile: section "install", keys
// "upgradeUser" and "upgradePassword"; by default the catalog's first administrator and the
// password the new catalog is made with ("initialAdminPassword"), else none. Read before the
// catalog starts, which removes that key once used. The caller wipes the password.
constexpr uint32_t kLoginUserBytes = 64;
constexpr uint32_t kLoginPasswordBytes = 256;
void ReadCatalogLogin(SVC_HANDLE profile, char (&user)[kLoginUserBytes],
                      char (&password)[kLoginPasswordBytes]);

// Whether the old catalog's folder may be deleted once it is converted: an absolute path
// without "..", not "/", neither the new catalog's folder nor one holding it or the
// installation's root.
[[nodiscard]] bool MayDeleteOldCatalog(const char* folder, const char* newDatabase,
                                       const char* root);

}  // namespace upg
