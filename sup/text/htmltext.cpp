// Tag removal for texts that arrive as HTML. The result is never longer than the text, so it
// is written over the text as the walk goes, behind the read position.
#include "sup/htmltext.h"

#include <cstring>

#include "sup/status.h"

uint32_t SvcParseHtml(char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  // Without any ">" there is no tag, only text that uses "<".
  if (std::strchr(text, '>') == nullptr) return SVC_OK;
  char* out = text;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '<') {
      *out++ = *p;
      continue;
    }
    while (p[1] != '\0' && p[1] != '>') ++p;
    if (p[1] == '\0') break;
    ++p;
  }
  *out = '\0';
  return SVC_OK;
}
