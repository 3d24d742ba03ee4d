// Fuzzes macro expansion with arbitrary texts and buffer sizes, in the full and the built-in
// forms, over custom keys that name themselves: every call ends, writes nothing past its
// size, leaves a terminated text and refuses only a text not terminated within the size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_int.h"
#include "macro_int.h"
#include "sup/macro.h"
#include "sup/status.h"

namespace {

constexpr uint8_t kGuard = 0x7F;
constexpr size_t kGuardBytes = 16;

void Require(bool condition) {
  if (!condition) std::abort();
}

void DefineKeys() {
  std::string fan;
  for (int i = 0; i < 60; ++i) fan += "$fan$ ";
  const char* const kKeys[][2] = {
      {"self", "<$self$>"}, {"ping", "($pong$)"}, {"pong", "[$ping$]"}, {"esc", "a$$os$$"},
      {"open", "$o"},       {"fan", fan.c_str()}, {"big", nullptr},     {"Prefix", "$prefix$$$"},
  };
  const std::string big(1500, 'x');
  for (const auto& key : kKeys) {
    Require(SvcSetCustomKey(0, key[0], key[1] != nullptr ? key[1] : big.c_str()) == SVC_OK);
  }
}

// Runs one form on a copy of the text in a buffer of `size` bytes followed by guard bytes.
void CheckForm(uint32_t (*expand)(uint32_t, char*), const std::string& text, uint32_t size) {
  std::vector<char> buffer(size + kGuardBytes, static_cast<char>(kGuard));
  size_t copied = text.size() + 1 < size ? text.size() + 1 : size;
  std::memcpy(buffer.data(), text.c_str(), copied);
  bool terminated = text.size() < size;
  uint32_t status = expand(size, buffer.data());
  for (size_t i = size; i < buffer.size(); ++i) Require(buffer[i] == static_cast<char>(kGuard));
  if (!terminated) {
    Require(status == SVC_BAD_ARGUMENT);
    Require(std::memcmp(buffer.data(), text.data(), size) == 0);
    return;
  }
  Require(status == SVC_OK);
  Require(std::memchr(buffer.data(), '\0', size) != nullptr);
  if (text.find('$') == std::string::npos) Require(text == buffer.data());
}

uint32_t ExpandFull(uint32_t size, char* text) {
  return SvcExpandString(size, text);
}

uint32_t ExpandBuiltIn(uint32_t size, char* text) {
  return SvcExpandBuiltInString(size, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitMacroManager() == SVC_OK);
  DefineKeys();
  return 0;
}

// First byte: the room beyond the text (odd values cut the buffer inside the text instead);
// the rest, up to its first zero byte, is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t room = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();
  uint32_t length = static_cast<uint32_t>(text.size());
  uint32_t bufferSize = (room & 1) != 0 ? length * (room >> 1) / 128 : length + 1 + room * 8;
  CheckForm(ExpandFull, text, bufferSize);
  CheckForm(ExpandBuiltIn, text, bufferSize);
  return 0;
}
