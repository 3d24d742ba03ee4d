// What tests may ask of the catalog stand-in beyond the catalog's own requests.
#pragma once

#include <cstdint>

enum : uint32_t {
  // Body: the u32 request id asked about. Reply: count of that id, count of all ids, length of
  // the last body of that id, then that body.
  ZQC_REQUEST_REPORT = 43,
};
