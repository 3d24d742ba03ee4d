// For a test program that carries the kernel statically and loads modules: a module that links
// the shared kernel brings a second, never started copy of it into the program; the module binds
// to the program's exported copy. Globals defined twice with the same size are therefore
// expected here; a size mismatch is still reported. Include once per test program.
#pragma once

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_odr_violation=1";
}
