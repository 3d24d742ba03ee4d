// Recognition of earlier installations: whether a folder holds this product (in any of its
// three layouts), the earlier product or the OEM edition, the application root of an
// installation of this product, the check of a chosen destination folder, and the search of
// the usual places for an installation. Every negative answer is 64; the caller decides what
// it means. Fixed system paths ("/usr/local/...", "/etc/init.d/...") lie beneath the kernel's
// root prefix.
#pragma once

#include <cstdint>

// Installation kinds.
enum : uint32_t {
  UPGRADE_TYPE_NONE = 0,
  UPGRADE_TYPE_REELKEEP = 1,  // the earlier product
  UPGRADE_TYPE_ORVANIX = 2,   // the OEM edition
  UPGRADE_TYPE_CURRENT = 3,   // this product, in any layout
};

// Installer statuses of the recognition.
enum : uint32_t {
  INS_INSTALLATION_EXISTS = 7003,  // an installation already exists in the chosen folder
  INS_INVALID_DESTINATION = 7007,  // the chosen folder cannot be used
};

// Bytes of the application root's output, and of every path the routines build.
constexpr uint32_t UPGRADE_PATH_BYTES = 4096;

// 0 when the root holds this product in any layout, else 64. The product folder of the last
// layout tried goes to the output when one is given (cut to its size): the matching one, or the
// older folder when none matched.
[[nodiscard]] uint32_t PrvCheckPath_KB(const char* root, char* productFolder, uint32_t size);
// 0 when the folder itself holds an installation of the earlier product, else 64.
[[nodiscard]] uint32_t PrvCheckPath_Reelkeep(const char* folder);
// 0 when the folder itself holds an installation of the OEM edition, else 64.
[[nodiscard]] uint32_t PrvCheckPath_Orvanix(const char* folder);
// This product first, then the earlier product, then the OEM edition: 0 with the kind stored,
// or 64 with *kind untouched.
[[nodiscard]] uint32_t PrvGetUpgradeType(const char* folder, uint32_t* kind);
// The application root of the root into the output of UPGRADE_PATH_BYTES: the product folder
// of the matching layout, else the root with the folder entry of a fresh application root
// appended. Always 0.
[[nodiscard]] uint32_t PrvGetUpgradeAppRoot(const char* root, char* appRoot);
// 0 when the folder is a directory, or was missing and has been made with its missing parents;
// 7007 for anything else. An existing entry is never changed.
[[nodiscard]] uint32_t PrvCheckDstPath(const char* folder);
// The usual places, in order: the maker's folder, the earlier product's and the OEM edition's
// under "/usr/local", then the service's start-script link cut by five and by four path
// components. 0 with the folder and its kind, or 64 with the last path tried in the output.
[[nodiscard]] uint32_t PrvGetDefaultUpgradePath(uint32_t size, char* folder, uint32_t* kind);
