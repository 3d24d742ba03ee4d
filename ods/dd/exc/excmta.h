// The message transfer agent's files: their two folders as the registry names them, their
// size, the control of the MTA service, their backup into the stream and their restore from it
// (the records of excstream.h). A restore writes only this machine's MTA folders: the stream's
// folders must be this machine's and each entry a plain relative path beneath them, or the
// restore fails with 3201 before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "excread.h"

enum : uint32_t {
  EXC_STATUS_SERVICE_STATUS = 3208,  // status not read; a poll that did not end
  EXC_STATUS_SERVICE_NOT_OPENED = 3210,
  EXC_STATUS_MANAGER_NOT_OPENED = 3211,
  EXC_STATUS_SERVICE_NOT_STARTED = 3212,
  EXC_STATUS_WRONG_CLASS = 3000,
  EXC_STATUS_SERVICE_PACK = 3203,
  // Polls of a pending service: this many steps of this many milliseconds on the kernel clock.
  EXC_SERVICE_POLL_STEPS = 600,
  EXC_SERVICE_POLL_MS = 250,
  EXC_MTA_PATH_VALUE_BYTES = 1024,
};

// The two folders, each ending in "\".
struct EXC_MTA_PATHS {
  std::u16string database;
  std::u16string run;
};
// From HKLM "System\CurrentControlSet\Services\MSExchangeMTA\Parameters": "MTA database path"
// and "MTA Run Directory"; the read's status, 3022 for a folder of more than 260 units.
uint32_t ExcReadMtaPaths(EXC_MTA_PATHS* paths);
// The bytes of the files beneath both folders (the run folder counted once when it is the
// database folder), in 64 bits; a folder that cannot be searched counts 0.
uint64_t ExcMtaSize(const EXC_MTA_PATHS& paths);

// The service control on `server`'s service manager. The state is a Windows service state.
uint32_t ExcQueryService(const std::u16string& server, const std::u16string& service,
                         uint32_t* state);
// Stops the service unless stopped and waits while it is stop pending; 0 also when the stop
// control is refused.
uint32_t ExcStopService(const std::u16string& server, const std::u16string& service);
// Starts the service unless running and waits while it is start pending; 3212 when refused.
uint32_t ExcStartService(const std::u16string& server, const std::u16string& service);
// "service is running", ... for the trace.
const char* ExcServiceStateName(uint32_t state);

// The relative paths beneath a folder (ending in "\"), directories before their contents, in
// the search's order, as long as they fit 8,192 characters with their terminators; a top folder
// that cannot be searched is its Win32 error.
uint32_t ExcCollectMtaList(const std::u16string& folder, std::vector<std::u16string>* list);

// The MTA object's stream: count header (count 1, `build`), MTA header, one file record per
// entry of the database list, then of the run list (names are full paths in UTF-16).
EXC_RESULT ExcBackupMta(ExcSink& sink, const EXC_MTA_PATHS& paths, uint32_t build);
// Reads the stream, checks the service pack (when `installedKnown`), checks the stream's
// folders and entries against `paths` (this machine's), then makes the folders and restores the
// entries in order; each file written through a temporary beside it.
EXC_RESULT ExcRestoreMta(ExcSource& source, const EXC_MTA_PATHS& paths, bool installedKnown,
                         uint32_t installedBuild);

// The service packs of Exchange 2000 by build, and whether a tape's build restores on the
// installed one (asked only when they differ).
const char* ExcServicePackName(uint32_t build);
bool ExcServicePacksCompatible(uint32_t tapeBuild, uint32_t installedBuild);
// The check of a restore: 3203 with its line when the installed build is known, differs from
// the tape's and is not compatible with it.
EXC_RESULT ExcCheckServicePack(uint32_t tapeBuild, bool installedKnown, uint32_t installedBuild);
