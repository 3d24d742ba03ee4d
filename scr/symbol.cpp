// Symbols of a compilation and the value maps host modules name their values with.
#include <cstring>
#include <string>

#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrimage_int.h"
#include "scrlex_int.h"
#include "scrregistry_int.h"
#include "scrsymbol_int.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr const char* kSymbolTag = "Sup: Script Symbol";
constexpr const char* kDataTag = "Sup: Script Data";
constexpr uint32_t kDataStep = 64;
constexpr uint32_t kMaxDescriptors = 1048576;

bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && Utf8cmp(a, b) == 0;
}

bool Matches(const char* symbolModule, const char* symbolName, const char* moduleName,
             const char* name) {
  if (!SameName(symbolName, name)) return false;
  return moduleName == nullptr || SameName(symbolModule, moduleName);
}

// Room for the record and, behind it, the texts the name and class name are copied to.
uint32_t NewSymbol(const char* name, const char* className, _tagSCR_SYMBOL** symbol) {
  size_t length = name == nullptr ? 0 : std::strlen(name);
  size_t classLength = className == nullptr ? 0 : std::strlen(className);
  if (length >= SCR_MAX_TEXT_BYTES || classLength >= SCR_MAX_TEXT_BYTES) return SVC_NO_MEMORY;
  const size_t size = sizeof(_tagSCR_SYMBOL) + length + 1 + classLength + 1;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(static_cast<uint32_t>(size), 0, kSymbolTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, size);
  auto* made = static_cast<_tagSCR_SYMBOL*>(block);
  char* text = reinterpret_cast<char*>(made + 1);
  if (length != 0) std::memcpy(text, name, length);
  char* classText = text + length + 1;
  if (classLength != 0) std::memcpy(classText, className, classLength);
  made->name = text;
  made->className = classText;
  made->moduleName = "";
  *symbol = made;
  return SVC_OK;
}

uint32_t ConstantDescriptor(_tagSCR_CONTEXT* context, const _tagSCR_MEMBER* member,
                            uint32_t* index) {
  if (member->type == SCR_MEMBER_NUMBER_CONSTANT) {
    std::string name = std::to_string(static_cast<int32_t>(member->value));
    uint32_t status = PrvGenData(context, name.c_str(), SCR_DATA_NUMBER, index);
    if (status == SVC_OK) context->data[*index].value = member->value;
    return status;
  }
  // A string constant keeps its text where members keep their class name.
  const char* text = member->className != nullptr ? member->className : "";
  uint32_t status = PrvGenData(context, text, SCR_DATA_STRING, index);
  if (status == SVC_OK) context->data[*index].value = context->data[*index].name;
  return status;
}

}  // namespace

uint32_t PrvGenData(_tagSCR_CONTEXT* context, const char* name, uint32_t type, uint32_t* index) {
  uint32_t used = context->dataUsed == 0 ? 1 : context->dataUsed;
  if (used >= kMaxDescriptors) return SVC_NO_MEMORY;
  if (used >= context->dataCapacity || context->data == nullptr) {
    uint32_t capacity = context->dataCapacity + kDataStep;
    void* block = context->data;
    uint32_t status = SvcResizeMemory(capacity * static_cast<uint32_t>(sizeof(_tagSCR_DATA)), 0,
                                      kDataTag, &block);
    if (status != SVC_OK) return status;
    auto* data = static_cast<_tagSCR_DATA*>(block);
    std::memset(data + context->dataCapacity, 0, kDataStep * sizeof(_tagSCR_DATA));
    context->data = data;
    context->dataCapacity = capacity;
  }
  uint32_t offset = 0;
  uint32_t status = PrvPutStringConstant(context, name, &offset);
  if (status != SVC_OK) return status;
  context->data[used] = {};
  context->data[used].type = type;
  context->data[used].name = offset;
  context->dataUsed = used + 1;
  context->dataCount = context->dataUsed;
  *index = used;
  return SVC_OK;
}

uint32_t PrvAllocateSymbol(_tagSCR_CONTEXT* context, const char* name, uint32_t kind,
                           uint32_t address, _tagSCR_SYMBOL** symbol) {
  return PrvAllocateSymbolEx(context, name, "", kind, address, symbol);
}

uint32_t PrvAllocateSymbolEx(_tagSCR_CONTEXT* context, const char* name, const char* className,
                             uint32_t kind, uint32_t address, _tagSCR_SYMBOL** symbol) {
  _tagSCR_SYMBOL* made = nullptr;
  uint32_t status = NewSymbol(name, className, &made);
  if (status != SVC_OK) return status;
  made->kind = kind;
  made->address = address;
  made->scopeLevel = context->scopeLevel;
  status = SvcAddItemToStartOfList(&context->symbols, made);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(made));
    return status;
  }
  *symbol = made;
  return SVC_OK;
}

// The copy keeps the member's texts: a member stays registered while a context bound to it
// lives, and symbols never outlive their context.
uint32_t PrvAddLocalSymbol(_tagSCR_CONTEXT* context, const _tagSCR_MEMBER* member,
                           _tagSCR_SYMBOL** symbol) {
  uint32_t address = 0;
  if (member->type == SCR_MEMBER_NUMBER_CONSTANT || member->type == SCR_MEMBER_STRING_CONSTANT) {
    uint32_t status = ConstantDescriptor(context, member, &address);
    if (status != SVC_OK) return status;
  }
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(_tagSCR_SYMBOL), 0, kSymbolTag, &block);
  if (status != SVC_OK) return status;
  std::memset(block, 0, sizeof(_tagSCR_SYMBOL));
  auto* copy = static_cast<_tagSCR_SYMBOL*>(block);
  copy->kind = member->type;
  copy->flags = member->flags;
  copy->name = member->name;
  copy->className = member->className;
  copy->moduleName = member->moduleName;
  copy->argumentTypes = member->argumentTypes;
  copy->referenceMask = member->referenceMask;
  copy->minimumArguments = member->minimumArguments;
  copy->maximumArguments = member->maximumArguments;
  copy->propertyId = member->propertyId;
  copy->handler = member->handler;
  copy->address = address;
  status = SvcAddItemToEndOfList(&context->symbols, copy);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcReleaseMemory(copy));
    return status;
  }
  *symbol = copy;
  return SVC_OK;
}

uint32_t PrvFindSymbolEx(_tagSCR_CONTEXT* context, const char* moduleName, const char* name,
                         _tagSCR_SYMBOL** symbol) {
  *symbol = nullptr;
  for (SVC_LIST_ITEM* item = context->symbols.first; item != nullptr; item = item->next) {
    auto* candidate = reinterpret_cast<_tagSCR_SYMBOL*>(item);
    if (Matches(candidate->moduleName, candidate->name, moduleName, name)) {
      *symbol = candidate;
      return SVC_OK;
    }
  }
  for (SVC_LIST_ITEM* item = PrvGetModuleMemberList()->first; item != nullptr; item = item->next) {
    auto* member = reinterpret_cast<_tagSCR_MEMBER*>(item);
    if (Matches(member->moduleName, member->name, moduleName, name)) {
      return PrvAddLocalSymbol(context, member, symbol);
    }
  }
  return SCR_NO_MODULE_MEMBER;
}

uint32_t PrvFindSymbol(_tagSCR_CONTEXT* context, const char* name, _tagSCR_SYMBOL** symbol) {
  return PrvFindSymbolEx(context, nullptr, name, symbol);
}

void PrvReleaseSymbol(_tagSCR_CONTEXT* context, _tagSCR_SYMBOL* symbol) {
  SUP_IGNORE_STATUS(SvcRemoveItemFromList(&context->symbols, symbol));
  SUP_IGNORE_STATUS(SvcReleaseMemory(symbol));
}

void PrvIncScope(_tagSCR_CONTEXT* context) {
  ++context->scopeLevel;
}

void PrvDecScope(_tagSCR_CONTEXT* context) {
  if (context->scopeLevel > 0) --context->scopeLevel;
  SVC_LIST_ITEM* item = context->symbols.first;
  while (item != nullptr) {
    SVC_LIST_ITEM* next = item->next;
    auto* symbol = reinterpret_cast<_tagSCR_SYMBOL*>(item);
    if (symbol->scopeLevel > context->scopeLevel) PrvReleaseSymbol(context, symbol);
    item = next;
  }
}

// A map whose first entry has no text is a field map: that entry's value masks the field.
uint32_t SeMapToString(uint32_t value, const SCR_VALUE_MAP* map, const char** text) {
  if (map == nullptr || text == nullptr) return SVC_BAD_ARGUMENT;
  *text = "";
  const SCR_VALUE_MAP* entry = map;
  if (map->text == nullptr) {
    value &= map->value;
    ++entry;
  }
  for (; entry->text != nullptr; ++entry) {
    if (entry->value == value) {
      *text = entry->text;
      return SVC_OK;
    }
  }
  return SCR_NOT_IN_MAP;
}

uint32_t SeMapFromString(const char* text, const SCR_VALUE_MAP* map, uint32_t* value) {
  if (map == nullptr || text == nullptr || value == nullptr) return SVC_BAD_ARGUMENT;
  const bool field = map->text == nullptr;
  for (const SCR_VALUE_MAP* entry = field ? map + 1 : map; entry->text != nullptr; ++entry) {
    if (std::strcmp(entry->text, text) != 0) continue;
    *value = field ? (*value & ~map->value) | entry->value : entry->value;
    return SVC_OK;
  }
  return SCR_NOT_IN_MAP;
}
