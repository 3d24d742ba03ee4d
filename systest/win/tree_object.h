// The bundle test agent's second object, "World Tree": a system object of the shadow-copy
// manager over the world's folder D:\Tree, backed up from the task's snapshot through the
// object's bundle streams and restored through its restore streams, as the manager runs a
// system object.
//
// A restore reads its orders from "tree/tree-restore.txt" in the world's folder: its first line
// "below X:\" restores the tree onto volume X: in place of D:, "in place" over D:\Tree; each
// further line "hold PATH" names a file the agent holds open (no sharing but reading) while the
// restore runs. The outcome goes into "tree/tree-result.txt": "status S flags F", the
// restore's status and the object record's restore-end flags.
#pragma once

#include <cstdint>

struct _tagODSOBJECT;

namespace tree_object {

inline constexpr char kName[] = "World Tree";

uint32_t Backup(_tagODSOBJECT* object);
uint32_t Restore(_tagODSOBJECT* object);

}  // namespace tree_object
