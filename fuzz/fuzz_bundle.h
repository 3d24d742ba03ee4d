// The bundle of an agent's restore taken from a fuzz input: the object's data stream as the
// bundle engine reads it, its end where the input ends, and nothing put or flushed; and the
// host files the restore targets lay out and compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bnd.h"
#include "win/utlwide.h"

namespace fuzz_bundle {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t read = 0;
  static uint32_t Get(void* object, uint32_t length, void* destination) {
    auto* self = static_cast<Input*>(object);
    if (self->size - self->read < length) return bnd::kStatusEndOfObject;
    std::memcpy(destination, self->data + self->read, length);
    self->read += length;
    return 0;
  }
  static uint32_t Put(void*, uint32_t, const void*) { return 0; }
  static uint32_t Flush(void*) { return 0; }
};

inline constexpr BND_STREAM_CALLS kCalls{Input::Put, Input::Get, Input::Flush, nullptr};

inline void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASCII letters folded, as Windows names compare.
inline std::string Folded(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return text;
}

// The text as the agents' names reach the volume: through UTF-16 and back, so bytes that are no
// UTF-8 read as the replacement characters a restored name holds.
inline std::string AsVolumeNames(const std::string& text) {
  return utl::Narrow(utl::Wide(text));
}

// A volume's files with their bytes and its folders, by their paths beneath it.
struct VolumeState {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};

inline VolumeState TakeVolume(const std::filesystem::path& volume) {
  VolumeState state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(volume)) {
    const std::string relative = std::filesystem::relative(entry.path(), volume).string();
    if (entry.is_directory()) state.folders.insert(relative);
    if (entry.is_regular_file()) state.files[relative] = Read(entry.path());
  }
  return state;
}

// Whether what a restore left beneath `volume` keeps to its places, `before` being the volume
// before it: a file whose name ends in one of `leftovers` (folded: a staged or set-aside file) only
// after a success and where the bundle `input` names it; a new folder only where
// `inPlace(relative)` takes it; a new or changed file only after a success and where it takes it.
// The volume is put back as it was in any case.
template <typename InPlace>
bool CheckAndResetVolume(const std::filesystem::path& volume, const VolumeState& before,
                         std::initializer_list<const char*> leftovers, InPlace inPlace,
                         bool succeeded, const std::string& input) {
  namespace fs = std::filesystem;
  bool kept = true;
  std::vector<fs::path> made;
  for (const auto& entry : fs::recursive_directory_iterator(volume)) {
    const std::string relative = fs::relative(entry.path(), volume).string();
    // Staging and setting aside are of files; a folder the bundle makes follows the folder rule.
    for (const char* leftover : leftovers) {
      if (!entry.is_directory() && Folded(relative).ends_with(leftover)) {
        const std::string name = Folded(entry.path().filename().string());
        kept = kept && succeeded &&
               (Folded(input).find(name) != std::string::npos ||
                Folded(AsVolumeNames(input)).find(name) != std::string::npos);
      }
    }
    if (entry.is_directory()) {
      if (before.folders.count(relative) == 0) {
        kept = kept && inPlace(relative);
        made.push_back(entry.path());
      }
      continue;
    }
    const auto found = before.files.find(relative);
    if (found == before.files.end()) {
      kept = kept && succeeded && inPlace(relative);
      made.push_back(entry.path());
    } else if (Read(entry.path()) != found->second) {
      kept = kept && succeeded && inPlace(relative);
    }
  }
  for (const fs::path& path : made) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  for (const auto& [relative, bytes] : before.files) {
    if (Read(volume / relative) != bytes) Write(volume / relative, bytes);
  }
  return kept;
}

// Whether a restore's new and changed entries beneath `volume` all lie in one of `folders` (paths
// beneath it) and no name ends in `staged` (a file set aside for its rename); the volume is put
// back as `before` in any case.
inline bool KeptToFolders(const std::filesystem::path& volume, const VolumeState& before,
                          std::initializer_list<const char*> folders, const char* staged) {
  bool stagedLeft = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(volume))
    stagedLeft = stagedLeft || entry.path().filename().string().ends_with(staged);
  const auto inFolders = [&](const std::string& relative) {
    for (const char* folder : folders) {
      if (relative == folder || relative.rfind(std::string(folder) + "/", 0) == 0) return true;
    }
    return false;
  };
  return CheckAndResetVolume(volume, before, {}, inFolders, true, "") && !stagedLeft;
}

}  // namespace fuzz_bundle
