// Catalog object classes: the class descriptor, the process's class registry with the built-in
// classes, the parent check that decides where an object may stand, and the maps that translate
// class ids, attributes, name spaces and names read from older catalogs and media.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_CLASS_IDS = 4096,  // registry entries: class ids 0 to 4095
  DTB_CLASS_PARENTS = 32,
  DTB_CLASS_CHILDREN = 32,
  DTB_STATUS_CLASS_REGISTERED = 1000,
  DTB_STATUS_NO_CLASS = 1002,  // also: a parent that refuses the child, an unknown old id
  DTB_STATUS_PURE_CLASS = 1005,
  DTB_CLASS_MESSAGE_MODULE = 0x28,
};

// Class flags.
enum : uint32_t {
  DTB_CLASS_PURE = 0x1,
  DTB_CLASS_VIRTUAL = 0x2,
  DTB_CLASS_CONTAINER = 0x4,
  DTB_CLASS_STORAGE_OBJECTS = 0x8,  // objects created in the class get object flag 0x1000
  DTB_CLASS_NOT_OFFERED = 0x20,
  DTB_CLASS_ELEMENT_JOB = 0x40,
  DTB_CLASS_ANY_CHILD = 0x100,
  DTB_CLASS_HOLDS_CONTAINERS = 0x10000,  // computed by EntAdjustClasses
};

// Class ids that have a symbolic name.
enum : uint32_t {
  OBJ_PUR_ROOT = 0x101,
  OBJ_PUR_VIRTUAL = 0x102,
  OBJ_PUR_STORAGE = 0x104,
  CNT_PUR_STORAGE = 0x105,
  OBJ_PUR_TASK = 0x106,
  OBJ_PUR_JOB = 0x108,
  OBJ_PUR_BVR_JOB = 0x109,
  OBJ_PUR_ELEMENT_JOB = 0x10A,
  OBJ_PUR_ELEMTST_JOB = 0x10C,
  OBJ_PUR_DRIVER = 0x10D,
  OBJ_PUR_ELEMENT_STR = 0x10E,
  OBJ_PUR_ELEMENT_DEV = 0x10F,
  CNT_PUR_ELEMENT_LDR = 0x110,
  OBJ_PUR_ELEMENT = 0x111,
  CNT_ROOT = 0x180,
  OBJ_PHY_REMOVABLE = 0x256,
  CNT_VIR_LOADER = 0x260,
  OBJ_USER = 0x271,
  OBJ_GROUP = 0x272,
  OBJ_PRINTER = 0x291,
  OBJ_SCRIPT = 0x2A1,
  OBJ_REPORT = 0x2A3,
  CNT_USER = 0x301,
  OBJ_COMMAND = 0x308,
  CNT_ACTION_MEDIA = 0x321,
  OBJ_JOB_OF_JOBS = 0x330,
  CNT_JOB_BACKUP = 0x340,
  CNT_JOB_RESTORE = 0x341,
  CNT_JOB_VERIFY = 0x342,
  CNT_JOB_COPY = 0x35D,
  OBJ_MEDIA = 0x361,
  CNT_NETWORK = 0x401,
  CNT_WORKGROUP = 0x402,
  CNT_DRV_MACHINE = 0x403,
  CNT_DEVICES = 0x405,
  OBJ_DRV_DATASTREAM = 0x501,
  OBJ_DRV_ENCRYPTION = 0x506,
  CNT_VOLUME = 0x601,
  OBJ_VAM = 0x717,
};

// Every slot is called with one request record; its layout belongs to the slot's caller.
typedef uint32_t (*DTB_CLASS_OPERATION)(void* request);

// A class descriptor. Built-in descriptors are the library's; one registered by a caller must
// outlive its registration.
struct _tagDTBCLS {
  uint32_t flags;
  uint32_t baseClassId;  // 0 only for the root of the tree
  uint32_t classId;
  uint32_t nameTextId;
  uint32_t toolTipTextId;
  uint32_t descriptionTextId;
  uint32_t parentClassIds[DTB_CLASS_PARENTS];  // 0 marks an empty entry
  _tagDTBCLS* baseClass;                       // set when the class is linked
  // Client slots.
  DTB_CLASS_OPERATION Render;
  DTB_CLASS_OPERATION GetColumnData;
  DTB_CLASS_OPERATION GetInfoColumns;
  // Server slots: filled only inside the catalog service.
  DTB_CLASS_OPERATION GetContextInfo;
  DTB_CLASS_OPERATION GetPages;
  DTB_CLASS_OPERATION GetProperty;
  DTB_CLASS_OPERATION PutProperty;
  DTB_CLASS_OPERATION DeleteProperty;
  DTB_CLASS_OPERATION AddObject;
  DTB_CLASS_OPERATION GetObject;
  DTB_CLASS_OPERATION UpdateObject;
  DTB_CLASS_OPERATION RenameObject;
  DTB_CLASS_OPERATION DeleteObject;
  DTB_CLASS_OPERATION DeleteLink;
  DTB_CLASS_OPERATION ControlObject;
  DTB_CLASS_OPERATION MoveObject;
  DTB_CLASS_OPERATION CopyObject;
  DTB_CLASS_OPERATION LoadObject;
  DTB_CLASS_OPERATION LockUnlockObject;
  DTB_CLASS_OPERATION RegisterObject;
  DTB_CLASS_OPERATION DeregisterObject;
  DTB_CLASS_OPERATION BeginRegistration;
  DTB_CLASS_OPERATION EndRegistration;
  uint32_t childClassIds[DTB_CLASS_CHILDREN];  // computed by EntAdjustClasses, ascending
};
typedef _tagDTBCLS DTBCLS;

// 0; 1000 when the id has a class already (the earlier one stays); 36 for an id of 4096 or
// more.
SUP_STATUS EntRegisterClass(_tagDTBCLS* descriptor);
// Deregisters the classes derived from it first, then the class; 1002 when it has none.
SUP_STATUS EntDeregisterClass(_tagDTBCLS* descriptor);
// 0 and the descriptor; 1002 for an empty entry (the descriptor is set to null then). An id of
// 4096 or more enters the debugger hook first.
SUP_STATUS EntGetClass(uint32_t classId, _tagDTBCLS** descriptor);
SUP_EXPORT _tagDTBCLS* EntGetClassEx(uint32_t classId);
// 0 when objects of the child class may stand under objects of the parent class; the parent's
// EntGetClass status when it has none; else 1002.
SUP_STATUS EntCheckParentClass(uint32_t parentClassId, uint32_t childClassId);
// Recomputes the links, the inherited slots, the child lists and flag 0x10000. 0.
SUP_STATUS EntAdjustClasses(void);

// Old class ids: 0 and the new id; 1002 and the id unchanged when the map does not know it.
// Old and current ids overlap, so only ids read from older catalogs or media are mapped.
SUP_STATUS EntMapOldClass(uint32_t* classId);
// Attribute bits of a version-1 object. 0.
SUP_STATUS EntMapV1Attributes(uint32_t oldAttributes, uint32_t* attributes);
// Name space of an older catalog. 0.
SUP_STATUS EntMapOldNamespace(uint32_t classId, uint32_t oldNamespace, uint32_t* nameSpace);
// A name of an older catalog as UTF-8, cut to size bytes with its terminator; the application
// containers take their class's name text. 0.
SUP_STATUS EntMapOldName(uint32_t classId, const char* oldName, uint32_t size, char* name);
