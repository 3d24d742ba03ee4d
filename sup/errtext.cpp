// Short error texts of status codes, and message lookup while no message catalog is loaded.
#include "sup/errtext.h"

namespace {

constexpr const char kMarkerBadGroup[] = "*BADGRP*";

}  // namespace

// No catalog can be loaded yet: every id but 0 names a group without a catalog.
const char* SvcGetMessagePtr(uint32_t id) {
  if (id == 0) return "";
  return kMarkerBadGroup;
}

const char* SvcGetErrorMessage(uint32_t code) {
  const char* text = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_ERROR, code));
  if (text[0] != '*') return text;
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, MSG_SUPPORT_ERROR_GENERIC));
}
