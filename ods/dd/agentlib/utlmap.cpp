// The agent utility library's error maps: Windows error codes, NT statuses and COM results to
// the system's statuses (utl.h).
#include "sup/message.h"
#include "sup/trace.h"
#include "utl.h"

namespace {

struct ErrorMapping {
  uint32_t code;
  uint32_t status;
};

// Windows error codes and their statuses; 2 and 3 are mapped without the detail line.
constexpr ErrorMapping kOsErrors[] = {
    {0, 122},    {1, 3041},    {4, 3019},   {5, 3024},   {65, 3024},   {1307, 3024}, {1314, 3024},
    {6, 3021},   {130, 3021},  {13, 3040},  {18, 2},     {234, 2},     {259, 2},     {21, 3054},
    {23, 3163},  {1117, 3163}, {32, 3013},  {33, 3013},  {1224, 3013}, {38, 3003},   {80, 3012},
    {183, 3012}, {87, 3022},   {112, 3026}, {120, 3168}, {1759, 3168}, {123, 3011},  {144, 3011},
    {282, 3038}, {1005, 3052}, {1058, 155}, {1392, 22},
};
constexpr ErrorMapping kQuietOsErrors[] = {{2, 16}, {3, 126}};

constexpr ErrorMapping kNtStatuses[] = {
    {0, 122}, {0x8000001A, 2}, {0xC0000010, 3}, {0xC0000022, 3024}, {0xC0000023, 3031},
};

constexpr uint32_t kHresultNotImplemented = 0x80004001;
constexpr uint32_t kHresultNoInterface = 0x80004002;
constexpr uint32_t kHresultUnexpected = 0x8000FFFF;
constexpr uint32_t kOsErrorNotSupported = 120;

template <size_t N>
const ErrorMapping* Find(const ErrorMapping (&table)[N], uint32_t code) {
  for (const ErrorMapping& mapping : table) {
    if (mapping.code == code) return &mapping;
  }
  return nullptr;
}

uint32_t Traced(uint32_t code, uint32_t status) {
  Msg(UTL_TRACE_OFS, "%s, code:%ld status:%ld", SvcGetMessagePtr(UTL_MSG_MAP_TRACE),
      static_cast<long>(code), static_cast<long>(status));
  return status;
}

uint32_t Unknown(uint32_t code, uint32_t fallback) {
  Msg(UTL_TRACE_CRITICAL, "Utl: Unknown OS Error %ld", static_cast<long>(code));
  return fallback != 0 ? fallback : uint32_t{UTL_STATUS_UNMAPPED};
}

}  // namespace

uint32_t UtlMapOsError(uint32_t code, uint32_t fallback) {
  if (const ErrorMapping* quiet = Find(kQuietOsErrors, code)) return quiet->status;
  if (const ErrorMapping* mapping = Find(kOsErrors, code)) return Traced(code, mapping->status);
  return Unknown(code, fallback);
}

uint32_t UtlMapNtStatus(uint32_t status, uint32_t fallback) {
  if (const ErrorMapping* mapping = Find(kNtStatuses, status)) {
    return Traced(status, mapping->status);
  }
  return Unknown(status, fallback);
}

uint32_t UtlMapHresult(uint32_t hr, uint32_t fallback) {
  if (hr == kHresultNotImplemented || hr == kHresultNoInterface) {
    return UtlMapOsError(kOsErrorNotSupported, fallback);
  }
  if (hr == kHresultUnexpected) return Traced(hr, UTL_STATUS_NO_SYSTEM_ERROR);
  return UtlMapOsError(hr & 0xFFFF, fallback);
}
