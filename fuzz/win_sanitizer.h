// Sanitizer settings of the fuzz targets over the Windows build's objects, included by each
// once. The Windows build replaces classes of the Linux build that both define (the global
// object, the user settings): their virtual tables are defined twice with the same size, by
// design. A size mismatch is still reported.
#pragma once

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_odr_violation=1";
}
