// The parts of a virtual library's inventory file that the whole-node tests read: which
// cartridge an element holds and where its recorded data ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace library_inventory {

constexpr uint32_t kFirstSlot = 100;
constexpr uint32_t kFirstPort = 1300;
// The inventory's layout: its media records from this offset on, one per element; a record's
// first 16 bytes are its cartridge's GUID, its end-of-data byte position at 52.
constexpr uint64_t kMediaOffset = 33564768;
constexpr uint32_t kMediaBytes = 340;
constexpr uint32_t kGuidBytes = 16;
constexpr uint32_t kEndOfDataAt = 52;

inline std::filesystem::path Inventory(const std::filesystem::path& library) {
  return library / "inventory.control";
}

// The GUID of the cartridge the inventory records in the element.
inline std::string Cartridge(const std::filesystem::path& inventory, uint32_t element) {
  std::ifstream in(inventory, std::ios::binary);
  std::string guid(kGuidBytes, '\0');
  in.seekg(static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes));
  in.read(guid.data(), kGuidBytes);
  return in ? guid : std::string();
}

inline bool Empty(const std::string& guid) {
  return guid.empty() || guid.find_first_not_of('\0') == std::string::npos;
}

// The end-of-data position the inventory records for the element's cartridge: 0 until data is
// written on it.
inline uint64_t EndOfData(const std::filesystem::path& inventory, uint32_t element) {
  std::ifstream in(inventory, std::ios::binary);
  uint8_t position[8] = {};
  in.seekg(
      static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes + kEndOfDataAt));
  in.read(reinterpret_cast<char*>(position), sizeof position);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | position[i];
  return in ? value : 0;
}

// Takes the cartridge out of the element, as an operator's emptying of a port leaves it.
inline bool Clear(const std::filesystem::path& inventory, uint32_t element) {
  std::fstream out(inventory, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(kMediaOffset + uint64_t{element} * kMediaBytes));
  const std::string none(kMediaBytes, '\0');
  out.write(none.data(), kMediaBytes);
  return out.good();
}

}  // namespace library_inventory
