// The script machine: binds a compiled image's externals, runs it from its entry point on the
// calling thread and reports a run-time error with its register dump.
#include <cstring>

#include "scr/status.h"
#include "screngine_int.h"
#include "scrregistry_int.h"
#include "scrsymbol_int.h"
#include "scrvalue_int.h"
#include "sup/event.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr const char* kStackTag = "Sup: Script Stack";
constexpr TRACE_MESSAGE kTraceRuntime = 106;
constexpr uint32_t kHostVariants = 4;
constexpr uint32_t kPropertyTextBytes = 16384;

class Machine {
 public:
  explicit Machine(_tagSCR_CONTEXT* context) : c_(context) {}

  uint32_t Run();

 private:
  uint32_t Bind();
  uint32_t BindModuleFunction(_tagSCR_DATA* data);
  uint32_t BindClassMember(_tagSCR_DATA* data);
  uint32_t Loop();
  uint32_t Step(const _tagSCR_INSTRUCTION& in, uint32_t* next, bool* ended);
  void EndRun();

  uint32_t Fixed(uint32_t index, _tagSCR_DATA** data);
  uint32_t SetNumResult(int32_t value);
  uint32_t SetErrResult(int32_t value);
  uint32_t ReadNumber(uint32_t address, int32_t* value);
  uint32_t ReadText(uint32_t address, const char** text);
  uint32_t Push(const _tagSCR_DATA& value);
  uint32_t Pop(uint32_t count);
  uint32_t OpenLevel(uint32_t handler);
  uint32_t CloseLevels(uint32_t count);
  uint32_t PushFrame(uint32_t returnIndex, uint32_t parameters);
  uint32_t Return(uint32_t* next);
  uint32_t Call(uint32_t callee, uint32_t parameters, uint32_t* next);
  uint32_t CallMember(const _tagSCR_SYMBOL* member, _tagSCR_OBJECT* object);
  uint32_t AccessProperty(const _tagSCR_SYMBOL* member, _tagSCR_OBJECT* object);
  uint32_t Arithmetic(uint32_t opcode, int32_t a, int32_t b, int32_t* result);
  uint32_t Compare(uint32_t relation, int compared);
  uint32_t Test(uint32_t address, bool* truth);
  uint32_t StringAdd(uint32_t first, uint32_t second);

  uint32_t ReportEarly(uint32_t status, const char* detail);
  void ReportRunTime(uint32_t status);
  uint32_t Raise();

  _tagSCR_CONTEXT* c_;
};

uint32_t Machine::Fixed(uint32_t index, _tagSCR_DATA** data) {
  if (c_->data == nullptr || index >= c_->dataCount) return SCR_BAD_ADDRESS;
  *data = &c_->data[index];
  return SVC_OK;
}

uint32_t Machine::SetNumResult(int32_t value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Fixed(SCR_NUM_RESULT, &data);
  return status != SVC_OK ? status : PrvSetNumber(data, SCR_DATA_NUMBER, value);
}

uint32_t Machine::SetErrResult(int32_t value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = Fixed(SCR_ERR_RESULT, &data);
  return status != SVC_OK ? status : PrvSetNumber(data, SCR_DATA_ERROR, value);
}

uint32_t Machine::ReadNumber(uint32_t address, int32_t* value) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = PrvFindValue(c_, address, &data);
  return status != SVC_OK ? status : PrvGetNumber(data, value);
}

uint32_t Machine::ReadText(uint32_t address, const char** text) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = PrvFindValue(c_, address, &data);
  return status != SVC_OK ? status : PrvGetText(c_, data, text);
}

uint32_t Machine::Push(const _tagSCR_DATA& value) {
  if (c_->ESP >= c_->stackSize) return SCR_STACK_FULL;
  _tagSCR_DATA* slot = &c_->stack[c_->ESP + 1];
  *slot = {};
  uint32_t status = PrvCopyData(c_, slot, &value);
  if (status != SVC_OK) {
    *slot = {};
    return status;
  }
  ++c_->ESP;
  return SVC_OK;
}

// The frame's parameters, the frame and its locals are below the floor; only what the code
// pushed since can be popped.
uint32_t Machine::Pop(uint32_t count) {
  uint32_t floor = c_->EBP + c_->stack[c_->EBP].value;
  for (uint32_t i = 0; i < count; ++i) {
    if (c_->ESP <= floor) return SCR_STACK_EMPTY;
    PrvReleaseData(c_, &c_->stack[c_->ESP]);
    --c_->ESP;
  }
  return SVC_OK;
}

uint32_t Machine::OpenLevel(uint32_t handler) {
  if (c_->exceptionLevel + 1 >= SCR_HANDLER_LEVELS) return SCR_STACK_FULL;
  ++c_->exceptionLevel;
  c_->handlers[c_->exceptionLevel] = handler;
  return SVC_OK;
}

uint32_t Machine::CloseLevels(uint32_t count) {
  if (count > c_->exceptionLevel) return SCR_NO_FRAME;
  c_->exceptionLevel -= count;
  return SVC_OK;
}

uint32_t Machine::PushFrame(uint32_t returnIndex, uint32_t parameters) {
  _tagSCR_DATA frame{};
  frame.type = SCR_DATA_FRAME;
  frame.name = c_->EBP;
  frame.auxiliary = returnIndex;
  frame.parameterCount = parameters;
  uint32_t status = Push(frame);
  return status != SVC_OK ? status : OpenLevel(0);
}

// Whatever the function left above its frame is released with its locals; its parameters
// stay for the caller to pop.
uint32_t Machine::Return(uint32_t* next) {
  const _tagSCR_DATA& frame = c_->stack[c_->EBP];
  if (frame.type != SCR_DATA_FRAME) return SCR_NO_FRAME;
  uint32_t savedBase = frame.name;
  uint32_t returnIndex = frame.auxiliary;
  for (; c_->ESP > c_->EBP; --c_->ESP) PrvReleaseData(c_, &c_->stack[c_->ESP]);
  c_->stack[c_->EBP] = {};
  c_->ESP = c_->EBP - 1;
  uint32_t status = CloseLevels(1);
  if (status != SVC_OK) return status;
  c_->EBP = savedBase;
  *next = returnIndex;
  return SVC_OK;
}

uint32_t Machine::AccessProperty(const _tagSCR_SYMBOL* member, _tagSCR_OBJECT* object) {
  _tagVariant variants[kHostVariants] = {};
  const _tagSCR_DATA& frame = c_->stack[c_->EBP];
  uint32_t kind = member->kind;
  if (frame.parameterCount > 0) {
    variants[1].type = SVC_VT_NUMBER;
    variants[1].value.u32 = member->propertyId;
    _tagSCR_DATA* argument = nullptr;
    uint32_t status = PrvFindValue(c_, SCR_PARAMETER_BASE, &argument);
    if (status != SVC_OK) return status;
    if (kind == SCR_DATA_CLASS_STRING) {
      variants[2].type = SVC_VT_PUTF8;
      status = PrvGetText(c_, argument, &variants[2].value.text);
    } else if (kind == SCR_DATA_CLASS_OBJECT) {
      variants[2].type = SVC_VT_POINTER;
      _tagSCR_OBJECT* value = nullptr;
      status = PrvGetObject(argument, &value);
      variants[2].value.pointer = value;
    } else {
      variants[2].type = SVC_VT_NUMBER;
      status = PrvGetNumber(argument, &variants[2].value.i32);
    }
    if (status != SVC_OK) return status;
    status = PrvCallClass(c_, object, SCR_CLASS_PUT_PROPERTY, variants);
    if (status != SVC_OK) return status;
  }
  variants[1].type = SVC_VT_NUMBER;
  variants[1].value.u32 = member->propertyId;
  variants[2] = {};
  _tagSCR_DATA* text = nullptr;
  if (kind == SCR_DATA_CLASS_STRING) {
    uint32_t status = Fixed(SCR_STR_RESULT, &text);
    if (status == SVC_OK) status = PrvSetText(c_, text, "");
    if (status == SVC_OK) status = PrvSizeTextBuffer(c_, text, kPropertyTextBytes);
    if (status != SVC_OK) return status;
    text->text[0] = '\0';
    variants[2].type = SVC_VT_PUTF8;
    variants[2].value.text = text->text;
  } else {
    variants[2].type = kind == SCR_DATA_CLASS_OBJECT ? SVC_VT_POINTER : SVC_VT_NUMBER;
  }
  uint32_t status = PrvCallClass(c_, object, SCR_CLASS_GET_PROPERTY, variants);
  if (status != SVC_OK) {
    // A read that failed yields what the handler left, 0 unless it says otherwise, never the
    // result of an earlier call.
    if (kind == SCR_DATA_CLASS_NUMBER) SUP_IGNORE_STATUS(SetNumResult(variants[2].value.i32));
    return status;
  }
  switch (kind) {
    case SCR_DATA_CLASS_STRING:
      // A handler that filled the whole buffer still leaves a terminated text.
      text->text[kPropertyTextBytes - 1] = '\0';
      return SVC_OK;
    case SCR_DATA_CLASS_OBJECT: {
      _tagSCR_DATA* result = nullptr;
      status = Fixed(SCR_OBJ_RESULT, &result);
      if (status != SVC_OK) return status;
      return PrvSetObject(c_, result, static_cast<_tagSCR_OBJECT*>(variants[2].value.pointer));
    }
    case SCR_DATA_CLASS_ERROR:
      // The call's status becomes the error result.
      return variants[2].value.u32;
    default:
      return SetNumResult(variants[2].value.i32);
  }
}

uint32_t Machine::CallMember(const _tagSCR_SYMBOL* member, _tagSCR_OBJECT* object) {
  if (member->flags & SCR_MEMBER_PROPERTY) return AccessProperty(member, object);
  if (member->handler.method == nullptr) return SVC_NOT_HANDLED;
  _tagVariant variants[kHostVariants] = {};
  variants[0].type = SVC_VT_POINTER;
  variants[0].value.pointer = object;
  return member->handler.method(c_, variants);
}

uint32_t Machine::Call(uint32_t callee, uint32_t parameters, uint32_t* next) {
  _tagSCR_DATA* target = nullptr;
  uint32_t status = PrvFindValue(c_, callee, &target);
  if (status != SVC_OK) return status;
  status = PushFrame(c_->EIP + 1, parameters);
  if (status != SVC_OK) return status;
  uint32_t type = target->type;
  uint32_t hostStatus = SVC_OK;
  if (type >= SCR_DATA_FUNCTION_NUMBER && type <= SCR_DATA_FUNCTION_OBJECT) {
    c_->EBP = c_->ESP;
    *next = target->value;
    return SVC_OK;
  }
  if (type >= SCR_DATA_MODULE_NUMBER && type <= SCR_DATA_MODULE_OBJECT) {
    const _tagSCR_SYMBOL* member = target->member;
    if (member == nullptr || target->slot >= SCR_MODULE_SLOTS) return SCR_WRONG_TYPE;
    c_->EBP = c_->ESP;
    hostStatus = member->handler.function == nullptr
                     ? SVC_NOT_HANDLED
                     : member->handler.function(c_, c_->moduleData[target->slot].bytes);
  } else if (type >= SCR_DATA_CLASS_NUMBER && type <= SCR_DATA_CLASS_OBJECT) {
    const _tagSCR_SYMBOL* member = target->member;
    if (member == nullptr) return SCR_WRONG_TYPE;
    _tagSCR_DATA* used = nullptr;
    _tagSCR_OBJECT* object = nullptr;
    status = PrvFindValue(c_, c_->useAddress, &used);
    if (status == SVC_OK) status = PrvGetObject(used, &object);
    if (status != SVC_OK) return status;
    c_->EBP = c_->ESP;
    hostStatus = CallMember(member, object);
  } else {
    return SCR_WRONG_TYPE;
  }
  status = SetErrResult(static_cast<int32_t>(hostStatus));
  return status != SVC_OK ? status : Return(next);
}

uint32_t Machine::Arithmetic(uint32_t opcode, int32_t a, int32_t b, int32_t* result) {
  auto ua = static_cast<uint32_t>(a);
  auto ub = static_cast<uint32_t>(b);
  switch (opcode) {
    case SCR_OP_NUM_ADD:
      *result = static_cast<int32_t>(ua + ub);
      break;
    case SCR_OP_NUM_SUB:
      *result = static_cast<int32_t>(ua - ub);
      break;
    case SCR_OP_NUM_MUL:
      *result = static_cast<int32_t>(ua * ub);
      break;
    case SCR_OP_NUM_DIV:
      // The one quotient that does not fit wraps to itself.
      *result = b == 0 ? 0 : (b == -1 ? static_cast<int32_t>(0u - ua) : a / b);
      break;
    case SCR_OP_NUM_REM:
      *result = (b == 0 || b == -1) ? 0 : a % b;
      break;
    case SCR_OP_NUM_SHL:
      *result = static_cast<int32_t>(ua << (ub & 31));
      break;
    case SCR_OP_NUM_SHR:
      *result = a >> (ub & 31);
      break;
    case SCR_OP_NUM_BITAND:
      *result = a & b;
      break;
    case SCR_OP_NUM_BITXOR:
      *result = a ^ b;
      break;
    case SCR_OP_NUM_BITOR:
      *result = a | b;
      break;
    case SCR_OP_NUM_LOGAND:
    case SCR_OP_ERR_LOGAND:
      *result = (a != 0 && b != 0) ? 1 : 0;
      break;
    case SCR_OP_NUM_LOGOR:
    case SCR_OP_ERR_LOGOR:
      *result = (a != 0 || b != 0) ? 1 : 0;
      break;
    default:
      return SCR_BAD_INSTRUCTION;
  }
  return SVC_OK;
}

// Relations in opcode order: equal, not equal, less, less or equal, greater, greater or equal.
uint32_t Machine::Compare(uint32_t relation, int compared) {
  bool holds = false;
  switch (relation) {
    case 0:
      holds = compared == 0;
      break;
    case 1:
      holds = compared != 0;
      break;
    case 2:
      holds = compared < 0;
      break;
    case 3:
      holds = compared <= 0;
      break;
    case 4:
      holds = compared > 0;
      break;
    default:
      holds = compared >= 0;
      break;
  }
  return SetNumResult(holds ? 1 : 0);
}

// An empty operand tests false, as it reads as 0 or the empty text everywhere else.
uint32_t Machine::Test(uint32_t address, bool* truth) {
  _tagSCR_DATA* data = nullptr;
  uint32_t status = PrvFindValue(c_, address, &data);
  if (status != SVC_OK) return status;
  switch (data->type) {
    case SCR_DATA_STRING: {
      const char* text = nullptr;
      status = PrvGetText(c_, data, &text);
      *truth = status == SVC_OK && text[0] != '\0';
      return status;
    }
    case SCR_DATA_OBJECT:
      *truth = data->object != nullptr;
      return SVC_OK;
    default: {
      int32_t value = 0;
      status = PrvGetNumber(data, &value);
      *truth = value != 0;
      return status;
    }
  }
}

// The string result may be either operand, found by any address: its text moves to a
// temporary first, since sizing the result's buffer may free it.
uint32_t Machine::StringAdd(uint32_t first, uint32_t second) {
  _tagSCR_DATA* result = nullptr;
  uint32_t status = Fixed(SCR_STR_RESULT, &result);
  if (status != SVC_OK) return status;
  const char* texts[2] = {};
  const uint32_t operands[2] = {first, second};
  const uint32_t temporaries[2] = {SCR_STR_TEMP_1, SCR_STR_TEMP_2};
  for (int i = 0; i < 2; ++i) {
    _tagSCR_DATA* data = nullptr;
    status = PrvFindValue(c_, operands[i], &data);
    if (status == SVC_OK) status = PrvGetText(c_, data, &texts[i]);
    if (status != SVC_OK) return status;
    if (data != result) continue;
    _tagSCR_DATA* temporary = nullptr;
    status = Fixed(temporaries[i], &temporary);
    if (status == SVC_OK) status = PrvSetText(c_, temporary, texts[i]);
    if (status == SVC_OK) status = PrvGetText(c_, temporary, &texts[i]);
    if (status != SVC_OK) return status;
  }
  size_t firstLength = std::strlen(texts[0]);
  size_t secondLength = std::strlen(texts[1]);
  if (result->type != SCR_DATA_EMPTY && result->type != SCR_DATA_STRING) return SCR_WRONG_TYPE;
  result->type = SCR_DATA_STRING;
  status = PrvSizeTextBuffer(c_, result, uint64_t{firstLength} + 1 + secondLength + 1);
  if (status != SVC_OK) return status;
  std::memcpy(result->text, texts[0], firstLength);
  std::memcpy(result->text + firstLength, texts[1], secondLength + 1);
  return SVC_OK;
}

uint32_t CountCharacters(const char* text) {
  uint32_t count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool ClearableNumber(uint32_t type) {
  return type == SCR_DATA_EMPTY || type == SCR_DATA_NUMBER || type == SCR_DATA_ERROR;
}

uint32_t Machine::Step(const _tagSCR_INSTRUCTION& in, uint32_t* next, bool* ended) {
  const uint32_t op = in.opcode;
  const uint32_t a1 = in.operand1;
  const uint32_t a2 = in.operand2;
  _tagSCR_DATA* d1 = nullptr;
  _tagSCR_DATA* d2 = nullptr;
  uint32_t status = SVC_OK;
  int32_t n1 = 0;
  int32_t n2 = 0;
  switch (op) {
    case SCR_OP_END:
      *ended = true;
      return SVC_OK;
    case SCR_OP_PUSHREF: {
      status = PrvFindData(c_, a1, &d1);
      if (status != SVC_OK) return status;
      if (d1->type == SCR_DATA_REFERENCE) return Push(*d1);
      _tagSCR_DATA reference{};
      reference.type = SCR_DATA_REFERENCE;
      status = PrvResolveAddress(c_, a1, &reference.value);
      return status != SVC_OK ? status : Push(reference);
    }
    case SCR_OP_PUSH:
      status = PrvFindValue(c_, a1, &d1);
      return status != SVC_OK ? status : Push(*d1);
    case SCR_OP_POP:
      return Pop(a1);
    case SCR_OP_JMP:
      *next = a1;
      return SVC_OK;
    case SCR_OP_JMP_TRUE:
    case SCR_OP_JMP_FALSE: {
      bool truth = false;
      status = Test(a2, &truth);
      if (status != SVC_OK) return status;
      if (truth == (op == SCR_OP_JMP_TRUE)) *next = a1;
      return SVC_OK;
    }
    case SCR_OP_ENTER: {
      c_->stack[c_->EBP].value = a1;
      for (uint32_t i = 0; i < a1; ++i) {
        status = Push(_tagSCR_DATA{});
        if (status != SVC_OK) return status;
      }
      status = Fixed(SCR_OBJ_RESULT, &d1);
      if (status != SVC_OK) return status;
      if (d1->type == SCR_DATA_OBJECT) PrvReleaseData(c_, d1);
      return SVC_OK;
    }
    case SCR_OP_CALL_ADDRESS:
      status = PushFrame(c_->EIP + 1, a2);
      if (status != SVC_OK) return status;
      c_->EBP = c_->ESP;
      *next = a1;
      return SVC_OK;
    case SCR_OP_CALL_VARIABLE:
      return Call(a1, a2, next);
    case SCR_OP_RET:
      return Return(next);
    case SCR_OP_LEA: {
      status = ReadNumber(a2, &n2);
      if (status == SVC_OK) status = PrvFindValue(c_, a1, &d1);
      if (status == SVC_OK) status = Fixed(SCR_EFF_ADDR, &d2);
      if (status != SVC_OK) return status;
      if (n2 < 0 || static_cast<uint32_t>(n2) >= d1->value) return SCR_BAD_INDEX;
      d2->type = SCR_DATA_EFFECTIVE_ADDRESS;
      d2->value = d1->auxiliary + static_cast<uint32_t>(n2);
      return SVC_OK;
    }
    case SCR_OP_TRY_BGN:
      return OpenLevel(a1);
    case SCR_OP_TRY_END:
      *next = a1;
      return CloseLevels(1);
    case SCR_OP_TRY_POP:
      return CloseLevels(a1);
    case SCR_OP_CATCH:
      status = Fixed(SCR_ERR_RESULT, &d2);
      if (status == SVC_OK) status = PrvFindValue(c_, a1, &d1);
      if (status == SVC_OK)
        status = PrvSetNumber(d1, SCR_DATA_ERROR, static_cast<int32_t>(d2->value));
      return status != SVC_OK ? status : CloseLevels(1);
    case SCR_OP_THROW:
      status = ReadNumber(a1, &n1);
      if (status != SVC_OK || n1 == 0) return status;
      status = SetErrResult(n1);
      if (status != SVC_OK) return status;
      if (c_->exceptionLevel == 0) return SCR_UNCAUGHT;
      *next = c_->handlers[c_->exceptionLevel];
      return SVC_OK;
    case SCR_OP_STR_CMP_EQ:
    case SCR_OP_STR_CMP_NE:
    case SCR_OP_STR_CMP_LT:
    case SCR_OP_STR_CMP_LE:
    case SCR_OP_STR_CMP_GT:
    case SCR_OP_STR_CMP_GE: {
      const char* t1 = nullptr;
      const char* t2 = nullptr;
      status = ReadText(a1, &t1);
      if (status == SVC_OK) status = ReadText(a2, &t2);
      return status != SVC_OK ? status : Compare(op - SCR_OP_STR_CMP_EQ, std::strcmp(t1, t2));
    }
    case SCR_OP_STR_SET: {
      const char* text = nullptr;
      status = ReadText(a2, &text);
      if (status == SVC_OK) status = PrvFindValue(c_, a1, &d1);
      return status != SVC_OK ? status : PrvSetText(c_, d1, text);
    }
    case SCR_OP_STR_ADD:
      return StringAdd(a1, a2);
    case SCR_OP_STR_SIZ: {
      const char* text = nullptr;
      status = ReadText(a1, &text);
      return status != SVC_OK ? status : SetNumResult(static_cast<int32_t>(CountCharacters(text)));
    }
    case SCR_OP_STR_CLR:
      status = PrvFindValue(c_, a1, &d1);
      if (status == SVC_OK && d1->type == SCR_DATA_STRING && d1->text != nullptr) {
        d1->text[0] = '\0';
      }
      return status;
    case SCR_OP_NUM_CMP_EQ:
    case SCR_OP_NUM_CMP_NE:
    case SCR_OP_NUM_CMP_LT:
    case SCR_OP_NUM_CMP_LE:
    case SCR_OP_NUM_CMP_GT:
    case SCR_OP_NUM_CMP_GE:
    case SCR_OP_ERR_CMP_EQ:
    case SCR_OP_ERR_CMP_NE:
    case SCR_OP_ERR_CMP_LT:
    case SCR_OP_ERR_CMP_LE:
    case SCR_OP_ERR_CMP_GT:
    case SCR_OP_ERR_CMP_GE: {
      status = ReadNumber(a1, &n1);
      if (status == SVC_OK) status = ReadNumber(a2, &n2);
      if (status != SVC_OK) return status;
      uint32_t first = op >= SCR_OP_ERR_CMP_EQ ? SCR_OP_ERR_CMP_EQ : SCR_OP_NUM_CMP_EQ;
      return Compare(op - first, n1 < n2 ? -1 : (n1 > n2 ? 1 : 0));
    }
    case SCR_OP_NUM_SET:
    case SCR_OP_ERR_SET:
      status = ReadNumber(a2, &n2);
      if (status == SVC_OK) status = PrvFindValue(c_, a1, &d1);
      if (status != SVC_OK) return status;
      return PrvSetNumber(d1, op == SCR_OP_NUM_SET ? SCR_DATA_NUMBER : SCR_DATA_ERROR, n2);
    case SCR_OP_NUM_ADD:
    case SCR_OP_NUM_SUB:
    case SCR_OP_NUM_MUL:
    case SCR_OP_NUM_DIV:
    case SCR_OP_NUM_REM:
    case SCR_OP_NUM_SHL:
    case SCR_OP_NUM_SHR:
    case SCR_OP_NUM_BITAND:
    case SCR_OP_NUM_BITXOR:
    case SCR_OP_NUM_BITOR:
    case SCR_OP_NUM_LOGAND:
    case SCR_OP_NUM_LOGOR:
    case SCR_OP_ERR_LOGAND:
    case SCR_OP_ERR_LOGOR: {
      int32_t result = 0;
      status = ReadNumber(a1, &n1);
      if (status == SVC_OK) status = ReadNumber(a2, &n2);
      if (status == SVC_OK) status = Arithmetic(op, n1, n2, &result);
      return status != SVC_OK ? status : SetNumResult(result);
    }
    case SCR_OP_NUM_INC:
    case SCR_OP_NUM_DEC:
      status = PrvFindValue(c_, a1, &d1);
      if (status != SVC_OK) return status;
      if (!ClearableNumber(d1->type)) return SCR_WRONG_TYPE;
      if (d1->type == SCR_DATA_EMPTY) d1->type = SCR_DATA_NUMBER;
      d1->value += op == SCR_OP_NUM_INC ? 1u : 0xFFFFFFFFu;
      return SetNumResult(static_cast<int32_t>(d1->value));
    case SCR_OP_NUM_ONESCOMP:
    case SCR_OP_NUM_NOT:
    case SCR_OP_ERR_NOT:
      status = ReadNumber(a1, &n1);
      if (status != SVC_OK) return status;
      return SetNumResult(op == SCR_OP_NUM_ONESCOMP ? ~n1 : (n1 == 0 ? 1 : 0));
    case SCR_OP_NUM_CLR:
    case SCR_OP_ERR_CLR:
      status = PrvFindValue(c_, a1, &d1);
      if (status != SVC_OK) return status;
      if (!ClearableNumber(d1->type)) return SCR_WRONG_TYPE;
      d1->value = 0;
      return SVC_OK;
    case SCR_OP_OBJ_CMP_EQ:
    case SCR_OP_OBJ_CMP_NE: {
      status = PrvFindValue(c_, a1, &d1);
      if (status == SVC_OK) status = PrvFindValue(c_, a2, &d2);
      if (status != SVC_OK) return status;
      const void* o1 = d1->type == SCR_DATA_OBJECT ? d1->object : nullptr;
      const void* o2 = d2->type == SCR_DATA_OBJECT ? d2->object : nullptr;
      return Compare(op - SCR_OP_OBJ_CMP_EQ, o1 == o2 ? 0 : 1);
    }
    case SCR_OP_OBJ_SET:
      status = PrvFindValue(c_, a2, &d2);
      if (status != SVC_OK) return status;
      if (d2->type != SCR_DATA_EMPTY && d2->type != SCR_DATA_OBJECT) return SCR_WRONG_TYPE;
      status = PrvFindValue(c_, a1, &d1);
      if (status != SVC_OK) return status;
      return PrvSetObject(c_, d1, d2->type == SCR_DATA_OBJECT ? d2->object : nullptr);
    case SCR_OP_OBJ_NEW: {
      const char* className = nullptr;
      _tagSCR_OBJECT* object = nullptr;
      status = PrvFindValue(c_, a1, &d1);
      if (status != SVC_OK) return status;
      if (d1->type != SCR_DATA_EMPTY && d1->type != SCR_DATA_OBJECT) return SCR_WRONG_TYPE;
      status = PrvGetConstant(c_, d1->auxiliary, &className);
      if (status == SVC_OK) status = PrvNewObject(c_, className, &object);
      return status != SVC_OK ? status : PrvSetObject(c_, d1, object);
    }
    case SCR_OP_OBJ_CLS:
      status = PrvFindData(c_, a1, &d1);
      if (status != SVC_OK) return status;
      if (d1->type != SCR_DATA_EMPTY && d1->type != SCR_DATA_OBJECT) return SCR_WRONG_TYPE;
      d1->auxiliary = a2;
      return SVC_OK;
    case SCR_OP_OBJ_USE:
      c_->useAddress = a1;
      return SVC_OK;
    case SCR_OP_OBJ_CLR:
      status = PrvFindValue(c_, a1, &d1);
      if (status == SVC_OK && d1->type == SCR_DATA_OBJECT) PrvReleaseData(c_, d1);
      return status;
    default:
      return SCR_BAD_INSTRUCTION;
  }
}

// A run past its budget ends with 52; one still going when the kernel stops, with 109.
uint32_t Machine::Loop() {
  const uint32_t limit = PrvGetInstructionLimit();
  uint64_t executed = 0;
  for (;;) {
    if (PrvScriptStopping()) return SVC_SERVICE_STATE;
    if (limit != 0 && executed++ >= limit) return SVC_TIMEOUT;
    if (SvcIsMessageEnabled(kTraceRuntime)) {
      Msg(kTraceRuntime, "Scr: EIP: %8.8lx", static_cast<unsigned long>(c_->EIP));
    }
    if (c_->EIP >= c_->instructionCount) return SCR_BAD_INSTRUCTION;
    uint32_t next = c_->EIP + 1;
    bool ended = false;
    uint32_t status = Step(c_->code[c_->EIP], &next, &ended);
    if (status != SVC_OK || ended) return status;
    c_->EIP = next;
  }
}

uint32_t Machine::BindModuleFunction(_tagSCR_DATA* data) {
  const char* moduleName = nullptr;
  const char* memberName = nullptr;
  uint32_t status = PrvGetConstant(c_, data->auxiliary, &moduleName);
  if (status == SVC_OK) status = PrvGetConstant(c_, data->name, &memberName);
  if (status != SVC_OK) return ReportEarly(status, nullptr);
  _tagSCR_MODULE* module = nullptr;
  status = PrvFindModule(moduleName, &module);
  if (status != SVC_OK) return ReportEarly(status, moduleName);
  _tagSCR_SYMBOL* member = nullptr;
  status = PrvFindSymbolEx(c_, moduleName, memberName, &member);
  if (status != SVC_OK) return ReportEarly(status, memberName);
  data->member = member;
  data->slot = module->slot;
  if (c_->moduleInUse[module->slot] != 0) return SVC_OK;
  status = PrvCallModule(c_, module->slot, SCR_SESSION_FIRST_USE);
  if (status != SVC_OK) return ReportEarly(status, moduleName);
  c_->moduleInUse[module->slot] = 1;
  return SVC_OK;
}

uint32_t Machine::BindClassMember(_tagSCR_DATA* data) {
  const char* className = nullptr;
  const char* memberName = nullptr;
  uint32_t status = PrvGetConstant(c_, data->auxiliary, &className);
  if (status == SVC_OK) status = PrvGetConstant(c_, data->name, &memberName);
  if (status != SVC_OK) return ReportEarly(status, nullptr);
  _tagSCR_SYMBOL* member = nullptr;
  status = PrvFindMember(c_, className, memberName, &member);
  if (status != SVC_OK) return ReportEarly(status, status == SCR_NO_CLASS ? className : memberName);
  data->member = member;
  return SVC_OK;
}

uint32_t Machine::Bind() {
  for (uint32_t i = 0; i < c_->dataCount; ++i) {
    _tagSCR_DATA* data = &c_->data[i];
    uint32_t status = SVC_OK;
    if (data->type >= SCR_DATA_MODULE_NUMBER && data->type <= SCR_DATA_MODULE_OBJECT) {
      status = BindModuleFunction(data);
    } else if (data->type >= SCR_DATA_CLASS_NUMBER && data->type <= SCR_DATA_CLASS_OBJECT) {
      status = BindClassMember(data);
    }
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

// Modules told of the run's start hear of its end even when a later binding failed; the
// values left on the stack are released with the data table's.
void Machine::EndRun() {
  for (uint32_t slot = 0; slot < SCR_MODULE_SLOTS; ++slot) {
    if (c_->moduleInUse[slot] == 0) continue;
    SUP_IGNORE_STATUS(PrvCallModule(c_, slot, SCR_SESSION_END_OF_RUN));
    c_->moduleInUse[slot] = 0;
  }
  for (uint32_t i = 0; i < c_->dataCount; ++i) {
    _tagSCR_DATA* data = &c_->data[i];
    PrvReleaseData(c_, data);
    if (data->type >= SCR_DATA_MODULE_NUMBER && data->type <= SCR_DATA_CLASS_OBJECT) {
      data->member = nullptr;
    }
  }
  if (c_->stack != nullptr) {
    for (uint32_t slot = 1; slot <= c_->ESP; ++slot) PrvReleaseData(c_, &c_->stack[slot]);
    SUP_IGNORE_STATUS(SvcReleaseMemory(c_->stack));
    c_->stack = nullptr;
  }
  c_->ESP = 0;
  c_->EBP = 0;
  c_->exceptionLevel = 0;
  SUP_IGNORE_STATUS(SvcReleaseList(&c_->symbols));
  PrvDropSpareText(c_);
}

uint32_t Machine::Raise() {
  return PrvRaiseScriptEvent(c_, SVC_EVENT_SCRIPT_RUN_ERROR);
}

uint32_t Machine::ReportEarly(uint32_t status, const char* detail) {
  SUP_IGNORE_STATUS(PrvReportScriptError(c_, SVC_EVENT_SCRIPT_RUN_ERROR, 'R', 0, status, detail));
  return status;
}

void Machine::ReportRunTime(uint32_t status) {
  const bool inside = c_->EIP < c_->instructionCount;
  const _tagSCR_INSTRUCTION in = inside ? c_->code[c_->EIP] : _tagSCR_INSTRUCTION{};
  using UL = unsigned long;
  const uint32_t handler = c_->handlers[c_->exceptionLevel];
  SUP_IGNORE_STATUS(
      PrvReportScriptError(c_, SVC_EVENT_SCRIPT_RUN_ERROR, 'R', in.lineWord, status, nullptr));
  Txtsnprintf(c_->message, sizeof c_->message, "     EIP: %8.8lx    OpCode: %2.2lx %8.8lx %8.8lx",
              UL{c_->EIP}, UL{in.opcode}, UL{in.operand1}, UL{in.operand2});
  SUP_IGNORE_STATUS(Raise());
  Txtsnprintf(c_->message, sizeof c_->message, "     ESP: %8.8lx    Use   : %8.8lx", UL{c_->ESP},
              UL{c_->useAddress});
  SUP_IGNORE_STATUS(Raise());
  Txtsnprintf(c_->message, sizeof c_->message, "     EBP: %8.8lx    ExcLvl: %8.8lx", UL{c_->EBP},
              UL{c_->exceptionLevel});
  SUP_IGNORE_STATUS(Raise());
  Txtsnprintf(c_->message, sizeof c_->message, "     COD: %8.8lx    ExcAdd: %8.8lx",
              UL{c_->instructionCount}, UL{handler});
  SUP_IGNORE_STATUS(Raise());
  Txtsnprintf(c_->message, sizeof c_->message, "     DAT: %8.8lx    Start : %8.8lx",
              UL{c_->dataCount}, UL{c_->entryPoint});
  SUP_IGNORE_STATUS(Raise());
}

uint32_t Machine::Run() {
  if (c_->codePresent == 0 || c_->code == nullptr || c_->data == nullptr) {
    return ReportEarly(SCR_NO_CODE, nullptr);
  }
  c_->hasRun = 1;
  c_->useAddress = 0;
  c_->exceptionLevel = 0;
  c_->ESP = 0;
  c_->EBP = 0;
  uint32_t status = Bind();
  if (status == SVC_OK && (c_->stackSize == 0 || c_->stackSize > SCR_MAX_STACK_SLOTS)) {
    status = ReportEarly(SCR_STACK_FULL, nullptr);
  }
  if (status == SVC_OK) {
    void* block = nullptr;
    status = SvcAllocateMemory((c_->stackSize + 1) * static_cast<uint32_t>(sizeof(_tagSCR_DATA)), 0,
                               kStackTag, &block);
    if (status != SVC_OK) {
      ReportEarly(status, nullptr);
    } else {
      std::memset(block, 0, (c_->stackSize + 1) * sizeof(_tagSCR_DATA));
      c_->stack = static_cast<_tagSCR_DATA*>(block);
    }
  }
  if (status == SVC_OK) {
    c_->EIP = c_->entryPoint;
    status = Loop();
    if (status != SVC_OK) ReportRunTime(status);
  }
  uint32_t result = status;
  if (status == SVC_OK && c_->dataCount > SCR_ERR_RESULT) result = c_->data[SCR_ERR_RESULT].value;
  EndRun();
  return result;
}

}  // namespace

uint32_t SeExecute(_tagSCR_CONTEXT* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  PrvEnterRun();
  uint32_t result = Machine(context).Run();
  PrvLeaveRun();
  return result;
}
