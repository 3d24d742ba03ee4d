// Server class wiring: the engine's handlers go into the slots of the classes that have server
// behaviour of their own, then the class library fills every other slot from the class's base.
// Each (class, slot) pair of the table has a handler of its own; until its class's own handling
// is served, a handler passes the call to its base class, so every class ends in the root's.
#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "dbsx_int.h"
#include "dbsxclass_int.h"
#include "dbsxcls_int.h"
#include "dbsxcopy_int.h"
#include "dbsxctl_int.h"
#include "dbsxdel_int.h"
#include "dbsxdrive_int.h"
#include "dbsxelem_int.h"
#include "dbsxjob_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxload_int.h"
#include "dbsxlock_int.h"
#include "dbsxmedia_int.h"
#include "dbsxmenu_int.h"
#include "dbsxmove_int.h"
#include "dbsxnetcls_int.h"
#include "dbsxpage_int.h"
#include "dbsxreg_int.h"
#include "dbsxroot_int.h"
#include "dbsxsmall_int.h"
#include "dbsxstore_int.h"
#include "dbsxtsk_int.h"
#include "dbsxuser_int.h"
#include "dbsxvld_int.h"
#include "dtb/class.h"
#include "sup/status.h"

namespace {

using namespace dtb_slot;

// Turns a slot index into its bit, so that one 32-bit word can hold the set of slots a class
// wires. Slot 3, for example, gives 8. The index must stay below 32, since a shift by the full
// width of the type is undefined.
constexpr uint32_t S(Slot slot) {
  return 1u << slot;
}
// One bit for each slot: with 4 slots this would be 0xF. SLOT_COUNT has to stay below 32. A larger
// count would not compile here, because an undefined shift is not allowed in a constant
// expression.
constexpr uint32_t kAllSlots = (1u << SLOT_COUNT) - 1;

// A row's position in kWiring matters as well as its content. The same number is the Row argument
// of its pending handlers and the first index into kHandlers, and both are derived from this
// table, so rows can be added or moved without touching the code below.
struct WiringRow {
  uint32_t classId;
  // A mask of S() bits. A slot whose bit is missing is left alone by the first pass of
  // PrvInitServerClasses, which leaves it to be filled from the base class.
  uint32_t slots;
};

// In the order the engine sets them.
constexpr WiringRow kWiring[] = {
    {OBJ_PUR_ROOT, kAllSlots},
    {OBJ_DRV_DATASTREAM, S(REGISTER_OBJECT)},
    {OBJ_PUR_VIRTUAL, S(ADD_OBJECT) | S(RENAME_OBJECT) | S(GET_OBJECT)},
    {OBJ_PUR_TASK, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                       S(ADD_OBJECT) | S(GET_OBJECT) | S(RENAME_OBJECT) | S(DELETE_OBJECT) |
                       S(DELETE_LINK) | S(CONTROL_OBJECT) | S(MOVE_OBJECT) | S(COPY_OBJECT) |
                       S(LOCK_UNLOCK_OBJECT)},
    {OBJ_PUR_JOB, S(GET_OBJECT) | S(CONTROL_OBJECT)},
    {OBJ_PRINTER, S(GET_PAGES) | S(PUT_PROPERTY)},
    {OBJ_SCRIPT,
     S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(ADD_OBJECT)},
    {OBJ_REPORT,
     S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(ADD_OBJECT)},
    {CNT_JOB_BACKUP,
     S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(ADD_OBJECT)},
    {OBJ_PUR_BVR_JOB,
     S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(GET_OBJECT) | S(CONTROL_OBJECT)},
    {OBJ_PUR_ELEMENT_JOB, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                              S(ADD_OBJECT) | S(GET_OBJECT) | S(CONTROL_OBJECT)},
    {CNT_JOB_COPY,
     S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(GET_OBJECT) | S(CONTROL_OBJECT)},
    {CNT_ROOT, S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY)},
    {OBJ_JOB_OF_JOBS, S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(CONTROL_OBJECT)},
    {CNT_WORKGROUP, S(GET_CONTEXT_INFO) | S(GET_PAGES)},
    {OBJ_COMMAND, S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) | S(ADD_OBJECT) | S(GET_OBJECT)},
    {OBJ_PUR_DRIVER, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(PUT_PROPERTY) | S(GET_OBJECT) |
                         S(DELETE_OBJECT) | S(CONTROL_OBJECT) | S(REGISTER_OBJECT)},
    {OBJ_DRV_ENCRYPTION, S(GET_CONTEXT_INFO) | S(ADD_OBJECT) | S(REGISTER_OBJECT)},
    {CNT_DEVICES, S(GET_CONTEXT_INFO)},
    {CNT_DRV_MACHINE, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                          S(ADD_OBJECT) | S(GET_OBJECT) | S(CONTROL_OBJECT) | S(LOAD_OBJECT) |
                          S(REGISTER_OBJECT) | S(DEREGISTER_OBJECT)},
    {CNT_PUR_ELEMENT_LDR, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                              S(ADD_OBJECT) | S(GET_OBJECT) | S(CONTROL_OBJECT) |
                              S(REGISTER_OBJECT) | S(DEREGISTER_OBJECT) | S(END_REGISTRATION)},
    {OBJ_PUR_ELEMENT_DEV, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                              S(ADD_OBJECT) | S(GET_OBJECT) | S(CONTROL_OBJECT) |
                              S(REGISTER_OBJECT) | S(DEREGISTER_OBJECT)},
    {OBJ_PHY_REMOVABLE, S(GET_CONTEXT_INFO)},
    {OBJ_PUR_ELEMENT_STR, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                              S(GET_OBJECT) | S(CONTROL_OBJECT)},
    {CNT_VIR_LOADER, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                         S(ADD_OBJECT) | S(GET_OBJECT) | S(DELETE_OBJECT) | S(CONTROL_OBJECT)},
    {OBJ_MEDIA, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                    S(ADD_OBJECT) | S(GET_OBJECT) | S(DELETE_OBJECT) | S(CONTROL_OBJECT)},
    {OBJ_PUR_STORAGE, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                          S(ADD_OBJECT) | S(GET_OBJECT) | S(LOAD_OBJECT)},
    {CNT_PUR_STORAGE, S(LOAD_OBJECT)},
    {OBJ_VAM, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY)},
    {OBJ_USER, S(GET_CONTEXT_INFO) | S(GET_PAGES) | S(GET_PROPERTY) | S(PUT_PROPERTY) |
                   S(ADD_OBJECT) | S(RENAME_OBJECT) | S(DELETE_OBJECT)},
    {OBJ_GROUP, S(GET_PAGES) | S(PUT_PROPERTY) | S(ADD_OBJECT) | S(RENAME_OBJECT)},
    {CNT_USER, S(GET_CONTEXT_INFO) | S(DELETE_OBJECT)},
    {CNT_ACTION_MEDIA, S(GET_OBJECT)},
    {CNT_NETWORK, S(GET_CONTEXT_INFO)},
};
// Counted from the table itself, so kHandlers and the start-up loop grow with it when a row is
// added.
constexpr uint32_t kRows = sizeof kWiring / sizeof kWiring[0];

// The class's own handling of this slot is not served yet: the class acts as its base does.
template <uint32_t Row, uint32_t SlotIndex>
uint32_t PendingOperation(void* call) {
  // A handler receives only the call block, which does not say through which class's slot it was
  // reached. The class and slot are therefore fixed at compile time by the template arguments, and
  // each pair needs an instance of its own. The one for row 12 and GET_PAGES, for example, calls
  // the base of CNT_ROOT.
  return PrvCallBaseClass(kWiring[Row].classId, static_cast<Slot>(SlotIndex), call);
}

// The class handlers that the engine serves, each set into its class's slot over the pending
// one; the root class's come first, since every class ends in them.
struct ClassHandler {
  // Looked up by id at start-up. Unlike a WiringRow, an entry names a single slot, so a class
  // appears once for each slot that it handles itself.
  uint32_t classId;
  // Set whether or not the class's kWiring row has this slot's bit, since the second pass does not
  // read the masks.
  Slot slot;
  // The signature takes an untyped block that the handler casts to the call structure of its slot;
  // a GET_PAGES handler, for instance, casts it to DTB_PAGES_CALL. The compiler cannot notice a
  // handler entered under the wrong slot, which would then read the block as the wrong structure.
  DTB_CLASS_OPERATION handler;
};
// A pair that kWiring marks but this table lacks keeps its pending handler: GET_PROPERTY of
// OBJ_SCRIPT is one, so such a call goes on to the base class. Adding the handler here is enough
// to replace it. The entries are applied from top to bottom, so if a pair were listed twice the
// later entry would stay.
constexpr ClassHandler kClassHandlers[] = {
    {OBJ_PUR_ROOT, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, GET_PROPERTY, PrvGetProperty_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, PUT_PROPERTY, PrvPutProperty_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, ADD_OBJECT, PrvAddObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, GET_OBJECT, PrvGetObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, UPDATE_OBJECT, PrvUpdateObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, RENAME_OBJECT, PrvRenameObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, GET_PAGES, PrvGetPages_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, LOCK_UNLOCK_OBJECT, PrvLockUnlockObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, DELETE_OBJECT, PrvDeleteObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, DELETE_LINK, PrvDeleteLink_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, DELETE_PROPERTY, PrvDeleteProperty_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, MOVE_OBJECT, PrvMoveObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, COPY_OBJECT, PrvCopyObject_OBJ_PUR_ROOT},
    {OBJ_PUR_ROOT, LOAD_OBJECT, PrvLoadObject_OBJ_PUR_ROOT},
    {OBJ_PUR_VIRTUAL, ADD_OBJECT, PrvAddObject_OBJ_PUR_VIRTUAL},
    {OBJ_PUR_VIRTUAL, RENAME_OBJECT, PrvRenameObject_OBJ_PUR_VIRTUAL},
    {OBJ_PUR_VIRTUAL, GET_OBJECT, PrvGetObject_OBJ_PUR_VIRTUAL},
    {CNT_ROOT, GET_PAGES, PrvGetPages_CNT_ROOT},
    {CNT_ROOT, GET_PROPERTY, PrvGetProperty_CNT_ROOT},
    {CNT_ROOT, PUT_PROPERTY, PrvPutProperty_CNT_ROOT},
    {OBJ_PUR_STORAGE, ADD_OBJECT, PrvAddObject_OBJ_PUR_STORAGE},
    {OBJ_PUR_STORAGE, GET_OBJECT, PrvGetObject_OBJ_PUR_STORAGE},
    {OBJ_PUR_STORAGE, PUT_PROPERTY, PrvPutProperty_OBJ_PUR_STORAGE},
    {OBJ_PUR_STORAGE, GET_PROPERTY, PrvGetProperty_OBJ_PUR_STORAGE},
    {OBJ_PUR_STORAGE, GET_PAGES, PrvGetPages_OBJ_PUR_STORAGE},
    {OBJ_PUR_STORAGE, LOAD_OBJECT, PrvLoadObject_OBJ_PUR_STORAGE},
    {CNT_PUR_STORAGE, LOAD_OBJECT, PrvLoadObject_CNT_PUR_STORAGE},
    {OBJ_SCRIPT, GET_PAGES, PrvGetPages_OBJ_SCRIPT},
    {OBJ_SCRIPT, PUT_PROPERTY, PrvPutProperty_OBJ_SCRIPT},
    {OBJ_REPORT, GET_PAGES, PrvGetPages_OBJ_REPORT},
    {OBJ_REPORT, PUT_PROPERTY, PrvPutProperty_OBJ_REPORT},
    {OBJ_PRINTER, GET_PAGES, PrvGetPages_OBJ_PRINTER},
    {OBJ_PRINTER, PUT_PROPERTY, PrvPutProperty_OBJ_PRINTER},
    {OBJ_USER, GET_PROPERTY, PrvGetProperty_OBJ_USER},
    {OBJ_USER, PUT_PROPERTY, PrvPutProperty_OBJ_USER},
    {OBJ_USER, ADD_OBJECT, PrvAddObject_OBJ_USER},
    {OBJ_USER, RENAME_OBJECT, PrvRenameObject_OBJ_USER},
    {OBJ_USER, DELETE_OBJECT, PrvDeleteObject_OBJ_USER},
    {OBJ_USER, GET_PAGES, PrvGetPages_OBJ_USER},
    {OBJ_GROUP, GET_PAGES, PrvGetPages_OBJ_GROUP},
    {CNT_USER, DELETE_OBJECT, PrvDeleteObject_CNT_USER},
    {OBJ_GROUP, PUT_PROPERTY, PrvPutProperty_OBJ_GROUP},
    {OBJ_GROUP, ADD_OBJECT, PrvAddObject_OBJ_GROUP},
    {OBJ_GROUP, RENAME_OBJECT, PrvRenameObject_OBJ_GROUP},
    {OBJ_PUR_TASK, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, GET_OBJECT, PrvGetObject_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, ADD_OBJECT, PrvAddObject_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, DELETE_OBJECT, PrvDeleteObject_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, GET_PROPERTY, PrvGetProperty_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, PUT_PROPERTY, PrvPutProperty_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, GET_PAGES, PrvGetPages_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, DELETE_LINK, PrvDeleteLink_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, COPY_OBJECT, PrvCopyObject_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, MOVE_OBJECT, PrvMoveObject_OBJ_PUR_TASK},
    {OBJ_PUR_TASK, LOCK_UNLOCK_OBJECT, PrvLockUnlockObject_OBJ_PUR_TASK},
    {OBJ_PUR_JOB, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_JOB},
    {OBJ_PUR_JOB, GET_OBJECT, PrvGetObject_OBJ_PUR_JOB},
    {OBJ_PUR_ELEMENT_JOB, GET_OBJECT, PrvGetObject_OBJ_PUR_ELEMENT_JOB},
    {OBJ_PUR_BVR_JOB, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_BVR_JOB},
    {OBJ_PUR_ELEMENT_JOB, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_ELEMENT_JOB},
    {OBJ_PUR_BVR_JOB, GET_PAGES, PrvGetPages_OBJ_PUR_BVR_JOB},
    {OBJ_PUR_BVR_JOB, GET_PROPERTY, PrvGetProperty_OBJ_PUR_BVR_JOB},
    {OBJ_PUR_BVR_JOB, PUT_PROPERTY, PrvPutProperty_OBJ_PUR_BVR_JOB},
    {CNT_JOB_BACKUP, GET_PAGES, PrvGetPages_CNT_JOB_BACKUP},
    {CNT_JOB_BACKUP, ADD_OBJECT, PrvAddObject_CNT_JOB_BACKUP},
    {CNT_JOB_BACKUP, GET_PROPERTY, PrvGetProperty_CNT_JOB_BACKUP},
    {CNT_JOB_BACKUP, PUT_PROPERTY, PrvPutProperty_CNT_JOB_BACKUP},
    {CNT_JOB_COPY, GET_OBJECT, PrvGetObject_CNT_JOB_COPY},
    {CNT_JOB_COPY, GET_PAGES, PrvGetPages_CNT_JOB_COPY},
    {CNT_JOB_COPY, GET_PROPERTY, PrvGetProperty_CNT_JOB_COPY},
    {CNT_JOB_COPY, PUT_PROPERTY, PrvPutProperty_CNT_JOB_COPY},
    {CNT_JOB_COPY, CONTROL_OBJECT, PrvControlObject_CNT_JOB_COPY},
    {OBJ_PUR_ELEMENT_JOB, GET_PAGES, PrvGetPages_OBJ_PUR_ELEMENT_JOB},
    {OBJ_PUR_ELEMENT_JOB, GET_PROPERTY, PrvGetProperty_OBJ_PUR_ELEMENT_JOB},
    {OBJ_COMMAND, GET_PAGES, PrvGetPages_OBJ_COMMAND},
    {OBJ_COMMAND, GET_PROPERTY, PrvGetProperty_OBJ_COMMAND},
    {OBJ_COMMAND, PUT_PROPERTY, PrvPutProperty_OBJ_COMMAND},
    {OBJ_COMMAND, ADD_OBJECT, PrvAddObject_OBJ_COMMAND},
    {OBJ_COMMAND, GET_OBJECT, PrvGetObject_OBJ_COMMAND},
    {OBJ_VAM, GET_PAGES, PrvGetPages_OBJ_VAM},
    {OBJ_VAM, GET_PROPERTY, PrvGetProperty_OBJ_VAM},
    {OBJ_JOB_OF_JOBS, GET_PAGES, PrvGetPages_OBJ_JOB_OF_JOBS},
    {OBJ_JOB_OF_JOBS, GET_PROPERTY, PrvGetProperty_OBJ_JOB_OF_JOBS},
    {OBJ_JOB_OF_JOBS, CONTROL_OBJECT, PrvControlObject_OBJ_JOB_OF_JOBS},
    {OBJ_PUR_TASK, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_TASK},
    {CNT_JOB_BACKUP, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_JOB_BACKUP},
    {OBJ_PUR_ELEMENT_JOB, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_ELEMENT_JOB},
    {OBJ_USER, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_USER},
    {CNT_USER, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_USER},
    {OBJ_PUR_STORAGE, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_STORAGE},
    {OBJ_SCRIPT, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_SCRIPT},
    {OBJ_REPORT, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_REPORT},
    {OBJ_VAM, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_VAM},
    {OBJ_MEDIA, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_MEDIA},
    {OBJ_MEDIA, GET_PAGES, PrvGetPages_OBJ_MEDIA},
    {OBJ_MEDIA, GET_PROPERTY, PrvGetProperty_OBJ_MEDIA},
    {OBJ_MEDIA, PUT_PROPERTY, PrvPutProperty_OBJ_MEDIA},
    {OBJ_MEDIA, ADD_OBJECT, PrvAddObject_OBJ_MEDIA},
    {OBJ_MEDIA, GET_OBJECT, PrvGetObject_OBJ_MEDIA},
    {OBJ_MEDIA, DELETE_OBJECT, PrvDeleteObject_OBJ_MEDIA},
    {OBJ_MEDIA, CONTROL_OBJECT, PrvControlObject_OBJ_MEDIA},
    {OBJ_PUR_ELEMENT_DEV, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, GET_PAGES, PrvGetPages_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, GET_OBJECT, PrvGetObject_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, GET_PROPERTY, PrvGetProperty_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, PUT_PROPERTY, PrvPutProperty_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, REGISTER_OBJECT, PrvRegisterObject_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, DEREGISTER_OBJECT, PrvDeregisterObject_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, ADD_OBJECT, PrvAddObject_OBJ_PUR_ELEMENT_DEV},
    {OBJ_PUR_ELEMENT_DEV, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_ELEMENT_DEV},
    {CNT_VIR_LOADER, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_VIR_LOADER},
    {CNT_VIR_LOADER, ADD_OBJECT, PrvAddObject_CNT_VIR_LOADER},
    {CNT_VIR_LOADER, DELETE_OBJECT, PrvDeleteObject_CNT_VIR_LOADER},
    {CNT_VIR_LOADER, CONTROL_OBJECT, PrvControlObject_CNT_VIR_LOADER},
    {CNT_VIR_LOADER, GET_PAGES, PrvGetPages_CNT_VIR_LOADER},
    {CNT_VIR_LOADER, GET_PROPERTY, PrvGetProperty_CNT_VIR_LOADER},
    {CNT_VIR_LOADER, PUT_PROPERTY, PrvPutProperty_CNT_VIR_LOADER},
    {CNT_NETWORK, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_NETWORK},
    {CNT_WORKGROUP, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_WORKGROUP},
    {CNT_WORKGROUP, GET_PAGES, PrvGetPages_CNT_WORKGROUP},
    {CNT_DEVICES, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_DEVICES},
    {CNT_ACTION_MEDIA, GET_OBJECT, PrvGetObject_CNT_ACTION_MEDIA},
    {CNT_DRV_MACHINE, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_DRV_MACHINE},
    {OBJ_PHY_REMOVABLE, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PHY_REMOVABLE},
    {OBJ_PUR_DRIVER, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_DRIVER},
    {OBJ_PUR_DRIVER, GET_PAGES, PrvGetPages_OBJ_PUR_DRIVER},
    {OBJ_PUR_DRIVER, GET_OBJECT, PrvGetObject_OBJ_PUR_DRIVER},
    {OBJ_PUR_DRIVER, DELETE_OBJECT, PrvDeleteObject_OBJ_PUR_DRIVER},
    {OBJ_PUR_DRIVER, REGISTER_OBJECT, PrvRegisterObject_OBJ_PUR_DRIVER},
    {OBJ_PUR_DRIVER, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_DRIVER},
    {OBJ_DRV_DATASTREAM, REGISTER_OBJECT, PrvRegisterObject_OBJ_DRV_DATASTREAM},
    {CNT_DRV_MACHINE, REGISTER_OBJECT, PrvRegisterObject_CNT_DRV_MACHINE},
    {CNT_DRV_MACHINE, DEREGISTER_OBJECT, PrvDeregisterObject_CNT_DRV_MACHINE},
    {CNT_DRV_MACHINE, GET_OBJECT, PrvGetObject_CNT_DRV_MACHINE},
    {CNT_DRV_MACHINE, GET_PAGES, PrvGetPages_CNT_DRV_MACHINE},
    {CNT_DRV_MACHINE, ADD_OBJECT, PrvAddObject_CNT_DRV_MACHINE},
    {CNT_DRV_MACHINE, PUT_PROPERTY, PrvPutProperty_CNT_DRV_MACHINE},
    {CNT_DRV_MACHINE, CONTROL_OBJECT, PrvControlObject_CNT_DRV_MACHINE},
    // A machine is filled from its host like a storage container: its agents' top containers.
    {CNT_DRV_MACHINE, LOAD_OBJECT, PrvLoadObject_CNT_PUR_STORAGE},
    {OBJ_PUR_ELEMENT_STR, GET_CONTEXT_INFO, PrvGetContextInfo_OBJ_PUR_ELEMENT_STR},
    {OBJ_PUR_ELEMENT_STR, GET_PAGES, PrvGetPages_OBJ_PUR_ELEMENT_STR},
    {OBJ_PUR_ELEMENT_STR, GET_OBJECT, PrvGetObject_OBJ_PUR_ELEMENT_STR},
    {OBJ_PUR_ELEMENT_STR, GET_PROPERTY, PrvGetProperty_OBJ_PUR_ELEMENT_STR},
    {OBJ_PUR_ELEMENT_STR, PUT_PROPERTY, PrvPutProperty_OBJ_PUR_ELEMENT_STR},
    {OBJ_PUR_ELEMENT_STR, CONTROL_OBJECT, PrvControlObject_OBJ_PUR_ELEMENT_STR},
    {CNT_PUR_ELEMENT_LDR, GET_CONTEXT_INFO, PrvGetContextInfo_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, GET_PAGES, PrvGetPages_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, GET_PROPERTY, PrvGetProperty_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, PUT_PROPERTY, PrvPutProperty_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, ADD_OBJECT, PrvAddObject_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, GET_OBJECT, PrvGetObject_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, CONTROL_OBJECT, PrvControlObject_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, REGISTER_OBJECT, PrvRegisterObject_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, DEREGISTER_OBJECT, PrvDeregisterObject_CNT_PUR_ELEMENT_LDR},
    {CNT_PUR_ELEMENT_LDR, END_REGISTRATION, PrvEndRegistration_CNT_PUR_ELEMENT_LDR},
};

// Builds the pending handlers of one row, with the slot number as the array index. It covers every
// slot, including those that the row's mask leaves out; the mask is applied only when the handlers
// are set into a descriptor.
template <uint32_t Row, size_t... Slots>
constexpr std::array<DTB_CLASS_OPERATION, SLOT_COUNT> RowHandlers(std::index_sequence<Slots...>) {
  // The pack expands to one instance per slot. For row 1 the list is PendingOperation<1, 0>,
  // PendingOperation<1, 1> and so on up to SLOT_COUNT - 1. The cast is needed because an index
  // sequence carries size_t values while the handler template takes uint32_t.
  return {PendingOperation<Row, static_cast<uint32_t>(Slots)>...};
}

// Does for the rows what RowHandlers does for the slots, so the result is a table indexed first by
// kWiring row and then by slot.
template <size_t... Rows>
constexpr std::array<std::array<DTB_CLASS_OPERATION, SLOT_COUNT>, kRows> MakeHandlers(
    std::index_sequence<Rows...>) {
  // The row is given explicitly, while the slot numbers are deduced from the type of the sequence
  // passed as argument. That object holds no data; it only carries 0 to SLOT_COUNT - 1 into the
  // call.
  return {RowHandlers<static_cast<uint32_t>(Rows)>(std::make_index_sequence<SLOT_COUNT>())...};
}

// Built at compile time, so it is ready before any start-up code runs. Start-up takes the pending
// handlers from it, and shut-down uses it again to recognise them.
constexpr auto kHandlers = MakeHandlers(std::make_index_sequence<kRows>());

}  // namespace

// Works in three steps whose order matters. The pending handlers go in first, the served handlers
// then replace some of them, and the class library completes the remaining slots last. With the
// first two steps swapped, the pending handlers would overwrite the served ones. The result is
// always SVC_OK, so a class that could not be wired does not show in it.
uint32_t PrvInitServerClasses() {
  for (uint32_t row = 0; row < kRows; ++row) {
    // Cleared for each row, so that a pointer from the row before can never be used for this one.
    _tagDTBCLS* descriptor = nullptr;
    // A class for which the library gives no descriptor is passed over, and the rows after it are
    // still wired.
    if (EntGetClass(kWiring[row].classId, &descriptor) != SVC_OK) continue;
    for (uint32_t slot = 0; slot < SLOT_COUNT; ++slot) {
      // Only the marked slots are written. For CNT_USER these are GET_CONTEXT_INFO and
      // DELETE_OBJECT; its other slots keep what they hold until EntAdjustClasses runs.
      if ((kWiring[row].slots & S(static_cast<Slot>(slot))) == 0) continue;
      // PrvClassSlot gives a pointer to a member of the descriptor type, not an address, so it has
      // to be applied to a descriptor with ->* to reach the actual field. The shut-down code
      // reaches the slots in the same way.
      descriptor->*PrvClassSlot(static_cast<Slot>(slot)) = kHandlers[row][slot];
    }
  }
  // The second pass puts the served handlers over the pending ones. For CNT_ROOT and GET_PAGES,
  // the first pass stored the pending instance of row 12, and this one replaces it with
  // PrvGetPages_CNT_ROOT.
  for (const ClassHandler& entry : kClassHandlers) {
    // An entry whose class has no descriptor is skipped, as in the first pass.
    if (_tagDTBCLS* descriptor = EntGetClassEx(entry.classId))
      descriptor->*PrvClassSlot(entry.slot) = entry.handler;
  }
  // Has to come after both passes, because it copies slots from base classes into derived ones.
  // Run earlier, it could hand down a pending handler that is replaced in the base only
  // afterwards. Its status is dropped on purpose.
  SUP_IGNORE_STATUS(EntAdjustClasses());
  return SVC_OK;
}

// Every slot that holds one of the engine's handlers, set here or copied into a derived class,
// is emptied: the descriptors belong to the library and outlive this module.
uint32_t PrvDeinitServerClasses() {
  // Collects every function that the start-up code can have put into a slot, so that a slot can be
  // judged by its value alone, without a record of where each handler went.
  std::vector<DTB_CLASS_OPERATION> ours;
  // Takes the whole table, including the handlers of slots that no mask marks. Those were never
  // set, so they match nothing and need no filtering.
  for (const auto& row : kHandlers) ours.insert(ours.end(), row.begin(), row.end());
  // A function can be listed more than once: PrvLoadObject_CNT_PUR_STORAGE serves both
  // CNT_PUR_STORAGE and CNT_DRV_MACHINE. Repeats do not disturb the binary search.
  for (const ClassHandler& entry : kClassHandlers) ours.push_back(entry.handler);
  // The functions are unrelated objects, for which the built-in < promises no consistent order,
  // while std::less does. The search below must use the same comparison, or it could miss entries.
  std::sort(ours.begin(), ours.end(), std::less<>());
  // Goes through all class ids instead of the two tables, since a handler can have been copied
  // into a derived class that neither table names.
  for (uint32_t id = 0; id < DTB_CLASS_IDS; ++id) {
    _tagDTBCLS* descriptor = EntGetClassEx(id);
    // Not every id in the range needs to have a class behind it.
    if (descriptor == nullptr) continue;
    for (uint32_t index = 0; index < SLOT_COUNT; ++index) {
      // The member pointer is kept because the slot is read for the search and then written
      // through the same pointer.
      DTB_CLASS_OPERATION _tagDTBCLS::*slot = PrvClassSlot(static_cast<Slot>(index));
      // A slot is emptied only if its value is in the list, so a handler that came from elsewhere
      // stays in place. An empty slot is never found, as the list holds no null, which also means
      // that a second call changes nothing.
      if (std::binary_search(ours.begin(), ours.end(), descriptor->*slot, std::less<>()))
        descriptor->*slot = nullptr;
    }
  }
  return SVC_OK;
}
