// Starts or stops a service of the world through the service manager, as an operator does
// between a test's steps.
#pragma once

#include <gtest/gtest.h>

#include "w32sim/service.h"

inline void SetServiceRunning(LPCWSTR name, bool running) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
  if (service == nullptr) CloseServiceHandle(manager);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  const BOOL switched = running ? StartServiceW(service, 0, nullptr)
                                : ControlService(service, SERVICE_CONTROL_STOP, &status);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_TRUE(switched);
}
