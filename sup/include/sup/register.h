// Registration of the node's driver instances with the catalog server: update requests, the
// node's registration state and its text.
#pragma once

#include "sup/base.h"

// Registration states.
enum : uint32_t {
  SVC_REGISTRATION_FAILED = 0,   // the last run failed
  SVC_REGISTRATION_ACTIVE = 2,   // from the manager's start and while a run goes on
  SVC_REGISTRATION_REFRESH = 3,  // nothing requested: the periodic refresh is armed
  SVC_REGISTRATION_DEFAULT_DELAY = 5,
  SVC_REGISTRATION_REFRESH_DELAY = 300,
};

// Asks for a registration once `seconds` have passed since the last run.
SUP_EXPORT uint32_t SvcUpdateRegistrationEx(uint32_t seconds);
// The same with 5 seconds.
SUP_EXPORT uint32_t SvcUpdateRegistration(void);
// 1 while the state is 2, else 0.
SUP_EXPORT uint32_t SvcIsRegistrationActive(void);
// The state and its text, cut to `size` bytes at a whole character; each output may be null.
// A secondary asks its primary (system control code 0) and returns that request's failure.
SUP_STATUS SvcGetRegistrationStatus(uint32_t* state, uint32_t size, char* text);
