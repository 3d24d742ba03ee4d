// A virtual loader for the end-to-end tests (module "zvl", libkrlinzvl.so, never installed):
// the instance a node's profile makes of it is a virtual loader of two drives and ten slots
// without import/export elements, and it starts its two drives as instances of its own, so
// the node's registration manager registers the loader and then the drives in it with the
// catalog. It keeps no library: the node's device controller (the stand-in) answers for that.
#include <cstdio>
#include <cstring>

#include "sup/instance.h"
#include "sup/module.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  LOADER_TYPE = 0x260,
  DRIVE_TYPE = 0x251,
  DRIVES = 2,
  SLOTS = 10,
  PORTS = 0,
  // A loader's registration words: its numbers of drives, slots and import/export elements.
  WORD_DRIVES = 8,
  WORD_SLOTS = 9,
  WORD_PORTS = 10,
  // A drive's in a loader: the loader's instance id and the drive's index in it.
  WORD_LOADER = 8,
  WORD_INDEX = 9,
};

// The one loader and its drives; changed only by the loader's start and stop, which the
// instance manager runs one at a time.
constinit SVC_HANDLE g_loader = 0;
constinit SVC_HANDLE g_drives[DRIVES] = {};

uint32_t StartDrive(_tagSYSINS* drive) {
  SVC_HANDLE self = 0;
  uint32_t status = SvcGetInstanceHandle(drive, &self);
  if (status != SVC_OK) return status;
  for (uint32_t index = 0; index < DRIVES; ++index) {
    if (g_drives[index] != self) continue;
    status = SvcUpdateRegistrationInfo(drive, WORD_LOADER, static_cast<uint32_t>(g_loader));
    if (status == SVC_OK) status = SvcUpdateRegistrationInfo(drive, WORD_INDEX, index);
    return status == SVC_OK ? SvcUpdateLoadState(drive, INSTANCE_RUNNING) : status;
  }
  return SVC_NOT_FOUND;
}

uint32_t DriveEntry(_tagSYSINS* drive, uint32_t command, SVC_VARIANT*) {
  switch (command) {
    case IOCMD_START:
      return StartDrive(drive);
    case IOCMD_STOP:
      return SvcUpdateLoadState(drive, INSTANCE_STOPPED);
    default:
      return SVC_NOT_HANDLED;
  }
}

void ReleaseDrives() {
  for (SVC_HANDLE& drive : g_drives) {
    if (drive != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(drive));
    drive = 0;
  }
}

uint32_t StartLoader(_tagSYSINS* loader) {
  SVC_INSTANCE_FACTS facts{};
  uint32_t status = SvcGetInstanceFacts(loader, &facts);
  if (status != SVC_OK) return status;
  g_loader = facts.handle;
  const struct {
    uint32_t index;
    uint32_t value;
  } words[] = {{WORD_DRIVES, DRIVES}, {WORD_SLOTS, SLOTS}, {WORD_PORTS, PORTS}};
  for (const auto& word : words) {
    status = SvcUpdateRegistrationInfo(loader, word.index, word.value);
    if (status != SVC_OK) return status;
  }
  for (uint32_t index = 0; index < DRIVES && status == SVC_OK; ++index) {
    char name[INSTANCE_NAME_BYTES];
    std::snprintf(name, sizeof name, "%s-Drive-%u", facts.name != nullptr ? facts.name : "",
                  index + 1);
    status =
        SvcAllocateVirtualInstance(g_loader, name, DRIVE_TYPE, 0, DriveEntry, &g_drives[index]);
    if (status == SVC_OK) status = SvcStartInstance(g_drives[index], 0);
  }
  if (status != SVC_OK) {
    ReleaseDrives();
    return status;
  }
  return SvcUpdateLoadState(loader, INSTANCE_RUNNING);
}

uint32_t LoaderEntry(_tagSYSINS* loader, uint32_t command, SVC_VARIANT*) {
  switch (command) {
    case IOCMD_START:
      return StartLoader(loader);
    case IOCMD_STOP:
      ReleaseDrives();
      return SvcUpdateLoadState(loader, INSTANCE_STOPPED);
    default:
      return SVC_NOT_HANDLED;
  }
}

_tagSYSMOD g_descriptor = {0,
                           LOADER_TYPE,
                           0,
                           "zvl",
                           0,
                           "Zvl virtual loader of the end-to-end tests",
                           "$copyright1$",
                           "$copyright2$",
                           LoaderEntry,
                           nullptr,
                           nullptr,
                           0,
                           nullptr,
                           nullptr};

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  return SvcRegisterModule(&g_descriptor);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  return SvcDeregisterModule(&g_descriptor);
}
