// Values of the script machine: addresses, typed access, own string buffers and objects.
#include <cstring>

#include "scr/status.h"
#include "scrregistry_int.h"
#include "scrvalue_int.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr const char* kStringTag = "Sup: Script String";
constexpr const char* kObjectTag = "Sup: Script Object";
constexpr uint32_t kBufferStep = 32;
constexpr uint32_t kClassVariants = 4;

// Whatever the counter says, a release never takes it below zero: an object may be freed
// through another context than the one that made it.
void Unaccount(_tagSCR_CONTEXT* context, uint64_t bytes) {
  context->valueBytes = context->valueBytes > bytes ? context->valueBytes - bytes : 0;
}

uint32_t Account(_tagSCR_CONTEXT* context, uint64_t bytes) {
  if (bytes > SCR_MAX_RUN_BYTES - context->valueBytes) return SVC_NO_MEMORY;
  context->valueBytes += bytes;
  return SVC_OK;
}

// A buffer of the smallest size is kept as the context's spare rather than freed: a function
// with a short local text would otherwise allocate and free one on every call.
void FreeTextBuffer(_tagSCR_CONTEXT* context, _tagSCR_DATA* data) {
  if (data->text == nullptr) return;
  Unaccount(context, data->auxiliary);
  if (data->auxiliary == kBufferStep && context->spareText == nullptr) {
    context->spareText = data->text;
  } else {
    SUP_IGNORE_STATUS(SvcReleaseMemory(data->text));
  }
  data->text = nullptr;
  data->auxiliary = 0;
}

uint32_t FrameIndex(_tagSCR_CONTEXT* context, uint32_t number, bool parameter, uint32_t* absolute) {
  if (context->stack == nullptr) return SCR_NO_FRAME;
  const _tagSCR_DATA& frame = context->stack[context->EBP];
  if (frame.type != SCR_DATA_FRAME) return SCR_NO_FRAME;
  if (parameter) {
    if (number >= frame.parameterCount || frame.parameterCount > context->EBP) {
      return SCR_BAD_ADDRESS;
    }
    *absolute = SCR_STACK_BASE + context->EBP - frame.parameterCount + number;
    return SVC_OK;
  }
  if (number >= frame.value) return SCR_BAD_ADDRESS;
  *absolute = SCR_STACK_BASE + context->EBP + 1 + number;
  return SVC_OK;
}

}  // namespace

uint32_t PrvResolveAddress(_tagSCR_CONTEXT* context, uint32_t address, uint32_t* absolute) {
  if (address == SCR_EFF_ADDR && context->data != nullptr && context->dataCount > SCR_EFF_ADDR) {
    address = context->data[SCR_EFF_ADDR].value;
  }
  if (address < SCR_STACK_LIMIT) {
    *absolute = address;
    return SVC_OK;
  }
  if (address == SCR_STACK_TOP) {
    *absolute = SCR_STACK_BASE + context->ESP;
    return SVC_OK;
  }
  if (address >= SCR_PARAMETER_BASE && address < SCR_PARAMETER_BASE + SCR_FRAME_INDEX_LIMIT) {
    return FrameIndex(context, address - SCR_PARAMETER_BASE, true, absolute);
  }
  if (address >= SCR_LOCAL_BASE && address < SCR_LOCAL_BASE + SCR_FRAME_INDEX_LIMIT) {
    return FrameIndex(context, address - SCR_LOCAL_BASE, false, absolute);
  }
  return SCR_BAD_ADDRESS;
}

// Slots above the top hold values already popped and released.
uint32_t PrvFindData(_tagSCR_CONTEXT* context, uint32_t address, _tagSCR_DATA** data) {
  uint32_t absolute = 0;
  uint32_t status = PrvResolveAddress(context, address, &absolute);
  if (status != SVC_OK) return status;
  if (absolute < SCR_STACK_BASE) {
    if (context->data == nullptr || absolute >= context->dataCount) return SCR_BAD_ADDRESS;
    *data = &context->data[absolute];
    return SVC_OK;
  }
  uint32_t slot = absolute - SCR_STACK_BASE;
  if (context->stack == nullptr || slot > context->ESP) return SCR_BAD_ADDRESS;
  *data = &context->stack[slot];
  return SVC_OK;
}

uint32_t PrvFindValue(_tagSCR_CONTEXT* context, uint32_t address, _tagSCR_DATA** data) {
  uint32_t status = PrvFindData(context, address, data);
  if (status != SVC_OK || (*data)->type != SCR_DATA_REFERENCE) return status;
  status = PrvFindData(context, (*data)->value, data);
  if (status != SVC_OK) return status;
  if ((*data)->type == SCR_DATA_REFERENCE) return SCR_REFERENCE_LOOP;
  return SVC_OK;
}

uint32_t PrvGetNumber(const _tagSCR_DATA* data, int32_t* value) {
  switch (data->type) {
    case SCR_DATA_EMPTY:
      *value = 0;
      return SVC_OK;
    case SCR_DATA_NUMBER:
    case SCR_DATA_ERROR:
      *value = static_cast<int32_t>(data->value);
      return SVC_OK;
    default:
      return SCR_WRONG_TYPE;
  }
}

uint32_t PrvSetNumber(_tagSCR_DATA* data, uint32_t type, int32_t value) {
  if (data->type != SCR_DATA_EMPTY && data->type != type) return SCR_WRONG_TYPE;
  data->type = type;
  data->value = static_cast<uint32_t>(value);
  return SVC_OK;
}

uint32_t PrvGetConstant(const _tagSCR_CONTEXT* context, uint32_t offset, const char** text) {
  if (offset == 0) {
    *text = "";
    return SVC_OK;
  }
  if (context->dataSegment == nullptr || offset >= context->dataSegmentSize) {
    return SCR_BAD_ADDRESS;
  }
  // A segment whose last byte ends a text ends every text that starts inside it.
  if (context->dataSegment[context->dataSegmentSize - 1] != '\0') return SCR_BAD_ADDRESS;
  *text = context->dataSegment + offset;
  return SVC_OK;
}

uint32_t PrvGetText(const _tagSCR_CONTEXT* context, const _tagSCR_DATA* data, const char** text) {
  if (data->type == SCR_DATA_EMPTY) {
    *text = "";
    return SVC_OK;
  }
  if (data->type != SCR_DATA_STRING) return SCR_WRONG_TYPE;
  if (data->text != nullptr) {
    *text = data->text;
    return SVC_OK;
  }
  return PrvGetConstant(context, data->value, text);
}

uint32_t PrvSizeTextBuffer(_tagSCR_CONTEXT* context, _tagSCR_DATA* data, uint64_t size) {
  if (size > SCR_MAX_TEXT_BYTES) return SVC_NO_MEMORY;
  if (data->text != nullptr && data->auxiliary >= size) return SVC_OK;
  auto capacity = static_cast<uint32_t>((size + kBufferStep - 1) / kBufferStep * kBufferStep);
  FreeTextBuffer(context, data);
  uint32_t status = Account(context, capacity);
  if (status != SVC_OK) return status;
  void* block = nullptr;
  if (capacity == kBufferStep && context->spareText != nullptr) {
    block = context->spareText;
    context->spareText = nullptr;
  } else {
    status = SvcAllocateMemory(capacity, 0, kStringTag, &block);
  }
  if (status != SVC_OK) {
    Unaccount(context, capacity);
    return status;
  }
  data->text = static_cast<char*>(block);
  data->text[0] = '\0';
  data->auxiliary = capacity;
  return SVC_OK;
}

// The source may be the target's own text: a buffer large enough is kept and the copy is a
// move within it.
uint32_t PrvSetText(_tagSCR_CONTEXT* context, _tagSCR_DATA* data, const char* text) {
  if (data->type != SCR_DATA_EMPTY && data->type != SCR_DATA_STRING) return SCR_WRONG_TYPE;
  uint64_t size = std::strlen(text) + 1;
  data->type = SCR_DATA_STRING;
  uint32_t status = PrvSizeTextBuffer(context, data, size);
  if (status != SVC_OK) return status;
  std::memmove(data->text, text, size);
  return SVC_OK;
}

uint32_t PrvGetObject(const _tagSCR_DATA* data, _tagSCR_OBJECT** object) {
  if (data->type != SCR_DATA_EMPTY && data->type != SCR_DATA_OBJECT) return SCR_WRONG_TYPE;
  if (data->type == SCR_DATA_EMPTY || data->object == nullptr) return SCR_NO_OBJECT;
  *object = data->object;
  return SVC_OK;
}

// The new object gains its reference before the old one loses its own, so assigning a
// variable its own object keeps the object alive.
uint32_t PrvSetObject(_tagSCR_CONTEXT* context, _tagSCR_DATA* data, _tagSCR_OBJECT* object) {
  if (data->type != SCR_DATA_EMPTY && data->type != SCR_DATA_OBJECT) return SCR_WRONG_TYPE;
  _tagSCR_OBJECT* old = data->type == SCR_DATA_OBJECT ? data->object : nullptr;
  if (object != nullptr) PrvAddReference(object);
  data->type = SCR_DATA_OBJECT;
  data->object = object;
  if (old != nullptr) PrvRemoveReference(context, old);
  return SVC_OK;
}

uint32_t PrvCopyData(_tagSCR_CONTEXT* context, _tagSCR_DATA* target, const _tagSCR_DATA* source) {
  *target = *source;
  if (source->type == SCR_DATA_STRING && source->text != nullptr) {
    target->text = nullptr;
    target->auxiliary = 0;
    uint32_t status = PrvSetText(context, target, source->text);
    if (status != SVC_OK) return status;
  }
  if (source->type == SCR_DATA_OBJECT && source->object != nullptr) {
    PrvAddReference(source->object);
  }
  return SVC_OK;
}

void PrvReleaseData(_tagSCR_CONTEXT* context, _tagSCR_DATA* data) {
  if (data->type == SCR_DATA_STRING) {
    FreeTextBuffer(context, data);
  } else if (data->type == SCR_DATA_OBJECT && data->object != nullptr) {
    _tagSCR_OBJECT* object = data->object;
    data->object = nullptr;
    PrvRemoveReference(context, object);
  }
}

void PrvAddReference(_tagSCR_OBJECT* object) {
  ++object->referenceCount;
}

void PrvRemoveReference(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object) {
  if (object->referenceCount > 0) --object->referenceCount;
  if (object->referenceCount > 0) return;
  _tagVariant variants[kClassVariants] = {};
  SUP_IGNORE_STATUS(PrvCallClass(context, object, SCR_CLASS_DESTRUCT, variants));
  uint32_t size = 0;
  SUP_IGNORE_STATUS(SvcGetMemorySize(object, &size));
  Unaccount(context, size);
  SUP_IGNORE_STATUS(SvcReleaseMemory(object));
}

// The instance size a class asks for is never below the header every object starts with.
uint32_t PrvNewObject(_tagSCR_CONTEXT* context, const char* className, _tagSCR_OBJECT** object) {
  _tagSCR_CLASS* scriptClass = nullptr;
  uint32_t status = PrvFindClass(className, &scriptClass);
  if (status != SVC_OK) return status;
  if (scriptClass->classHandler == nullptr) return SVC_NOT_HANDLED;
  _tagVariant variants[kClassVariants] = {};
  variants[0].type = SVC_VT_POINTER;
  status = scriptClass->classHandler(context, SCR_CLASS_INSTANCE_SIZE, variants);
  if (status != SVC_OK) return status;
  uint64_t size = variants[1].value.u32;
  if (size < sizeof(_tagSCR_OBJECT)) size = sizeof(_tagSCR_OBJECT);
  status = Account(context, size);
  if (status != SVC_OK) return status;
  void* block = nullptr;
  status = SvcAllocateMemory(static_cast<uint32_t>(size), 0, kObjectTag, &block);
  if (status != SVC_OK) {
    Unaccount(context, size);
    return status;
  }
  std::memset(block, 0, size);
  auto* made = static_cast<_tagSCR_OBJECT*>(block);
  made->objectClass = scriptClass;
  made->objectId = context->nextObjectId++;
  status = PrvCallClass(context, made, SCR_CLASS_CONSTRUCT, variants);
  if (status != SVC_OK) {
    Unaccount(context, size);
    SUP_IGNORE_STATUS(SvcReleaseMemory(made));
    return status;
  }
  *object = made;
  return SVC_OK;
}

void PrvDropSpareText(_tagSCR_CONTEXT* context) {
  if (context->spareText != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(context->spareText));
  context->spareText = nullptr;
}
