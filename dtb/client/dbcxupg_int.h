// The client side of upgrades (dbcxupg.cpp): the check made once at registration, which asks
// the catalog server for a newer installation, copies and verifies it and starts its setup.
//
// Every platform folder of the server holds "upgrade.manifest" and its detached signature
// "upgrade.manifest.sig" (SHA-256, checked with the update verification key). The manifest is
// text, one record a line, each line ended by "\n":
//   upgrade-manifest 1
//   build <decimal build the files install>
//   file <path map> <decimal size> <64 hex digits of the SHA-256 digest> <file name>
// The name is the rest of the line. Every file the server lists, the two manifest files
// aside, must appear with its size and digest, and every file the manifest names must be
// listed; anything else stops the upgrade and the copy is removed before anything runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbcxsign_int.h"
#include "sup/base.h"

enum : uint32_t {
  PRV_UPGRADE_MANIFEST_MAX_BYTES = 1024 * 1024,
  PRV_UPGRADE_MANIFEST_MAX_FILES = 4096,
};

struct PRV_UPGRADE_MANIFEST_FILE {
  uint32_t pathMap;
  uint64_t size;
  uint8_t digest[PRV_SHA256_BYTES];
  std::string name;
};

struct PRV_UPGRADE_MANIFEST {
  uint32_t build;
  std::vector<PRV_UPGRADE_MANIFEST_FILE> files;
};

// Reads the manifest text; 22 for anything but the format above (a name that is not a plain
// file name included).
[[nodiscard]] uint32_t PrvParseUpgradeManifest(const char* text, size_t size,
                                               PRV_UPGRADE_MANIFEST* manifest);

// Whether a name from the server may be used: a plain file name, or with `path` a relative
// path of such names joined by "/" (empty for the folder itself). Absolute paths, "." and
// "..", drive letters and back slashes are refused.
bool PrvIsSafeUpgradeName(const char* name, bool path);

// The upgrade check over a connection to the catalog server, as EntUpgrade makes it. With a
// wait (ms) the setup is waited for (the caller then knows it has ended); without one it
// runs on when the check returns.
[[nodiscard]] uint32_t PrvUpgradeOverConnection(SVC_HANDLE connection, uint32_t setupWait,
                                                uint32_t* processed);
