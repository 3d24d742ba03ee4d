// The process-wide registries of host modules and classes: registration and deregistration,
// the lookups by name and the calls into module and class handlers.
#include "scr/status.h"
#include "scrregistry_int.h"
#include "scrsymbol_int.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr const char kNoOwner[] = "";

// One set for the whole process. It has no lock: registration happens at kernel start and stop
// and in a host program's start-up and shut-down, never while scripts run; compiles and runs
// only read it. Zero-filled, both lists are plain empty lists.
struct ScriptRegistry {
  _tagSCR_MODULE* slots[SCR_MODULE_SLOTS];
  SVC_LIST moduleMembers;
  SVC_LIST classes;
};

ScriptRegistry g_registry;

bool HasName(const _tagSCR_MEMBER* member) {
  return member->name != nullptr && member->name[0] != '\0';
}

bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && Utf8cmp(a, b) == 0;
}

uint32_t LowestFreeSlot() {
  uint32_t slot = 0;
  while (slot < SCR_MODULE_SLOTS && g_registry.slots[slot] != nullptr) ++slot;
  return slot;
}

// Member tables are plain lists: appending and unlinking cannot fail.
// A string constant keeps its text where other members have their class name: registration
// leaves that word alone.
bool KeepsTextAsClassName(const _tagSCR_MEMBER* member) {
  return member->type == SCR_MEMBER_STRING_CONSTANT;
}

void LinkMembers(SVC_LIST* list, _tagSCR_MEMBER* members, const char* className,
                 const char* moduleName) {
  for (_tagSCR_MEMBER* member = members; HasName(member); ++member) {
    if (!KeepsTextAsClassName(member)) member->className = className;
    member->moduleName = moduleName;
    SUP_IGNORE_STATUS(SvcAddItemToEndOfList(list, member));
  }
}

void UnlinkMembers(SVC_LIST* list, _tagSCR_MEMBER* members) {
  for (_tagSCR_MEMBER* member = members; HasName(member); ++member) {
    if (!KeepsTextAsClassName(member)) member->className = nullptr;
    member->moduleName = nullptr;
    SUP_IGNORE_STATUS(SvcRemoveItemFromList(list, member));
  }
}

}  // namespace

SVC_LIST* PrvGetModuleMemberList(void) {
  return &g_registry.moduleMembers;
}

// A module or class that already holds a table is registered: linking it again would corrupt
// the lists. A missing table could never be deregistered, so it is refused too.
uint32_t SeRegisterModule(_tagSCR_MODULE* module, _tagSCR_MEMBER* members) {
  if (module == nullptr || members == nullptr) return SVC_BAD_ARGUMENT;
  if (module->members != nullptr) return SVC_ALREADY_PRESENT;
  uint32_t slot = LowestFreeSlot();
  if (slot == SCR_MODULE_SLOTS) return SCR_NO_MODULE_SLOT;
  module->slot = slot;
  g_registry.slots[slot] = module;
  LinkMembers(&g_registry.moduleMembers, members, kNoOwner, module->name);
  module->members = members;
  return SVC_OK;
}

uint32_t SeDeregisterModule(_tagSCR_MODULE* module) {
  if (module == nullptr) return SVC_BAD_ARGUMENT;
  if (module->members == nullptr) return SVC_OK;
  UnlinkMembers(&g_registry.moduleMembers, module->members);
  if (module->slot < SCR_MODULE_SLOTS && g_registry.slots[module->slot] == module) {
    g_registry.slots[module->slot] = nullptr;
  }
  module->members = nullptr;
  return SVC_OK;
}

uint32_t SeRegisterClass(_tagSCR_CLASS* scriptClass, _tagSCR_MEMBER* members) {
  if (scriptClass == nullptr || members == nullptr) return SVC_BAD_ARGUMENT;
  if (scriptClass->members != nullptr) return SVC_ALREADY_PRESENT;
  uint32_t status = SvcAddItemToEndOfList(&g_registry.classes, scriptClass);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(SvcInitializeList(LIST_KIND_PLAIN, &scriptClass->memberList));
  LinkMembers(&scriptClass->memberList, members, scriptClass->name, kNoOwner);
  scriptClass->members = members;
  return SVC_OK;
}

uint32_t SeDeregisterClass(_tagSCR_CLASS* scriptClass) {
  if (scriptClass == nullptr) return SVC_BAD_ARGUMENT;
  if (scriptClass->members == nullptr) return SVC_OK;
  UnlinkMembers(&scriptClass->memberList, scriptClass->members);
  scriptClass->members = nullptr;
  return SvcRemoveItemFromList(&g_registry.classes, scriptClass);
}

uint32_t PrvFindModule(const char* name, _tagSCR_MODULE** module) {
  *module = nullptr;
  for (_tagSCR_MODULE* candidate : g_registry.slots) {
    if (candidate != nullptr && SameName(candidate->name, name)) {
      *module = candidate;
      return SVC_OK;
    }
  }
  return SCR_NO_MODULE;
}

uint32_t PrvFindClass(const char* name, _tagSCR_CLASS** scriptClass) {
  *scriptClass = nullptr;
  for (SVC_LIST_ITEM* item = g_registry.classes.first; item != nullptr; item = item->next) {
    auto* candidate = reinterpret_cast<_tagSCR_CLASS*>(item);
    if (SameName(candidate->name, name)) {
      *scriptClass = candidate;
      return SVC_OK;
    }
  }
  return SCR_NO_CLASS;
}

uint32_t PrvFindMember(_tagSCR_CONTEXT* context, const char* className, const char* memberName,
                       _tagSCR_SYMBOL** symbol) {
  *symbol = nullptr;
  _tagSCR_CLASS* scriptClass = nullptr;
  uint32_t status = PrvFindClass(className, &scriptClass);
  if (status != SVC_OK) return status;
  SVC_LIST_ITEM* item = scriptClass->memberList.first;
  for (; item != nullptr; item = item->next) {
    auto* member = reinterpret_cast<_tagSCR_MEMBER*>(item);
    if (SameName(member->name, memberName)) return PrvAddLocalSymbol(context, member, symbol);
  }
  return SCR_NO_MEMBER;
}

uint32_t PrvCallModule(_tagSCR_CONTEXT* context, uint32_t slot, uint32_t command) {
  if (slot >= SCR_MODULE_SLOTS || g_registry.slots[slot] == nullptr) return SCR_NO_MODULE;
  SCR_SESSION_HANDLER handler = g_registry.slots[slot]->sessionHandler;
  if (handler == nullptr) return SVC_NOT_HANDLED;
  return handler(context, command, context->moduleData[slot].bytes);
}

uint32_t PrvCallClass(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object, uint32_t command,
                      _tagVariant* variants) {
  if (object == nullptr || object->objectClass == nullptr) return SCR_NO_OBJECT;
  SCR_CLASS_HANDLER handler = object->objectClass->classHandler;
  if (handler == nullptr) return SVC_NOT_HANDLED;
  variants[0] = {};
  variants[0].type = SVC_VT_POINTER;
  variants[0].value.pointer = object;
  return handler(context, command, variants);
}
