// The reparse record reader over arbitrary bytes, as a file system's control or a restored
// backup stream might return them. A record is taken or refused with 36, never read past its
// bytes (the sanitizers watch); a target comes only with a link's or a junction's tag.
#include <cstdint>
#include <cstdlib>

#include "kreparserecord.h"
#include "sup++/kerror.h"
#include "sup/status.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  unsigned long tag = 1;
  KB::KString target("stale");
  try {
    KB::KFileUtil::ParseReparseRecord(data, size, tag, target);
  } catch (KB::KError const& error) {
    Check(error.GetOriginalCcode() == SVC_BAD_ARGUMENT);
    Check(tag == 0 && target.IsEmpty());
    return 0;
  }
  Check(tag == 0 || tag == 0xA0000003 || tag == 0xA000000C);
  Check(tag != 0 || target.IsEmpty());
  return 0;
}
