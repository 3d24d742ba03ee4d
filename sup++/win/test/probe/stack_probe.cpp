#include "stack_probe.h"

namespace stack_probe {

namespace {

// Known only by the library's symbol table.
__attribute__((noinline)) void Raise(void (*raise)(void*), void* argument) {
  raise(argument);
  // Keeps the call a call rather than a jump, so that this frame stays on the stack.
  asm volatile("");
}

}  // namespace

__attribute__((noinline)) void Caller(void (*raise)(void*), void* argument) {
  Raise(raise, argument);
  asm volatile("");
}

}  // namespace stack_probe
