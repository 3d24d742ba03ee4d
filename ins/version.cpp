// The comparison of product versions: the kit's builtin and the comparison of two texts it
// runs, which the fuzz build reaches on its own.
#include "ins/module.h"
#include "scr/hostcall.h"
#include "sup/status.h"
#include "sup/textform.h"

namespace {

constexpr uint32_t kVersionNewer = 0;
constexpr uint32_t kVersionEqual = 1;
constexpr uint32_t kVersionOlder = 2;
constexpr uint32_t kComponents = 4;

}  // namespace

uint32_t PrvIns_CompareVersionTexts(const char* a, const char* b, uint32_t* outcome) {
  *outcome = kVersionOlder;
  uint32_t first[kComponents];
  uint32_t second[kComponents];
  if (SvcParseVersionString(a, &first[0], &first[1], &first[2], &first[3]) != SVC_OK ||
      SvcParseVersionString(b, &second[0], &second[1], &second[2], &second[3]) != SVC_OK) {
    return 0;
  }
  *outcome = kVersionEqual;
  for (uint32_t i = 0; i < kComponents; ++i) {
    if (first[i] != second[i]) {
      *outcome = first[i] > second[i] ? kVersionNewer : kVersionOlder;
      break;
    }
  }
  return 1;
}

// The outcome's first store comes before the reads, so a script that passed bad texts still
// finds 2 there.
uint32_t PrvIns_CompareProductVersions(_tagSCR_CONTEXT* context, void*) {
  SUP_IGNORE_STATUS(SeSetNumberParameter(context, 2, kVersionOlder));
  const char* a = nullptr;
  const char* b = nullptr;
  uint32_t status = PrvIns_GetTextParameter(context, 0, &a);
  if (status == SVC_OK) status = PrvIns_GetTextParameter(context, 1, &b);
  if (status != SVC_OK) return status;
  uint32_t outcome = kVersionOlder;
  if (PrvIns_CompareVersionTexts(a, b, &outcome) == 0) return 0;
  SUP_IGNORE_STATUS(SeSetNumberParameter(context, 2, static_cast<int32_t>(outcome)));
  return 1;
}
