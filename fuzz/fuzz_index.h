// Catalog set-up of the fuzz targets whose handlers reach the catalog's objects: the kernel
// over files, the database locks and an empty object index in the target's own folder.
#pragma once

#include <string>

#include "dbsx_int.h"
#include "fuzz_files.h"
#include "sup/index.h"
#include "sup/status.h"

namespace fuzz_index {

// `folder` is a mkdtemp pattern that lives as long as the process.
inline void StartCatalog(char* folder) {
  fuzz_files::StartKernelForFiles(folder);
  fuzz_files::Require(PrvInitDatabaseLocks(0) == SVC_OK);
  const std::string index = std::string(folder) + "/objidx";
  fuzz_files::Require(SvcOpenIndexFile(0, index.c_str(), "Fuzz index", 0x867, 0,
                                       PrvObjectIndexHandler, &DtbGlobals().indexObject) == SVC_OK);
}

}  // namespace fuzz_index
