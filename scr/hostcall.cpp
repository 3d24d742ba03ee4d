// The host call interface: host functions and class members read their parameters from the
// current call frame and write their results into the fixed result descriptors.
#include "scr/hostcall.h"

#include "scr/status.h"
#include "scrvalue_int.h"
#include "sup/status.h"

namespace {

const _tagSCR_DATA* Frame(const _tagSCR_CONTEXT* context) {
  if (context->stack == nullptr) return nullptr;
  const _tagSCR_DATA* frame = &context->stack[context->EBP];
  return frame->type == SCR_DATA_FRAME ? frame : nullptr;
}

// The parameter's value with one reference followed: a parameter passed by reference is the
// caller's variable.
uint32_t Parameter(_tagSCR_CONTEXT* context, uint32_t index, _tagSCR_DATA** data) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  const _tagSCR_DATA* frame = Frame(context);
  if (frame == nullptr) return SCR_NO_FRAME;
  if (index >= frame->parameterCount) return SCR_BAD_ADDRESS;
  return PrvFindValue(context, SCR_PARAMETER_BASE + index, data);
}

uint32_t Result(_tagSCR_CONTEXT* context, uint32_t index, _tagSCR_DATA** data) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  if (context->data == nullptr || index >= context->dataCount) return SCR_BAD_ADDRESS;
  *data = &context->data[index];
  return SVC_OK;
}

}  // namespace

uint32_t SeGetNumberOfParameters(_tagSCR_CONTEXT* context, uint32_t* count) {
  if (context == nullptr || count == nullptr) return SVC_BAD_ARGUMENT;
  const _tagSCR_DATA* frame = Frame(context);
  if (frame == nullptr) return SCR_BAD_ADDRESS;
  *count = frame->parameterCount;
  return SVC_OK;
}

uint32_t SeGetParameterType(_tagSCR_CONTEXT* context, uint32_t index, uint32_t* type) {
  if (type == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  if (status == SVC_OK) *type = data->type;
  return status;
}

uint32_t SeGetNumberParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t* value) {
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvGetNumber(data, value);
}

uint32_t SeGetErrorParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t* value) {
  return SeGetNumberParameter(context, index, value);
}

uint32_t SeSetNumberParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvSetNumber(data, SCR_DATA_NUMBER, value);
}

uint32_t SeSetErrorParameter(_tagSCR_CONTEXT* context, uint32_t index, int32_t value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvSetNumber(data, SCR_DATA_ERROR, value);
}

uint32_t SeSetNumberResult(_tagSCR_CONTEXT* context, int32_t value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Result(context, SCR_NUM_RESULT, &data);
  return status != SVC_OK ? status : PrvSetNumber(data, SCR_DATA_NUMBER, value);
}

uint32_t SeSetErrorResult(_tagSCR_CONTEXT* context, int32_t value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Result(context, SCR_ERR_RESULT, &data);
  return status != SVC_OK ? status : PrvSetNumber(data, SCR_DATA_ERROR, value);
}

uint32_t SeGetStringParameter(_tagSCR_CONTEXT* context, uint32_t index, const char** text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvGetText(context, data, text);
}

uint32_t SeSetStringParameter(_tagSCR_CONTEXT* context, uint32_t index, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvSetText(context, data, text);
}

uint32_t SeSetStringResult(_tagSCR_CONTEXT* context, const char* text) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Result(context, SCR_STR_RESULT, &data);
  return status != SVC_OK ? status : PrvSetText(context, data, text);
}

uint32_t SeGetStringResultBuffer(_tagSCR_CONTEXT* context, uint32_t size, char** buffer) {
  if (buffer == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Result(context, SCR_STR_RESULT, &data);
  if (status != SVC_OK) return status;
  if (data->type != SCR_DATA_EMPTY && data->type != SCR_DATA_STRING) return SCR_WRONG_TYPE;
  data->type = SCR_DATA_STRING;
  status = PrvSizeTextBuffer(context, data, size);
  if (status == SVC_OK) *buffer = data->text;
  return status;
}

uint32_t SeGetObjectParameter(_tagSCR_CONTEXT* context, uint32_t index, _tagSCR_OBJECT** object) {
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvGetObject(data, object);
}

uint32_t SeSetObjectParameter(_tagSCR_CONTEXT* context, uint32_t index, _tagSCR_OBJECT* object) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Parameter(context, index, &data);
  return status != SVC_OK ? status : PrvSetObject(context, data, object);
}

uint32_t SeSetObjectResult(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Result(context, SCR_OBJ_RESULT, &data);
  return status != SVC_OK ? status : PrvSetObject(context, data, object);
}

uint32_t SeGetUseObject(_tagSCR_CONTEXT* context, _tagSCR_OBJECT** object) {
  if (context == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  _tagSCR_DATA* data = nullptr;
  uint32_t status = PrvFindValue(context, context->useAddress, &data);
  return status != SVC_OK ? SCR_NO_OBJECT : PrvGetObject(data, object);
}

uint32_t SeNewObject(_tagSCR_CONTEXT* context, const char* className, _tagSCR_OBJECT** object) {
  if (context == nullptr || className == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  return PrvNewObject(context, className, object);
}

uint32_t SeAddObjectReference(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object) {
  if (context == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  PrvAddReference(object);
  return SVC_OK;
}

uint32_t SeRemoveObjectReference(_tagSCR_CONTEXT* context, _tagSCR_OBJECT* object) {
  if (context == nullptr || object == nullptr) return SVC_BAD_ARGUMENT;
  PrvRemoveReference(context, object);
  return SVC_OK;
}
