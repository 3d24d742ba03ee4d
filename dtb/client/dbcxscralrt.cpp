// The script module and class "alrtObj": a script takes a snapshot of the catalog's open alerts
// through a "dtbConn" object, reads each alert's code, flags, time and objects, and answers an
// alert with a response it offers. Unattended scripts answer their own alerts this way.
#include <cstring>

#include "dbcxscr_int.h"
#include "dbcxscralrt_int.h"
#include "dbcxscrhost_int.h"
#include "dbcxsobj_int.h"
#include "dtb/object.h"
#include "scr/status.h"
#include "sup/status.h"

namespace {

// Slot 0 of the variants carries the object that a member or a class command works on.
ALRT_SCRIPT_OBJ* Self(_tagVariant* variants) {
  return static_cast<ALRT_SCRIPT_OBJ*>(variants[0].value.pointer);
}

// A count the engine cannot give reads as 0, so Use and AlertObject then behave as if no optional
// argument had been passed.
uint32_t Count(_tagSCR_CONTEXT* context) {
  uint32_t count = 0;
  return SeGetNumberOfParameters(context, &count) == SVC_OK ? count : 0;
}

// A missing connection, a failed query and a view of 0 all come back as the one status
// DTB_SCRIPT_NO_CONNECTION, and *view is written only on success. The view is asked for on every
// call and never kept in the object, so a later change of the connection's view is picked up.
uint32_t View(const ALRT_SCRIPT_OBJ* obj, SVC_HANDLE* view) {
  SVC_HANDLE held = 0;
  if (obj->connection == nullptr || PrvDtb_ConnView(obj->connection, &held) != SVC_OK || held == 0)
    return DTB_SCRIPT_NO_CONNECTION;
  *view = held;
  return SVC_OK;
}

// The connection's view and argument 0 as an index into the list.
uint32_t Entry(_tagSCR_CONTEXT* context, const ALRT_SCRIPT_OBJ* obj, SVC_HANDLE* view,
               uint32_t* index) {
  // The connection is checked before the argument, so without one even a bad index reports the
  // missing connection.
  uint32_t status = View(obj, view);
  int32_t number = 0;
  if (status == SVC_OK) status = SeGetNumberParameter(context, 0, &number);
  if (status != SVC_OK) return status;
  // The sign is tested before the cast, which would turn -1 into a huge index. With three alerts
  // listed, 0 to 2 pass and 3 is refused; an empty list refuses every index.
  if (number < 0 || static_cast<uint32_t>(number) >= obj->list.count) return SCR_BAD_ADDRESS;
  *index = static_cast<uint32_t>(number);
  return SVC_OK;
}

// Gives back the object's one reference and clears the pointer, so that a second call does
// nothing.
void Drop(_tagSCR_CONTEXT* context, ALRT_SCRIPT_OBJ* obj) {
  if (obj->connection != nullptr)
    SUP_IGNORE_STATUS(SeRemoveObjectReference(context, obj->connection));
  obj->connection = nullptr;
}

// Called without an argument it only detaches the object from its connection. Each failure returns
// before Drop, so the earlier connection then stays in place; the list is left as it was in either
// case.
uint32_t Use(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  ALRT_SCRIPT_OBJ* obj = Self(variants);
  _tagSCR_OBJECT* connection = nullptr;
  if (Count(context) > 0) {
    const uint32_t status = SeGetObjectParameter(context, 0, &connection);
    if (status != SVC_OK) return status;
    if (PrvDtb_AsConn(connection) == nullptr) return SCR_BAD_ADDRESS;
    // The new reference is taken before the old one is dropped. If the script passes the
    // connection already in use, its last reference could otherwise go away in between.
    SUP_IGNORE_STATUS(SeAddObjectReference(context, connection));
  }
  Drop(context, obj);
  obj->connection = connection;
  return SVC_OK;
}

// Fits PrvAlrt_Take to the walk's callback; user is the list that GenerateList hands to
// EntEnumAlerts.
uint32_t TakeAlert(SVC_HANDLE alert, const _tagDTBALERT_RQU* record, void* user) {
  return PrvAlrt_Take(static_cast<ALRT_LIST*>(user), alert, record);
}

uint32_t GenerateList(_tagSCR_CONTEXT*, _tagVariant* variants) {
  ALRT_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  const uint32_t status = View(obj, &view);
  if (status != SVC_OK) return status;
  // The list is emptied only once a view is at hand, so a call without a connection keeps the
  // previous snapshot. A walk that fails midway leaves the alerts taken so far and returns its own
  // status.
  obj->list.count = 0;
  // The walk ends with the catalog's "no more" (64): the whole list was taken.
  const uint32_t walked = EntEnumAlerts(view, nullptr, TakeAlert, &obj->list);
  return walked == SVC_NOT_FOUND ? uint32_t{SVC_OK} : walked;
}

// One body serves the code, flags and time members, with the field chosen at compile time. The
// value comes from the snapshot, yet a connection with a view is still required. Values from
// 0x80000000 up are passed on as negative numbers.
template <uint32_t ALRT_ENTRY::*field>
uint32_t EntryNumber(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const ALRT_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t index = 0;
  const uint32_t status = Entry(context, obj, &view, &index);
  if (status != SVC_OK) return status;
  return SeSetNumberResult(context, static_cast<int32_t>(obj->list.entries[index].*field));
}

// An object that cannot be read, an id naming none among them, writes the empty name and 0.
template <uint32_t object>
uint32_t AlertObject(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const ALRT_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t index = 0;
  uint32_t status = Entry(context, obj, &view, &index);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT record{};
  // The record is cleared again after a failed read, so nothing half filled reaches the script.
  if (EntGetObject(view, &obj->list.entries[index].objectIds[object], 0, &record) != SVC_OK)
    record = {};
  status = SeSetStringParameter(context, 1, record.name);
  // The class id is written only when the script passed a third argument to receive it.
  if (status == SVC_OK && Count(context) > 2)
    status = SeSetNumberParameter(context, 2, static_cast<int32_t>(record.classId));
  return status;
}

// Counts the alerts kept in the snapshot, at most 256 and without the internal ones, not those
// open at this moment.
uint32_t GetCount(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  const ALRT_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  const uint32_t status = View(obj, &view);
  return status != SVC_OK ? status
                          : SeSetNumberResult(context, static_cast<int32_t>(obj->list.count));
}

// The alert's current request decides: one answered already, or a response it does not offer,
// sends nothing and is no error.
uint32_t Respond(_tagSCR_CONTEXT* context, _tagVariant* variants) {
  ALRT_SCRIPT_OBJ* obj = Self(variants);
  SVC_HANDLE view = 0;
  uint32_t index = 0;
  uint32_t status = Entry(context, obj, &view, &index);
  int32_t response = 0;
  if (status == SVC_OK) status = SeGetNumberParameter(context, 1, &response);
  if (status != SVC_OK) return status;
  _tagDTBALERT_RQU current{};
  // The request is read afresh because the flags in the snapshot may be out of date: the alert can
  // have been answered since the list was taken.
  status = EntGetAlertRequest(view, obj->list.identities[index], &current);
  if (status != SVC_OK) return status;
  if ((current.flags & DTB_ALERT_ANSWERED) != 0) return SVC_OK;
  // The response is compared bit by bit with the flags, so a response of 0 matches nothing and
  // ends here.
  if ((current.flags & static_cast<uint32_t>(response)) == 0) return SVC_OK;
  DTBALERT_RPL reply{};
  reply.value = static_cast<uint32_t>(response);
  status = EntReplyToAlert(view, obj->list.identities[index], &reply);
  // Only the identity is cleared, and only after a reply that succeeded. The entry and the count
  // stay, so the indexes of the other alerts do not shift.
  if (status == SVC_OK) obj->list.identities[index] = 0;
  return status;
}

uint32_t AlrtClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  ALRT_SCRIPT_OBJ* obj = Self(variants);
  switch (command) {
    // The size goes out through slot 1 and includes the whole 256-entry list, which is part of the
    // object and not a block of its own.
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(ALRT_SCRIPT_OBJ);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      // A count of 0 already puts the entries out of reach, so they are not cleared.
      obj->list.count = 0;
      std::memset(obj->list.identities, 0, sizeof obj->list.identities);
      return SVC_OK;
    // The reference to the connection is the one thing the object has to give back.
    case SCR_CLASS_DESTRUCT:
      Drop(context, obj);
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

// The module keeps no state per session, so first use and end of run are merely accepted.
uint32_t AlrtSession(_tagSCR_CONTEXT*, uint32_t command, void*) {
  return command == SCR_SESSION_FIRST_USE || command == SCR_SESSION_END_OF_RUN
             ? SVC_OK
             : uint32_t{SVC_NOT_HANDLED};
}

using namespace dtb_members;

// The numbers after the argument kinds are the fewest and the most arguments allowed. Both list
// members run the same full retake, so indexes from before a refresh may name other alerts
// afterwards.
_tagSCR_MEMBER g_alrtMembers[] = {
    SeClassMethod("use", kErr, SeArguments(O), 0, 1, Use),
    SeClassMethod("generateAlertList", kErr, 0, 0, 0, GenerateList),
    SeClassMethod("refreshAlertList", kErr, 0, 0, 0, GenerateList),
    SeClassMethod("getAlertCode", kNum, SeArguments(N), 1, 1, EntryNumber<&ALRT_ENTRY::code>),
    SeClassMethod("getAlertFlags", kNum, SeArguments(N), 1, 1, EntryNumber<&ALRT_ENTRY::flags>),
    SeClassMethod("getAlertObject1", kErr, SeArguments(N, S, N), 2, 3, AlertObject<0>),
    SeClassMethod("getAlertObject2", kErr, SeArguments(N, S, N), 2, 3, AlertObject<1>),
    SeClassMethod("getAlertObject3", kErr, SeArguments(N, S, N), 2, 3, AlertObject<2>),
    SeClassMethod("getAlertTime", kNum, SeArguments(N), 1, 1, EntryNumber<&ALRT_ENTRY::time>),
    SeClassMethod("getAlertCount", kNum, 0, 0, 0, GetCount),
    SeClassMethod("respond", kErr, SeArguments(N, N), 2, 2, Respond),
    {},
};

// The same bits serve to test the result of getAlertFlags and, for the reply kinds, as the second
// argument of respond. A listed alert never shows AF_INTERNAL, because PrvAlrt_Take passes such
// alerts over.
_tagSCR_MEMBER g_alrtConstants[] = {
    SeNumberConstant("AF_OK", DTB_ALERT_CONTINUE),
    SeNumberConstant("AF_RETRY", DTB_ALERT_RETRY),
    SeNumberConstant("AF_CANCEL", DTB_ALERT_CANCEL),
    SeNumberConstant("AF_INFO", DTB_ALERT_INFORMATION),
    SeNumberConstant("AF_WARNING", DTB_ALERT_WARNING),
    SeNumberConstant("AF_ERROR", DTB_ALERT_ERROR),
    SeNumberConstant("AF_NEEDS_RESPONSE", DTB_ALERT_EXPECTS_REPLY),
    SeNumberConstant("AF_RESPONSE_AVAILABLE", DTB_ALERT_ANSWERED),
    SeNumberConstant("AF_INTERNAL", DTB_ALERT_SILENT),
    {},
};

// The module carries the constants and the class carries the members, both under one name.
_tagSCR_MODULE g_alrtModule = {{}, "alrtObj", AlrtSession, nullptr, 0};
_tagSCR_CLASS g_alrtClass = {{}, "alrtObj", AlrtClass, nullptr, {}};

}  // namespace

uint32_t PrvAlrt_Take(ALRT_LIST* list, SVC_HANDLE alert, const _tagDTBALERT_RQU* record) {
  if (list->count >= ALRT_LIST_ENTRIES || record == nullptr) return SVC_OK;
  if ((record->flags & DTB_ALERT_SILENT) != 0) return SVC_OK;
  ALRT_ENTRY& entry = list->entries[list->count];
  entry = {};
  entry.code = record->code;
  entry.flags = record->flags;
  for (uint32_t i = 0; i < ALRT_ENTRY_OBJECTS; ++i) entry.objectIds[i] = record->objectIds[i];
  entry.time = record->timeRaised;
  // The handle is stored at the same index as the entry, which does not hold it; Respond needs it
  // to reach the alert again.
  list->identities[list->count] = alert;
  ++list->count;
  return SVC_OK;
}

// If the class cannot be registered the module is taken out again, so a failure leaves neither
// behind.
uint32_t PrvAlrt_Init(void) {
  const uint32_t status = SeRegisterModule(&g_alrtModule, g_alrtConstants);
  if (status != SVC_OK) return status;
  const uint32_t registered = SeRegisterClass(&g_alrtClass, g_alrtMembers);
  if (registered != SVC_OK) SUP_IGNORE_STATUS(SeDeregisterModule(&g_alrtModule));
  return registered;
}

// Undoes PrvAlrt_Init in reverse order. Both steps run whatever the first returns, and the class's
// error is reported ahead of the module's.
uint32_t PrvAlrt_Deinit(void) {
  const uint32_t status = SeDeregisterClass(&g_alrtClass);
  const uint32_t module = SeDeregisterModule(&g_alrtModule);
  return status != SVC_OK ? status : module;
}
