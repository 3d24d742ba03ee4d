// The catalog's procedural client, as far as the support kernel uses it: registration of a
// node's driver instances with the catalog server, catalog object ids, and the byte order of
// catalog property records.
//
// Request DRVREG (28) to service 0x32020202, body after the 20-byte header, little-endian:
//   offset  size  field
//        0     4  operation: 1 begin a run, 2 end it, 3 register one instance, 4 challenge
//        4    16  node GUID
//   operation 1 only (the node's proof of its key, "sup/nodekey.h"):
//       20     4  proof kind: 0 none, 1 a proof over the challenge's nonce, 2 a first use: the
//                 verifier of the node's key for the challenge's salt
//       24    32  the proof (purpose 1) or the verifier
//   operation 3 only:
//       20    16  host object id: the machine instance's catalog id; zero for the machine
//       36     8  instance handle
//       44     8  machine instance handle
//       52     4  class id (instance type)
//       56     4  flags word (state word)
//       60    16  instance GUID
//       76     4  status word (last status)
//       80    96  the 24 registration words
//      176   128  the 32 context-menu words
//      304    48  the node's network address record
//      352    64  module short name, terminated
//      416    64  second text, terminated
//      480     n  instance name with its terminator
// Operations 1, 2 and 4 send 480 body bytes, the rest zero. Reply body of operation 3 (24 bytes):
// catalog object id (16), flags word whose upper 16 bits are the instance's new upper flag
// bits, status word. Reply body of operation 4 (40 bytes): 0 a fresh nonce (16), 16 state word
// (1: the catalog holds a verifier of the node's key and wants a proof; 0: first use), 20
// status word, 24 the salt (16) of the verifier kept or to be made. The nonce serves the next
// begin on the same connection only. A pass's register and end requests are served only on the
// connection whose begin the catalog accepted.
#pragma once

#include "sup/base.h"

enum : uint32_t {
  DTB_SERVICE = 0x32020202,
  DTB_REQUEST_DRVREG = 28,
  DTB_DRVREG_BEGIN = 1,
  DTB_DRVREG_END = 2,
  DTB_DRVREG_REGISTER = 3,
  DTB_DRVREG_CHALLENGE = 4,
  DTB_DRVREG_PROOF_NONE = 0,
  DTB_DRVREG_PROOF = 1,
  DTB_DRVREG_FIRST_USE = 2,
  DTB_DRVREG_CHALLENGE_REPLY_BYTES = 40,
  DTB_DRVREG_KEY_BOUND = 1,
  DTB_DRVREG_BODY_BYTES = 480,  // before the instance name
  DTB_DRVREG_REPLY_BYTES = 24,
  DTB_CLASS_MACHINE = 0x403,
  DTB_OBJECT_ID_KIND = 0x1002,
  DTB_STATUS_INVALID_OBJECT_ID = 1004,
  DTB_EVENT_REGISTRATION_BEGINS = 0x20007,
  DTB_EVENT_REGISTRATION_ENDS = 0x20008,
};

// A catalog property record; its layout belongs to the property's owner.
struct _tagDTBPRP;

// Raises DTB_EVENT_REGISTRATION_BEGINS, then sends operation 1 with the node's GUID.
SUP_STATUS EntBeginRegister(SVC_HANDLE connection);
// Sends operation 2, then raises DTB_EVENT_REGISTRATION_ENDS (not when the request could not
// be built).
SUP_STATUS EntEndRegister(SVC_HANDLE connection);
// Registers one instance. 0 when registered (the catalog's object id and the reply's upper
// flag bits are stored in the instance) or when there was nothing to send; 76 when the node's
// machine instance is not registered yet; on another failure the status becomes the
// instance's last status and its object id is cleared.
SUP_STATUS EntRegisterInstance(SVC_HANDLE connection, SVC_HANDLE instance);
// Clears the registered and re-registration marks; nothing is sent.
SUP_STATUS EntDeregisterInstance(SVC_HANDLE instance);
// The upgrade check of a registration: on the catalog server's own node it only sets the
// flag; elsewhere it asks the catalog server for a newer installation, copies and verifies it
// into "upgrade-<build>" of the temp directory and starts its setup, setting the flag once
// the files are there. 1624 from the server (no upgrade) is 0 and leaves the flag.
SUP_STATUS EntUpgrade(uint32_t* processed);

// Copies the 16 bytes; 0.
SUP_EXPORT uint32_t EntPutObjectId(const SVC_GUID* source, SVC_GUID* destination);
// 0 for a catalog object id (word 0 is 0x1002, word 3 not 0xFFFFFFFF), else 1004.
SUP_EXPORT uint32_t EntCheckObjectId(const SVC_GUID* objectId);
// The id that means "none": 16 zero bytes. 0.
SUP_EXPORT uint32_t EntInvalidateObjectId(SVC_GUID* objectId);
// The fixed object id n of a built-in object: words 0x1002, 0, 0, 0xFFFF0000 + n; n may be
// given as it is or as that whole fourth word. 0.
SUP_EXPORT uint32_t EntGetFixedObjectId(uint32_t fixedId, SVC_GUID* objectId);

// Property records keep no numbers of their own in host order: nothing changes.
SUP_EXPORT void DtbClsByteOrder_DTBPRP(uint32_t count, _tagDTBPRP* records);
