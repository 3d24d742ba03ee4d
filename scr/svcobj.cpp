// The service control class "svcObj": install, remove, start, stop, kill and query services
// through the OS layer's service calls. A service name becomes a file name in the system's
// service directory on Linux, so it must be one plain entry before the layer is called.
#include <cstring>

#include "scr/hostcall.h"
#include "scrlocal_int.h"
#include "sup/status.h"
#include "sup/svcctl.h"

namespace {

bool IsPlainEntry(const char* name) {
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strpbrk(name, "/\\") == nullptr;
}

// The call's machine and service, and the index of the argument after the service. With
// `full` arguments the first names the machine; with one fewer the machine is left out (null).
struct Target {
  const char* machine = nullptr;
  const char* service = nullptr;
  uint32_t next = 0;
};

uint32_t ServiceAt(_tagSCR_CONTEXT* context, uint32_t index, const char** service) {
  const uint32_t status = PrvScrText(context, index, service);
  if (status != SVC_OK) return status;
  return IsPlainEntry(*service) ? uint32_t{SVC_OK} : uint32_t{SVC_BAD_ARGUMENT};
}

uint32_t TargetOf(_tagSCR_CONTEXT* context, uint32_t full, Target* target) {
  uint32_t first = 0;
  if (PrvScrArgumentCount(context) >= full) {
    const uint32_t status = PrvScrText(context, 0, &target->machine);
    if (status != SVC_OK) return status;
    first = 1;
  }
  target->next = first + 1;
  return ServiceAt(context, first, &target->service);
}

uint32_t IsServiceInstalled(_tagSCR_CONTEXT* context, _tagVariant*) {
  Target target;
  const uint32_t status = TargetOf(context, 2, &target);
  if (status != SVC_OK) return status;
  const uint32_t installed = SvcIsServiceInstalled(target.machine, target.service);
  return SeSetNumberResult(context, installed != 0 ? 1 : 0);
}

uint32_t CreateService(_tagSCR_CONTEXT* context, _tagVariant*) {
  Target target;
  const char* texts[3] = {};
  uint32_t status = TargetOf(context, 5, &target);
  for (uint32_t i = 0; i < 3 && status == SVC_OK; ++i) {
    status = PrvScrText(context, target.next + i, &texts[i]);
  }
  if (status != SVC_OK) return status;
  return SvcCreateService(target.machine, target.service, texts[0], texts[1], texts[2]);
}

uint32_t DeleteService(_tagSCR_CONTEXT* context, _tagVariant*) {
  Target target;
  const uint32_t status = TargetOf(context, 2, &target);
  return status != SVC_OK ? status : SvcDeleteService(target.machine, target.service);
}

uint32_t StartService(_tagSCR_CONTEXT* context, _tagVariant*) {
  Target target;
  const uint32_t status = TargetOf(context, 2, &target);
  return status != SVC_OK ? status : SvcStartService(target.machine, target.service);
}

// The machine comes last here; a timeout of 0 waits without limit.
uint32_t StopService(_tagSCR_CONTEXT* context, _tagVariant*) {
  const uint32_t count = PrvScrArgumentCount(context);
  const char* service = nullptr;
  const char* machine = nullptr;
  int32_t timeout = 0;
  uint32_t status = ServiceAt(context, 0, &service);
  if (status == SVC_OK && count >= 2) status = SeGetNumberParameter(context, 1, &timeout);
  if (status == SVC_OK && count >= 3) status = PrvScrText(context, 2, &machine);
  if (status != SVC_OK) return status;
  return SvcStopServiceEx(machine, service, static_cast<uint32_t>(timeout));
}

uint32_t TerminateService(_tagSCR_CONTEXT* context, _tagVariant*) {
  const char* service = nullptr;
  const uint32_t status = ServiceAt(context, 0, &service);
  return status != SVC_OK ? status : SvcTerminateService(service);
}

uint32_t GetServiceStatus(_tagSCR_CONTEXT* context, _tagVariant*) {
  Target target;
  uint32_t status = TargetOf(context, 3, &target);
  if (status != SVC_OK) return status;
  uint32_t state = 0;
  status = SvcGetServiceStatus(target.machine, target.service, &state);
  if (status != SVC_OK) return status;
  return SeSetNumberParameter(context, target.next, static_cast<int32_t>(state));
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
constexpr uint32_t kNum = SCR_MEMBER_CLASS_NUMBER;
constexpr uint32_t kErr = SCR_MEMBER_CLASS_ERROR;

// Five texts: the fifth's two bits follow the first four's.
constexpr uint32_t kFiveTexts = SeArguments(S, S, S, S) | S << 8;

_tagSCR_MEMBER g_svcMembers[] = {
    SeClassMethod("isServiceInstalled", kNum, SeArguments(S, S), 1, 2, IsServiceInstalled),
    SeClassMethod("createService", kErr, kFiveTexts, 4, 5, CreateService),
    SeClassMethod("deleteService", kErr, SeArguments(S, S), 1, 2, DeleteService),
    SeClassMethod("startService", kErr, SeArguments(S, S), 1, 2, StartService),
    SeClassMethod("stopService", kErr, SeArguments(S, N, S), 1, 3, StopService),
    SeClassMethod("terminateService", kErr, SeArguments(S), 1, 1, TerminateService),
    SeClassMethod("getServiceStatus", kErr, SeArguments(S, S, N), 2, 3, GetServiceStatus,
                  SCR_MEMBER_UNCHECKED),
    {},
};

_tagSCR_CLASS g_svcClass = {{}, "svcObj", PrvScrFieldlessClass, nullptr, {}};

}  // namespace

uint32_t PrvSvc_Init(void) {
  return SeRegisterClass(&g_svcClass, g_svcMembers);
}

uint32_t PrvSvc_Deinit(void) {
  return SeDeregisterClass(&g_svcClass);
}
