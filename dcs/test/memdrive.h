// Test drives of the device controller, never installed: a memory tape drive ("dcsmem"), a
// memory loader ("dcsmemldr"), and a tape drive whose instance data is too small for a device
// record ("dcsshort"). Each device command can be made to fail with a status of the test's
// choosing, and the calls of each are counted.
#pragma once

#include <cstdint>

struct _tagSYSMOD;

namespace memdrive {

constexpr char kDrive[] = "dcsmem";
constexpr char kLoader[] = "dcsmemldr";
constexpr char kShortDrive[] = "dcsshort";

// Registers a module descriptor of this process as a library's load entry would.
uint32_t RegisterInProcess(_tagSYSMOD* module);
// Registers and withdraws the three module descriptors in this process.
uint32_t Register();
void Deregister();

// The status every later call of the command gives (0: served), and the calls it had.
void SetFault(uint32_t command, uint32_t status);
void ClearFaults();
uint32_t Calls(uint32_t command);

}  // namespace memdrive
