// The argument reading that the local machine's host classes share, and the class handler of
// those whose objects hold nothing of their own.
#include "scr/hostcall.h"
#include "scrlocal_int.h"
#include "sup/status.h"

uint32_t PrvScrArgumentCount(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

uint32_t PrvScrText(_tagSCR_CONTEXT* context, uint32_t index, const char** text) {
  *text = "";
  const uint32_t status = SeGetStringParameter(context, index, text);
  if (status == SVC_OK && *text == nullptr) *text = "";
  return status;
}

uint32_t PrvScrTexts(_tagSCR_CONTEXT* context, uint32_t count, const char** texts) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t status = PrvScrText(context, i, &texts[i]);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t PrvScrOptionalNumber(_tagSCR_CONTEXT* context, uint32_t index, int32_t fallback,
                              int32_t* value) {
  *value = fallback;
  return index < PrvScrArgumentCount(context) ? SeGetNumberParameter(context, index, value)
                                              : uint32_t{SVC_OK};
}

uint32_t PrvScrFieldlessClass(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(_tagSCR_OBJECT);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
    case SCR_CLASS_DESTRUCT:
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}
