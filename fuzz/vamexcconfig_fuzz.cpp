// Fuzzes the Exchange container's 256-byte configuration record as a set hands it over: either
// it is refused with 36 (a field whose text does not end inside it), or the user name ends
// inside its field, the password unscrambled ends inside its buffer, and the record a get
// answers for that user holds a prefix of the name and an empty password field.
//
// Input: the record's bytes, cut or zero-filled to 256 in a block of their exact size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_files.h"
#include "kexccntimp.h"
#include "sup++/kmemorytracker.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;

constexpr size_t kRecord = vam::KExcCntImp::kConfigRecordBytes;
constexpr size_t kField = vam::KExcCntImp::kConfigFieldBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  std::unique_ptr<uint8_t[]> record(new uint8_t[kRecord]());
  std::memcpy(record.get(), data, size < kRecord ? size : kRecord);
  KB::KString user("unchanged");
  PrvSecret password;
  const uint32_t status = vam::DecodeExchangeConfig(record.get(), &user, &password);
  if (status != SVC_OK) {
    Require(status == SVC_BAD_ARGUMENT);
    Require(user == "unchanged" && password.empty());
    Require(std::memchr(record.get(), 0, kField) == nullptr ||
            std::memchr(record.get() + kField, 0, kField) == nullptr);
    return 0;
  }
  const std::string name(static_cast<char const*>(user));
  Require(name.size() < kField);
  Require(std::memcmp(name.c_str(), record.get(), name.size() + 1) == 0);
  Require(password.empty() || strnlen(password.text(), password.size()) < password.size());
  Require(password.empty() == (record[kField] == 0));

  std::unique_ptr<uint8_t[]> answer(new uint8_t[kRecord]);
  std::memset(answer.get(), 0xEE, kRecord);
  vam::EncodeExchangeConfig(user, answer.get());
  const std::string kept(reinterpret_cast<char const*>(answer.get()),
                         strnlen(reinterpret_cast<char const*>(answer.get()), kField));
  Require(kept.size() < kField);
  Require(name.compare(0, kept.size(), kept) == 0);
  for (size_t at = kField; at < kRecord; ++at) Require(answer[at] == 0);
  return 0;
}
