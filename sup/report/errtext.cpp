// Error texts of status codes, looked up in the error message catalog.
#include "sup/errtext.h"

#include "stream_int.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr char kErrorCatalog[] = "xxxerr";
// Error numbers stay below the loadable bit; a larger value would name another message.
constexpr uint32_t kLastErrorNumber = MSG_LOADABLE - 1;
constexpr uint32_t kDescriptionBytes = 512;

// The catalog's texts are encoded too: a description may carry expanded paths and names.
uint32_t RenderErrorBlock(SVC_STREAM* s, const char* message, const char* description,
                          uint32_t code) {
  char codeLine[64];
  SUP_IGNORE_STATUS(Txtsnprintf(codeLine, sizeof codeLine, "<br><b>(Error Code %ld)</b>",
                                static_cast<long>(code)));
  struct Part {
    const char* text;
    bool encode;
  };
  const Part parts[] = {{"<p><b><font size=4 color=#FF0000>\n", false},
                        {message, true},
                        {"</font></b></p>\n", false},
                        {"<hr>\n", false},
                        {"<p>\n", false},
                        {description, true},
                        {"</p>\n", false},
                        {"<p align=right><font color=#FF0000>\n", false},
                        {codeLine, false},
                        {"</font></p>\n", false}};
  for (const Part& part : parts) {
    uint32_t status =
        part.encode ? PrvStreamOutputEncoded(s, part.text) : PrvStreamOutput(s, part.text);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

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

uint32_t SvcRenderError(SVC_HANDLE stream, uint32_t code) {
  char description[kDescriptionBytes];
  SvcGetErrorDescription(code, sizeof description, description);
  const char* message = SvcGetErrorMessage(code);
  uint32_t status = SvcSetStreamTitle(stream, message);
  if (status != SVC_OK) return status;
  PrvPinnedStream s(stream);
  if (s.status() != SVC_OK) return s.status();
  return RenderErrorBlock(s.get(), message, description, code);
}

uint32_t PrvErrLoadMessage(void) {
  return SvcLoadMessage(MSG_GROUP_ERROR, kErrorCatalog);
}

uint32_t PrvErrUnloadMessage(void) {
  SUP_IGNORE_STATUS(SvcUnloadMessage(MSG_GROUP_ERROR));
  return SVC_OK;
}
