// Short error texts of status codes, from the error catalog.
#include "sup/errtext.h"

const char* SvcGetErrorMessage(uint32_t code) {
  const char* text = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_ERROR, code));
  if (text[0] != '*') return text;
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, MSG_SUPPORT_ERROR_GENERIC));
}
