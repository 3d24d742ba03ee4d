// The process's user and security descriptors that allow a list of SIDs (oswinacl.cpp), apart
// from oswin_int.h so that the kernel's own file calls, which see the kernel's file header,
// can take them too.
#pragma once

#include <vector>

#include "winapi.h"

namespace oswin {

// The calling process's user SID, from its token.
bool ProcessUser(std::vector<BYTE>* user);
// A SID from its text form ("S-1-5-18").
bool WellKnownSid(const char* text, std::vector<BYTE>* sid);
// A security descriptor whose DACL allows `mask` to each SID, in order; the descriptor points
// into the list's own storage.
struct AllowList {
  std::vector<DWORD> storage;
  SECURITY_DESCRIPTOR descriptor;
};
bool AllowDescriptor(const std::vector<std::vector<BYTE>>& sids, ACCESS_MASK mask, AllowList* list);

}  // namespace oswin
