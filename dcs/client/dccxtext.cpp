// The device controller's format texts: message catalog lookups that need no request, so they
// sit with the client's records, where the catalog client may name the formats of its media
// pages without reaching the calls on devices above it.
#include "dccx_int.h"
#include "sup/message.h"

namespace {

// The catalog's texts of the physical and logical formats (message group 0x28).
constexpr uint32_t kPhysicalFormatTexts[] = {0x2801EB, 0x2801EC, 0x2801EE, 0x2801EF};
constexpr uint32_t kLogicalFormatTexts[] = {0x2801E5, 0x2801E7, 0x2801E6,
                                            0x2801E9, 0x2801E8, 0x2801EA};

// An unknown format takes the first text of its table.
template <size_t N>
uint32_t FormatText(const uint32_t (&texts)[N], uint32_t format, uint32_t size, char* text) {
  if (text == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  return SvcGetLoadableMessage(texts[format < N ? format : 0], size, text);
}

}  // namespace

SUP_STATUS EntDcsGetPhysicalFormatString(uint32_t format, uint32_t size, char* text) {
  return FormatText(kPhysicalFormatTexts, format, size, text);
}
SUP_STATUS EntDcsGetLogicalFormatString(uint32_t format, uint32_t size, char* text) {
  return FormatText(kLogicalFormatTexts, format, size, text);
}
