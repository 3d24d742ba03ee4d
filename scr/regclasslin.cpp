// The registry class without a registry: the object's creation and every member answer 105,
// so no "regObj" object is ever made. The Windows build defines these two itself.
#include "scrregclass_int.h"
#include "sup/status.h"

uint32_t PrvRegClass(_tagSCR_CONTEXT*, uint32_t, _tagVariant*) {
  return SVC_NOT_SUPPORTED;
}

uint32_t PrvRegMember(uint32_t, _tagSCR_CONTEXT*, _tagVariant*) {
  return SVC_NOT_SUPPORTED;
}
