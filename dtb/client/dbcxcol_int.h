// Internal side of the view columns: the column functions of the root class, which every class
// inherits where it has none of its own, filled into the root's client slots at kernel start.
#pragma once

#include <cstdint>

#include "dtb/column.h"

// GetInfoColumns of the root: name, path, class name and the three times, none shown in the
// information output by default. 0.
[[nodiscard]] uint32_t PrvGetInfoColumns_OBJ_PUR_ROOT(void* request);
// GetColumnData of the root: name, class name, data size, the three times and the display path;
// every other column is empty. 0.
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_PUR_ROOT(void* request);
// Writes the text into the column, cut to its size at a whole character. Unless the request asks
// for plain text the column is markup, so "<", ">", "&" and the double quote go in as entities,
// never cut in the middle of one.
void PrvColumnPutText(DTB_COLUMN_REQUEST* request, const char* text);
