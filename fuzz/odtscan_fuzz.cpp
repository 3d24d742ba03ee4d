// Fuzzes the scan paths of the test data set agent: a SCAN of a path below the machine whose
// last component has the class and the name the input gives, through the data stream's SCAN
// request. The first reply lists the machine's container, the four sets, a set's first objects
// or nothing, exactly as the name calls for, and always ends inside its buffer.
//
// Input: byte 0 picks the last component's class (the machine, the set container, a test
// object, a class nobody serves); the rest, up to 255 bytes, is its name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conn_int.h"
#include "fuzz_dispatch.h"
#include "odt_fuzz_node.h"
#include "odt_int.h"
#include "sup/status.h"

namespace {

constexpr size_t kNameLimit = 255;
constexpr uint32_t kClasses[] = {ODT_CLASS_MACHINE, ODT_CLASS_CONTAINER, ODT_CLASS_OBJECT, 0x700};

using ods_fuzz_node::Require;
using ods_fuzz_node::ScanFirst;

SVC_HANDLE g_ods = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ods = odt_fuzz_node::StartNode("odtscan_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kNameLimit) return 0;
  const uint32_t classId = kClasses[data[0] % std::size(kClasses)];
  const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  _tagDTBPATH path{};
  _tagDTBCOMP host{};
  host.classId = ODT_CLASS_MACHINE;
  std::strcpy(host.name, "host");
  Require(EntAppendPathComponent(&path, &host, sizeof path) == SVC_OK);
  if (classId != ODT_CLASS_MACHINE) {
    _tagDTBCOMP last{};
    last.classId = classId;
    std::memcpy(last.name, name.data(), std::min(name.size(), sizeof last.name - 1));
    Require(EntAppendPathComponent(&path, &last, sizeof path) == SVC_OK);
  }
  const std::string component = classId == ODT_CLASS_MACHINE ? "" : name.c_str();

  std::vector<DTBOBJECT> objects;
  const uint32_t status = ScanFirst(g_ods, path, &objects);

  // What the name calls for, whichever of the agent's classes the component has: the container
  // below the machine, the sets in the container, a set's objects in order (as many as the
  // first reply holds), or nothing. A class nobody serves lists nothing.
  if (classId == ODT_CLASS_MACHINE) {
    Require(status == SVC_NO_MORE);
    Require(objects.size() == 1 && std::strcmp(objects[0].name, OdtRootName) == 0);
  } else if (classId != ODT_CLASS_CONTAINER && classId != ODT_CLASS_OBJECT) {
    Require(status != SVC_OK && objects.empty());
  } else if (component == OdtRootName) {
    Require(objects.size() == ODT_SETS && status == SVC_NO_MORE);
    for (uint32_t at = 0; at < ODT_SETS; ++at) {
      Require(std::strcmp(objects[at].name, OdtSets[at].name) == 0);
    }
  } else {
    const ODT_SET* set = nullptr;
    for (const ODT_SET& candidate : OdtSets) {
      if (component == candidate.name) set = &candidate;
    }
    if (set == nullptr) {
      Require(objects.empty() && status == SVC_NO_MORE);
    } else {
      Require(status == SVC_OK || status == SVC_NO_MORE);
      Require(!objects.empty() && objects.size() <= set->count);
      for (size_t at = 0; at < objects.size(); ++at) {
        Require(std::string(objects[at].name) == set->prefix + std::to_string(at));
        Require(objects[at].classId == ODT_CLASS_OBJECT);
      }
    }
  }
  return 0;
}
