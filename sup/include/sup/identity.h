// The product identity record (every name, file name, link and version number that makes the
// product what it is), the update-pack verification key, and the hand-over of the kernel
// global record to programs and modules.
#pragma once

#include "sup/base.h"

// Fixed-width texts are zero-padded; at most width - 1 bytes are meaningful. The contact block
// runs from supportphone to webupgrade. Links are macro texts, expanded where they are used.
struct _tagOEMDATA {
  uint32_t buildnumber;  // 0 until the record is filled
  char buildDate[64];
  char mfg[64];
  char mfgRegistry[64];  // maker name under which settings are kept on Windows
  char mfgshort[64];
  char product[64];
  char productNameOld[64];
  char productRegistry[64];
  char programGroup[64];
  char mfgAlias[64];
  char mfgLower[64];
  char mfgDirName[64];
  char productAlias[64];
  char productLower[64];
  char productDirName[64];
  char productShort[64];
  char productShortLower[64];
  char productShortDir[64];
  char serviceName[64];  // name of the service process
  char prefix[3];        // file-name prefix of every program, module and profile
  char oldprefix[3];     // file-name prefix of the earlier product
  char tracefile[256];   // base name of the log files
  char inifile[16];      // system profile file name
  char languageName[32];
  char defaultLngId[4];
  char verdate[32];
  char copyright1[128];
  char copyright2[128];  // shown only on Windows
  char supportphone[64];
  char supportemail[64];
  char salesphone[256];
  char salesemail[256];
  char website[64];
  char websupport[64];
  char webDocumentation[64];
  char webinventory[64];
  char webupdate[64];
  char webupgrade[64];
  char updateServer[256];             // host:port
  char statisticsServerDefault[256];  // host:port; empty: there is no statistics service
  uint32_t vermajor;
  uint32_t verminor;  // minor * 100 + patch
  char servicepack[32];
  char quickaccess[32];  // name of the tray program
  char producttv[64];    // name of the continuous-protection feature
  char prefixtv[4];
  char userguide[128];
  char userguideeng[128];
  uint32_t defaultPort;  // default TCP port of a node
  char defaultBindTo[32];
  char releaseNotesServer[256];  // base address of the release notes pages
  uint32_t usageStatistics;      // 1: the catalog sends its daily usage report
  uint32_t editionCode;          // SVC_EDITION_*: which edition of the product this is
};

// Edition codes: the product's own identity, and the edition that takes over the machine's file
// systems in an object of its own and refuses directory restores without asking.
enum : uint32_t {
  SVC_EDITION_PRODUCT = 1,
  SVC_EDITION_ZEL = 9,
};

// The kernel global record; its layout is private to the kernel.
struct _tagSVCGLOBALDATA;

// The identity record, filled on first use; it never changes afterwards.
SUP_EXPORT _tagOEMDATA* SvcGetOEMDataEx(void);
SUP_STATUS SvcGetOEMData(_tagOEMDATA** data);

SUP_EXPORT _tagSVCGLOBALDATA* SvcGetGlobalDataEx(void);
SUP_STATUS SvcGetGlobalData(_tagSVCGLOBALDATA** data);

// 1 in disaster-recovery mode (bit 20 of the latest start or stop call's flags), else 0.
SUP_EXPORT uint32_t SvcIsDrMode(void);

// The DER-encoded public key that update packs are verified against: the built-in key (445
// bytes) unless the setting replaced it.
SUP_EXPORT const uint8_t* SvcGetPublicKey(void);
SUP_EXPORT uint32_t SvcGetPublicKeySize(void);
