// Sanitizer settings of every test program.
//  - Test programs carry the kernel statically and load modules; a module that links the shared
//    kernel brings a second, never started copy of it into the program and binds to the
//    program's exported copy. Globals defined twice with the same size are therefore expected;
//    a size mismatch is still reported.
//  - Huge requests must come back as a failed allocation, not end the sanitised test process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_odr_violation=1:allocator_may_return_null=1";
}
