// Object utilities of the catalog engine: an object's host (the machine object at or above
// it), link targets, the ancestry check, names, the class rules applied before an object is
// added or updated, the class-specific words of a primary record, and connections to an
// object's host. Callers hold the database lock.
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "dtb/class.h"
#include "dtb/records.h"
#include "sup/ticket.h"

enum : uint32_t {
  DTB_STATUS_HOST_UNREACHABLE = 1037,
  DTB_OBJECT_FLAG_VIRTUAL = 0x200,
  DTB_OBJECT_FLAG_DELETED = 0x400,
  DTB_OBJECT_FLAG_REACHABLE = 0x40000000,
  DTB_OBJECT_FLAG_LIVE = 0x80000000,
  DTB_HOST_NODE_WORD = 8,  // otherInfo8 to otherInfo11 of a machine hold its node GUID
  DTB_MAX_OBJECT_DEPTH = 4096,
};

// Walks up from the object to the first machine object (class 0x403) that is not a link,
// through link targets for links and parents otherwise: 64 when the walk reaches an invalid id, 22
// when it goes on beyond any real depth (a loop in a damaged catalog), a read failure as it is.
[[nodiscard]] uint32_t DtbClsGetHostObject(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                           _tagDTBOBJECT* host);
// The host's id; the id is invalidated first.
[[nodiscard]] uint32_t DtbClsGetHostObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                             SVC_GUID* hostId);
// The link target of a link object, else the id itself.
[[nodiscard]] uint32_t DtbClsGetLinkObjectId(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                             SVC_GUID* linkId);
// 1 when the parent stands above the object (through link targets), 0 when the walk ends.
[[nodiscard]] uint32_t DtbClsCheckChildObjectId(const _tagDTBRQU* request, const SVC_GUID* parentId,
                                                const SVC_GUID* objectId, uint32_t* flag);
// The object's, or its host's, name cut to size - 1 bytes; the number is not used.
[[nodiscard]] uint32_t DtbClsGetObjectNameByObjectId(const _tagDTBRQU* request,
                                                     const SVC_GUID* objectId, uint32_t unused,
                                                     uint32_t size, char* text);
[[nodiscard]] uint32_t DtbClsGetHostNameByObjectId(const _tagDTBRQU* request,
                                                   const SVC_GUID* objectId, uint32_t unused,
                                                   uint32_t size, char* text);
[[nodiscard]] uint32_t DtbClsGetHostNodeGuidByObjectId(const _tagDTBRQU* request,
                                                       const SVC_GUID* objectId, SVC_GUID* node);
// Copies the text cut to size - 1 bytes and terminated; the size is at least 1.
void PrvCopyTextCut(const char* from, uint32_t size, char* text);
// The host's first child of class 0x405; 64 when it has none.
[[nodiscard]] uint32_t DtbClsGetDeviceContainerOnHost(const _tagDTBRQU* request,
                                                      const SVC_GUID* hostId, SVC_GUID* devices);
// Brings an object record in line with its class: container flag 0x20 and virtual flag 0x200
// from the class flags, a virtual object's name trimmed and its create, access and modify
// times set to now, an icon of 0 made the class's own (its class id). 36 for a name that is
// not terminated in its field.
[[nodiscard]] uint32_t DtbClsCheckObject(const _tagDTBRQU* request, const _tagDTBCLS* descriptor,
                                         _tagDTBOBJECT* object);
// Writes otherInfo word `index` of the object's primary record; above 23: debugger hook, 36.
[[nodiscard]] uint32_t DtbClsUpdateObjectInfo(const _tagDTBRQU* request, const SVC_GUID* objectId,
                                              uint32_t index, uint32_t value);
// A connection to the host of the object at the address its registration holds: 1037 for a
// host that is not registered or does not answer. A connection to another node is
// authenticated with the engine's ticket before it is handed out, so the node serves the
// catalog's changes on it; the node's refusal is the status then.
[[nodiscard]] uint32_t DtbClsAllocateObjectConnection(const _tagDTBRQU* request,
                                                      const SVC_GUID* objectId, const char* purpose,
                                                      SVC_HANDLE* connection);
[[nodiscard]] uint32_t DtbClsReleaseObjectConnection(SVC_HANDLE connection);
// Shows a host a ticket of the engine's login through `authenticate` (the support service's,
// the data stream's), wiping it afterwards. On a connection to another node the host first
// proves the key of the node bound to its machine `machineId`, so an address that leads
// elsewhere never sees the ticket: 1001, traced with the machine's name, when it cannot.
// Database lock not held: the ticket is asked of the catalog.
typedef uint32_t (*DTB_HOST_AUTHENTICATE)(SVC_HANDLE connection, const _tagDTBTKT* ticket);
// The proof alone, as the catalog binds the object connections its jobs and loaders open
// through the client (EntSetHostProver): 0 on a connection served in this process or once the
// host proved the key of machine `machineId`'s node, else 1001, traced with the machine's name.
[[nodiscard]] uint32_t PrvProveHostConnection(SVC_HANDLE connection, const SVC_GUID* machineId);
[[nodiscard]] uint32_t PrvAuthenticateHostConnection(SVC_HANDLE connection,
                                                     const SVC_GUID& machineId,
                                                     DTB_HOST_AUTHENTICATE authenticate);
// The same through the support service on a connection to another node; a connection served in
// this process is left as it is.
[[nodiscard]] uint32_t PrvAuthenticateWithNode(SVC_HANDLE connection, const SVC_GUID& machineId);
