// Arbitrary bytes as the files the installer kit reads of an earlier installation; the first
// byte picks which. A version.dat's two lines come back as at most 31 printable bytes each, or
// as a missing line. A "document.log" line is refused or splits into at most eight trimmed
// values inside the line. An old profile's volume records go into a new profile as pairs of
// "volumePath" and "dcs.<n>" keys, numbered from 1 without a gap, whose instance names fit.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_files.h"
#include "macro_int.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kprofilemanager.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "trace_int.h"
#include "upg_int.h"

namespace {

void Quiet(uint32_t, char const*, void*) {}

bool Printable(const char* text) {
  for (; *text != 0; ++text) {
    const auto byte = static_cast<uint8_t>(*text);
    if (byte < 0x20 || byte > 0x7F) return false;
  }
  return true;
}

void VersionLines(uint8_t const* data, size_t size) {
  char number[upg::kVersionLineBytes];
  char prefix[upg::kVersionLineBytes];
  const uint32_t status = upg::ParseVersionLines(data, size, number, prefix);
  fuzz_files::Require(status <= 2);
  if (status != 0) return;
  fuzz_files::Require(std::strlen(number) < upg::kVersionLineBytes && Printable(number));
  fuzz_files::Require(std::strlen(prefix) < upg::kVersionLineBytes && Printable(prefix));
  // The first line is the input's own first bytes.
  fuzz_files::Require(std::memcmp(number, data, std::strlen(number)) == 0);
}

void DocumentLine(uint8_t const* data, size_t size) {
  if (std::memchr(data, 0, size) != nullptr) return;
  std::string line(reinterpret_cast<char const*>(data), size);
  char* const begin = line.data();
  char* const end = begin + line.size();
  uint32_t kind = 0;
  uint32_t count = 99;
  char* values[upg::kDocumentValues] = {};
  if (upg::ParseDocumentLine(begin, &kind, &count, values) != SVC_OK) return;
  fuzz_files::Require(count <= upg::kDocumentValues);
  fuzz_files::Require(kind == upg::kDocumentLink || kind == upg::kDocumentRegistry ||
                      kind == upg::kDocumentValue || kind == upg::kDocumentGroup ||
                      kind == upg::kDocumentItem);
  for (uint32_t i = 0; i < count; ++i) {
    const char* value = values[i];
    fuzz_files::Require(value >= begin && value <= end);
    const size_t length = std::strlen(value);
    fuzz_files::Require(value + length <= end);
    if (length == 0) continue;
    for (char edge : {value[0], value[length - 1]}) {
      fuzz_files::Require(edge != ' ' && edge != '\t');
    }
  }
}

void OldProfile(const char* folder, uint8_t const* data, size_t size) {
  const std::string old = std::string(folder) + "/oldcfg.ini";
  const std::string made = std::string(folder) + "/new.ini";
  std::ofstream(old, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
  std::ofstream(made, std::ios::binary | std::ios::trunc);
  SVC_HANDLE source = 0;
  SVC_HANDLE target = 0;
  fuzz_files::Require(SvcOpenProfile(0, old.c_str(), nullptr, &source) == SVC_OK);
  fuzz_files::Require(SvcOpenProfile(0, made.c_str(), nullptr, &target) == SVC_OK);
  const uint32_t moved = upg::MigrateVolumes(source, target);
  for (uint32_t n = 1; n <= moved + 1; ++n) {
    char key[16];
    std::snprintf(key, sizeof key, "dcs.%u", n);
    char value[128] = "";
    fuzz_files::Require(SvcGetProfileString(target, "modules", key, "", sizeof value, value) ==
                        SVC_OK);
    if (n == moved + 1) {
      fuzz_files::Require(value[0] == 0);
      break;
    }
    const size_t length = std::strlen(value);
    fuzz_files::Require(length > 4 && std::strcmp(value + length - 4, ",dsk") == 0);
    value[length - 4] = 0;
    fuzz_files::Require(std::strlen(value) < 64);
    char volume[4096] = "";
    fuzz_files::Require(
        SvcGetProfileString(target, value, "volumePath", "", sizeof volume, volume) == SVC_OK);
    fuzz_files::Require(volume[0] != 0);
  }
  fuzz_files::Require(SvcCloseProfileEx(target, 0) == SVC_OK);
  fuzz_files::Require(SvcCloseProfileEx(source, 0) == SVC_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static char folder[] = "/tmp/krfuzz-upgfiles-XXXXXX";
  static bool const started = [] {
    PrvSetTraceSink(Quiet, nullptr);
    fuzz_files::StartKernelForFiles(folder);
    fuzz_files::Require(PrvInitMacroManager() == SVC_OK);
    // The profile calls are the class layer's.
    SupMemoryTracker = new KB::KMemoryTracker(false);
    SupProfileManager = new KB::KProfileManager("KProfileManager");
    return true;
  }();
  if (!started || size == 0 || size > 16384) return 0;
  switch (data[0] % 3) {
    case 0:
      VersionLines(data + 1, size - 1);
      break;
    case 1:
      DocumentLine(data + 1, size - 1);
      break;
    default:
      OldProfile(folder, data + 1, size - 1);
      break;
  }
  return 0;
}
