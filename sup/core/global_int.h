// The kernel global record: the process-wide fields that several managers share, the filling
// of the product identity, the verification-key setting and the support catalog's loading.
#pragma once

#include <atomic>
#include <cstdint>

#include "sup/identity.h"
#include "sup/netaddr.h"
#include "sup/semaphore.h"

enum : uint32_t {
  GLOBAL_MANAGER_BITS = 32,
  GLOBAL_COMMAND_LINE_BYTES = 512,
  GLOBAL_NAME_BYTES = 256,
  GLOBAL_LANGUAGE_BYTES = 4,
};

// One static instance, zero from process start. Fields are written before start-up (by
// programs through SvcGetGlobalData), by the start-up itself on the thread that starts the
// kernel, or later under the owning manager's lock or the global-data lock. Counters that
// other threads read while they change are atomic; texts that change after start-up are read
// with PrvCopyGlobalText.
struct _tagSVCGLOBALDATA {
  SVC_SEMAPHORE globalLock;          // the global-data lock (kind 1); valid while its manager runs
  std::atomic<uint32_t> startFlags;  // of the latest start or stop call
  uint32_t startedManagers;          // bits counted by the current start call
  uint32_t managerCount[GLOBAL_MANAGER_BITS];   // reference count per start-flag bit
  uint32_t environmentReady;                    // 1 once the program's paths are set up
  char commandLine[GLOBAL_COMMAND_LINE_BYTES];  // the program's arguments joined by blanks
  std::atomic<uint32_t> fatalError;             // of module loading; cleared by start and stop
  std::atomic<uint32_t> noCreateDirectories;    // set by programs that must not write
  char programName[GLOBAL_NAME_BYTES];          // last entry of the program's path
  char mfgDir[GLOBAL_NAME_BYTES];               // maker and product directory names
  char productDir[GLOBAL_NAME_BYTES];
  char languageId[GLOBAL_LANGUAGE_BYTES];  // current language, three letters
  char nodeName[GLOBAL_NAME_BYTES];
  SVC_GUID nodeGuid;
  uint32_t isDatabaseServer;  // 1 when this node is the catalog server
  char databaseServerName[GLOBAL_NAME_BYTES];
  SVC_GUID domainGuid;  // all zero when not known
  // The catalog id the catalog service publishes once its files are open; zero before.
  std::atomic<uint32_t> catalogId[4];
  _tagSYSADR domainAddress;
  char statisticsServer[GLOBAL_NAME_BYTES];  // host:port of the usage-statistics endpoint
  SVC_HANDLE supInstance;                    // the support instance "sup"
  std::atomic<uint32_t> isSecondary;         // 1 when another process holds the node's port
  std::atomic<uint32_t> masterPort;          // TCP port this process listens on
  // The node's security level (0 to 3) that its handshakes announce; the connection manager's
  // start sets 1.
  std::atomic<uint32_t> securityLevel;
  // The Windows build's service status: the host's status handle (null when the process runs
  // as no service) and the SERVICE_STATUS last reported, in its layout of seven values; both
  // under the Windows layer's own status lock.
  void* serviceStatusHandle;
  uint32_t serviceStatus[7];
};

// Fills the identity record unless it is filled already; 0.
[[nodiscard]] uint32_t PrvInitOEMInfo(void);
// The identity record, filled first when needed.
_tagOEMDATA* PrvGetOEMData(void);

// Copies one text field of the global record, cut at a whole character to `size` bytes, while
// holding the global-data lock when that lock exists. The lock does not nest: not for callers
// that hold it.
void PrvCopyGlobalText(const char* field, uint32_t size, char* text);

// The verification-key setting: a DER key of 1 to PUBLIC_KEY_MAX_BYTES bytes replaces the
// built-in key, null restores it; 36 for an empty or oversized key. Set it at start-up, before
// other threads read the key.
enum : uint32_t { PUBLIC_KEY_MAX_BYTES = 2048 };
[[nodiscard]] uint32_t PrvSetPublicKey(const uint8_t* key, uint32_t size);
