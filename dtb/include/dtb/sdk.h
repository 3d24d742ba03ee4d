// The client SDK's start and stop: the kernel for an SDK program, with or without a catalog
// login.
#pragma once

#include "sup/base.h"

// Starts the kernel for a client SDK program with the flags SVC_START_CLIENT_SDK. Without a
// program path the install root of the OS layer is used; the Linux layer has none, so that
// call returns 64 and starts nothing.
SUP_STATUS KbSdkInitialize(const char* programPath);
SUP_STATUS KbSdkDeInitialize(void);
// KbSdkInitialize, then a catalog context of kind 1 logged in to the server with the user
// name and password, and a view of the kind on it. On success both handles are stored; on
// failure what was made is released, the kernel is stopped again and the status returned.
SUP_STATUS KbSdkInitializeAndLogin(const char* programPath, const char* server, const char* user,
                                   const char* password, SVC_HANDLE* context, SVC_HANDLE* view,
                                   uint32_t viewKind);
// Releases the view (when not 0), logs out and releases the context (when not 0), then
// KbSdkDeInitialize; its status.
SUP_STATUS KbSdkDeInitializeAndLogout(SVC_HANDLE context, SVC_HANDLE view);
