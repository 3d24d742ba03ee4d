// Error texts of status codes, looked up in the error message catalog.
#include "sup/errtext.h"

#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr char kErrorCatalog[] = "xxxerr";
// Error numbers stay below the loadable bit; a larger value would name another message.
constexpr uint32_t kLastErrorNumber = MSG_LOADABLE - 1;

}  // namespace

const char* SvcGetErrorMessage(uint32_t code) {
  if (code <= kLastErrorNumber) {
    const char* text = SvcGetMessagePtr(SvcMessageId(MSG_GROUP_ERROR, code));
    if (text[0] != '*') return text;
  }
  return SvcGetMessagePtr(SvcMessageId(MSG_GROUP_SUPPORT, MSG_SUPPORT_ERROR_GENERIC));
}

char* SvcGetErrorDescription(uint32_t code, uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return buffer;
  if (code > kLastErrorNumber) {
    Utf8ncpy(buffer, MSG_MARKER_MAX_ID, size);
    return buffer;
  }
  SUP_IGNORE_STATUS(
      SvcGetLoadableMessage(SvcMessageId(MSG_GROUP_ERROR, code) | MSG_LOADABLE, size, buffer));
  return buffer;
}

uint32_t PrvErrLoadMessage(void) {
  return SvcLoadMessage(MSG_GROUP_ERROR, kErrorCatalog);
}

uint32_t PrvErrUnloadMessage(void) {
  SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_ERROR));
  return SVC_OK;
}
