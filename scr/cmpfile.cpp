// Compiled script files: the code image of a context as 32-bit little-endian words, field by
// field, written whole beside the old file and renamed over it, and read back only when every
// count, offset and type in it holds.
#include <cstring>

#include "scr/status.h"
#include "scrimage_int.h"
#include "scrcontext_int.h"
#include "sup/file.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kCodeTag = "Sup: Script Code";
constexpr const char* kDataTag = "Sup: Script Data";
constexpr const char* kStringTag = "Sup: Script String";
constexpr const char* kFileTag = "Sup: Script File";
constexpr uint32_t kMagic = 0x651289AF;
constexpr uint32_t kHeaderBytes = 36;
constexpr uint32_t kInstructionBytes = 16;
constexpr uint32_t kDescriptorBytes = 20;
constexpr uint32_t kMaxEntries = 1048576;
constexpr uint32_t kFixedDescriptors = 8;
constexpr uint64_t kMaxFileBytes = kHeaderBytes + uint64_t{kMaxEntries} * kInstructionBytes +
                                   uint64_t{kMaxEntries} * kDescriptorBytes + SCR_MAX_TEXT_BYTES;
constexpr uint32_t kPathBytes = 4096;

void Put(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t Get(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

struct Header {
  uint32_t magic, entry, instructions, descriptors, segmentBytes, stack, codeOffset,
      descriptorOffset, segmentOffset;
};

// Kinds a stored descriptor may have; frames and references exist only while a script runs.
bool StoredType(uint32_t type) {
  return type <= SCR_DATA_OBJECT ||
         (type >= SCR_DATA_FUNCTION_NUMBER && type <= SCR_DATA_CLASS_OBJECT) ||
         type == SCR_DATA_EFFECTIVE_ADDRESS;
}

bool InSegment(const Header& h, uint32_t offset) {
  return offset < h.segmentBytes;
}

uint32_t CheckHeader(const Header& h, uint64_t fileBytes) {
  if (h.magic != kMagic || h.codeOffset != kHeaderBytes) return SCR_NO_CODE;
  if (h.instructions == 0 || h.instructions > kMaxEntries) return SCR_NO_CODE;
  if (h.descriptors < kFixedDescriptors || h.descriptors > kMaxEntries) return SCR_NO_CODE;
  if (h.segmentBytes == 0 || h.segmentBytes > SCR_MAX_TEXT_BYTES) return SCR_NO_CODE;
  if (h.stack == 0 || h.stack > SCR_MAX_STACK_SLOTS || h.entry >= h.instructions) return SCR_NO_CODE;
  uint64_t descriptorOffset = kHeaderBytes + uint64_t{h.instructions} * kInstructionBytes;
  uint64_t segmentOffset = descriptorOffset + uint64_t{h.descriptors} * kDescriptorBytes;
  if (h.descriptorOffset != descriptorOffset || h.segmentOffset != segmentOffset) return SCR_NO_CODE;
  if (segmentOffset + h.segmentBytes != fileBytes) return SCR_NO_CODE;
  return SVC_OK;
}

uint32_t CheckDescriptor(const Header& h, uint32_t index, const _tagSCR_DATA& d) {
  static constexpr uint32_t kFixedTypes[kFixedDescriptors] = {
      SCR_DATA_EMPTY,  SCR_DATA_NUMBER, SCR_DATA_STRING,           SCR_DATA_ERROR,
      SCR_DATA_OBJECT, SCR_DATA_EFFECTIVE_ADDRESS, SCR_DATA_STRING, SCR_DATA_STRING};
  if (index >= 1 && index < kFixedDescriptors && d.type != kFixedTypes[index]) return SCR_NO_CODE;
  if (!StoredType(d.type) || !InSegment(h, d.name)) return SCR_NO_CODE;
  if (d.type == SCR_DATA_STRING && !InSegment(h, d.value)) return SCR_NO_CODE;
  bool owned = d.type == SCR_DATA_OBJECT ||
               (d.type >= SCR_DATA_MODULE_NUMBER && d.type <= SCR_DATA_CLASS_OBJECT);
  if (owned && !InSegment(h, d.auxiliary)) return SCR_NO_CODE;
  return SVC_OK;
}

template <typename T>
uint32_t Allocate(uint64_t count, const char* tag, T** block) {
  void* memory = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(count * sizeof(T)), 0, tag, &memory);
  if (status == SVC_OK) *block = static_cast<T*>(memory);
  return status;
}

void Free(void* block) {
  if (block != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(block));
}

// The image taken from a checked file; it replaces the context's whole or not at all.
struct Image {
  _tagSCR_INSTRUCTION* code = nullptr;
  _tagSCR_DATA* data = nullptr;
  char* segment = nullptr;
  void Release() {
    Free(code);
    Free(data);
    Free(segment);
  }
};

uint32_t Decode(const uint8_t* file, uint64_t size, Header* h, Image* image) {
  if (size < kHeaderBytes) return SCR_NO_CODE;
  uint32_t* fields[] = {&h->magic, &h->entry, &h->instructions, &h->descriptors,
                        &h->segmentBytes, &h->stack, &h->codeOffset, &h->descriptorOffset,
                        &h->segmentOffset};
  for (uint32_t i = 0; i < 9; ++i) *fields[i] = Get(file + 4 * i);
  uint32_t status = CheckHeader(*h, size);
  if (status != SVC_OK) return status;
  const uint8_t* segment = file + h->segmentOffset;
  // Every text must end inside the segment, and offset 0 is the empty text.
  if (segment[0] != 0 || segment[h->segmentBytes - 1] != 0) return SCR_NO_CODE;
  status = Allocate(h->instructions, kCodeTag, &image->code);
  if (status == SVC_OK) status = Allocate(h->descriptors, kDataTag, &image->data);
  if (status == SVC_OK) status = Allocate(h->segmentBytes, kStringTag, &image->segment);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < h->instructions; ++i) {
    const uint8_t* at = file + h->codeOffset + uint64_t{i} * kInstructionBytes;
    image->code[i] = {Get(at), Get(at + 4), Get(at + 8), Get(at + 12)};
  }
  for (uint32_t i = 0; i < h->descriptors; ++i) {
    const uint8_t* at = file + h->descriptorOffset + uint64_t{i} * kDescriptorBytes;
    _tagSCR_DATA& d = image->data[i];
    d = {};
    d.type = Get(at);
    d.name = Get(at + 4);
    d.auxiliary = Get(at + 8);
    d.value = Get(at + 16);  // the pointer word at 12 is no address here
    status = CheckDescriptor(*h, i, d);
    if (status != SVC_OK) return status;
  }
  std::memcpy(image->segment, segment, h->segmentBytes);
  return SVC_OK;
}

void DropImage(_tagSCR_CONTEXT* context) {
  Free(context->code);
  Free(context->data);
  Free(context->dataSegment);
  Free(context->textIndex);
  context->code = nullptr;
  context->data = nullptr;
  context->dataSegment = nullptr;
  context->textIndex = nullptr;
  context->textIndexCapacity = 0;
  context->textIndexUsed = 0;
  context->codePresent = 0;
  context->instructionCount = 0;
  context->dataCount = 0;
  context->dataSegmentSize = 0;
  context->dataSegmentCapacity = 0;
  std::memset(context->scriptNames, 0, sizeof context->scriptNames);
}

uint32_t ReadWhole(const char* path, uint8_t** bytes, uint64_t* size) {
  SVC_HANDLE file = 0;
  uint32_t status = SvcOpenFile(PATH_MAP_SCRIPTS, path, SVC_OPEN_READ, &file);
  if (status != SVC_OK) {
    char withSuffix[kPathBytes];
    if (std::strlen(path) + sizeof ".cmp" > sizeof withSuffix) return status;
    std::strcpy(withSuffix, path);
    std::strcat(withSuffix, ".cmp");
    status = SvcOpenFile(PATH_MAP_SCRIPTS, withSuffix, SVC_OPEN_READ, &file);
    if (status != SVC_OK) return status;
  }
  SVC_QWORD length{};
  status = SvcGetFileLength64(file, &length);
  uint64_t total = uint64_t{length.high} << 32 | length.low;
  if (status == SVC_OK && total > kMaxFileBytes) status = SCR_NO_CODE;
  uint8_t* buffer = nullptr;
  if (status == SVC_OK) status = Allocate(total == 0 ? 1 : total, kFileTag, &buffer);
  if (status == SVC_OK && total != 0) {
    status = SvcReadFile(file, 0, static_cast<uint32_t>(total), buffer);
  }
  uint32_t closed = SvcCloseFile(file);
  if (status == SVC_OK) status = closed;
  if (status != SVC_OK) {
    Free(buffer);
    return status;
  }
  *bytes = buffer;
  *size = total;
  return SVC_OK;
}

}  // namespace

// A context that has run carries its binding in its descriptors: only a compiled or loaded
// image is written.
uint32_t SeSaveScript(_tagSCR_CONTEXT* context, const char* path) {
  if (context == nullptr || path == nullptr || context->hasRun != 0) return SVC_BAD_ARGUMENT;
  if (context->codePresent == 0 || context->code == nullptr || context->data == nullptr ||
      context->dataSegment == nullptr) {
    return SCR_NO_CODE;
  }
  const uint32_t instructions = context->instructionCount;
  const uint32_t descriptors = context->dataCount;
  const uint32_t segmentBytes = context->dataSegmentSize;
  const uint64_t descriptorOffset = kHeaderBytes + uint64_t{instructions} * kInstructionBytes;
  const uint64_t segmentOffset = descriptorOffset + uint64_t{descriptors} * kDescriptorBytes;
  const uint64_t total = segmentOffset + segmentBytes;
  if (total > kMaxFileBytes) return SVC_NO_MEMORY;
  uint8_t* file = nullptr;
  uint32_t status = Allocate(total, kFileTag, &file);
  if (status != SVC_OK) return status;
  const uint32_t header[9] = {kMagic,
                              context->entryPoint,
                              instructions,
                              descriptors,
                              segmentBytes,
                              context->stackSize,
                              kHeaderBytes,
                              static_cast<uint32_t>(descriptorOffset),
                              static_cast<uint32_t>(segmentOffset)};
  for (uint32_t i = 0; i < 9; ++i) Put(file + 4 * i, header[i]);
  for (uint32_t i = 0; i < instructions; ++i) {
    uint8_t* at = file + kHeaderBytes + uint64_t{i} * kInstructionBytes;
    const _tagSCR_INSTRUCTION& in = context->code[i];
    Put(at, in.opcode);
    Put(at + 4, in.lineWord);
    Put(at + 8, in.operand1);
    Put(at + 12, in.operand2);
  }
  for (uint32_t i = 0; i < descriptors; ++i) {
    uint8_t* at = file + descriptorOffset + uint64_t{i} * kDescriptorBytes;
    const _tagSCR_DATA& d = context->data[i];
    Put(at, d.type);
    Put(at + 4, d.name);
    Put(at + 8, d.auxiliary);
    Put(at + 12, 0);
    Put(at + 16, d.value);
  }
  std::memcpy(file + segmentOffset, context->dataSegment, segmentBytes);
  SVC_QWORD size{static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32)};
  status = SvcReplaceFileContents(PATH_MAP_SCRIPTS, path, &size, file);
  Free(file);
  return status;
}

uint32_t SeLoadScript(_tagSCR_CONTEXT* context, const char* path) {
  if (context == nullptr || path == nullptr) return SVC_BAD_ARGUMENT;
  DropImage(context);
  uint8_t* file = nullptr;
  uint64_t size = 0;
  uint32_t status = ReadWhole(path, &file, &size);
  if (status != SVC_OK) return status;
  Header h{};
  Image image;
  status = Decode(file, size, &h, &image);
  Free(file);
  if (status != SVC_OK) {
    image.Release();
    return status;
  }
  context->code = image.code;
  context->data = image.data;
  context->dataSegment = image.segment;
  context->entryPoint = h.entry;
  context->instructionCount = h.instructions;
  context->dataCount = h.descriptors;
  context->dataSegmentSize = h.segmentBytes;
  context->dataSegmentCapacity = h.segmentBytes;
  context->codeCapacity = context->codeUsed = h.instructions;
  context->dataCapacity = context->dataUsed = h.descriptors;
  context->stackSize = h.stack;
  context->hasRun = 0;
  context->codePresent = 1;
  return SVC_OK;
}
