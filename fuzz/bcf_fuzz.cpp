// Fuzzes the barcode filter and the job allowance over records as the catalog hands them:
// any filter record, element record and barcode gives a status, never a read past a field.
//
// Input: byte 0 the job class selector, then the filter record (padded with zeros to its
// 8148 bytes), the element record (padded to 2272) and a barcode, each taken in turn from the
// rest; a record shorter than its size is also tried as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcsxldr_int.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kElementBytes = 2272;
constexpr uint32_t kJobClasses[] = {0x340, 0x341, 0x350, 0x35E};

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Known(uint32_t status) {
  return status == SVC_OK || status == SVC_BAD_ARGUMENT || status == DCS_STATUS_BARCODE_REFUSED ||
         status == DCS_STATUS_NO_BARCODE || status == DCS_STATUS_JOB_NOT_ALLOWED || status == 28;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 3 * DCS_BCF_RECORD_BYTES) return 0;
  const uint32_t jobClass = kJobClasses[data[0] % 4];
  const uint8_t* rest = data + 1;
  size_t left = size - 1;
  const size_t filterTaken = left < DCS_BCF_RECORD_BYTES ? left : DCS_BCF_RECORD_BYTES;
  std::vector<uint8_t> filterRecord(rest, rest + filterTaken);
  rest += filterTaken;
  left -= filterTaken;
  const size_t elementTaken = left < kElementBytes ? left : kElementBytes;
  std::vector<uint8_t> element(rest, rest + elementTaken);
  rest += elementTaken;
  left -= elementTaken;
  const std::string barcode(reinterpret_cast<const char*>(rest),
                            strnlen(reinterpret_cast<const char*>(rest), left));

  auto filter = std::make_unique<DCS_BARCODE_FILTER>();
  uint32_t status = PrvBcfParseFilter(filterRecord.data(),
                                      static_cast<uint32_t>(filterRecord.size()), filter.get());
  Require(status == SVC_OK || status == SVC_BAD_ARGUMENT);
  filterRecord.resize(DCS_BCF_RECORD_BYTES);
  status = PrvBcfParseFilter(filterRecord.data(), DCS_BCF_RECORD_BYTES, filter.get());
  const DCS_BARCODE_FILTER* parsed = status == SVC_OK ? filter.get() : nullptr;
  if (parsed != nullptr) {
    Require(parsed->includedCount <= DCS_BCF_MAX_ENTRIES &&
            parsed->excludedCount <= DCS_BCF_MAX_ENTRIES);
    Require(Known(PrvBcfCheckBarcode(parsed, barcode.c_str())));
  }
  Require(Known(
      PrvBcfCheckElementRecord(parsed, element.data(), static_cast<uint32_t>(element.size()))));
  const SVC_GUID job{{0x1002, 1, 2, 3}};
  Require(Known(
      PrvJofCheckAllowance(jobClass, &job, element.data(), static_cast<uint32_t>(element.size()))));
  element.resize(kElementBytes);
  Require(Known(PrvBcfCheckElementRecord(parsed, element.data(), kElementBytes)));
  Require(Known(PrvJofCheckAllowance(jobClass, &job, element.data(), kElementBytes)));
  return 0;
}
