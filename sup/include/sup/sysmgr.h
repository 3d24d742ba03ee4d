// The node's identity and the questions asked about the node and its operating system: node
// name and GUID, the catalog server's name and the domain GUID, OS type, version, symbols and
// class, the build number, a random value and wildcard matching of names.
#pragma once

#include "sup/base.h"
#include "sup/netaddr.h"

// Modes of SvcCheckMatch.
enum : uint32_t {
  MATCH_MODE_EXACT = 0,       // exact names, "\" escapes
  MATCH_MODE_SHORT_NAME = 1,  // file names in the old short-name style, without case
  MATCH_MODE_NO_CASE = 5,     // names without case
};

// OS classes.
enum : uint32_t {
  OS_CLASS_DOS = 0,
  OS_CLASS_WINDOWS = 1,
  OS_CLASS_NETWORK = 2,
  OS_CLASS_LINUX = 3,
  OS_CLASS_UNIX = 4,
  OS_CLASS_MAC = 5,
};

enum : uint32_t { OS_SYMBOLS_MAX = 16 };

// The short names that select sections of profiles by OS, in their order; the pointer after
// the last one is null.
struct _tagOSSYMBOLS {
  uint32_t count;
  const char* symbols[OS_SYMBOLS_MAX + 1];
};

// An OS type argument of -1 means this machine.
constexpr int32_t OS_TYPE_THIS_MACHINE = -1;

// Sets the resource directory (path map 4, at most 4095 bytes) and loads the support and the
// error catalogs again from there; the error catalog's load status.
SUP_STATUS SvcSetResourceDirPath(const char* path);

// A value drawn from the operating system's random source. 36 for a null output.
SUP_STATUS SvcGetRandomValue(uint32_t* value);

// 0 when the name matches one item of the ";"-separated pattern list, 28 when not.
SUP_STATUS SvcCheckMatch(uint32_t mode, const char* patterns, const char* name);

SUP_EXPORT uint32_t SvcGetOSType(void);
SUP_EXPORT uint32_t SvcGetOSSubType(void);
SUP_EXPORT uint32_t SvcGetOSFlags(void);
SUP_EXPORT uint32_t SvcGetOSMajorVersion(void);
SUP_EXPORT uint32_t SvcGetOSMinorVersion(void);
// Major version shifted left by 8, OR minor version.
SUP_EXPORT uint32_t SvcGetOSVersion(void);
// 1 when the processor text is "x86_64" (any case), else 0.
SUP_EXPORT uint32_t SvcIsOS64(void);
SUP_EXPORT uint32_t SvcIsServerOSEx(int32_t osType);
SUP_EXPORT uint32_t SvcIsServerOS(void);
SUP_EXPORT uint32_t SvcIsClientOSEx(int32_t osType);
SUP_EXPORT uint32_t SvcIsClientOS(void);
// The record is cleared first; 36 for a null record.
SUP_STATUS SvcGetOSSymbolsEx(int32_t osType, _tagOSSYMBOLS* symbols);
SUP_STATUS SvcGetOSSymbols(_tagOSSYMBOLS* symbols);
SUP_EXPORT uint32_t SvcGetOSClassEx(int32_t osType);
SUP_EXPORT uint32_t SvcGetOSClass(void);
// The class's prefix cut to the buffer; 168 for a class without one, 36 for a null buffer
// with a size.
SUP_STATUS SvcGetOSClassPrefix(uint32_t osClass, uint32_t size, char* buffer);

SUP_EXPORT uint32_t SvcIsDatabaseServer(void);
// The catalog id {0x1001, catalog stamp, 0, 1} that the catalog service publishes when its
// files are open; all zero until then and after a null id. 36 for a null output.
SUP_EXPORT uint32_t SvcSetCatalogId(const SVC_GUID* id);
SUP_STATUS SvcGetCatalogId(SVC_GUID* id);
// The texts are cut to the buffer at a whole character; 36 for a null buffer with a size.
SUP_STATUS SvcGetNodeName(uint32_t size, char* buffer);
// 36 for a null output.
SUP_STATUS SvcGetNodeGuid(SVC_GUID* guid);
SUP_STATUS SvcGetDomainName(uint32_t size, char* buffer);
SUP_STATUS SvcGetDomainGuid(SVC_GUID* guid);

// The node's catalog object id, learnt at its registration with the catalog; a secondary
// process asks its primary the first time. 104 while it is not known. 36 for a null output.
SUP_STATUS SvcGetNodeObjectIdEx(uint32_t wait, SVC_GUID* objectId);
SUP_STATUS SvcGetNodeObjectId(SVC_GUID* objectId);

// The catalog server's address: this node's primary address on the catalog server, else the
// system profile's "configuration" "databaseServerAddress" (100 when empty, the address
// layer's status when it does not parse). Read once and kept until SvcInvalidateDomainGuid.
// With the check the server is asked for its domain GUID the first time: 86 when it differs
// from the one this node knows, which it becomes otherwise; an address whose check failed is
// not kept. The address is written only on success and when asked for.
SUP_STATUS SvcGetDomainAddressEx(uint32_t check, _tagSYSADR* address);
SUP_STATUS SvcGetDomainAddress(_tagSYSADR* address);
// The checked address as "a.b.c.d:port", cut to the buffer.
SUP_STATUS SvcGetDomainAddressString(uint32_t size, char* buffer);
// The next request for the catalog server's address reads and checks it again. Always 0.
SUP_STATUS SvcInvalidateDomainGuid(void);

// Ask the node behind the connection: its GUID and name; its catalog server's GUID and the
// domain's name (3 from a node that is not the catalog server); its catalog object id and
// name (36 from a secondary process). The outputs may be null; the name is cut to `size`
// bytes at a whole character. 22 for a reply that does not hold the answer.
SUP_STATUS SvcGetRemoteNodeGuid(SVC_HANDLE connection, SVC_GUID* guid, uint32_t size, char* name);
SUP_STATUS SvcGetRemoteDomainGuid(SVC_HANDLE connection, SVC_GUID* guid, uint32_t size, char* name);
SUP_STATUS SvcGetRemoteNodeObjectId(SVC_HANDLE connection, SVC_GUID* guid, uint32_t size,
                                    char* name);

// The build number of the identity record, also stored through `number` when not null.
SUP_EXPORT uint32_t SvcGetBuildVersion(uint32_t* number);
