// The barcode filter of a job (media it may or may not use, and media without a barcode) and
// the allowed-jobs list of an element record: the checks a loader move makes before it moves
// anything. Records come from the catalog and are decoded here; a text that does not end
// inside its field refuses the record (36) rather than being read past.
//
//   filter record (8148 bytes)   0 u32 flags (bit 0 own filter, bit 1 refuse no barcode)
//                                4 4072 included list   4076 4072 excluded list
//   element record (2272 bytes)  480 128 barcode        608 16 x 16 allowed job ids
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "dcsx_int.h"
#include "dcsxldr_int.h"
#include "dtb/client.h"
#include "sup/base.h"
#include "sup/bytes.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/sysmgr.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kIncludedAt = 4;
constexpr uint32_t kExcludedAt = 4076;
constexpr uint32_t kBarcodeAt = 480;
constexpr uint32_t kBarcodeBytes = 128;
constexpr uint32_t kJobsAt = 608;
constexpr uint32_t kJobs = 16;
constexpr uint32_t kRangePrefix = 6;  // characters of the barcode a range compares
constexpr uint32_t kRangeSuffixAt = 6;
constexpr uint32_t kRangeSuffix = 2;
constexpr uint32_t kRangeSuffixLength = kRangeSuffixAt + kRangeSuffix;

// Job classes whose media the allowed-jobs list guards.
bool IsGuardedJobClass(uint32_t jobClass) {
  switch (jobClass) {
    case 0x340:  // backup
    case 0x350:  // format
    case 0x352:  // erase
    case 0x35D:  // media copy
    case 0x35E:  // virtual-library copy
      return true;
    default:
      return false;
  }
}

// Compares at most `count` characters without case; a shorter text sorts first.
int CompareNoCase(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int x = std::toupper(static_cast<unsigned char>(a[i]));
    const int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

bool Between(const char* text, const char* low, const char* high, size_t count) {
  return CompareNoCase(text, low, count) >= 0 && CompareNoCase(text, high, count) <= 0;
}

// LOW-HIGH, or LOW-HIGH.SLOW-SHIGH; false for a malformed entry.
struct Range {
  std::string_view low, high, suffixLow, suffixHigh;
  bool suffix = false;
};

bool ParseRange(std::string_view entry, Range* range) {
  const size_t dash = entry.find('-');
  if (dash == std::string_view::npos) return false;
  range->low = entry.substr(0, dash);
  std::string_view rest = entry.substr(dash + 1);
  range->high = rest.substr(0, rest.find('.'));
  if (range->high.empty()) return false;
  const size_t dot = entry.find('.');
  if (dot == std::string_view::npos) return true;
  const std::string_view tail = entry.substr(dot + 1);
  const size_t tailDash = tail.find('-');
  if (tail.empty() || tailDash == std::string_view::npos || tailDash + 1 >= tail.size()) {
    return false;
  }
  range->suffix = true;
  range->suffixLow = tail.substr(0, tailDash);
  range->suffixHigh = tail.substr(tailDash + 1);
  return true;
}

bool RangeMatches(const char* entry, const char* barcode) {
  Range range;
  if (!ParseRange(entry, &range)) return false;
  const std::string low(range.low);
  const std::string high(range.high);
  if (!Between(barcode, low.c_str(), high.c_str(), kRangePrefix)) return false;
  if (!range.suffix) return true;
  const size_t length = std::strlen(barcode);
  if (length < kRangeSuffixLength) return false;
  if (length > kRangeSuffixLength) return true;
  const std::string suffixLow(range.suffixLow);
  const std::string suffixHigh(range.suffixHigh);
  return Between(barcode + kRangeSuffixAt, suffixLow.c_str(), suffixHigh.c_str(), kRangeSuffix);
}

bool EntryMatches(const char* entry, const char* barcode) {
  const bool range = std::strchr(entry, '-') != nullptr;
  const bool matched = range ? RangeMatches(entry, barcode)
                             : SvcCheckMatch(MATCH_MODE_NO_CASE, entry, barcode) == SVC_OK;
  if (range) {
    Msg(DCS_TRACE_LOADER,
        matched
            ? "Ldr: Pattern matched barcode %s against    \t\t\t\t\t\tbarcode range filter entry %s"
            : "Ldr: No match for barcode %s against       \t\t\t\t\tbarcode range filter %s",
        barcode, entry);
  } else {
    Msg(DCS_TRACE_LOADER,
        matched ? "Ldr: Pattern matched barcode %s against    \t\t\t\t\t\tbarcode filter entry %s"
                : "Ldr: No match for barcode %s against barcode filter %s",
        barcode, entry);
  }
  return matched;
}

bool ListMatches(char* const* items, uint32_t count, const char* barcode) {
  for (uint32_t i = 0; i < count; ++i) {
    if (EntryMatches(items[i], barcode)) return true;
  }
  Msg(DCS_TRACE_LOADER, "Ldr: No match for barcode %s against any barcode filter", barcode);
  return false;
}

uint32_t ParseList(const uint8_t* field, char* text, char** items, uint32_t* count) {
  if (memchr(field, 0, DCS_BCF_LIST_BYTES) == nullptr) return SVC_BAD_ARGUMENT;
  std::memcpy(text, field, DCS_BCF_LIST_BYTES);
  *count = 0;
  if (text[0] == 0) return SVC_OK;
  return SvcParseProfileStringArray(text, DCS_BCF_MAX_ENTRIES, count, items);
}

}  // namespace

uint32_t PrvBcfParseFilter(const uint8_t* record, uint32_t length, DCS_BARCODE_FILTER* filter) {
  if (record == nullptr || filter == nullptr || length < DCS_BCF_RECORD_BYTES) {
    return SVC_BAD_ARGUMENT;
  }
  DCS_BARCODE_FILTER parsed{};
  parsed.flags = bytes::GetU32(record);
  uint32_t status =
      ParseList(record + kIncludedAt, parsed.includedText, parsed.included, &parsed.includedCount);
  if (status == SVC_OK) {
    status = ParseList(record + kExcludedAt, parsed.excludedText, parsed.excluded,
                       &parsed.excludedCount);
  }
  if (status != SVC_OK) return status;
  *filter = parsed;
  // The item pointers point into the parsed copy's texts: move them to the caller's.
  for (uint32_t i = 0; i < filter->includedCount; ++i) {
    filter->included[i] = filter->includedText + (parsed.included[i] - parsed.includedText);
  }
  for (uint32_t i = 0; i < filter->excludedCount; ++i) {
    filter->excluded[i] = filter->excludedText + (parsed.excluded[i] - parsed.excludedText);
  }
  return SVC_OK;
}

uint32_t PrvBcfCheckBarcode(const DCS_BARCODE_FILTER* filter, const char* barcode) {
  if (filter == nullptr || (filter->includedCount == 0 && filter->excludedCount == 0)) {
    return SVC_OK;
  }
  if (barcode == nullptr || barcode[0] == 0) {
    return (filter->flags & DCS_BCF_REFUSE_NO_BARCODE) != 0 ? uint32_t{DCS_STATUS_NO_BARCODE} : uint32_t{SVC_OK};
  }
  if (filter->includedCount != 0 &&
      !ListMatches(filter->included, filter->includedCount, barcode)) {
    return DCS_STATUS_BARCODE_REFUSED;
  }
  if (filter->excludedCount != 0 && ListMatches(filter->excluded, filter->excludedCount, barcode)) {
    return DCS_STATUS_BARCODE_REFUSED;
  }
  return SVC_OK;
}

uint32_t PrvBcfCheckElementRecord(const DCS_BARCODE_FILTER* filter, const uint8_t* record,
                                  uint32_t length) {
  if (record == nullptr || length < kJobsAt) return SVC_BAD_ARGUMENT;
  const char* barcode = reinterpret_cast<const char*>(record + kBarcodeAt);
  if (memchr(barcode, 0, kBarcodeBytes) == nullptr) return SVC_BAD_ARGUMENT;
  // A record without a barcode passes: the loader's own reading decides about such media.
  if (barcode[0] == 0) return SVC_OK;
  return PrvBcfCheckBarcode(filter, barcode);
}

uint32_t PrvJofCheckAllowance(uint32_t jobClass, const SVC_GUID* job, const uint8_t* record,
                              uint32_t length) {
  if (job == nullptr || !IsGuardedJobClass(jobClass)) return SVC_OK;
  if (record == nullptr || length < kJobsAt + kJobs * sizeof(SVC_GUID)) return SVC_BAD_ARGUMENT;
  bool anyValid = false;
  for (uint32_t i = 0; i < kJobs; ++i) {
    SVC_GUID id{};
    for (uint32_t w = 0; w < 4; ++w) id.data[w] = bytes::GetU32(record + kJobsAt + 16 * i + 4 * w);
    if (EntCheckObjectId(&id) != SVC_OK) continue;
    if (std::memcmp(&id, job, sizeof id) == 0) return SVC_OK;
    anyValid = true;
  }
  return anyValid ? uint32_t{DCS_STATUS_JOB_NOT_ALLOWED} : uint32_t{SVC_OK};
}
