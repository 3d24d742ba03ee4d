// Fallbacks until the owning files land; integration removes this file.
#include "dcsx_int.h"

// No stream has moved data yet.
__attribute__((weak)) uint32_t PrvDcsActiveSeconds(_tagDCSDEV*) {
  return 0;
}
