// The files the benchmark's agent module gives and the benchmark reads over loopback.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "dtb/path.h"
#include "dtb/records.h"
#include "sup/status.h"

namespace loopback_objects {

constexpr char kBigName[] = "big-random";
constexpr uint32_t kBigBytes = 16 << 20;
constexpr uint32_t kSmallBytes = 4 << 10;
constexpr uint32_t kSmallNames = 512;
// The class client's benchmark reads a file of 1 GiB, which its own build of the agent holds.
constexpr char kHugeName[] = "huge-random";
constexpr uint64_t kHugeBytes = uint64_t{1} << 30;
// The work-pool benchmark's build of the agent pauses this long before each buffer it reads
// or writes.
constexpr uint32_t kSlowDataCallMs = 10;

inline std::string SmallName(uint32_t index) {
  return "small-" + std::to_string(index);
}

// The catalog path the agent knows a file by: "root" (a directory), then the file.
inline _tagDTBPATH FilePath(const std::string& name) {
  constexpr uint32_t kDirectoryClass = 0x602;
  constexpr uint32_t kFileClass = 0x603;
  _tagDTBPATH path{};
  _tagDTBCOMP parent{};
  parent.classId = kDirectoryClass;
  std::snprintf(parent.name, sizeof parent.name, "root");
  SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &parent, sizeof path));
  _tagDTBCOMP leaf{};
  leaf.classId = kFileClass;
  std::snprintf(leaf.name, sizeof leaf.name, "%s", name.c_str());
  SUP_IGNORE_STATUS(EntAppendPathComponent(&path, &leaf, sizeof path));
  return path;
}

}  // namespace loopback_objects
