// What portable code asks of the OS layer beyond the public osd headers: the root prefix of
// its paths, the identity its environment manager recorded, and the kernel's start flags. The
// OS layer implements these; portable code never includes the OS layer's own headers.
#pragma once

#include <cstdint>

#include "sup/environment.h"

// Every absolute path the OS layer opens, lists or reads (/proc, /etc and the callers' own
// paths) is taken beneath this prefix; "" (the default) is the real root. Tests point it at
// fixture trees. Set it before the layer is used, not while other threads call into it.
// SVC_BAD_PATH when the prefix is too long; a trailing "/" is dropped.
[[nodiscard]] uint32_t PrvSetOsRootPrefix(const char* prefix);

// The identity filled by the environment manager's start.
const _tagSVCOSIDENTITY* PrvGetOsIdentity(void);

// Sets the path maps of the operating system's own folders, which the environment manager's
// start found: the file-system root ("/" on Linux; the Windows folder, its system folder and the
// profiles folder on Windows). Called once the file manager runs; the first failing set's
// status.
[[nodiscard]] uint32_t OsdSetSystemPathMaps(void);

// Start flags of the kernel (bit 31: embedded mode). The kernel start-up hands them over
// before it starts the environment manager.
void PrvSetEnvironmentStartFlags(uint32_t flags);

// The kernel's start-up proper (SvcInitialize's work), and the OS layer's frame around it: the
// Linux layer runs it on the caller's thread, the Windows layer on a start-up thread of its own
// that has joined the multithreaded COM apartment. Either returns the start-up's status once
// it has ended.
[[nodiscard]] uint32_t PrvInitialize(uint32_t flags, uint32_t count, const char* const* arguments);
[[nodiscard]] uint32_t OsdInitialize(uint32_t flags, uint32_t count, const char* const* arguments);
