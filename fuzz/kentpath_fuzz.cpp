// Arbitrary bytes as a catalog path record taken whole (a raw record, a filled buffer): the
// path either refuses it with 36 and stays as it was, or takes it, and every component of
// the taken record then lies inside it with its name terminated, and shows as a display path.
// The bytes are copied to a block of their exact size, so a read past them is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dtb++/kentpath.h"
#include "kernel_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup/status.h"
#include "trace_int.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Quiet(uint32_t, char const*, void*) {}

void CheckTaken(DTB::KEntPath const& path) {
  auto const* record = static_cast<_tagDTBPATH const*>(path);
  Check(record->length + DTB_PATH_HEADER_BYTES <= DTB::KEntPath::BUFFER_BYTES);
  uint32_t total = 0;
  for (unsigned int i = 0; i < path.GetComponentCount(); ++i) {
    _tagDTBCOMP const& component = path.GetComponent(i);
    Check(std::memchr(component.name, 0, DTB_COMPONENT_NAME_BYTES) != nullptr);
    total += path.GetComponentLength(i);
  }
  Check(total == record->length);
  Check(static_cast<char const*>(KB::KString(path)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    PrvSetTraceSink(Quiet, nullptr);
    if (PrvInitMemoryManager() != SVC_OK) return false;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  if (!started || size > 8192) return 0;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  auto const* record = reinterpret_cast<_tagDTBPATH const*>(bytes.get());
  const auto present = static_cast<unsigned int>(size);

  DTB::KEntPath path("KEntPath");
  _tagDTBCOMP kept{};
  std::memcpy(kept.name, "kept", 5);
  path.AddComponent(kept);
  try {
    path.Copy(record, present);
  } catch (KB::KError const& error) {
    Check(error.GetCcode() == SVC_BAD_ARGUMENT);
    Check(path.GetComponentCount() == 1 && std::strcmp(path.GetComponent(0).name, "kept") == 0);
    Check(DTB::KEntPath::CheckRecord(record, present) == SVC_BAD_ARGUMENT);
    return 0;
  }
  CheckTaken(path);
  return 0;
}
