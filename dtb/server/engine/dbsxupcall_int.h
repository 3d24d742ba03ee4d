// What the engine needs of the areas above it: its connections, views and files let go of
// what the store and the registration table keep for them, and damage met below is reported
// to self-healing. Each of those areas hands its part over from a constructor of its own when
// the module loads, before any request; a part not handed over is not called.
#pragma once

#include <cstdint>

#include "dbsx_int.h"

struct DTB_RIGHTS_LIST;

// The store's part (dbsxstore.cpp), each as its own declaration says.
struct DTB_STORE_CALLS {
  uint32_t (*unlockAllObjectsByConnection)(SVC_HANDLE connection);
  uint32_t (*closeConnectionHives)(SVC_HANDLE connection);
  void (*closeViewHives)(DTBVIEW* view);
  uint32_t (*endViewQuery)(const _tagDTBRQU* request);
  void (*forgetHiveRecords)();
  void (*releaseRightsList)(DTB_RIGHTS_LIST* list);
};
void PrvSetStoreCalls(const DTB_STORE_CALLS* calls);
// Null until the store has handed its part over.
const DTB_STORE_CALLS* PrvGetStoreCalls();

// The registration table's part (dbsxreg.cpp): the registration passes a connection opened
// end with it.
void PrvSetConnectionPassRelease(uint32_t (*release)(SVC_HANDLE connection));
uint32_t PrvReleaseConnectionPasses(SVC_HANDLE connection);

// Self-healing's part (dbsxrepair.cpp). A damaged record met at run time: the first of a
// process run schedules a repair for the next start and raises an alert. Setting the call
// gives back the one it replaces.
using PRV_HEAL_CALL = void (*)(uint32_t status);
PRV_HEAL_CALL PrvSetHealCall(PRV_HEAL_CALL heal);
void PrvHealDatabase(uint32_t status);
// The status of a record allocation or read, after damage (22: a broken deleted chain, a
// record its file no longer holds) has scheduled a repair.
[[nodiscard]] uint32_t PrvHealOnDamage(uint32_t status);
