// Hand-built code images for tests and benchmarks of the script machine: instructions,
// descriptors and texts put together in vectors and handed to a context as its compiled image.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "sup/memory.h"
#include "sup/status.h"

class ScriptImage {
 public:
  // Descriptor 0 and instruction 0 stay zero; 1 to 7 are the fixed descriptors.
  ScriptImage() {
    segment_.push_back('\0');
    code_.push_back({});
    data_.push_back({});
    const uint32_t fixed[] = {SCR_DATA_NUMBER,  SCR_DATA_STRING, SCR_DATA_ERROR,
                              SCR_DATA_OBJECT,  SCR_DATA_EFFECTIVE_ADDRESS,
                              SCR_DATA_STRING,  SCR_DATA_STRING};
    const char* names[] = {"numResult", "strResult", "errResult", "objResult",
                           "effAddr",   "@strResult", "@strResult"};
    for (int i = 0; i < 7; ++i) Add(fixed[i], Text(names[i]));
    scriptName_ = Text("test.scr");
  }

  uint32_t Text(const std::string& text) {
    auto offset = static_cast<uint32_t>(segment_.size());
    segment_.insert(segment_.end(), text.begin(), text.end());
    segment_.push_back('\0');
    return offset;
  }

  uint32_t Add(uint32_t type, uint32_t name = 0, uint32_t value = 0, uint32_t auxiliary = 0) {
    _tagSCR_DATA data{};
    data.type = type;
    data.name = name;
    data.value = value;
    data.auxiliary = auxiliary;
    data_.push_back(data);
    return static_cast<uint32_t>(data_.size() - 1);
  }
  uint32_t Number(int32_t value) {
    return Add(SCR_DATA_NUMBER, Text(std::to_string(value)), static_cast<uint32_t>(value));
  }
  uint32_t Error(int32_t value) {
    return Add(SCR_DATA_ERROR, Text(std::to_string(value)), static_cast<uint32_t>(value));
  }
  uint32_t String(const std::string& text) {
    uint32_t offset = Text(text);
    return Add(SCR_DATA_STRING, offset, offset);
  }
  uint32_t Variable(uint32_t type) { return Add(type); }

  // The instruction's index; the line word names source 1 and the given line.
  uint32_t Op(uint32_t opcode, uint32_t operand1 = 0, uint32_t operand2 = 0, uint32_t line = 1) {
    code_.push_back({opcode, 0x01000000u | line, operand1, operand2});
    return static_cast<uint32_t>(code_.size() - 1);
  }
  uint32_t Next() const { return static_cast<uint32_t>(code_.size()); }
  void Patch(uint32_t index, uint32_t operand1) { code_[index].operand1 = operand1; }

  uint32_t entry = 1;
  uint32_t stack = 1024;

  // Hands the image to the context as if it had compiled it.
  void Install(_tagSCR_CONTEXT* context) const {
    context->code = static_cast<_tagSCR_INSTRUCTION*>(Copy(code_.data(), Bytes(code_), "Sup: Script Code"));
    context->data = static_cast<_tagSCR_DATA*>(Copy(data_.data(), Bytes(data_), "Sup: Script Data"));
    context->dataSegment = static_cast<char*>(Copy(segment_.data(), segment_.size(), "Sup: Script String"));
    context->instructionCount = static_cast<uint32_t>(code_.size());
    context->dataCount = static_cast<uint32_t>(data_.size());
    context->dataSegmentSize = static_cast<uint32_t>(segment_.size());
    context->entryPoint = entry;
    context->stackSize = stack;
    context->scriptNames[1] = scriptName_;
    context->codePresent = 1;
  }

 private:
  template <typename T>
  static size_t Bytes(const std::vector<T>& items) {
    return items.size() * sizeof(T);
  }
  static void* Copy(const void* source, size_t size, const char* tag) {
    void* block = nullptr;
    // A fixture that cannot be built leaves nothing to test or time.
    if (SvcAllocateMemory(static_cast<uint32_t>(size), 0, tag, &block) != SVC_OK) std::abort();
    std::memcpy(block, source, size);
    return block;
  }

  std::vector<char> segment_;
  std::vector<_tagSCR_INSTRUCTION> code_;
  std::vector<_tagSCR_DATA> data_;
  uint32_t scriptName_ = 0;
};
