// Context information of catalog objects (request GET_CONTEXT_INFO): the menu commands built
// from the class's handlers and pruned by the caller's rights, the object's and class's flags,
// the object's lock and the view; the classes that may be created inside the object and those
// that may hold it. Also the children check an object get asks for, for the client's tree.
#include <algorithm>

#include "dbsxfilter_int.h"
#include "dbsxins_int.h"
#include "dbsxlock_int.h"
#include "dbsxmenu_int.h"
#include "dbsxobjkey_int.h"
#include "dbsxpage_int.h"
#include "dbsxrec_int.h"
#include "dbsxwalk_int.h"
#include "sup/status.h"

namespace {

// The view kind whose menus offer the instance and task-band commands, and the one whose
// menus offer no editing.
constexpr uint32_t kKindWithInstances = 7;
constexpr uint32_t kKindWithoutEditing = 13;
constexpr uint32_t kTaskBandCommands[] = {0xFF8004, 0xFF8101, 0xFF8201};

// Class flags read here.
constexpr uint32_t kClassNoRename = 0x400;
constexpr uint32_t kClassNoMove = 0x200;
constexpr uint32_t kClassNoCopy = 0x800;
constexpr uint32_t kClassNoDelete = 0x1000 | 0x40000;
constexpr uint32_t kClassOfferedVirtual = 0x2000;
// Object flags read here.
constexpr uint32_t kObjectNoMove = 0x02;
constexpr uint32_t kObjectNoCopy = 0x04;
constexpr uint32_t kObjectNoDelete = 0x08;
constexpr uint32_t kObjectProtected = 0x10;
constexpr uint32_t kObjectNoPages = 0x80000;
// The child walk option that first loads a container's children from its host.
constexpr uint32_t kWalkLoadFromHost = 0x100;

bool Has(uint32_t word, uint32_t bits) {
  return (word & bits) == bits;
}
bool Lacks(uint32_t word, uint32_t bits) {
  return (word & bits) == 0;
}

// Packs into `out` the listed classes that have a descriptor and pass `keep`.
template <typename Keep>
void PackClasses(const uint32_t* listed, uint32_t count, uint32_t* out, Keep keep) {
  uint32_t packed = 0;
  for (uint32_t i = 0; i < count && packed < DTB_CTX_ENTRIES; ++i) {
    _tagDTBCLS* descriptor = nullptr;
    if (listed[i] == 0 || EntGetClass(listed[i], &descriptor) != SVC_OK) continue;
    if (keep(*descriptor)) out[packed++] = listed[i];
  }
}

// The classes a caller may create inside an object of the class, as the view offers them.
void CreatableClasses(const _tagDTBRQU* request, const _tagDTBCLS& descriptor, uint32_t* out) {
  const DTBFILTER* filter = request->pointer != nullptr ? &request->pointer->filter : nullptr;
  const bool virtualMode =
      filter != nullptr && (filter->filterFlags & DTB_FILTER_VIRTUAL_OBJECTS) != 0;
  PackClasses(descriptor.childClassIds, DTB_CLASS_CHILDREN, out, [&](const _tagDTBCLS& child) {
    if (filter != nullptr && DtbClsCheckClassFilter(filter, child.classId) != SVC_OK) return false;
    return virtualMode ? (child.flags & kClassOfferedVirtual) != 0
                       : (child.flags & DTB_CLASS_NOT_OFFERED) == 0;
  });
}

// The commands the caller's rights, the flags and the lock do not allow.
void PruneByRights(DTB_CONTEXT_CALL* call, uint32_t rights, uint32_t objectFlags,
                   uint32_t classFlags, bool locked) {
  const bool copy = Has(rights, DTB_RIGHT_BACKUP) && Lacks(objectFlags, kObjectNoCopy) &&
                    Lacks(classFlags, kClassNoCopy) && !locked;
  const struct {
    uint32_t command;
    bool keep;
  } rules[] = {
      {DTB_COMMAND_DELETE, Has(rights, DTB_RIGHT_DELETE) &&
                               Lacks(objectFlags, kObjectProtected | kObjectNoDelete) &&
                               Lacks(classFlags, kClassNoDelete) && !locked},
      {DTB_COMMAND_RENAME,
       Has(rights, DTB_RIGHT_MODIFY) && Lacks(classFlags, kClassNoRename) && !locked},
      {DTB_COMMAND_MOVE, Has(rights, DTB_RIGHT_MODIFY) && Lacks(objectFlags, kObjectNoMove) &&
                             Lacks(classFlags, kClassNoMove) && !locked},
      {DTB_COMMAND_COPY, copy},
      {DTB_COMMAND_CUT, copy && Lacks(objectFlags, kObjectNoDelete)},
      {DTB_COMMAND_PROPERTIES, Has(rights, DTB_RIGHT_VISIBLE)},
  };
  for (const auto& rule : rules) {
    if (!rule.keep) SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, rule.command));
  }
}

void PruneByView(DTB_CONTEXT_CALL* call) {
  const uint32_t kind = PrvContextViewKind(call->request);
  if (kind == kKindWithoutEditing) {
    for (uint32_t command = DTB_COMMAND_CUT; command <= DTB_COMMAND_MOVE; ++command)
      SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, command));
    SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, DTB_COMMAND_NEW));
  }
  if (kind != kKindWithInstances) {
    for (const uint32_t command : kTaskBandCommands)
      SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(call, command));
  }
  // A view's own command list keeps only what it names; entries cleared here leave gaps.
  if (call->request->pointer == nullptr) return;
  const uint32_t* allowed = call->request->pointer->filter.words;
  if (allowed[0] == 0) return;
  const uint32_t* end = allowed + DTB_CTX_ENTRIES;
  for (uint32_t i = 0; i < DTB_CTX_ENTRIES; ++i) {
    if (call->commands[i] != 0 && std::find(allowed, end, call->commands[i]) == end)
      call->commands[i] = 0;
  }
}

// The first child of the container in a walk with the options: 1 when there is one, 0 when
// there is none, else the walk's status as a failure.
uint32_t FirstChild(const _tagDTBRQU* request, const SVC_GUID* parent, uint32_t options,
                    _tagDTBOBJECT* child, bool* found) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t status = DtbClsGetFirstChildObject(request, 0, parent, options, child);
  *found = status == SVC_OK;
  return status == SVC_NOT_FOUND ? uint32_t{SVC_OK} : status;
}

}  // namespace

uint32_t PrvContextViewKind(const _tagDTBRQU* request) {
  return request->pointer != nullptr ? request->pointer->filter.viewType : 0;
}

uint32_t DtbClsAddContextMenuItem(DTB_CONTEXT_CALL* call, uint32_t command) {
  uint32_t* list = call->commands;
  if (command == 0 || std::find(list, list + DTB_CTX_ENTRIES, command) != list + DTB_CTX_ENTRIES)
    return SVC_OK;
  uint32_t* free = std::find(list, list + DTB_CTX_ENTRIES, 0u);
  if (free != list + DTB_CTX_ENTRIES) *free = command;
  return SVC_OK;
}

uint32_t DtbClsRemoveContextMenuItem(DTB_CONTEXT_CALL* call, uint32_t command) {
  uint32_t* list = call->commands;
  if (command == 0) return SVC_OK;
  uint32_t* at = std::find(list, list + DTB_CTX_ENTRIES, command);
  if (at == list + DTB_CTX_ENTRIES) return SVC_OK;
  *at = 0;
  // Every later entry in use moves down one place.
  for (uint32_t* next = at + 1; next != list + DTB_CTX_ENTRIES; ++next) {
    if (*next == 0) continue;
    *(next - 1) = *next;
    *next = 0;
  }
  return SVC_OK;
}

uint32_t PrvGetContextInfo_OBJ_PUR_ROOT(void* block) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(block);
  if (PrvContextViewKind(call->request) == kKindWithInstances &&
      DtbClsHasValidInstance(call->request, call->primary) == SVC_OK)
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_INSTANCES));
  for (uint32_t command = DTB_COMMAND_CUT; command <= DTB_COMMAND_MOVE; ++command)
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
  return SVC_OK;
}

uint32_t DtbClsGetContextInfo(const _tagDTBRQU* request, const SVC_GUID* objectId,
                              _tagDTBCTX* context) {
  if (request == nullptr || objectId == nullptr || context == nullptr) return SVC_BAD_ARGUMENT;
  *context = _tagDTBCTX{};
  SVC_GUID id = *objectId;
  DTBOBJ_PRI primary{};
  uint32_t rights = 0;
  uint32_t status =
      PrvReadTargetCheckRights(request, &id, DTB_RIGHT_VISIBLE, true, &primary, &rights);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT object{};
  status = DtbClsGetObject(request, &id, 0, &object);
  if (status != SVC_OK) return status;
  _tagDTBCLS* descriptor = nullptr;
  status = EntGetClass(primary.classId, &descriptor);
  if (status != SVC_OK) return status;

  CreatableClasses(request, *descriptor, context->childClassIds);
  PackClasses(descriptor->parentClassIds, DTB_CLASS_PARENTS, context->parentClassIds,
              [](const _tagDTBCLS&) { return true; });

  DTB_CONTEXT_CALL call{request, descriptor, &id, &object, context->commandIds, &primary, rights};
  if ((rights & DTB_RIGHT_CREATE) != 0 && context->childClassIds[0] != 0)
    SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(&call, DTB_COMMAND_NEW));
  else
    SUP_IGNORE_STATUS(DtbClsRemoveContextMenuItem(&call, DTB_COMMAND_NEW));
  const DTB_CLASS_OPERATION handler = descriptor->GetContextInfo != nullptr
                                          ? descriptor->GetContextInfo
                                          : PrvGetContextInfo_OBJ_PUR_ROOT;
  status = handler(&call);
  if (status != SVC_OK) return status;

  // The object record, not the primary: a class handler may have set the flag in it.
  if ((object.flags & kObjectNoPages) == 0) {
    DTBPAGE pages{};
    if (DtbClsGetPages(request, &id, &pages) == SVC_OK && pages.count != 0)
      SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(&call, DTB_COMMAND_PROPERTIES));
  }
  // A lock state that cannot be read keeps the editing commands out, as a lock would.
  uint32_t locked = 0;
  if (DtbClsGetObjectLock(request, &id, &locked, 0, nullptr, 0, nullptr) != SVC_OK) locked = 1;
  PruneByRights(&call, rights, primary.flags, descriptor->flags, locked != 0);
  PruneByView(&call);
  return SVC_OK;
}

uint32_t LclCheckForChildren(const DTB_GET_CALL* call, const _tagDTBCLS* descriptor,
                             _tagDTBOBJECT* object) {
  if ((object->flags & DTB_OBJECT_FLAG_CONTAINER) == 0) return SVC_OK;
  if ((call->options & DTB_GET_CHILDREN_IF_CONTAINERS) != 0 &&
      (descriptor->flags & DTB_CLASS_HOLDS_CONTAINERS) == 0)
    return SVC_OK;
  const _tagDTBRQU* request = call->request;
  uint32_t status = DtbClsPushPosition(request, nullptr);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT child{};
  bool found = false;
  status = FirstChild(request, call->targetId, 0, &child, &found);
  if (status == SVC_OK && found && (child.flags & DTB_OBJECT_FLAG_CONTAINER) != 0) {
    object->imageFlags |= DTB_CHILD_INFO_HAS_CHILD | DTB_CHILD_INFO_CHILD_CONTAINER;
  } else if (status == SVC_OK) {
    status = FirstChild(request, call->targetId, kWalkLoadFromHost, &child, &found);
    if (status == SVC_OK && found) {
      object->imageFlags |= DTB_CHILD_INFO_HAS_CHILD;
      if ((child.flags & DTB_OBJECT_FLAG_CONTAINER) != 0)
        object->imageFlags |= DTB_CHILD_INFO_CHILD_CONTAINER;
    }
  }
  const uint32_t popped = DtbClsPopPosition(request, nullptr);
  return status != SVC_OK ? status : popped;
}

uint32_t PrvRpl_DTB_GET_CONTEXT_INFO(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                     uint8_t* packet) {
  return PrvServeObjectRecord<_tagDTBCTX>(connection, length, packet, DTB_CTX_BYTES,
                                          DtbClsGetContextInfo, DtbClsPut_DTBCTX);
}
