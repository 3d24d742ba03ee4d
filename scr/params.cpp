// The run parameters a host hands a script, and the report's parameters and progress callback
// set before a report script runs.
#include <cstring>

#include "scrcontext_int.h"
#include "scrhost_int.h"
#include "sup/status.h"

uint32_t SeRpt_SetScriptParameters(_tagSCR_CONTEXT* context, SVC_HANDLE view, void* rootId,
                                   uint32_t detail, SVC_HANDLE stream, SCR_REPORT_CALLBACK callback,
                                   void* user) {
  if (context == nullptr || rootId == nullptr || detail == 0) return SVC_BAD_ARGUMENT;
  _tagVariant* parameters = context->runParameters;
  std::memset(parameters, 0, sizeof context->runParameters);
  parameters[SCR_PARAMETER_VIEW].type = SVC_VT_HANDLE;
  parameters[SCR_PARAMETER_VIEW].value.handle = view;
  parameters[SCR_PARAMETER_ROOT].type = SVC_VT_GUID;
  std::memcpy(&parameters[SCR_PARAMETER_ROOT].value.guid, rootId, sizeof(SVC_GUID));
  parameters[SCR_PARAMETER_DETAIL].type = SVC_VT_NUMBER;
  parameters[SCR_PARAMETER_DETAIL].value.u32 = detail;
  parameters[SCR_PARAMETER_STREAM].type = SVC_VT_HANDLE;
  parameters[SCR_PARAMETER_STREAM].value.handle = stream;
  context->runParameterCount = SCR_REPORT_PARAMETERS;
  context->reportCallback = callback;
  context->reportUser = user;
  return SVC_OK;
}

uint32_t PrvGetRunParameter(const _tagSCR_CONTEXT* context, uint32_t index,
                            const _tagVariant** parameter) {
  if (context->runParameterCount == 0) return SVC_NOT_FOUND;
  if (index >= context->runParameterCount || index >= SCR_RUN_PARAMETERS) return SVC_BAD_ARGUMENT;
  *parameter = &context->runParameters[index];
  return SVC_OK;
}

// The low word alone named no handle: a script that could pass any number would reach views
// and streams that are not its report's.
uint32_t PrvAdoptReportHandle(const _tagSCR_CONTEXT* context, uint32_t index, int32_t lowWord,
                              SVC_HANDLE* handle) {
  const _tagVariant* parameter = nullptr;
  if (PrvGetRunParameter(context, index, &parameter) != SVC_OK) return SVC_BAD_ARGUMENT;
  if (parameter->type != SVC_VT_HANDLE) return SVC_BAD_ARGUMENT;
  const SVC_HANDLE full = parameter->value.handle;
  if (full == 0 || static_cast<uint32_t>(full) != static_cast<uint32_t>(lowWord)) {
    return SVC_BAD_ARGUMENT;
  }
  *handle = full;
  return SVC_OK;
}

uint32_t PrvReportProgress(_tagSCR_CONTEXT* context, uint32_t event, const _tagVariant* variant) {
  if (context->reportCallback == nullptr) return SVC_OK;
  return context->reportCallback(event, variant, context->reportUser);
}
