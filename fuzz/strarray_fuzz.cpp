// Fuzzes the string-array parser and formatter, and the version-text parser, with arbitrary
// text: what the formatter writes must parse back to the same items.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sup/status.h"
#include "sup/strarray.h"
#include "sup/textform.h"

namespace {

constexpr uint32_t kItemLimit = 64;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Room for every item fully quoted with all its quotes doubled, separators and terminator.
uint32_t FormatRoom(const std::vector<std::string>& items) {
  size_t room = 1;
  for (const std::string& item : items) room += 2 * item.size() + 3;
  return static_cast<uint32_t>(room);
}

std::string FormatItems(const std::vector<std::string>& items, uint32_t size, uint32_t* status) {
  std::vector<const char*> pointers;
  for (const std::string& item : items) pointers.push_back(item.c_str());
  std::vector<char> buffer(size + 1, '\x7F');
  *status = SvcFormatStringArray(static_cast<uint32_t>(pointers.size()), pointers.data(), size,
                                 buffer.data());
  Require(buffer[size] == '\x7F');
  Require(std::memchr(buffer.data(), '\0', size) != nullptr);
  return buffer.data();
}

bool ParseItems(std::string text, std::vector<std::string>* items) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* pointers[kItemLimit] = {};
  uint32_t count = 0;
  uint32_t status = SvcParseStringArray(buffer.data(), kItemLimit, &count, pointers);
  Require(count <= kItemLimit);
  items->clear();
  for (uint32_t i = 0; i < count; ++i) {
    Require(pointers[i] >= buffer.data() && pointers[i] < buffer.data() + buffer.size());
    items->emplace_back(pointers[i]);
  }
  return status == SVC_OK;
}

// The full text parses back to the items; a cut text is a prefix of the full one.
void CheckRoundTrip(const std::vector<std::string>& items, uint8_t cutSeed) {
  uint32_t status = 0;
  uint32_t room = FormatRoom(items);
  std::string full = FormatItems(items, room, &status);
  Require(status == SVC_OK);
  std::vector<std::string> again;
  Require(ParseItems(full, &again));
  Require(again == items);

  uint32_t cutSize = 1 + cutSeed % room;
  std::string cut = FormatItems(items, cutSize, &status);
  Require(full.compare(0, cut.size(), cut) == 0);
  Require(status == (cut.size() == full.size() ? SVC_OK : SVC_BUFFER_TOO_SMALL));
}

// Items taken straight from the bytes, split at each zero byte: any content at all.
std::vector<std::string> SplitAtZeros(const uint8_t* data, size_t size) {
  std::vector<std::string> items;
  std::string current;
  for (size_t i = 0; i < size && items.size() < kItemLimit; ++i) {
    if (data[i] == 0) {
      items.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (items.size() < kItemLimit) items.push_back(current);
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t cutSeed = size > 0 ? data[0] : 0;

  std::vector<std::string> items;
  if (ParseItems(text.c_str(), &items)) CheckRoundTrip(items, cutSeed);
  CheckRoundTrip(SplitAtZeros(data, size), cutSeed);

  uint32_t parts[4] = {};
  uint32_t status = SvcParseVersionString(text.c_str(), &parts[0], &parts[1], &parts[2], &parts[3]);
  Require(status == SVC_OK || status == SVC_BAD_VERSION);
  if (status == SVC_OK) Require(parts[0] != 0);
  return 0;
}
