// The entries of the manager's container and object tables: what the class factory makes a
// container or an object from, and what a container keeps of the entry it was made from.
#pragma once

#include <cstdint>
#include <vector>

#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"

namespace vam {

enum : uint32_t {
  kEntryDisabled = 0x2,
  kEntryWithoutWriter = 0x10,
};

struct ObjectEntry {
  KB::KWinUtil::KWinGuid writerId;
  KB::KString name;
  std::vector<KB::KString> alternateNames;
  uint32_t flags = 0;
  uint32_t bundleType = 0;
  KB::KString className;
  uint64_t estimatedSize = 0;
  uint32_t typeValue = 0;
};

struct ContainerEntry {
  KB::KString name;
  KB::KWinUtil::KWinGuid writerId;
  KB::KString className;
  // The logical path of the writer components an instance container binds.
  KB::KString componentPath;
  std::vector<ObjectEntry> objects;
  std::vector<ContainerEntry> children;
  uint32_t typeValue = 0;
};

// The entry's first object entry of exactly that class name; VAM_EXC/64 when it has none.
ObjectEntry const& FindObjectInfoByClassName(ContainerEntry const& entry,
                                             KB::KString const& className);

}  // namespace vam
