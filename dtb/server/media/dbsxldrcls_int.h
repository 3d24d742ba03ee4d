// Loader classes (0x110 and its physical and virtual loaders): their handlers and what a
// registration pass calls for a loader's entry. The pass copies the entry's fields into a
// DTB_LOADER_REGISTRATION and calls these under the database lock, after its driver class's
// own handling of the same step.
#pragma once

#include <cstdint>

#include "dbsxelem_int.h"

enum : uint32_t {
  DTB_REG_FLAG_ACCEPTED = 0x10000,     // the entry was registered in this pass
  DTB_REG_FLAG_FULL_INIT = 0x200000,   // the loader asks for a full initialisation
  DTB_LOADER_NAME_PROPERTY = 0x10A02,  // 256 bytes, the name given at creation
  OBJ_CONTROL_LINK = 0x231,
};

// Before the driver class registers the entry: the object a loader had before it lost its
// entry, found through its link below the loaders container (host name, a dot, description).
// 64 when there is none.
[[nodiscard]] uint32_t PrvFindRegisteredLoader(const DTB_LOADER_REGISTRATION* loader,
                                               SVC_GUID* objectId) SUP_REQUIRES(PrvDatabaseLock());
// After the driver class registered the entry: a loader that runs (`runState` not 0) with
// drives gets its class info and elements; a full initialisation it asked for (flag 0x200000
// in `entryFlags`) is kept for the end of the pass and the bit is cleared. A failure releases
// the class info again and is returned.
[[nodiscard]] uint32_t PrvRegisterLoader(const DTB_LOADER_REGISTRATION* loader, uint32_t runState,
                                         uint32_t* entryFlags) SUP_REQUIRES(PrvDatabaseLock());
// The entry goes: its class info, then its loader manager entry. 0.
uint32_t PrvDeregisterLoader(const SVC_GUID* loaderId);
// At the end of a pass: a loader the pass left out (no accepted flag) loses its class info;
// one that has its class info is initialised, fully when it asked for it, else only when it
// is not initialised yet. The initialisation's status.
[[nodiscard]] uint32_t PrvEndLoaderRegistration(const SVC_GUID* loaderId, uint32_t entryFlags)
    SUP_REQUIRES(PrvDatabaseLock());

// Keeps the loader's element objects in step with the counts its class info holds: surplus
// slots and ports are deleted, missing ones added, existing ones refreshed. 36 for an object
// that is no loader; a loader without class info is left alone.
[[nodiscard]] uint32_t PrvSetupLoader(const SVC_GUID* loaderId) SUP_REQUIRES(PrvDatabaseLock());

uint32_t PrvGetContextInfo_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetPages_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetProperty_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvPutProperty_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvAddObject_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetObject_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvControlObject_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRegisterObject_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvDeregisterObject_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvEndRegistration_CNT_PUR_ELEMENT_LDR(void* call) SUP_REQUIRES(PrvDatabaseLock());
