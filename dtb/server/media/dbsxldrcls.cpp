// Loader classes: the element objects of a loader kept in step with the counts its driver
// reports, the folders and the link in the loaders container of a new loader, its init state
// in GetObject, element control on the loader itself, and the steps of a registration pass.
#include <cstdio>
#include <cstring>
#include <string>

#include "dbsxclass_int.h"
#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxldr_int.h"
#include "dbsxldrcls_int.h"
#include "dbsxobj_int.h"
#include "dbsxoid_int.h"
#include "dtb/status.h"
#include "sup/handle.h"
#include "sup/message.h"

namespace {

// SetElementWords puts this value and kVirtualFlag into an element's words 2 and 3 for a virtual
// loader; a physical loader's elements get 0 in both.
constexpr uint32_t kVirtualPage = 0x080F1250;
constexpr uint32_t kVirtualFlag = 0x10;
constexpr uint32_t kPortClassesBit = 0x1;  // class data word 11: ports get the IEP classes
// PrvGetObject_CNT_PUR_ELEMENT_LDR clears this bit in the returned record while the loader's init
// state is not DTB_LOADER_INIT_DONE.
constexpr uint32_t kUsableFlag = 0x80000000;
constexpr uint32_t OBJ_PHY_IES = 0x255;
constexpr uint32_t OBJ_VIR_IES = 0x264;

const _tagDTBRQU* Engine() {
  return &DtbGlobals().globalRequest;
}

// An all-zero id stands for "no object" in `elements` and in the folder fields, so code that
// deletes an object must also zero its id.
bool IsValid(const SVC_GUID& id) {
  return !DtbSameObjectId(id, SVC_GUID{});
}

// Fills the words that tie an element to its loader. For index 5 of virtual loader instance 3,
// words 0 to 3 become 3, 5, kVirtualPage and kVirtualFlag, and words 8 to 10 become 3, 5, 0; for a
// physical loader words 0 to 3 are 0. Words 4 to 7 and 11 are not written, so a refresh in
// LclAddElement keeps what the stored object has there.
void SetElementWords(const DTB_LOADER_CLASS_INFO& info, uint32_t index, uint32_t* words) {
  const bool isVirtual = info.loader.classId == CNT_VIR_LOADER;
  words[0] = isVirtual ? info.loader.instanceId : 0;
  words[1] = isVirtual ? index : 0;
  words[2] = isVirtual ? kVirtualPage : 0;
  words[3] = isVirtual ? kVirtualFlag : 0;
  words[8] = info.loader.instanceId;
  words[9] = index;
  words[10] = 0;
  for (int w = 0; w < 4; ++w) words[12 + w] = info.loader.objectId.data[w];
}

// Chooses the folder by element class: drives, slots, and the ports folder for the remaining
// classes. Without a folder id the element goes directly below the loader, so a missing folder
// does not stop set-up.
const SVC_GUID& ParentOf(const DTB_LOADER_CLASS_INFO& info, uint32_t classId) {
  const SVC_GUID* folder = &info.portsFolder;
  if (classId == OBJ_PHY_TAPE || classId == OBJ_PHY_OPTICAL || classId == OBJ_VIR_TAPE)
    folder = &info.drivesFolder;
  else if (classId == OBJ_PHY_SLOT || classId == OBJ_VIR_SLOT)
    folder = &info.slotsFolder;
  return IsValid(*folder) ? *folder : info.loader.objectId;
}

uint32_t LclRemoveElement(DTB_LOADER_CLASS_INFO* info, uint32_t index)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // A reference into the class info, so clearing it below also updates `elements`.
  SVC_GUID& id = info->elements[index];
  if (!IsValid(id)) return SVC_OK;
  const uint32_t status = DtbClsDeleteObject(Engine(), &id, DTB_OPTION_UNCHECKED);
  // The id stays in place when the delete fails, so a later set-up can try the same object again.
  if (status != SVC_OK) return status;
  id = SVC_GUID{};
  return SVC_OK;
}

uint32_t LclAddElement(DTB_LOADER_CLASS_INFO* info, uint32_t classId, uint32_t index)
    SUP_REQUIRES(PrvDatabaseLock()) {
  // The add below writes the new object's id straight into the class info through this reference.
  SVC_GUID& id = info->elements[index];
  // An element that already has an object is refreshed rather than added again. The stored record
  // is read first, so that only the words SetElementWords owns change.
  if (IsValid(id)) {
    _tagDTBOBJECT object{};
    uint32_t status = DtbClsGetObject(Engine(), &id, DTB_OPTION_LINK_ITSELF, &object);
    if (status != SVC_OK) return status;
    SetElementWords(*info, index, object.otherInfo);
    if (DtbClsUpdateObject(Engine(), &id, DTB_OPTION_UNCHECKED | DTB_UPDATE_NO_RENAME, &object) ==
        SVC_OK)
      return SVC_OK;
    // An object that refuses the update is deleted, and control falls through to the add below,
    // which creates a replacement at the same index.
    status = LclRemoveElement(info, index);
    if (status != SVC_OK) return status;
  }
  _tagDTBOBJECT object{};
  object.classId = classId;
  // The name is the index with leading zeros to eight digits: 42 becomes "00000042". Names of
  // equal length sort in index order.
  std::snprintf(object.name, sizeof object.name, "%8.8lu", static_cast<unsigned long>(index));
  SetElementWords(*info, index, object.otherInfo);
  const SVC_GUID parent = ParentOf(*info, classId);
  const uint32_t status = DtbClsAddObject(Engine(), &parent, DTB_OPTION_UNCHECKED, &object, &id);
  if (status == SVC_OK || status == SVC_ALREADY_PRESENT) return SVC_OK;
  // A failed add must not leave an id behind, since a non-zero id would make the next set-up try
  // to refresh the object.
  id = SVC_GUID{};
  return status;
}

// Brings slots and ports in line with the counts in words 9 and 10: for each kind the wanted
// indexes are added or refreshed first, then the rest of its range is emptied. The first failure
// ends the work and is returned; what was done before it stays. No index below
// DTB_ELEMENT_FIRST_SLOT is touched.
uint32_t SetupElements(DTB_LOADER_CLASS_INFO* info) SUP_REQUIRES(PrvDatabaseLock()) {
  const uint32_t* words = info->loader.words;
  // The counts come from outside this function, so they are capped to the index range of their
  // kind. Without the cap a large slot count would run into the port indexes, and a large port
  // count past DTB_ELEMENT_LIMIT.
  const uint32_t slots = std::min(words[9], DTB_ELEMENT_FIRST_PORT - DTB_ELEMENT_FIRST_SLOT);
  const uint32_t ports = std::min(words[10], DTB_ELEMENT_LIMIT - DTB_ELEMENT_FIRST_PORT);
  const bool isVirtual = info->loader.classId == CNT_VIR_LOADER;
  const uint32_t slotClass = isVirtual ? OBJ_VIR_SLOT : OBJ_PHY_SLOT;
  const bool portClasses = (words[11] & kPortClassesBit) != 0;
  const uint32_t portClass = isVirtual ? (portClasses ? OBJ_VIR_PORT : OBJ_VIR_IES)
                                       : (portClasses ? OBJ_PHY_PORT : OBJ_PHY_IES);
  uint32_t status = SVC_OK;
  for (uint32_t i = 0; i < slots && status == SVC_OK; ++i)
    status = LclAddElement(info, slotClass, DTB_ELEMENT_FIRST_SLOT + i);
  // The surplus starts right after the last wanted slot: with a count of 20 that is
  // DTB_ELEMENT_FIRST_SLOT + 20. Indexes without an object cost only the id test in
  // LclRemoveElement.
  for (uint32_t i = DTB_ELEMENT_FIRST_SLOT + slots; i < DTB_ELEMENT_FIRST_PORT && status == SVC_OK;
       ++i)
    status = LclRemoveElement(info, i);
  if (status != SVC_OK) return status;
  // The folder has to exist before the ports are added, because ParentOf reads its id for each new
  // port. If it cannot be created, the ports go below the loader itself and set-up goes on.
  if (ports > 0 && !IsValid(info->portsFolder)) {
    SVC_GUID folder{};
    const uint32_t added = DtbClsAddSimpleObject(Engine(), &info->loader.objectId,
                                                 DTB_OPTION_UNCHECKED, CNT_ELEMENT_FOLDER, 0,
                                                 SvcGetMessagePtr(DTB_MSG_PORTS_FOLDER), &folder);
    if (added == SVC_OK || added == SVC_ALREADY_PRESENT) info->portsFolder = folder;
  }
  for (uint32_t i = 0; i < ports && status == SVC_OK; ++i)
    status = LclAddElement(info, portClass, DTB_ELEMENT_FIRST_PORT + i);
  for (uint32_t i = DTB_ELEMENT_FIRST_PORT + ports; i < DTB_ELEMENT_LIMIT && status == SVC_OK; ++i)
    status = LclRemoveElement(info, i);
  if (status != SVC_OK) return status;
  // The folder goes only after the loop above has removed the ports. If the delete fails, its id
  // is kept for the next set-up and the call still succeeds.
  if (ports == 0 && IsValid(info->portsFolder) &&
      DtbClsDeleteObject(Engine(), &info->portsFolder, DTB_OPTION_UNCHECKED) == SVC_OK)
    info->portsFolder = SVC_GUID{};
  return SVC_OK;
}

// The name a loader's link carries: its host's name, a dot and the loader's name.
uint32_t LinkName(const SVC_GUID& located, const char* name, std::string* linkName) {
  char host[DTB_OBJECT_NAME_BYTES] = {};
  const uint32_t status = DtbClsGetHostNameByObjectId(Engine(), &located, 0, sizeof host, host);
  if (status != SVC_OK) return status;
  char cut[DTB_OBJECT_NAME_BYTES] = {};
  // Creation and lookup both build the name here, so a name too long for the field is cut the same
  // way on both sides and still matches.
  PrvCopyTextCut((std::string(host) + "." + name).c_str(), sizeof cut, cut);
  *linkName = cut;
  return SVC_OK;
}

uint32_t PutLoaderName(const SVC_GUID& loader, const char* name) SUP_REQUIRES(PrvDatabaseLock()) {
  // The zeroed buffer is stored at its full size, so the bytes after the name are 0 and nothing of
  // a longer earlier name remains.
  uint8_t property[DTB_OBJECT_NAME_BYTES] = {};
  PrvCopyTextCut(name, sizeof property, reinterpret_cast<char*>(property));
  return DtbClsPutProperty(Engine(), &loader, DTB_LOADER_NAME_PROPERTY, sizeof property,
                           DTB_OPTION_UNCHECKED, property);
}

}  // namespace

// ---- Set-up and registration ----

uint32_t PrvSetupLoader(const SVC_GUID* loaderId) {
  DTBOBJ_PRI primary{};
  // An object whose primary record cannot be read counts as nothing to set up, not as an error.
  if (DtbClsReadPrimary(Engine(), loaderId, &primary) != SVC_OK) return SVC_OK;
  if (primary.classId != CNT_PHY_LOADER && primary.classId != CNT_VIR_LOADER)
    return SVC_BAD_ARGUMENT;
  PrvLoaderClassInfoPin pinned(*loaderId);
  if (pinned.get() == nullptr) return SVC_OK;
  return SetupElements(pinned.get());
}

uint32_t PrvFindRegisteredLoader(const DTB_LOADER_REGISTRATION* loader, SVC_GUID* objectId) {
  std::string name;
  // The host name is looked up from the parent here but from the loader itself in
  // PrvAddObject_CNT_PUR_ELEMENT_LDR. Both must lead to the same host for the link to be found.
  uint32_t status = LinkName(loader->parentId, loader->description, &name);
  SVC_GUID link{};
  if (status == SVC_OK)
    status = DtbClsFindObjectEx(Engine(), &DtbWellKnownIds().loaders, name.c_str(),
                                OBJ_CONTROL_LINK, DTB_OPTION_LINK_ITSELF, &link);
  _tagDTBOBJECT object{};
  // The link object itself is read, not its target, because the loader's id is taken from its
  // `link` field.
  if (status == SVC_OK) status = DtbClsGetObject(Engine(), &link, DTB_OPTION_LINK_ITSELF, &object);
  if (status != SVC_OK) return status;
  *objectId = object.link;
  return SVC_OK;
}

uint32_t PrvRegisterLoader(const DTB_LOADER_REGISTRATION* loader, uint32_t runState,
                           uint32_t* entryFlags) {
  // A loader that is not running or reports no drives is left as it is: nothing is allocated and
  // existing class info is not released.
  if (runState == 0 || loader->words[8] == 0) return SVC_OK;
  uint32_t status = PrvAllocateLoaderClassInfo(loader);
  if (status != SVC_OK) return status;
  {
    // The inner block ends the pin's life before the release further down, so this function holds
    // no pin when it gives the class info back.
    PrvLoaderClassInfoPin pinned(loader->objectId);
    status = pinned.get() == nullptr ? DTB_STATUS_LOADER_NOT_READY
                                     : PrvUpdateInventory(pinned->inventory, loader->words[8],
                                                          loader->words[9], loader->words[10]);
    if (status == SVC_OK) status = SetupElements(pinned.get());
    // The request moves from the entry's flags into the class info only after set-up has
    // succeeded. After a failure the bit is still set, so a later pass can take it up.
    if (status == SVC_OK && (*entryFlags & DTB_REG_FLAG_FULL_INIT) != 0) {
      pinned->initialize = 1;
      *entryFlags &= ~uint32_t{DTB_REG_FLAG_FULL_INIT};
    }
  }
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvReleaseLoaderClassInfo(&loader->objectId));
  return status;
}

uint32_t PrvDeregisterLoader(const SVC_GUID* loaderId) {
  // Neither step's failure stops the other or reaches the caller, so the removal of an entry is
  // not held up by a loader that is partly set up.
  SUP_IGNORE_STATUS(PrvReleaseLoaderClassInfo(loaderId));
  SUP_IGNORE_STATUS(PrvLoaderDeinitialize(loaderId));
  return SVC_OK;
}

uint32_t PrvEndLoaderRegistration(const SVC_GUID* loaderId, uint32_t entryFlags) {
  if ((entryFlags & DTB_REG_FLAG_ACCEPTED) == 0)
    SUP_IGNORE_STATUS(PrvReleaseLoaderClassInfo(loaderId));
  PrvLoaderClassInfoPin pinned(*loaderId);
  // A loader without class info is not ready: there is nothing the device controller could
  // initialise.
  if (pinned.get() == nullptr) return SVC_OK;
  if (pinned->initialize == 0) return PrvLoaderInitialize(loaderId, 0);
  // `initialize` is cleared only after a successful full initialisation; otherwise the next pass's
  // end asks for it again.
  const uint32_t status = PrvLoaderInitialize(loaderId, 1);
  if (status == SVC_OK) pinned->initialize = 0;
  return status;
}

// ---- Class handlers ----

uint32_t PrvGetContextInfo_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_CONTEXT_CALL*>(block);
  DTB_ELEMENT_INFO info{};
  // The loader's element info is needed only for the extra commands. Without it the menu still
  // gets what the base class adds. A successful PrvGetLoaderInfo has to be paired with
  // PrvPutLoaderInfo, as in the other handlers here.
  if (PrvGetLoaderInfo(call->objectId, &info) == SVC_OK) {
    if (call->primary != nullptr && call->primary->classId == CNT_PHY_LOADER)
      SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, DTB_COMMAND_MEDIA_EJECT));
    SUP_IGNORE_STATUS(PrvGetContextInfo_OBJ_PUR_ELEMENT(&info, DTB_ELEMENT_LOADER, call));
    for (uint32_t command :
         {DTB_COMMAND_MEDIA_IDENTIFY, DTB_COMMAND_MEDIA_IMPORT, DTB_COMMAND_MEDIA_FORMAT,
          DTB_COMMAND_MEDIA_ERASE, DTB_COMMAND_MEDIA_RESTORE_CATALOG})
      SUP_IGNORE_STATUS(DtbClsAddContextMenuItem(call, command));
    SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
  }
  return PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::GET_CONTEXT_INFO, call);
}

uint32_t PrvGetPages_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_PAGES_CALL*>(block);
  DTB_ELEMENT_INFO info{};
  if (PrvGetLoaderInfo(call->objectId, &info) == SVC_OK) {
    SUP_IGNORE_STATUS(DtbClsAddPage(call->pages, call->pageFlag, DTB_PAGE_DEVICE_STATUS));
    SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
  }
  return PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::GET_PAGES, call);
}

uint32_t PrvGetProperty_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_PROPERTY_CALL*>(block);
  // Properties that do not belong to an element go to the base class without fetching the element
  // info.
  if (!PrvIsElementProperty(call->propertyId))
    return PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::GET_PROPERTY, call);
  DTB_ELEMENT_INFO info{};
  uint32_t status = PrvGetLoaderInfo(call->objectId, &info);
  if (status != SVC_OK) return status;
  status = PrvGetProperty_OBJ_PUR_ELEMENT(&info, DTB_ELEMENT_LOADER, call);
  // The info is given back before returning, also when the element handler failed, and the
  // handler's status is the one the caller sees.
  SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
  return status;
}

uint32_t PrvPutProperty_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_PUT_CALL*>(block);
  if (PrvIsElementProperty(call->propertyId)) {
    DTB_ELEMENT_INFO info{};
    uint32_t status = PrvGetLoaderInfo(call->objectId, &info);
    if (status != SVC_OK) return status;
    status = PrvPutProperty_OBJ_PUR_ELEMENT(&info, DTB_ELEMENT_LOADER, call);
    SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
    return status;
  }
  const uint32_t status = PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::PUT_PROPERTY, call);
  // Element counts can change only with configuration properties, so the elements are set up again
  // for those alone, and only once the base class has stored the new value.
  if (status != SVC_OK || (call->propertyId & DTB_PROPERTY_CONFIGURATION) == 0) return status;
  return PrvSetupLoader(call->objectId);
}

uint32_t PrvAddObject_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_ADD_CALL*>(block);
  // The base class goes first because it creates the loader, whose new id the folders, the link
  // and the name property all need.
  uint32_t status = PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::ADD_OBJECT, call);
  if (status != SVC_OK) return status;
  const SVC_GUID loader = *call->newId;
  // A folder that cannot be added does not fail the new loader, since ParentOf falls back to the
  // loader itself.
  for (uint32_t message : {DTB_MSG_DRIVES_FOLDER, DTB_MSG_SLOTS_FOLDER, DTB_MSG_PORTS_FOLDER}) {
    SVC_GUID folder{};
    SUP_IGNORE_STATUS(DtbClsAddSimpleObject(Engine(), &loader, DTB_OPTION_UNCHECKED,
                                            CNT_ELEMENT_FOLDER, 0, SvcGetMessagePtr(message),
                                            &folder));
  }
  const char* name = call->name != nullptr ? call->name : call->object->name;
  std::string linkName;
  status = LinkName(loader, name, &linkName);
  // A loader outside any host can never be found again by its host's name: it gets no link.
  if (status == SVC_NOT_FOUND) return PutLoaderName(loader, name);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT link{};
  link.classId = OBJ_CONTROL_LINK;
  link.flags = DTB_OBJECT_FLAG_LINK;
  link.link = loader;
  PrvCopyTextCut(linkName.c_str(), sizeof link.name, link.name);
  SVC_GUID linkId{};
  status =
      DtbClsAddObject(Engine(), &DtbWellKnownIds().loaders, DTB_OPTION_UNCHECKED, &link, &linkId);
  // A link of that name stays: it names the loader a registration finds again.
  if (status != SVC_OK && status != SVC_ALREADY_PRESENT) return status;
  // The property holds the plain name, without the host prefix that the link's name carries.
  return PutLoaderName(loader, name);
}

uint32_t PrvGetObject_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_GET_CALL*>(block);
  // The base class fills the output record first; the words and the flag below are then set over
  // it.
  uint32_t status = PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::GET_OBJECT, call);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT* object = call->output;
  uint32_t state = 0;
  uint32_t detail = 0;
  status = PrvGetLoaderInitState(&object->objectId, &state, &detail);
  if (status != SVC_OK) return status;
  // The state and its detail go to the reader along with the cleared flag, so a client can tell
  // why a loader is not usable yet.
  object->otherInfo[DTB_LOADER_INIT_STATE_WORD] = state;
  object->otherInfo[DTB_LOADER_INIT_STATUS_WORD] = detail;
  if (state != DTB_LOADER_INIT_DONE) object->flags &= ~kUsableFlag;
  return SVC_OK;
}

uint32_t PrvControlObject_CNT_PUR_ELEMENT_LDR(void* block) {
  auto* call = static_cast<DTB_CONTROL_CALL*>(block);
  // Element controls run on the loader's element info and do not reach the base class.
  if (PrvIsElementControl(call->code)) {
    DTB_ELEMENT_INFO info{};
    uint32_t status = PrvGetLoaderInfo(call->objectId, &info);
    if (status != SVC_OK) return status;
    status = PrvControlObject_OBJ_PUR_ELEMENT(&info, call);
    SUP_IGNORE_STATUS(PrvPutLoaderInfo(&info));
    return status;
  }
  if (call->code == DTB_CONTROL_STOP) {
    // The state is reset before the base class acts on the stop, so from then on
    // PrvGetObject_CNT_PUR_ELEMENT_LDR reports the loader as not usable. If the reset fails, the
    // stop is not passed on.
    const uint32_t status = PrvSetLoaderInitState(call->objectId, DTB_LOADER_INIT_NONE, 0);
    if (status != SVC_OK) return status;
  }
  return PrvCallBaseClass(CNT_PUR_ELEMENT_LDR, dtb_slot::CONTROL_OBJECT, call);
}
