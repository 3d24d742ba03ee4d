// Internal side of the script class "vldObj": its property table and the reads of its storage
// page, which take the page's bytes as the catalog handed them.
#pragma once

#include <cstdint>

#include "dbcxsobj_int.h"

enum : uint32_t {
  VLD_STORAGE_PAGE = 0x40010003,
  VLD_STORAGE_BYTES = 2108,
  VLD_OPTIONS_PAGE = 0x40010004,
  VLD_OPTIONS_BYTES = 944,
  VLD_FOLDER_PATH_BYTES = 512,
  VLD_FOLDERS = 4,
};

const DTB_PROP_TABLE& PrvVld_PropertyTable(void);
// The slots in use from slot 0 up to the first empty one (0 to 4).
uint32_t PrvVld_FolderCount(const uint8_t* storage);
// The slot's path into `path` (VLD_FOLDER_PATH_BYTES): a path the page does not end is cut at
// the slot's end.
void PrvVld_FolderPath(const uint8_t* storage, uint32_t slot, char* path);
