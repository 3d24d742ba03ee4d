// The GUI profile template: the graphical administrator's navigation toolbar and menu as a
// tree of catalog objects under the templates container, built for a new catalog and rebuilt
// on request. The tree is a table; the builder walks it depth first, so the objects are added
// in the order the table lists them.
#include <atomic>
#include <span>

#include "dbsxdel_int.h"
#include "dbsxfind_int.h"
#include "dbsxgui_int.h"
#include "dbsxoid_int.h"
#include "dbsxstore_int.h"
#include "dtb/class.h"
#include "dtb/tables.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  CNT_PROFILE = 0x310,
  CNT_CHR_PROFILE = 0x311,
  CNT_GUI_PROFILE = 0x318,
  CNT_BAR = 0x319,
  CNT_BAND = 0x31A,
  CNT_SUB_BAND = 0x31B,
  REBUILD_VIEW = 20,
  REBUILD_REQUEST_BYTES = 28,
  // Separators carry the empty command's texts, one after its name.
  SEPARATOR_MESSAGES = 0x2805C9,
  TOOLBAR_FIRST = 0,
  TOOLBAR_SECOND = 32,
  TOOLBAR_THIRD = 36,
  TARGET_WORD = 4,  // otherInfo4 to otherInfo7: the object a view or command aims at
};

// Counts over every template object of every build while the module is loaded, so a rebuilt
// tree always sorts after the one it replaces.
std::atomic<uint32_t> gNextOrderId{1};

using Target = SVC_GUID DTB_WELL_KNOWN_IDS::*;

enum class Kind { Folder, Command, Separator, View };

// Folder: class, name message m (texts m+1 to m+3), icon. Command: command id, first text n.
// Separator: its name message. View: view kind, name message, icon (0: the command id), target.
struct Item {
  Kind kind;
  uint32_t id;
  uint32_t message;
  uint32_t icon;
  Target target;
  std::span<const Item> children;
};

constexpr Item Folder(uint32_t classId, uint32_t message, uint32_t icon,
                      std::span<const Item> children) {
  return {Kind::Folder, classId, message, icon, nullptr, children};
}
constexpr Item Command(uint32_t commandId, uint32_t message) {
  return {Kind::Command, commandId, message, 0, nullptr, {}};
}
constexpr Item Separator(uint32_t message) {
  return {Kind::Separator, DTB_COMMAND_SEPARATOR, message, 0, nullptr, {}};
}
constexpr Item View(uint32_t viewKind, uint32_t message, uint32_t icon, Target target) {
  return {Kind::View, DTB_COMMAND_VIEW | viewKind, message, icon, target, {}};
}

constexpr Item kTasksBand[] = {
    Command(0xFF8004, 0x280696), Command(0xFF8201, 0x2806A6), Command(0xFF8101, 0x28069E),
    Command(0xFF840F, 0x2806EE), Command(0xFF8320, 0x2806AE), Command(0xFF8300, 0x2806AA),
    Command(0xFF8420, 0x2805B9), Command(0xFF6003, 0x28066E),
};

constexpr Item kSubBand[] = {
    View(7, 0x28085D, 0, &DTB_WELL_KNOWN_IDS::root),
    View(4, 0x280859, 0, &DTB_WELL_KNOWN_IDS::security),
    View(10, 0x28064D, 0xFF000E, &DTB_WELL_KNOWN_IDS::reports),
    Command(0xFF5603, 0x28076A),
};

// The Tasks band comes first and is added on its own; see BuildNavigation.
constexpr Item kNavigationRest[] = {
    View(11, 0x2807ED, 0xFF0001, &DTB_WELL_KNOWN_IDS::home),
    Command(0xFF5602, 0x280766),
    View(3, 0x280855, 0, &DTB_WELL_KNOWN_IDS::network),
    Folder(CNT_SUB_BAND, 0x2807F9, 0xFF0003, kSubBand),
};

constexpr Item kFileBand[] = {
    Command(0xFF2000, 0x2805CD), Separator(0x280872),         Command(0xFF2001, 0x2805D1),
    Command(0xFF2002, 0x2805D5), Separator(0x280873),         Command(0xFF2003, 0x2805D9),
    Command(0xFF2006, 0x2805FA), Command(0xFF2004, 0x2805DD), Separator(0x280874),
    Command(0xFF2007, 0x2805FE), Command(0xFF2008, 0x280602),
};

constexpr Item kEditBand[] = {
    Command(0xFF3000, 0x280606), Command(0xFF3001, 0x28060A), Command(0xFF3002, 0x28060E),
    Separator(0x280872),         Command(0xFF3003, 0x280612), Command(0xFF3004, 0x280616),
    Command(0xFF3005, 0x28061A), Separator(0x280873),         Command(0xFF3007, 0x280626),
};

constexpr Item kViewBand[] = {
    Command(0xFF8502, 0x28077E), Command(0xFF8504, 0x280782), Separator(0x280872),
    Command(0xFF4004, 0x28063A), Command(0xFF4005, 0x28063E), Command(0xFF4006, 0x280642),
    Separator(0x280873),         Command(0xFF4001, 0x28062E), Command(0xFF4000, 0x28062A),
    Separator(0x280874),         Command(0xFF4002, 0x280632),
};

constexpr Item kWindowBand[] = {
    Command(0xFF5000, 0x280656),
    Command(0xFF5001, 0x28065A),
    Separator(0x280872),
    Command(0xFF5002, 0x28065E),
};

constexpr Item kWebBand[] = {
    Command(0xFF7000, 0x280676),
    Command(0xFF7001, 0x28067A),
    Command(0xFF7002, 0x28067E),
    Command(0xFF7003, 0x280682),
};

constexpr Item kHelpBand[] = {
    Command(0xFF6000, 0x280662), Separator(0x280873),
    Command(0xFF6003, 0x28066E), Folder(CNT_BAND, 0x2807DD, 0, kWebBand),
    Separator(0x280874),         Command(0xFF6004, 0x280672),
};

constexpr Item kMenu[] = {
    Folder(CNT_BAND, 0x2807C5, 0, kFileBand), Folder(CNT_BAND, 0x2807C9, 0, kEditBand),
    Folder(CNT_BAND, 0x2807CD, 0, kViewBand), Folder(CNT_BAND, 0x2807D5, 0, kWindowBand),
    Folder(CNT_BAND, 0x2807D9, 0, kHelpBand),
};

void CopyText(char* field, uint32_t size, uint32_t message) {
  SUP_IGNORE_STATUS(Txtsnprintf(field, size, "%s", SvcGetMessagePtr(message)));
}

// Adds the object under the parent with options 0 and, once it stands, its texts property,
// whose status is then the object's.
uint32_t AddWithTexts(const _tagDTBRQU* request, const SVC_GUID& parent, _tagDTBOBJECT* object,
                      SVC_GUID* id) SUP_REQUIRES(PrvDatabaseLock()) {
  object->order = gNextOrderId.fetch_add(1);
  uint32_t status = DtbClsAddObject(request, &parent, 0, object, id);
  if (status != SVC_OK) return status;
  char texts[DTB_OBJECT_TEXTS_BYTES] = {};
  CopyText(texts + DTB_OBJECT_TEXTS_DESCRIPTION,
           DTB_OBJECT_TEXTS_TOOL_TIP - DTB_OBJECT_TEXTS_DESCRIPTION, object->msgIdDescription);
  CopyText(texts + DTB_OBJECT_TEXTS_TOOL_TIP, DTB_OBJECT_TEXTS_HELP - DTB_OBJECT_TEXTS_TOOL_TIP,
           object->msgIdToolTip);
  CopyText(texts + DTB_OBJECT_TEXTS_HELP, DTB_OBJECT_TEXTS_BYTES - DTB_OBJECT_TEXTS_HELP,
           object->msgIdHelpContext);
  status = DtbClsPutProperty(request, id, DTB_PROPERTY_OBJECT_TEXTS, sizeof texts, 0, texts);
  return status;
}

void SetTexts(_tagDTBOBJECT* object, uint32_t first) {
  object->msgIdToolTip = first;
  object->msgIdDescription = first + 1;
  object->msgIdHelpContext = first + 2;
}

// A folder is named by its message; its texts are the three after it.
uint32_t LclAddFolder(const _tagDTBRQU* request, const SVC_GUID& parent, uint32_t classId,
                      uint32_t message, uint32_t icon, SVC_GUID* id)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object{};
  object.classId = classId;
  object.iconId = icon;
  SetTexts(&object, message + 1);
  CopyText(object.name, sizeof object.name, message);
  return AddWithTexts(request, parent, &object, id);
}

// A command object: no name, the command id, and for a view the object it opens.
_tagDTBOBJECT CommandObject(uint32_t commandId, const SVC_GUID* target) {
  _tagDTBOBJECT object{};
  object.classId = OBJ_COMMAND;
  object.otherInfo[0] = commandId;
  if (target != nullptr) {
    object.otherInfo[1] = 1;
    for (uint32_t w = 0; w < 4; ++w) object.otherInfo[TARGET_WORD + w] = target->data[w];
  }
  return object;
}

// A command the client's table does not know could not be shown, so it is refused (64). The
// catalog keeps no object without a name: the command's own name text stands in for it.
uint32_t PrvAddCommand(const _tagDTBRQU* request, const SVC_GUID& parent, uint32_t commandId,
                       uint32_t message) SUP_REQUIRES(PrvDatabaseLock()) {
  const _tagDTBRENDER_COMMAND* command = nullptr;
  const uint32_t status = EntGetCommandIdInfo(commandId, &command);
  if (status != SVC_OK) return status;
  _tagDTBOBJECT object = CommandObject(commandId, nullptr);
  SetTexts(&object, message);
  CopyText(object.name, sizeof object.name, command->msgIdName);
  SVC_GUID id{};
  return AddWithTexts(request, parent, &object, &id);
}

uint32_t LclAddSeparator(const _tagDTBRQU* request, const SVC_GUID& parent, uint32_t message)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object = CommandObject(DTB_COMMAND_SEPARATOR, nullptr);
  SetTexts(&object, SEPARATOR_MESSAGES);
  CopyText(object.name, sizeof object.name, message);
  SVC_GUID id{};
  return AddWithTexts(request, parent, &object, &id);
}

uint32_t LclAddView(const _tagDTBRQU* request, const SVC_GUID& parent, const Item& view)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT object = CommandObject(view.id, &(DtbWellKnownIds().*view.target));
  object.iconId = view.icon != 0 ? view.icon : view.id;
  SetTexts(&object, view.message + 1);
  CopyText(object.name, sizeof object.name, view.message);
  SVC_GUID id{};
  return AddWithTexts(request, parent, &object, &id);
}

uint32_t AddItems(const _tagDTBRQU* request, const SVC_GUID& parent, std::span<const Item> items)
    SUP_REQUIRES(PrvDatabaseLock());

uint32_t AddItem(const _tagDTBRQU* request, const SVC_GUID& parent, const Item& item)
    SUP_REQUIRES(PrvDatabaseLock()) {
  switch (item.kind) {
    case Kind::Folder: {
      SVC_GUID folder{};
      const uint32_t status =
          LclAddFolder(request, parent, item.id, item.message, item.icon, &folder);
      if (status != SVC_OK) return status;
      return AddItems(request, folder, item.children);
    }
    case Kind::Command:
      return PrvAddCommand(request, parent, item.id, item.message);
    case Kind::Separator:
      return LclAddSeparator(request, parent, item.message);
    case Kind::View:
      return LclAddView(request, parent, item);
  }
  return SVC_BAD_ARGUMENT;
}

uint32_t AddItems(const _tagDTBRQU* request, const SVC_GUID& parent, std::span<const Item> items) {
  for (const Item& item : items) {
    const uint32_t status = AddItem(request, parent, item);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// A toolbar folder with its toolbar property.
uint32_t AddToolbar(const _tagDTBRQU* request, const SVC_GUID& parent, uint32_t message,
                    const uint32_t (&values)[3], SVC_GUID* toolbar)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = LclAddFolder(request, parent, CNT_BAR, message, 0, toolbar);
  if (status != SVC_OK) return status;
  uint8_t property[DTB_TOOLBAR_BYTES] = {};
  bytes::PutU32(property + TOOLBAR_FIRST, values[0]);
  bytes::PutU32(property + TOOLBAR_SECOND, values[1]);
  bytes::PutU32(property + TOOLBAR_THIRD, values[2]);
  status = DtbClsPutProperty(request, toolbar, DTB_PROPERTY_TOOLBAR, sizeof property, 0, property);
  return status;
}

// The Tasks band offers what this node's programs can start; one it cannot hold does not keep
// the rest of the navigation from being built, so its failure is not the build's.
uint32_t LclGuiCreateNavigation(const _tagDTBRQU* request, const SVC_GUID& toolbar)
    SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID band{};
  if (LclAddFolder(request, toolbar, CNT_BAND, 0x2807F5, 0xFF0000, &band) == SVC_OK)
    SUP_IGNORE_STATUS(AddItems(request, band, kTasksBand));
  return AddItems(request, toolbar, kNavigationRest);
}

uint32_t LclGuiCreateMenu(const _tagDTBRQU* request, const SVC_GUID& toolbar)
    SUP_REQUIRES(PrvDatabaseLock()) {
  return AddItems(request, toolbar, kMenu);
}

uint32_t LclBuildProfileTemplate(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID profile{};
  uint32_t status = LclAddFolder(request, DtbWellKnownIds().templates, CNT_PROFILE,
                                 DTB_MSG_PROFILE_TEMPLATE, 0, &profile);
  if (status != SVC_OK) return status;
  SVC_GUID console{};
  status = LclAddFolder(request, profile, CNT_CHR_PROFILE, 0x2807BD, 0, &console);
  if (status != SVC_OK) return status;
  SVC_GUID gui{};
  status = LclAddFolder(request, profile, CNT_GUI_PROFILE, 0x2807B9, 0, &gui);
  if (status != SVC_OK) return status;
  SVC_GUID navigation{};
  status = AddToolbar(request, gui, 0x2807E1, {0, 0, 1}, &navigation);
  if (status != SVC_OK) return status;
  status = LclGuiCreateNavigation(request, navigation);
  if (status != SVC_OK) return status;
  SVC_GUID menu{};
  status = AddToolbar(request, gui, 0x2807C1, {1, 2, 0}, &menu);
  if (status != SVC_OK) return status;
  return LclGuiCreateMenu(request, menu);
}

// Under the database lock: the old template goes with its sub-tree before a new one is built;
// when it cannot go, nothing is built.
uint32_t RebuildTemplates(const _tagDTBRQU* request) SUP_REQUIRES(PrvDatabaseLock()) {
  SVC_GUID old{};
  uint32_t status = DtbClsFindObject(request, &DtbWellKnownIds().templates,
                                     SvcGetMessagePtr(DTB_MSG_PROFILE_TEMPLATE), 0, &old);
  if (status == SVC_OK) {
    status = DtbClsDeleteObject(request, &old, 0);
  } else if (status == DTB_STATUS_NO_ENTRY) {
    status = SVC_OK;
  }
  if (status != SVC_OK) return status;
  return PrvBuildTemplates(request);
}

}  // namespace

uint32_t PrvBuildTemplates(const _tagDTBRQU* request) {
  return LclBuildProfileTemplate(request);
}

uint32_t PrvRpl_DTB_REBUILD_PROFILE(_tagSYSINS*, SVC_HANDLE connection, uint32_t length,
                                    uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, SVC_PACKET_HEADER_BYTES));
  if (length < REBUILD_REQUEST_BYTES) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE view = bytes::GetU64(packet + REBUILD_VIEW);
  return PrvServeRequest(connection, view, RebuildTemplates);
}
