// What the mount manager's client reads from the device and from stored texts: an answer of
// points, a unique id's bytes and an identifier text. The first byte picks the reader; the rest
// is its input. An answer is taken only when its records and every piece lie within it; a
// "DMIO:ID:" id's text reads back to the same 24 bytes; a text read as a GUID gives an id whose
// text is that GUID's again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "kwinmountmgr_int.h"
#include "sup++/kerror.h"
#include "sup++/kmemorytracker.h"
#include "sup++/win/kwinutil.h"
#include "sup/status.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

uint32_t Get32(uint8_t const* bytes) {
  uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

void ReadAnswer(uint8_t const* data, size_t size) {
  std::vector<KB::KWinMountMgrApi::_tagMOUNT_INFO> points(1);
  if (!KB::MountMgr::ParsePoints(data, size, &points)) {
    Check(points.size() == 1);
    return;
  }
  const uint64_t count = Get32(data + 4);
  Check(8 + 24 * count <= size && points.size() == count + 1);
}

void ReadId(uint8_t const* data, size_t size) {
  const std::string text(static_cast<char const*>(KB::MountMgr::IdentifierText(data, size)));
  if (size < 24 || std::memcmp(data, "DMIO:ID:", 8) != 0) return;
  Check(text.size() == 44);
  const std::vector<unsigned char> id =
      KB::MountMgr::DmioIdentifier(KB::KWinUtil::GuidFromString(KB::KString(text.substr(8))));
  Check(id.size() == 24 && std::memcmp(id.data(), data, 24) == 0);
}

void ReadText(std::string const& text) {
  GUID guid{};
  try {
    guid = KB::KWinUtil::GuidFromString(KB::KString(text));
  } catch (KB::KError const&) {
    return;
  }
  const std::vector<unsigned char> id = KB::MountMgr::DmioIdentifier(guid);
  const std::string back(static_cast<char const*>(KB::MountMgr::IdentifierText(id.data(), 24)));
  Check(back ==
        "DMIO:ID:" + std::string(static_cast<char const*>(KB::KWinUtil::GuidToString(guid))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    if (PrvInitMemoryManager() != SVC_OK) return false;
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  if (!started || size < 1) return 0;
  switch (data[0] % 3) {
    case 0:
      ReadAnswer(data + 1, size - 1);
      break;
    case 1:
      ReadId(data + 1, size - 1);
      break;
    default:
      ReadText(std::string(reinterpret_cast<char const*>(data + 1), size - 1));
      break;
  }
  return 0;
}
