// Internal side of the view filter record: its wire codec and the column list edits that the
// default filters and the column code share.
#pragma once

#include <cstdint>

#include "dtb/filter.h"

// Writes DTB_FILTER_BYTES bytes.
void PrvEncodeFilter(const DTBFILTER& filter, uint8_t* at);
// Reads DTB_FILTER_BYTES bytes. 22 when a wildcard is not terminated inside its field or the
// column count is above 63; the record is not written then.
[[nodiscard]] uint32_t PrvDecodeFilter(const uint8_t* at, DTBFILTER* filter);
// Stores the column at the next free place (column word 0); ignored once 63 are stored.
void PrvAddFilterColumn(DTB_COLUMNS* columns, uint32_t id, uint32_t width);
// Changes the width of every stored column with the id.
void PrvSetFilterColumnWidth(DTB_COLUMNS* columns, uint32_t id, uint32_t width);
