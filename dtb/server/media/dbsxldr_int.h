// The loader manager: initialises registered libraries through the device controller on
// work-pool threads (allocate the loader and its robot, run the library's initialisation, put
// media left in drives back into free slots or ports) and retries failures on a 30-second
// timer of the kernel clock. The init state lives in the loader object's primary record.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

enum : uint32_t {
  DTB_LOADER_TIMER_MS = 30000,
  DTB_LOADER_INIT_NONE = 0,
  DTB_LOADER_INIT_RUNNING = 1,
  DTB_LOADER_INIT_DONE = 2,
  DTB_LOADER_INIT_FAILED = 3,
  // Words of the loader's primary record holding the init state and its failure status.
  DTB_LOADER_INIT_STATE_WORD = 12,
  DTB_LOADER_INIT_STATUS_WORD = 13,
  // Words of the loader's object record with its element counts.
  DTB_LOADER_DRIVES_WORD = 8,
  DTB_LOADER_SLOTS_WORD = 9,
  DTB_LOADER_PORTS_WORD = 10,
};

// Either out-parameter may be null.
[[nodiscard]] uint32_t PrvGetLoaderInitState(const SVC_GUID* loaderId, uint32_t* state,
                                             uint32_t* status) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t PrvSetLoaderInitState(const SVC_GUID* loaderId, uint32_t state,
                                             uint32_t status) SUP_REQUIRES(PrvDatabaseLock());

// Starts an initialisation unless the catalog stops, one runs, or (without force) the library
// is initialised already.
[[nodiscard]] uint32_t PrvLoaderInitialize(const SVC_GUID* loaderId, uint32_t force)
    SUP_REQUIRES(PrvDatabaseLock());
// Marks the library's entry for release at the next tick; 64 when it has none.
uint32_t PrvLoaderDeinitialize(const SVC_GUID* loaderId);

// Start-up rows "loader manager" and "device manager".
[[nodiscard]] uint32_t PrvInitLoaderManager(uint64_t unused);
uint32_t PrvDeinitLoaderManager();
[[nodiscard]] uint32_t PrvInitDeviceManager(uint64_t unused);
uint32_t PrvDeinitDeviceManager();

// The timer's tick: releases entries marked for release and restarts failed ones. 66 while
// the catalog stops.
uint32_t PrvRunLoaderManagerTick();

// Tests: told the outcome of every initialisation as its work ends (without the database lock).
typedef void (*DTB_LOADER_WORK_OBSERVER)(const SVC_GUID* loaderId, uint32_t state, uint32_t status);
void PrvSetLoaderWorkObserver(DTB_LOADER_WORK_OBSERVER observer);
