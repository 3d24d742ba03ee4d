// The console window library for its fuzz targets: the kernel's memory and handles, the
// library's catalog from the program directory, and a screen driver that keeps nothing.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "kernel_int.h"
#include "message_int.h"
#include "sup/message.h"
#include "sup/status.h"
#include "wnint.h"

namespace fuzz_cui {

inline void Require(bool condition) {
  if (!condition) std::abort();
}

inline uint32_t Init(uint32_t* rows, uint32_t* columns, uint32_t* isColor) {
  *rows = 25;
  *columns = 80;
  *isColor = 1;
  return 0;
}
inline void Deinit() {}
// Every cell the library hands on must lie on the screen.
inline void Out(uint32_t offset, uint32_t, uint32_t) {
  Require(offset < WinRows * WinColumns);
}
inline uint32_t In(uint32_t*) {
  return WIN_NO_KEY;
}
inline void Nothing() {}
inline void Position(uint32_t, uint32_t) {}
inline void Wait(uint32_t) {}

inline constexpr WinScreenDriver kDriver = {Init,    Deinit,   Out,  In,     Nothing,
                                            Nothing, Position, Wait, Nothing};

// Starts the library once for the whole run.
inline void Start() {
  Require(OsdInitSemaphoreManager() == SVC_OK);
  Require(OsdInitMemoryManager() == SVC_OK);
  Require(PrvInitMemoryManager() == SVC_OK);
  Require(PrvInitHandleManager() == SVC_OK);
  Require(PrvInitSemaphoreManager() == SVC_OK);
  PrvSetResourceDirectory(KR_FUZZ_BIN_DIR);
  Require(SvcLoadMessage(0x2A, "cuiwin") == SVC_OK);
  WinUseScreenDriver(&kDriver);
  Require(PrvStartWindows() == SVC_OK);
}

}  // namespace fuzz_cui
