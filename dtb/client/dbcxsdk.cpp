// The client SDK's entry points: the kernel started for an SDK program, and the same with a
// catalog login and a view on it.
#include <cstring>

#include "dtb/context.h"
#include "dtb/sdk.h"
#include "dtb/view.h"
#include "sup/kernel.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

constexpr uint32_t kSdkPathBytes = 512;
constexpr char kSdkProgramLeaf[] = "dummy";

}  // namespace

uint32_t KbSdkInitialize(const char* programPath) {
  char root[kSdkPathBytes];
  if (programPath == nullptr) {
    if (OsdGetInsRootPath(root, sizeof root) != SVC_OK) return SVC_NOT_FOUND;
    // The limit of Utf8ncat counts the units appended, not the room in the destination.
    const size_t used = std::strlen(root);
    if (used + std::strlen(kSdkProgramLeaf) >= sizeof root) return SVC_BAD_PATH;
    Utf8ncat(root, kSdkProgramLeaf, static_cast<uint32_t>(sizeof root - used - 1));
    programPath = root;
  }
  const char* const arguments[] = {programPath};
  return SvcInitialize(SVC_START_CLIENT_SDK, 1, arguments);
}

uint32_t KbSdkDeInitialize(void) {
  return SvcDeinitialize(SVC_START_CLIENT_SDK);
}

uint32_t KbSdkInitializeAndLogin(const char* programPath, const char* server, const char* user,
                                 const char* password, SVC_HANDLE* context, SVC_HANDLE* view,
                                 uint32_t viewKind) {
  if (context == nullptr || view == nullptr) return SVC_BAD_ARGUMENT;
  uint32_t status = KbSdkInitialize(programPath);
  if (status != SVC_OK) return status;
  SVC_HANDLE madeContext = 0;
  SVC_HANDLE madeView = 0;
  status = EntAllocateContextEx(DTB_CONTEXT_KIND_ADMINISTRATOR, &madeContext);
  if (status == SVC_OK) status = EntLogin(madeContext, server, user, password);
  if (status == SVC_OK) status = EntAllocateView(madeContext, nullptr, viewKind, &madeView);
  if (status == SVC_OK) {
    *context = madeContext;
    *view = madeView;
    return SVC_OK;
  }
  // What was made goes in the order the logout entry point takes it down.
  SUP_IGNORE_STATUS(KbSdkDeInitializeAndLogout(madeContext, madeView));
  return status;
}

uint32_t KbSdkDeInitializeAndLogout(SVC_HANDLE context, SVC_HANDLE view) {
  if (view != 0) SUP_IGNORE_STATUS(EntReleaseView(view));
  if (context != 0) {
    SUP_IGNORE_STATUS(EntLogout(context));
    SUP_IGNORE_STATUS(EntReleaseContext(context));
  }
  return KbSdkDeInitialize();
}
