// Fuzzes the restore stream's target names over arbitrary descriptors: either the descriptor is
// refused with 4055, or the file and every link are volume paths of plain components (a folder's
// with its one closing separator), beneath
// the alternate path where one is given and on the file's volume where none is.
//
// Input: byte 0 the alternate mode (bit 0), byte 1 the alternate path (one of a few), then the
// descriptor's bytes in a block of their exact size, so a read past them is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "fuzz_files.h"
#include "fuzz_refusal.h"
#include "krestoretarget.h"
#include "sup++/kmemorytracker.h"
#include "win_sanitizer.h"

namespace {

using fuzz_files::Require;
using fuzz_refusal::Refusable;

constexpr uint32_t kCorrupt = 4055;
constexpr char const* kAlternates[] = {"", "D:\\restore", "d:\\restore\\", "\\\\?\\D:\\r", "D:\\"};

std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// The names after `lead`: plain components only, and at most one closing separator (a backup
// names a folder with one).
void RequirePlainBelow(std::string const& path, size_t lead) {
  std::string rest = path.substr(lead);
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (rest.empty()) return;
  size_t at = 0;
  while (at <= rest.size()) {
    const size_t next = rest.find('\\', at);
    const std::string name =
        rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
    Require(!name.empty() && name != "." && name != "..");
    Require(name.find_first_of("/:") == std::string::npos);
    if (next == std::string::npos) break;
    at = next + 1;
  }
}

// The path's volume, as a key of its spelling: "C:" for "C:" and "\\?\C:", else the GUID volume.
std::string VolumeKey(std::string const& path) {
  std::string body = path.starts_with("\\\\?\\") ? path.substr(4) : path;
  if (body.size() >= 2 && body[1] == ':') return Upper(body.substr(0, 2));
  const size_t close = body.find('}');
  Require(close != std::string::npos);
  return Upper(body.substr(0, close + 1));
}

void RequireBeneath(std::string const& path, std::string const& alternate) {
  std::string base = alternate;
  if (!base.empty() && base.back() == '\\') base.pop_back();
  Require(Upper(path).starts_with(Upper(base)));
  if (path.size() == base.size()) return;
  Require(path[base.size()] == '\\');
  RequirePlainBelow(path, base.size() + 1);
}

void RequireVolumePath(std::string const& path) {
  const std::string key = VolumeKey(path);
  const size_t lead = (path.starts_with("\\\\?\\") ? 4 : 0) + key.size();
  Require(path.size() > lead && path[lead] == '\\');
  RequirePlainBelow(path, lead + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool started = [] {
    fuzz_files::StartKernelWithMessages();
    SupMemoryTracker = new KB::KMemoryTracker(false);
    return true;
  }();
  (void)started;
  if (size < 2 || size > 65536) return 0;
  const uint32_t mode = data[0] & 1;
  const std::string alternate = kAlternates[data[1] % (sizeof kAlternates / sizeof *kAlternates)];
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size - 2 == 0 ? 1 : size - 2]);
  if (size > 2) std::memcpy(bytes.get(), data + 2, size - 2);
  const std::span<uint8_t const> descriptor(bytes.get(), size - 2);
  Refusable(
      [&] {
        const vam::KRestoreTarget target = vam::ResolveRestoreTarget(
            descriptor, mode, KB::KString(alternate.c_str()), "KBundleRestoreStream 0");
        const std::string file = static_cast<char const*>(target.file.path);
        if (alternate.empty()) {
          RequireVolumePath(file);
          Require(file == static_cast<char const*>(target.primary));
        } else {
          RequireBeneath(file, alternate);
        }
        for (vam::KRestoreName const& link : target.links) {
          const std::string path = static_cast<char const*>(link.path);
          if (alternate.empty()) {
            RequireVolumePath(path);
            Require(VolumeKey(path) == VolumeKey(file));
          } else {
            RequireBeneath(path, alternate);
          }
        }
      },
      kCorrupt);
  return 0;
}
