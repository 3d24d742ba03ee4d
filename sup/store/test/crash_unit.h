// What the crash tests and their child program share: the index's keys, the record file's
// records and the lines in which the child announces each unit of changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sup/base.h"
#include "sup/index.h"
#include "sup/status.h"

namespace crash_unit {

constexpr uint32_t kKeySpace = 4000;
constexpr uint32_t kRecordSize = 1024;
constexpr uint32_t kRecordCacheKiB = 4;  // four entries: a unit's records pass through the log
constexpr uint32_t kRecords = 96;

// Key n: its number in five digits, then up to 180 letters, so that nodes hold from a few to
// many entries and changes split and empty nodes at every level.
inline void MakeKey(uint32_t number, char* key) {
  std::snprintf(key, 8, "%05u", static_cast<unsigned>(number));
  const uint32_t padding = number * 37 % 181;
  std::memset(key + 5, 'a' + static_cast<int>(number % 26), padding);
  key[5 + padding] = '\0';
}

inline uint32_t KeyNumber(const char* key) {
  return static_cast<uint32_t>(std::strtoul(std::string(key, 5).c_str(), nullptr, 10));
}

// Keys are terminated texts; the terminator is part of the stored key.
inline uint32_t CompareKeys(uint32_t operation, SVC_VARIANT* v) {
  const char* a = static_cast<const char*>(v[0].value.pointer);
  switch (operation) {
    case SVC_INDEX_COMPARE_KEYS:
      *v[2].value.pi32 = std::strcmp(a, static_cast<const char*>(v[1].value.pointer));
      return SVC_OK;
    case SVC_INDEX_KEY_LENGTH:
      *v[1].value.pu32 = static_cast<uint32_t>(std::strlen(a) + 1);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

struct KeyChange {
  uint32_t number;
  bool add;
  uint32_t value;
};

inline std::string FormatKeyUnit(const std::vector<KeyChange>& unit) {
  std::string line = "P";
  for (const KeyChange& c : unit) {
    line += c.add ? " +" + std::to_string(c.number) + "=" + std::to_string(c.value)
                  : " -" + std::to_string(c.number);
  }
  return line + "\n";
}

// The keys after the unit's changes.
inline bool ApplyKeyUnit(const std::string& line, std::map<uint32_t, uint32_t>* keys) {
  std::istringstream in(line.substr(1));
  for (std::string word; in >> word;) {
    const uint32_t number = static_cast<uint32_t>(std::strtoul(word.c_str() + 1, nullptr, 10));
    if (word[0] == '+') {
      const size_t equals = word.find('=');
      if (equals == std::string::npos) return false;
      (*keys)[number] = static_cast<uint32_t>(std::strtoul(word.c_str() + equals + 1, nullptr, 10));
    } else if (word[0] == '-') {
      keys->erase(number);
    } else {
      return false;
    }
  }
  return true;
}

// Version 0 is the record as allocated: zeros.
inline void RecordBytes(uint32_t record, uint32_t version, uint8_t* bytes) {
  std::memset(bytes, 0, kRecordSize);
  if (version == 0) return;
  for (uint32_t i = 0; i < kRecordSize; ++i) {
    bytes[i] = static_cast<uint8_t>((record * 131 + version * 7 + i) % 251);
  }
}

// The header's owner version is kept under this number.
constexpr uint32_t kHeaderVersion = 0xFFFFFFFF;

inline std::string FormatRecordUnit(const std::map<uint32_t, uint32_t>& unit, uint32_t version) {
  std::string line = "P " + std::to_string(kHeaderVersion) + "=" + std::to_string(version);
  for (const auto& [record, version] : unit) {
    line += " " + std::to_string(record) + "=" + std::to_string(version);
  }
  return line + "\n";
}

inline bool ApplyRecordUnit(const std::string& line, std::map<uint32_t, uint32_t>* versions) {
  std::istringstream in(line.substr(1));
  for (std::string word; in >> word;) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return false;
    (*versions)[static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10))] =
        static_cast<uint32_t>(std::strtoul(word.c_str() + equals + 1, nullptr, 10));
  }
  return true;
}

}  // namespace crash_unit
