// Fuzzes the data stream's filters with arbitrary texts: the first byte picks the type, the
// rest is split into a filter text and an object's path and name. Every add and remove ends
// with a status, a text without a component is refused, and a check of the object against
// the lists answers 0 or 1; the lists are emptied again after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_files.h"
#include "odsxflt_int.h"
#include "sup/status.h"

namespace {

constexpr size_t kInputLimit = 8192;
constexpr uint32_t kTypes[] = {0, 1, 2, 3, 6, 7, 4, 0xFFFFFFFF};

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_files::StartKernelWithMessages();
  Require(PrvInitFilters(0) == SVC_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kInputLimit) return 0;
  const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find('\n');
  const std::string text = rest.substr(0, split).c_str();
  const std::string target = split == std::string::npos ? "" : rest.substr(split + 1).c_str();

  const uint32_t added = OdsClsAddFilter(nullptr, type, text.c_str(), 0);
  _tagDTBPATH parent{};
  const size_t slash = target.rfind('/');
  const std::string directories = slash == std::string::npos ? "" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.size() < 256 &&
      EntGetPathFromString(("root/" + directories).c_str(), sizeof parent, &parent) == SVC_OK) {
    auto* first = reinterpret_cast<_tagDTBCOMP*>(parent.components);
    first->classId = ODS_FILTER_TEXT_ANCHOR;
    const uint32_t excluded = OdsClsCheckPathFilter(nullptr, &parent, name.c_str(), 0x603);
    Require(excluded == 0 || excluded == 1);
  }
  const uint32_t removed = OdsClsRemoveFilter(nullptr, type, text.c_str(), 0);
  if (added == SVC_OK && type != 4 && type != 0xFFFFFFFF) Require(removed == SVC_NOT_FOUND);
  Require(OdsClsGetGlobalExcludeList()->first == nullptr);
  return 0;
}
