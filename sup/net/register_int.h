// Internal side of the registration manager: its start and stop, the state system control
// reports, and the seams its tests use.
#pragma once

#include <cstdint>

#include "sup/base.h"

struct PRV_REGISTRATION_STATE {
  uint32_t state;
  uint32_t needToRegister;
  uint32_t delay;  // seconds
};

PRV_REGISTRATION_STATE PrvGetRegistrationState(void);

// One check of the service thread, as the timer asks for it (for tests, which run it on their
// own thread while no manager runs).
void PrvRegistrationCheck(void);
// One registration run; `deregisterOnly` skips the passes. The run's status.
[[nodiscard]] uint32_t PrvRegisterProcess(bool deregisterOnly);
// The run's begin, the clearing of every instance's marks, the sweeps (unless
// `deregisterOnly`) and the end, over an open connection to the catalog; the begin's status.
[[nodiscard]] uint32_t PrvRegisterOverConnection(SVC_HANDLE connection, bool deregisterOnly);
// Sets the state fields and forgets the time of the last run and a fetched upgrade, as after
// a fresh start (for tests).
void PrvSetRegistrationState(const PRV_REGISTRATION_STATE& state);
