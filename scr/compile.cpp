// The compiler's generators and the semantic actions of expressions, calls, declarations,
// functions and statements: each writes straight into the context's code image.
#include <cstring>
#include <string>

#include "scr/status.h"
#include "scrcompile_int.h"
#include "scrimage_int.h"
#include "scrregistry_int.h"
#include "scrsymbol_int.h"
#include "sup/memory.h"
#include "sup/scrcerr.h"
#include "sup/status.h"

namespace {

constexpr const char* kCodeTag = "Sup: Script Code";
constexpr const char* kDataTag = "Sup: Script Data";
constexpr const char* kIndexTag = "Sup: Script Symbol";
constexpr uint32_t kCodeStep = 1024;
constexpr uint32_t kMaxInstructions = 1048576;
constexpr uint32_t kMaxElements = 1048576;
constexpr uint32_t kMaxParameters = 16;
constexpr uint32_t kMaxRecoveredErrors = 26;
constexpr uint32_t kFirstLinkCapacity = 64;

constexpr uint32_t kSyntaxError = SCR_SYNTAX_ERROR;
constexpr uint32_t kTooManyArguments = 2512;
constexpr uint32_t kTooFewArguments = 2513;
constexpr uint32_t kNestedTooDeep = 2515;
constexpr uint32_t kTypeMismatch = 2518;
constexpr uint32_t kArrayMisuse = 2519;
constexpr uint32_t kTooManyInitializers = 2520;
constexpr uint32_t kNoBreakTarget = 2523;
constexpr uint32_t kNoContinueTarget = 2524;
constexpr uint32_t kSecondDefault = 2530;
constexpr uint32_t kThrowOutsideTry = 2535;
constexpr uint32_t kTooManyErrors = 2537;
constexpr uint32_t kReadOnlyProperty = 2542;

bool IsNumber(uint32_t kind) {
  return kind == SCR_KIND_NUMBER_DATA || kind == SCR_KIND_NUMBER ||
         kind == SCR_KIND_NUMBER_CONSTANT;
}
bool IsString(uint32_t kind) {
  return kind == SCR_KIND_STRING_DATA || kind == SCR_KIND_STRING ||
         kind == SCR_KIND_STRING_CONSTANT;
}
// A number constant stands where an error is expected too.
bool IsError(uint32_t kind) {
  return kind == SCR_KIND_ERROR_DATA || kind == SCR_KIND_ERROR_CONSTANT || kind == SCR_KIND_ERROR ||
         kind == SCR_KIND_NUMBER_CONSTANT;
}
bool IsObject(uint32_t kind) {
  return kind == SCR_KIND_OBJECT_DATA || kind == SCR_KIND_OBJECT;
}
bool SameType(uint32_t a, uint32_t b) {
  return (IsNumber(a) && IsNumber(b)) || (IsString(a) && IsString(b)) ||
         (IsError(a) && IsError(b)) || (IsObject(a) && IsObject(b));
}
// The group a 2-bit argument type code or a result-type index names.
bool InGroup(uint32_t group, uint32_t kind) {
  switch (group & 3) {
    case 0:
      return IsNumber(kind);
    case 1:
      return IsString(kind);
    case 2:
      return IsError(kind);
    default:
      return IsObject(kind);
  }
}
// 0 number, 1 string, 2 error, 3 object for a declared type.
uint32_t TypeIndex(uint32_t declaredKind) {
  switch (declaredKind) {
    case SCR_KIND_NUMBER:
      return 0;
    case SCR_KIND_STRING:
      return 1;
    case SCR_KIND_ERROR:
      return 2;
    default:
      return 3;
  }
}
bool IsFunction(uint32_t kind) {
  return kind >= SCR_KIND_FUNCTION && kind < SCR_KIND_FUNCTION + 4;
}
bool IsCallable(uint32_t kind) {
  return kind >= SCR_KIND_FUNCTION && kind < SCR_KIND_MEMBER + 4;
}
bool IsResultRegister(uint32_t value) {
  return value >= SCR_NUM_RESULT && value <= SCR_OBJ_RESULT;
}

SCR_COMPILER& State(_tagSCR_CONTEXT* context) {
  return context->compiler;
}

uint32_t Report(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t status,
                const char* name = nullptr) {
  SUP_IGNORE_STATUS(PrvCompileError(context, lineWord, status, name));
  return status;
}

uint32_t Emit(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t opcode, uint32_t operand1 = 0,
              uint32_t operand2 = 0) {
  uint32_t status = PrvGenCode(context, lineWord, opcode, operand1, operand2);
  return status == SVC_OK ? SVC_OK : Report(context, lineWord, status);
}

uint32_t Here(const _tagSCR_CONTEXT* context) {
  return context->codeUsed;
}

void Patch(_tagSCR_CONTEXT* context, uint32_t at, uint32_t target) {
  if (at != 0 && at < context->codeUsed) context->code[at].operand1 = target;
}

const char* Text(const _tagSCR_CONTEXT* context, const SCR_VALUE* value) {
  return PrvGetString(context, value);
}

uint32_t Lookup(_tagSCR_CONTEXT* context, const SCR_VALUE* name, _tagSCR_SYMBOL** symbol) {
  uint32_t status = PrvFindSymbol(context, Text(context, name), symbol);
  return status == SVC_OK ? SVC_OK : Report(context, name->lineWord, status, Text(context, name));
}

uint32_t Checked(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t status) {
  return status == SVC_OK ? SVC_OK : Report(context, lineWord, status);
}

// The result register of a value group and the instruction that copies into it.
struct Register {
  uint32_t address;
  uint32_t set;
  uint32_t clear;
  uint32_t kind;
};
constexpr Register kRegisters[4] = {
    {SCR_NUM_RESULT, SCR_OP_NUM_SET, SCR_OP_NUM_CLR, SCR_KIND_NUMBER},
    {SCR_STR_RESULT, SCR_OP_STR_SET, SCR_OP_STR_CLR, SCR_KIND_STRING},
    {SCR_ERR_RESULT, SCR_OP_ERR_SET, SCR_OP_ERR_CLR, SCR_KIND_ERROR},
    {SCR_OBJ_RESULT, SCR_OP_OBJ_SET, SCR_OP_OBJ_CLR, SCR_KIND_OBJECT},
};

// The register group of a value: number first, as a constant of kind 17 takes the number form.
int GroupOf(uint32_t kind) {
  if (IsNumber(kind)) return 0;
  if (IsString(kind)) return 1;
  if (IsError(kind)) return 2;
  if (IsObject(kind)) return 3;
  return -1;
}

uint32_t CopyToRegister(_tagSCR_CONTEXT* context, const SCR_VALUE* value, int group) {
  const Register& target = kRegisters[group];
  if (value->value == target.address) return SVC_OK;
  return Emit(context, value->lineWord, target.set, target.address, value->value);
}

// Open addressing over data indexes keyed by the descriptor's type, name and owner words,
// kept at most half full.
uint32_t LinkHash(uint32_t type, uint32_t name, uint32_t owner) {
  uint32_t hash = 2166136261u;
  for (uint32_t word : {type, name, owner}) hash = (hash ^ word) * 16777619u;
  return hash;
}

uint32_t GrowLinkIndex(_tagSCR_CONTEXT* context) {
  SCR_COMPILER& state = State(context);
  if (state.linkIndex != nullptr && state.linkIndexUsed * 2 < state.linkIndexCapacity) {
    return SVC_OK;
  }
  uint32_t capacity =
      state.linkIndexCapacity == 0 ? kFirstLinkCapacity : state.linkIndexCapacity * 2;
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(capacity * sizeof(uint32_t), 0, kIndexTag, &block);
  if (status != SVC_OK) return status;
  auto* index = static_cast<uint32_t*>(block);
  std::memset(index, 0, capacity * sizeof(uint32_t));
  for (uint32_t i = 0; i < state.linkIndexCapacity; ++i) {
    uint32_t data = state.linkIndex[i];
    if (data == 0) continue;
    const _tagSCR_DATA& d = context->data[data];
    uint32_t slot = LinkHash(d.type, d.name, d.auxiliary) & (capacity - 1);
    while (index[slot] != 0) slot = (slot + 1) & (capacity - 1);
    index[slot] = data;
  }
  if (state.linkIndex != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(state.linkIndex));
  state.linkIndex = index;
  state.linkIndexCapacity = capacity;
  return SVC_OK;
}

uint32_t Linkage(_tagSCR_CONTEXT* context, uint32_t type, const char* name, const char* owner,
                 uint32_t* index) {
  uint32_t nameOffset = 0;
  uint32_t ownerOffset = 0;
  uint32_t status = PrvPutStringConstant(context, name, &nameOffset);
  if (status == SVC_OK) status = PrvPutStringConstant(context, owner, &ownerOffset);
  if (status == SVC_OK) status = GrowLinkIndex(context);
  if (status != SVC_OK) return status;
  SCR_COMPILER& state = State(context);
  uint32_t mask = state.linkIndexCapacity - 1;
  uint32_t slot = LinkHash(type, nameOffset, ownerOffset) & mask;
  for (; state.linkIndex[slot] != 0; slot = (slot + 1) & mask) {
    const _tagSCR_DATA& d = context->data[state.linkIndex[slot]];
    if (d.type == type && d.name == nameOffset && d.auxiliary == ownerOffset) {
      *index = state.linkIndex[slot];
      return SVC_OK;
    }
  }
  status = PrvGenData(context, name, type, index);
  if (status != SVC_OK) return status;
  context->data[*index].auxiliary = ownerOffset;
  state.linkIndex[slot] = *index;
  ++state.linkIndexUsed;
  return SVC_OK;
}

// Stage the left operand of a binary operator: a result register, which the right operand may
// overwrite, moves to the stack; an array element is held by reference, since the right
// operand may index another one.
bool NeedsStaging(const SCR_VALUE* left) {
  return IsResultRegister(left->value) || left->value == SCR_EFF_ADDR;
}

uint32_t Unstage(_tagSCR_CONTEXT* context, const SCR_VALUE* staged) {
  if (staged->value != SCR_STACK_TOP) return SVC_OK;
  return Emit(context, staged->lineWord, SCR_OP_POP, 1);
}

struct Operator {
  int token;
  uint32_t number;  // the instruction on numbers (0 none)
  uint32_t string;  // on strings
  uint32_t error;   // on errors
  uint32_t object;  // on objects
};
constexpr Operator kOperators[] = {
    {SCR_TOKEN_PLUS, SCR_OP_NUM_ADD, SCR_OP_STR_ADD, 0, 0},
    {SCR_TOKEN_MINUS, SCR_OP_NUM_SUB, 0, 0, 0},
    {SCR_TOKEN_TIMES, SCR_OP_NUM_MUL, 0, 0, 0},
    {SCR_TOKEN_DIVIDE, SCR_OP_NUM_DIV, 0, 0, 0},
    {SCR_TOKEN_REMAINDER, SCR_OP_NUM_REM, 0, 0, 0},
    {SCR_TOKEN_BITAND, SCR_OP_NUM_BITAND, 0, 0, 0},
    {SCR_TOKEN_BITXOR, SCR_OP_NUM_BITXOR, 0, 0, 0},
    {SCR_TOKEN_BITOR, SCR_OP_NUM_BITOR, 0, 0, 0},
    {SCR_TOKEN_LOGAND, SCR_OP_NUM_LOGAND, 0, SCR_OP_ERR_LOGAND, 0},
    {SCR_TOKEN_LOGOR, SCR_OP_NUM_LOGOR, 0, SCR_OP_ERR_LOGOR, 0},
    {SCR_TOKEN_EQ, SCR_OP_NUM_CMP_EQ, SCR_OP_STR_CMP_EQ, SCR_OP_ERR_CMP_EQ, SCR_OP_OBJ_CMP_EQ},
    {SCR_TOKEN_NE, SCR_OP_NUM_CMP_NE, SCR_OP_STR_CMP_NE, SCR_OP_ERR_CMP_NE, SCR_OP_OBJ_CMP_NE},
    {SCR_TOKEN_LT, SCR_OP_NUM_CMP_LT, SCR_OP_STR_CMP_LT, SCR_OP_ERR_CMP_LT, 0},
    {SCR_TOKEN_LE, SCR_OP_NUM_CMP_LE, SCR_OP_STR_CMP_LE, SCR_OP_ERR_CMP_LE, 0},
    {SCR_TOKEN_GT, SCR_OP_NUM_CMP_GT, SCR_OP_STR_CMP_GT, SCR_OP_ERR_CMP_GT, 0},
    {SCR_TOKEN_GE, SCR_OP_NUM_CMP_GE, SCR_OP_STR_CMP_GE, SCR_OP_ERR_CMP_GE, 0},
    {SCR_TOKEN_SHL, SCR_OP_NUM_SHL, 0, 0, 0},
    {SCR_TOKEN_SHR, SCR_OP_NUM_SHR, 0, 0, 0},
    // Compound assignments, by the operator they apply.
    {SCR_TOKEN_ADD_ASSIGN, SCR_OP_NUM_ADD, SCR_OP_STR_ADD, 0, 0},
    {SCR_TOKEN_SUB_ASSIGN, SCR_OP_NUM_SUB, 0, 0, 0},
    {SCR_TOKEN_MUL_ASSIGN, SCR_OP_NUM_MUL, 0, 0, 0},
    {SCR_TOKEN_DIV_ASSIGN, SCR_OP_NUM_DIV, 0, 0, 0},
    {SCR_TOKEN_REM_ASSIGN, SCR_OP_NUM_REM, 0, 0, 0},
    {SCR_TOKEN_AND_ASSIGN, SCR_OP_NUM_BITAND, 0, 0, 0},
    {SCR_TOKEN_XOR_ASSIGN, SCR_OP_NUM_BITXOR, 0, 0, 0},
    {SCR_TOKEN_OR_ASSIGN, SCR_OP_NUM_BITOR, 0, 0, 0},
};

const Operator* FindOperator(int token) {
  for (const Operator& op : kOperators) {
    if (op.token == token) return &op;
  }
  return nullptr;
}

bool IsComparison(int token) {
  return token >= SCR_TOKEN_EQ && token <= SCR_TOKEN_GE;
}

// Parameters and locals are made above level 0; a with statement's object made in a scope
// being left goes with it.
void LeaveScope(_tagSCR_CONTEXT* context) {
  SCR_COMPILER& state = State(context);
  uint32_t level = context->scopeLevel == 0 ? 0 : context->scopeLevel - 1;
  while (state.withDepth > 0 && state.withs[state.withDepth - 1].scopeLevel > level) {
    --state.withDepth;
  }
  PrvDecScope(context);
}

uint32_t PushJump(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t* depth,
                  SCR_JUMP_LEVEL* levels, uint32_t target) {
  if (*depth >= SCR_NESTING_LEVELS) return Report(context, lineWord, kNestedTooDeep);
  levels[(*depth)++] = {target, State(context).tryDepth};
  return SVC_OK;
}

void PopJump(uint32_t* depth) {
  if (*depth > 0) --*depth;
}

uint32_t JumpTo(_tagSCR_CONTEXT* context, const SCR_VALUE* at, uint32_t depth,
                const SCR_JUMP_LEVEL* levels, uint32_t missing) {
  if (depth == 0) return Report(context, at->lineWord, missing);
  const SCR_JUMP_LEVEL& level = levels[depth - 1];
  uint32_t tries = State(context).tryDepth;
  if (tries > level.tryDepth) {
    uint32_t status = Emit(context, at->lineWord, SCR_OP_TRY_POP, tries - level.tryDepth);
    if (status != SVC_OK) return status;
  }
  return Emit(context, at->lineWord, SCR_OP_JMP, level.target);
}

uint32_t KeepElement(_tagSCR_CONTEXT* context, const SCR_INIT_ELEMENT& element) {
  SCR_COMPILER& state = State(context);
  if (state.elementsUsed >= kMaxElements) return SVC_NO_MEMORY;
  if (state.elementsUsed == state.elementsCapacity) {
    uint32_t capacity = state.elementsCapacity == 0 ? 16 : state.elementsCapacity * 2;
    void* block = state.elements;
    uint32_t status = SvcResizeMemory(capacity * static_cast<uint32_t>(sizeof(SCR_INIT_ELEMENT)), 0,
                                      kDataTag, &block);
    if (status != SVC_OK) return status;
    state.elements = static_cast<SCR_INIT_ELEMENT*>(block);
    state.elementsCapacity = capacity;
  }
  state.elements[state.elementsUsed++] = element;
  return SVC_OK;
}

uint32_t SetOpcode(uint32_t declared) {
  switch (declared) {
    case SCR_KIND_STRING:
      return SCR_OP_STR_SET;
    case SCR_KIND_ERROR:
      return SCR_OP_ERR_SET;
    default:
      return SCR_OP_NUM_SET;
  }
}

// One initializer element of a local: the constant it needs and the instruction that sets the
// slot from it.
uint32_t InitializeLocal(_tagSCR_CONTEXT* context, uint32_t slot, const SCR_INIT_ELEMENT& element) {
  const uint32_t declared = State(context).declarationType;
  uint32_t source = element.value;
  uint32_t status = SVC_OK;
  if (element.kind == SCR_KIND_NUMBER_CONSTANT) {
    status = declared == SCR_KIND_ERROR ? PrvGenErrorConstant(context, element.value, &source)
                                        : PrvGenNumberConstant(context, element.value, &source);
  } else if (element.kind == SCR_KIND_STRING_CONSTANT) {
    status = PrvGenStringConstant(context, context->dataSegment + element.value, &source);
  }
  if (status != SVC_OK) return Report(context, element.lineWord, status);
  return Emit(context, element.lineWord, SetOpcode(declared), slot, source);
}

// A global element descriptor: a constant goes into its value word, a variable is copied by
// code of the initializer chain.
uint32_t InitializeGlobal(_tagSCR_CONTEXT* context, uint32_t index,
                          const SCR_INIT_ELEMENT& element) {
  if (element.kind == SCR_KIND_NUMBER_CONSTANT || element.kind == SCR_KIND_STRING_CONSTANT) {
    context->data[index].value = element.value;
    return SVC_OK;
  }
  return Emit(context, element.lineWord, SetOpcode(State(context).declarationType), index,
              element.value);
}

const char* SymbolClass(const _tagSCR_SYMBOL* symbol) {
  return symbol->className == nullptr ? "" : symbol->className;
}

}  // namespace

// Generators.

uint32_t PrvGenCode(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t opcode, uint32_t operand1,
                    uint32_t operand2) {
  uint32_t used = context->codeUsed == 0 ? 1 : context->codeUsed;
  if (used >= kMaxInstructions) return SVC_NO_MEMORY;
  if (context->code == nullptr || used >= context->codeCapacity) {
    uint32_t capacity = context->code == nullptr ? kCodeStep : context->codeCapacity + kCodeStep;
    void* block = context->code;
    uint32_t status = SvcResizeMemory(capacity * static_cast<uint32_t>(sizeof(_tagSCR_INSTRUCTION)),
                                      0, kCodeTag, &block);
    if (status != SVC_OK) return status;
    auto* code = static_cast<_tagSCR_INSTRUCTION*>(block);
    uint32_t old = context->code == nullptr ? 0 : context->codeCapacity;
    std::memset(code + old, 0, (capacity - old) * sizeof(_tagSCR_INSTRUCTION));
    context->code = code;
    context->codeCapacity = capacity;
  }
  context->code[used] = {opcode, lineWord, operand1, operand2};
  context->codeUsed = used + 1;
  context->instructionCount = context->codeUsed;
  return SVC_OK;
}

uint32_t PrvGenNumberConstant(_tagSCR_CONTEXT* context, uint32_t value, uint32_t* index) {
  std::string name = std::to_string(static_cast<int32_t>(value));
  uint32_t status = PrvGenData(context, name.c_str(), SCR_DATA_NUMBER, index);
  if (status == SVC_OK) context->data[*index].value = value;
  return status;
}

uint32_t PrvGenErrorConstant(_tagSCR_CONTEXT* context, uint32_t value, uint32_t* index) {
  std::string name = std::to_string(static_cast<int32_t>(value));
  uint32_t status = PrvGenData(context, name.c_str(), SCR_DATA_ERROR, index);
  if (status == SVC_OK) context->data[*index].value = value;
  return status;
}

uint32_t PrvGenStringConstant(_tagSCR_CONTEXT* context, const char* text, uint32_t* index) {
  // The text may lie in the data segment that storing it grows.
  std::string copy(text);
  uint32_t status = PrvGenData(context, copy.c_str(), SCR_DATA_STRING, index);
  if (status == SVC_OK) context->data[*index].value = context->data[*index].name;
  return status;
}

uint32_t PrvGenExternalFunctionLinkage(_tagSCR_CONTEXT* context, const _tagSCR_SYMBOL* function,
                                       uint32_t* index) {
  const char* module = function->moduleName == nullptr ? "" : function->moduleName;
  return Linkage(context, function->kind, function->name, module, index);
}

uint32_t PrvGenExternalMemberLinkage(_tagSCR_CONTEXT* context, const _tagSCR_SYMBOL* object,
                                     const _tagSCR_SYMBOL* member, uint32_t* index) {
  return Linkage(context, member->kind, member->name, SymbolClass(object), index);
}

uint32_t PrvGenInitializor(_tagSCR_CONTEXT* context, uint32_t start) {
  SCR_COMPILER& state = State(context);
  uint32_t status = state.chainHead == 0 ? PrvGenCode(context, 0, SCR_OP_RET, 0, 0)
                                         : PrvGenCode(context, 0, SCR_OP_JMP, state.chainHead, 0);
  if (status == SVC_OK) state.chainHead = start;
  return status;
}

void PrvInitCompiler(_tagSCR_CONTEXT* context) {
  PrvDeinitCompiler(context);
  context->compiler = {};
  context->scopeLevel = 0;
}

void PrvDeinitCompiler(_tagSCR_CONTEXT* context) {
  SCR_COMPILER& state = State(context);
  if (state.elements != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(state.elements));
  if (state.linkIndex != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(state.linkIndex));
  state.elements = nullptr;
  state.linkIndex = nullptr;
  state.elementsCapacity = state.elementsUsed = 0;
  state.linkIndexCapacity = state.linkIndexUsed = 0;
}

// Expressions.

uint32_t PrvExprConstant(_tagSCR_CONTEXT* context, SCR_VALUE* value) {
  uint32_t index = 0;
  uint32_t status = value->kind == SCR_KIND_STRING_CONSTANT
                        ? PrvGenStringConstant(context, Text(context, value), &index)
                        : PrvGenNumberConstant(context, value->value, &index);
  value->value = index;
  return Checked(context, value->lineWord, status);
}

uint32_t PrvExprIdentifier(_tagSCR_CONTEXT* context, SCR_VALUE* value) {
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status = Lookup(context, value, &symbol);
  if (status != SVC_OK) return status;
  if (symbol->elementCount != 0) {
    return Report(context, value->lineWord, kArrayMisuse, symbol->name);
  }
  uint32_t index = 0;
  switch (symbol->kind) {
    case SCR_KIND_NUMBER_CONSTANT:
      status = PrvGenNumberConstant(context, symbol->value, &index);
      break;
    case SCR_KIND_ERROR_CONSTANT:
      status = PrvGenErrorConstant(context, symbol->value, &index);
      break;
    case SCR_KIND_NUMBER_DATA:
    case SCR_KIND_STRING_DATA:
    case SCR_KIND_ERROR_DATA:
    case SCR_KIND_OBJECT_DATA:
    case SCR_KIND_NUMBER:
    case SCR_KIND_STRING:
    case SCR_KIND_STRING_CONSTANT:
    case SCR_KIND_ERROR:
    case SCR_KIND_OBJECT:
      index = symbol->address;
      break;
    default:
      return Report(context, value->lineWord, kSyntaxError, symbol->name);
  }
  if (status != SVC_OK) return Report(context, value->lineWord, status);
  value->kind = symbol->kind;
  value->value = index;
  return SVC_OK;
}

uint32_t PrvExprIndex(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* name,
                      const SCR_VALUE* index) {
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status = Lookup(context, name, &symbol);
  if (status != SVC_OK) return status;
  if (symbol->elementCount == 0) return Report(context, name->lineWord, kArrayMisuse, symbol->name);
  if (!IsNumber(index->kind)) return Report(context, name->lineWord, kTypeMismatch);
  status = Emit(context, name->lineWord, SCR_OP_LEA, symbol->countDescriptor, index->value);
  *result = *name;
  result->kind = symbol->kind;
  result->value = SCR_EFF_ADDR;
  return status;
}

uint32_t PrvExprSize(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* name) {
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status = Lookup(context, name, &symbol);
  if (status != SVC_OK) return status;
  if (symbol->elementCount == 0) return Report(context, name->lineWord, kArrayMisuse, symbol->name);
  result->kind = SCR_KIND_NUMBER_CONSTANT;
  result->value = symbol->countDescriptor;
  return SVC_OK;
}

uint32_t PrvExprPrefix(_tagSCR_CONTEXT* context, SCR_VALUE* result, int token,
                       const SCR_VALUE* operand) {
  uint32_t opcode = 0;
  if (token == SCR_TOKEN_NOT && !IsNumber(operand->kind) && IsError(operand->kind)) {
    opcode = SCR_OP_ERR_NOT;
  } else if (!IsNumber(operand->kind)) {
    return Report(context, operand->lineWord, kTypeMismatch);
  } else {
    opcode = token == SCR_TOKEN_INC   ? SCR_OP_NUM_INC
             : token == SCR_TOKEN_DEC ? SCR_OP_NUM_DEC
             : token == SCR_TOKEN_NOT ? SCR_OP_NUM_NOT
                                      : SCR_OP_NUM_ONESCOMP;
  }
  uint32_t status = Emit(context, operand->lineWord, opcode, operand->value);
  *result = *operand;
  result->value = SCR_NUM_RESULT;
  return status;
}

// The step sets numResult to the new value; the opposite step on numResult gives back the
// old one, which is the expression's value.
uint32_t PrvExprPostfix(_tagSCR_CONTEXT* context, SCR_VALUE* result, int token,
                        const SCR_VALUE* operand) {
  if (!IsNumber(operand->kind)) return Report(context, operand->lineWord, kTypeMismatch);
  const bool up = token == SCR_TOKEN_INC;
  uint32_t status =
      Emit(context, operand->lineWord, up ? SCR_OP_NUM_INC : SCR_OP_NUM_DEC, operand->value);
  if (status == SVC_OK) {
    status = Emit(context, operand->lineWord, up ? SCR_OP_NUM_DEC : SCR_OP_NUM_INC, SCR_NUM_RESULT);
  }
  *result = *operand;
  result->kind = SCR_KIND_NUMBER;
  result->value = SCR_NUM_RESULT;
  return status;
}

// An assignment writes its left side: only an array element is staged, by reference.
uint32_t PrvExprStage(_tagSCR_CONTEXT* context, SCR_VALUE* staged, const SCR_VALUE* left,
                      int token) {
  *staged = *left;
  const bool assignment = token >= SCR_TOKEN_ASSIGN && token <= SCR_TOKEN_XOR_ASSIGN;
  if (assignment ? left->value != SCR_EFF_ADDR : !NeedsStaging(left)) return SVC_OK;
  uint32_t opcode = left->value == SCR_EFF_ADDR ? SCR_OP_PUSHREF : SCR_OP_PUSH;
  uint32_t status = Emit(context, left->lineWord, opcode, left->value);
  staged->value = SCR_STACK_TOP;
  return status;
}

uint32_t PrvExprBinary(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* staged,
                       int token, const SCR_VALUE* right) {
  *result = *staged;
  const Operator* op = FindOperator(token);
  if (op == nullptr) return Report(context, staged->lineWord, kSyntaxError);
  const bool shift = token == SCR_TOKEN_SHL || token == SCR_TOKEN_SHR;
  if (!shift && !SameType(staged->kind, right->kind)) {
    return Report(context, staged->lineWord, kTypeMismatch);
  }
  uint32_t opcode = 0;
  uint32_t kind = SCR_KIND_NUMBER;
  uint32_t value = SCR_NUM_RESULT;
  if (IsNumber(staged->kind)) {
    opcode = op->number;
  } else if (IsString(staged->kind) && op->string != 0) {
    opcode = op->string;
  } else if (IsError(staged->kind) && op->error != 0) {
    opcode = op->error;
  } else if (IsObject(staged->kind) && op->object != 0) {
    opcode = op->object;
  }
  if (opcode == 0) return Report(context, staged->lineWord, kTypeMismatch);
  if (token == SCR_TOKEN_PLUS || (token >= SCR_TOKEN_MINUS && token <= SCR_TOKEN_REMAINDER)) {
    kind = staged->kind;
  }
  if (opcode == SCR_OP_STR_ADD) value = SCR_STR_RESULT;
  uint32_t status = Emit(context, staged->lineWord, opcode, staged->value, right->value);
  if (status == SVC_OK) status = Unstage(context, staged);
  result->kind = IsComparison(token) ? SCR_KIND_NUMBER : kind;
  result->value = value;
  return status;
}

uint32_t PrvExprAssign(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* left,
                       const SCR_VALUE* staged, int token, const SCR_VALUE* right) {
  *result = *left;
  if (!SameType(left->kind, right->kind)) return Report(context, left->lineWord, kTypeMismatch);
  const uint32_t target = staged->value;
  uint32_t status = SVC_OK;
  if (token == SCR_TOKEN_ASSIGN) {
    if (IsNumber(left->kind)) {
      status = Emit(context, left->lineWord, SCR_OP_NUM_SET, target, right->value);
    } else if (IsString(left->kind)) {
      status = Emit(context, left->lineWord, SCR_OP_STR_SET, target, right->value);
    } else if (IsError(left->kind)) {
      status = Emit(context, left->lineWord, SCR_OP_ERR_SET, target, right->value);
    } else if (right->kind == SCR_KIND_OBJECT && right->value == 0) {
      status = Emit(context, left->lineWord, SCR_OP_OBJ_NEW, target);
    } else {
      status = Emit(context, left->lineWord, SCR_OP_OBJ_SET, target, right->value);
    }
  } else {
    const Operator* op = FindOperator(token);
    const bool text = token == SCR_TOKEN_ADD_ASSIGN && IsString(left->kind);
    if (op == nullptr || (!text && !IsNumber(left->kind))) {
      return Report(context, left->lineWord, kTypeMismatch);
    }
    status = Emit(context, left->lineWord, text ? op->string : op->number, target, right->value);
    if (status == SVC_OK) {
      status = Emit(context, left->lineWord, text ? SCR_OP_STR_SET : SCR_OP_NUM_SET, target,
                    text ? SCR_STR_RESULT : SCR_NUM_RESULT);
    }
  }
  if (status == SVC_OK) status = Unstage(context, staged);
  return status;
}

uint32_t PrvExprSelectTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test) {
  *mark = *test;
  mark->value = Here(context);
  return Emit(context, test->lineWord, SCR_OP_JMP_FALSE, 0, test->value);
}

uint32_t PrvExprSelectFirst(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test,
                            const SCR_VALUE* first) {
  int group = GroupOf(first->kind);
  if (group < 0) return Report(context, first->lineWord, kTypeMismatch);
  uint32_t status = CopyToRegister(context, first, group);
  *mark = *first;
  mark->kind = kRegisters[group].kind;
  mark->value = Here(context);
  if (status == SVC_OK) status = Emit(context, first->lineWord, SCR_OP_JMP, 0);
  Patch(context, test->value, Here(context));
  return status;
}

uint32_t PrvExprSelectSecond(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* mark,
                             const SCR_VALUE* second) {
  int group = GroupOf(mark->kind);
  *result = *mark;
  if (!InGroup(static_cast<uint32_t>(group), second->kind)) {
    return Report(context, second->lineWord, kTypeMismatch);
  }
  uint32_t status = CopyToRegister(context, second, group);
  Patch(context, mark->value, Here(context));
  result->kind = kRegisters[group].kind;
  result->value = kRegisters[group].address;
  return status;
}

// Calls.

uint32_t PrvCallHead(_tagSCR_CONTEXT* context, SCR_VALUE* head, const SCR_VALUE* object,
                     const SCR_VALUE* name, bool inWith) {
  SCR_COMPILER& state = State(context);
  *head = *name;
  head->object = nullptr;
  head->callee = nullptr;
  _tagSCR_SYMBOL* callee = nullptr;
  uint32_t status = SVC_OK;
  if (object == nullptr && !inWith) {
    status = Lookup(context, name, &callee);
    if (status != SVC_OK) return status;
    if (!IsCallable(callee->kind))
      return Report(context, name->lineWord, kSyntaxError, callee->name);
  } else {
    _tagSCR_SYMBOL* target = nullptr;
    SCR_WITH_LEVEL with{};
    if (inWith) {
      if (state.withDepth == 0) return Report(context, name->lineWord, SCR_WRONG_TYPE);
      with = state.withs[state.withDepth - 1];
    } else {
      status = Lookup(context, object, &target);
      if (status != SVC_OK) return status;
      if (!IsObject(target->kind))
        return Report(context, object->lineWord, SCR_WRONG_TYPE, target->name);
    }
    const char* className =
        inWith ? (with.classOffset == 0 ? "" : context->dataSegment + with.classOffset)
               : SymbolClass(target);
    std::string classCopy(className);
    status = PrvFindMember(context, classCopy.c_str(), Text(context, name), &callee);
    if (status != SVC_OK) {
      return Report(context, name->lineWord, status,
                    status == SCR_NO_CLASS ? classCopy.c_str() : Text(context, name));
    }
    if (inWith) {
      // The object of a with statement is named by its address and class.
      _tagSCR_SYMBOL* holder = nullptr;
      status =
          PrvAllocateSymbolEx(context, "", classCopy.c_str(), with.kind, with.address, &holder);
      if (status != SVC_OK) return Report(context, name->lineWord, status);
      target = holder;
    }
    head->object = target;
  }
  if (state.callDepth >= SCR_CALL_LEVELS) return Report(context, name->lineWord, kNestedTooDeep);
  state.calls[state.callDepth++] = {0, callee};
  head->callee = callee;
  return SVC_OK;
}

uint32_t PrvCallArgument(_tagSCR_CONTEXT* context, const SCR_VALUE* argument) {
  SCR_COMPILER& state = State(context);
  if (state.callDepth == 0) return Report(context, argument->lineWord, kSyntaxError);
  SCR_CALL_LEVEL& level = state.calls[state.callDepth - 1];
  if (level.count >= kMaxParameters) return Report(context, argument->lineWord, kTooManyArguments);
  const _tagSCR_SYMBOL* callee = level.callee;
  const uint32_t n = level.count;
  if ((callee->flags & SCR_MEMBER_UNCHECKED) == 0 &&
      !InGroup(callee->argumentTypes >> (2 * n), argument->kind)) {
    return Report(context, argument->lineWord, SCR_BAD_ADDRESS);
  }
  ++level.count;
  const bool reference =
      ((callee->referenceMask >> n) & 1) != 0 && !IsResultRegister(argument->value);
  return Emit(context, argument->lineWord, reference ? SCR_OP_PUSHREF : SCR_OP_PUSH,
              argument->value);
}

uint32_t PrvCallEnd(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* head) {
  SCR_COMPILER& state = State(context);
  *result = *head;
  if (state.callDepth == 0) return Report(context, head->lineWord, kSyntaxError);
  const SCR_CALL_LEVEL level = state.calls[--state.callDepth];
  const _tagSCR_SYMBOL* callee = level.callee;
  const uint32_t line = head->lineWord;
  if (level.count < callee->minimumArguments)
    return Report(context, line, kTooFewArguments, callee->name);
  if (level.count > callee->maximumArguments)
    return Report(context, line, kTooManyArguments, callee->name);
  uint32_t status = SVC_OK;
  uint32_t index = 0;
  if (IsFunction(callee->kind)) {
    status = Emit(context, line, SCR_OP_CALL_ADDRESS, callee->address, level.count);
  } else if (callee->kind >= SCR_KIND_MODULE && callee->kind < SCR_KIND_MEMBER) {
    status = Checked(context, line, PrvGenExternalFunctionLinkage(context, callee, &index));
    if (status == SVC_OK) status = Emit(context, line, SCR_OP_CALL_VARIABLE, index, level.count);
  } else {
    if ((callee->flags & SCR_MEMBER_READ_ONLY) != 0 && level.count != 0) {
      return Report(context, line, kReadOnlyProperty, callee->name);
    }
    if (head->object == nullptr) return Report(context, line, kSyntaxError, callee->name);
    status =
        Checked(context, line, PrvGenExternalMemberLinkage(context, head->object, callee, &index));
    if (status == SVC_OK) status = Emit(context, line, SCR_OP_OBJ_USE, head->object->address);
    if (status == SVC_OK) status = Emit(context, line, SCR_OP_CALL_VARIABLE, index, level.count);
  }
  if (status == SVC_OK && level.count != 0) status = Emit(context, line, SCR_OP_POP, level.count);
  if (status == SVC_OK && state.tryDepth > 0)
    status = Emit(context, line, SCR_OP_THROW, SCR_ERR_RESULT);
  const Register& target = kRegisters[(callee->kind - SCR_KIND_FUNCTION) & 3];
  result->kind = target.kind;
  result->value = target.address;
  result->object = nullptr;
  result->callee = nullptr;
  return status;
}

// Declarations.

void PrvDeclType(_tagSCR_CONTEXT* context, SCR_VALUE* type, uint32_t kind) {
  type->kind = kind;
  State(context).declarationType = kind;
}

uint32_t PrvDeclarator(_tagSCR_CONTEXT* context, const SCR_VALUE* name,
                       const SCR_VALUE* classArgument, uint32_t arrayPart, const SCR_VALUE* size) {
  SCR_COMPILER& state = State(context);
  const uint32_t type = state.declarationType;
  const uint32_t line = name->lineWord;
  state.declared = nullptr;
  state.elementsUsed = 0;
  state.classOffset = 0;
  state.openArray = arrayPart == SCR_OPEN_ARRAY;
  state.elementCount = arrayPart == SCR_SIZED_ARRAY ? size->value : 0;
  state.declarationStart = Here(context);
  std::string className;
  if (classArgument != nullptr) {
    if (type != SCR_KIND_OBJECT) return Report(context, line, SCR_BAD_ADDRESS, Text(context, name));
    className = classArgument->kind == SCR_KIND_STRING_CONSTANT
                    ? Text(context, classArgument)
                    : std::to_string(classArgument->value);
    uint32_t status = PrvPutStringConstant(context, className.c_str(), &state.classOffset);
    if (status != SVC_OK) return Report(context, line, status);
    _tagSCR_CLASS* registered = nullptr;
    status = PrvFindClass(className.c_str(), &registered);
    if (status != SVC_OK) return Report(context, line, status, className.c_str());
  }
  if (arrayPart != SCR_SCALAR && type == SCR_KIND_OBJECT) {
    return Report(context, line, kArrayMisuse, Text(context, name));
  }
  if (state.elementCount > kMaxElements) return Report(context, line, SVC_NO_MEMORY);
  if (arrayPart == SCR_SIZED_ARRAY && state.elementCount == 0) {
    return Report(context, line, kArrayMisuse, Text(context, name));
  }
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status =
      PrvAllocateSymbolEx(context, Text(context, name), className.c_str(), type, 0, &symbol);
  if (status != SVC_OK) return Report(context, line, status);
  if (arrayPart != SCR_SCALAR) {
    status = PrvGenData(context, Text(context, name), SCR_DATA_NUMBER, &symbol->countDescriptor);
    if (status != SVC_OK) return Report(context, line, status);
    // Marks the symbol as an array until the count is known.
    symbol->elementCount = state.elementCount == 0 ? 1 : state.elementCount;
  }
  if (context->scopeLevel > 0) symbol->address = state.nextLocal;
  state.declared = symbol;
  return SVC_OK;
}

uint32_t PrvDeclElement(_tagSCR_CONTEXT* context, const SCR_VALUE* element) {
  SCR_COMPILER& state = State(context);
  const uint32_t type = state.declarationType;
  SCR_INIT_ELEMENT kept{element->kind, element->value, element->lineWord};
  if (element->kind == SCR_KIND_UNRESOLVED) {
    _tagSCR_SYMBOL* symbol = nullptr;
    uint32_t status = Lookup(context, element, &symbol);
    if (status != SVC_OK) return status;
    kept.kind = symbol->kind;
    kept.value = symbol->kind == SCR_KIND_NUMBER_CONSTANT ? symbol->value : symbol->address;
    if (symbol->kind == SCR_KIND_STRING_CONSTANT) kept.value = context->data[symbol->address].value;
    if (symbol->elementCount != 0)
      return Report(context, element->lineWord, kTypeMismatch, symbol->name);
  } else if (element->kind == SCR_KIND_STRING_CONSTANT) {
    uint32_t status = PrvPutStringConstant(context, Text(context, element), &kept.value);
    if (status != SVC_OK) return Report(context, element->lineWord, status);
  }
  bool fits = false;
  switch (kept.kind) {
    case SCR_KIND_NUMBER_CONSTANT:
      fits = type == SCR_KIND_NUMBER || type == SCR_KIND_ERROR;
      break;
    case SCR_KIND_STRING_CONSTANT:
    case SCR_KIND_STRING:
      fits = type == SCR_KIND_STRING;
      break;
    case SCR_KIND_NUMBER:
      fits = type == SCR_KIND_NUMBER;
      break;
    case SCR_KIND_ERROR:
      fits = type == SCR_KIND_ERROR;
      break;
    default:
      break;
  }
  if (!fits) return Report(context, element->lineWord, kTypeMismatch);
  uint32_t status = KeepElement(context, kept);
  return status == SVC_OK ? SVC_OK : Report(context, element->lineWord, status);
}

uint32_t PrvDeclNew(_tagSCR_CONTEXT* context, const SCR_VALUE* at) {
  if (State(context).declarationType != SCR_KIND_OBJECT)
    return Report(context, at->lineWord, kTypeMismatch);
  SCR_INIT_ELEMENT marker{SCR_KIND_OBJECT, 0, at->lineWord};
  uint32_t status = KeepElement(context, marker);
  return status == SVC_OK ? SVC_OK : Report(context, at->lineWord, status);
}

uint32_t PrvDeclEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* name) {
  SCR_COMPILER& state = State(context);
  _tagSCR_SYMBOL* symbol = state.declared;
  const uint32_t line = name->lineWord;
  if (symbol == nullptr) return Report(context, line, kSyntaxError);
  state.declared = nullptr;
  const uint32_t type = state.declarationType;
  const bool isNew = state.elementsUsed == 1 && state.elements[0].kind == SCR_KIND_OBJECT;
  const uint32_t given = isNew ? 0 : state.elementsUsed;
  if (type == SCR_KIND_OBJECT && given != 0) return Report(context, line, kTypeMismatch);
  const bool array = symbol->elementCount != 0;
  if (state.openArray && given == 0) return Report(context, line, kArrayMisuse, symbol->name);
  uint32_t count = state.openArray ? given : (array ? state.elementCount : 1);
  if (!array && given > 1) return Report(context, line, kArrayMisuse, symbol->name);
  if (given > count) return Report(context, line, kTooManyInitializers, symbol->name);
  uint32_t status = SVC_OK;
  const bool local = context->scopeLevel > 0;
  uint32_t first = 0;
  if (local) {
    first = state.nextLocal;
    if (uint64_t{first - SCR_LOCAL_BASE} + count > SCR_FRAME_INDEX_LIMIT) {
      return Report(context, line, SVC_NO_MEMORY);
    }
    for (uint32_t i = 0; i < given && status == SVC_OK; ++i) {
      status = InitializeLocal(context, first + i, state.elements[i]);
    }
    if (status == SVC_OK && type == SCR_KIND_OBJECT) {
      status = Emit(context, line, SCR_OP_OBJ_CLS, first, state.classOffset);
    }
    state.nextLocal = first + count;
  } else {
    for (uint32_t i = 0; i < count && status == SVC_OK; ++i) {
      uint32_t index = 0;
      status = PrvGenData(context, symbol->name, SCR_DATA_NUMBER + TypeIndex(type), &index);
      if (status != SVC_OK) {
        status = Report(context, line, status);
        break;
      }
      if (i == 0) first = index;
      if (type == SCR_KIND_OBJECT) context->data[index].auxiliary = state.classOffset;
    }
    for (uint32_t i = 0; i < given && status == SVC_OK; ++i) {
      status = InitializeGlobal(context, first + i, state.elements[i]);
    }
  }
  if (status != SVC_OK) return status;
  symbol->address = first;
  if (isNew) status = Emit(context, state.elements[0].lineWord, SCR_OP_OBJ_NEW, first);
  if (array) {
    symbol->elementCount = count;
    context->data[symbol->countDescriptor].auxiliary = first;
    context->data[symbol->countDescriptor].value = count;
  }
  if (status == SVC_OK && !local && Here(context) != state.declarationStart) {
    status = Checked(context, line, PrvGenInitializor(context, state.declarationStart));
  }
  state.elementsUsed = 0;
  return status;
}

// Functions.

uint32_t PrvFunctionOpen(_tagSCR_CONTEXT* context, const SCR_VALUE* type, const SCR_VALUE* name) {
  SCR_COMPILER& state = State(context);
  if (state.function != nullptr)
    return Report(context, name->lineWord, kSyntaxError, Text(context, name));
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status =
      PrvAllocateSymbol(context, Text(context, name), SCR_KIND_FUNCTION + TypeIndex(type->kind),
                        Here(context), &symbol);
  if (status != SVC_OK) return Report(context, name->lineWord, status);
  status = Emit(context, name->lineWord, SCR_OP_ENTER, 0, 0);
  PrvIncScope(context);
  state.nextParameter = SCR_PARAMETER_BASE;
  state.nextLocal = SCR_LOCAL_BASE;
  state.function = symbol;
  return status;
}

uint32_t PrvFunctionParameter(_tagSCR_CONTEXT* context, const SCR_VALUE* type, bool byReference,
                              const SCR_VALUE* name) {
  SCR_COMPILER& state = State(context);
  _tagSCR_SYMBOL* function = state.function;
  if (function == nullptr) return Report(context, name->lineWord, kSyntaxError);
  const uint32_t n = state.nextParameter - SCR_PARAMETER_BASE;
  if (n >= kMaxParameters)
    return Report(context, name->lineWord, kTooManyArguments, Text(context, name));
  function->argumentTypes |= TypeIndex(type->kind) << (2 * n);
  if (byReference) function->referenceMask |= 1u << n;
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status =
      PrvAllocateSymbol(context, Text(context, name), type->kind, state.nextParameter, &symbol);
  if (status != SVC_OK) return Report(context, name->lineWord, status);
  ++state.nextParameter;
  return SVC_OK;
}

void PrvFunctionParametersEnd(_tagSCR_CONTEXT* context) {
  SCR_COMPILER& state = State(context);
  if (state.function == nullptr) return;
  state.function->minimumArguments = state.nextParameter - SCR_PARAMETER_BASE;
  state.function->maximumArguments = state.function->minimumArguments;
}

// Statements cannot span functions: whatever an error left open ends with the body.
uint32_t PrvFunctionEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* at) {
  SCR_COMPILER& state = State(context);
  _tagSCR_SYMBOL* function = state.function;
  if (function == nullptr) return Report(context, at->lineWord, kSyntaxError);
  uint32_t status = Emit(context, at->lineWord, SCR_OP_RET);
  Patch(context, function->address, state.nextLocal - SCR_LOCAL_BASE);
  state.function = nullptr;
  state.breakDepth = state.continueDepth = state.switchDepth = 0;
  state.withDepth = state.tryDepth = state.callDepth = 0;
  LeaveScope(context);
  return status;
}

// Statements.

uint32_t PrvIfTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test) {
  const uint32_t k = Here(context);
  *mark = *test;
  mark->value = k;
  uint32_t status = Emit(context, test->lineWord, SCR_OP_JMP_TRUE, k + 3, test->value);
  if (status == SVC_OK) status = Emit(context, test->lineWord, SCR_OP_JMP, 0);
  if (status == SVC_OK) status = Emit(context, test->lineWord, SCR_OP_JMP, 0);
  return status;
}

uint32_t PrvIfThen(_tagSCR_CONTEXT* context, const SCR_VALUE* mark) {
  uint32_t status = Emit(context, mark->lineWord, SCR_OP_JMP, mark->value + 2);
  Patch(context, mark->value + 1, Here(context));
  return status;
}

void PrvIfEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark) {
  Patch(context, mark->value + 2, Here(context));
}

uint32_t PrvWhileStart(_tagSCR_CONTEXT* context, SCR_VALUE* mark) {
  SCR_COMPILER& state = State(context);
  mark->value = Here(context);
  return PushJump(context, mark->lineWord, &state.continueDepth, state.continues, mark->value);
}

uint32_t PrvWhileTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test) {
  SCR_COMPILER& state = State(context);
  const uint32_t m = Here(context);
  *mark = *test;
  mark->value = m;
  uint32_t status = Emit(context, test->lineWord, SCR_OP_JMP_TRUE, m + 2, test->value);
  if (status == SVC_OK) status = Emit(context, test->lineWord, SCR_OP_JMP, 0);
  if (status == SVC_OK)
    status = PushJump(context, test->lineWord, &state.breakDepth, state.breaks, m + 1);
  return status;
}

uint32_t PrvWhileEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* start, const SCR_VALUE* mark) {
  SCR_COMPILER& state = State(context);
  uint32_t status = Emit(context, mark->lineWord, SCR_OP_JMP, start->value);
  Patch(context, mark->value + 1, Here(context));
  PopJump(&state.breakDepth);
  PopJump(&state.continueDepth);
  return status;
}

void PrvForOpen(_tagSCR_CONTEXT* context) {
  PrvIncScope(context);
}

void PrvForMark(_tagSCR_CONTEXT* context, SCR_VALUE* mark) {
  mark->value = Here(context);
}

uint32_t PrvForTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* at,
                    const SCR_VALUE* test) {
  SCR_COMPILER& state = State(context);
  const uint32_t m = Here(context);
  *mark = *at;
  mark->value = m;
  uint32_t status = test != nullptr ? Emit(context, at->lineWord, SCR_OP_JMP_TRUE, 0, test->value)
                                    : Emit(context, at->lineWord, SCR_OP_JMP, 0);
  if (status == SVC_OK) status = Emit(context, at->lineWord, SCR_OP_JMP, 0);
  if (status == SVC_OK) {
    status = PushJump(context, at->lineWord, &state.continueDepth, state.continues, m + 2);
  }
  if (status == SVC_OK)
    status = PushJump(context, at->lineWord, &state.breakDepth, state.breaks, m + 1);
  return status;
}

uint32_t PrvForStep(_tagSCR_CONTEXT* context, const SCR_VALUE* condition, const SCR_VALUE* mark) {
  uint32_t status = Emit(context, mark->lineWord, SCR_OP_JMP, condition->value);
  Patch(context, mark->value, Here(context));
  return status;
}

uint32_t PrvForEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark) {
  SCR_COMPILER& state = State(context);
  uint32_t status = Emit(context, mark->lineWord, SCR_OP_JMP, mark->value + 2);
  Patch(context, mark->value + 1, Here(context));
  PopJump(&state.breakDepth);
  PopJump(&state.continueDepth);
  LeaveScope(context);
  return status;
}

uint32_t PrvSwitchOpen(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* value) {
  SCR_COMPILER& state = State(context);
  const uint32_t line = value->lineWord;
  *mark = *value;
  mark->value = Here(context);
  int group = GroupOf(value->kind);
  if (group == 3) return Report(context, line, SCR_WRONG_TYPE);
  if (group < 0) return Report(context, line, kTypeMismatch);
  if (state.switchDepth >= SCR_NESTING_LEVELS) return Report(context, line, kNestedTooDeep);
  uint32_t variable = 0;
  uint32_t status =
      PrvGenData(context, "switchExpr", SCR_DATA_NUMBER + static_cast<uint32_t>(group), &variable);
  if (status != SVC_OK) return Report(context, line, status);
  status = Emit(context, line, kRegisters[group].set, variable, value->value);
  const uint32_t k = Here(context);
  mark->value = k;
  if (status == SVC_OK) status = Emit(context, line, SCR_OP_JMP, k + 3);
  if (status == SVC_OK) status = Emit(context, line, SCR_OP_JMP, 0);
  if (status == SVC_OK) status = Emit(context, line, SCR_OP_JMP, 0);
  if (status == SVC_OK) status = PushJump(context, line, &state.breakDepth, state.breaks, k + 2);
  if (status != SVC_OK) return status;
  state.switches[state.switchDepth++] = {kRegisters[group].kind, variable, k + 1, 0};
  return SVC_OK;
}

uint32_t PrvSwitchCase(_tagSCR_CONTEXT* context, const SCR_VALUE* at, const SCR_VALUE* value) {
  SCR_COMPILER& state = State(context);
  if (state.switchDepth == 0) return Report(context, at->lineWord, kSyntaxError);
  SCR_SWITCH_LEVEL& level = state.switches[state.switchDepth - 1];
  if (IsObject(value->kind)) return Report(context, at->lineWord, SCR_WRONG_TYPE);
  if (!SameType(level.kind, value->kind)) return Report(context, at->lineWord, kTypeMismatch);
  Patch(context, level.pendingCase, Here(context));
  const uint32_t compare = level.kind == SCR_KIND_STRING  ? SCR_OP_STR_CMP_EQ
                           : level.kind == SCR_KIND_ERROR ? SCR_OP_ERR_CMP_EQ
                                                          : SCR_OP_NUM_CMP_EQ;
  uint32_t status = Emit(context, at->lineWord, compare, level.variable, value->value);
  level.pendingCase = Here(context);
  if (status == SVC_OK) status = Emit(context, at->lineWord, SCR_OP_JMP_FALSE, 0, SCR_NUM_RESULT);
  return status;
}

uint32_t PrvSwitchDefault(_tagSCR_CONTEXT* context, const SCR_VALUE* at) {
  SCR_COMPILER& state = State(context);
  if (state.switchDepth == 0) return Report(context, at->lineWord, kSyntaxError);
  SCR_SWITCH_LEVEL& level = state.switches[state.switchDepth - 1];
  if (level.defaultLabel != 0) return Report(context, at->lineWord, kSecondDefault);
  level.defaultLabel = Here(context);
  return SVC_OK;
}

void PrvSwitchEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark) {
  SCR_COMPILER& state = State(context);
  if (state.switchDepth == 0) return;
  const SCR_SWITCH_LEVEL level = state.switches[--state.switchDepth];
  const uint32_t k = mark->value;
  const uint32_t end = Here(context);
  Patch(context, level.pendingCase, k + 1);
  Patch(context, k + 1, level.defaultLabel != 0 ? level.defaultLabel : end);
  Patch(context, k + 2, end);
  PopJump(&state.breakDepth);
}

uint32_t PrvBreak(_tagSCR_CONTEXT* context, const SCR_VALUE* at) {
  SCR_COMPILER& state = State(context);
  return JumpTo(context, at, state.breakDepth, state.breaks, kNoBreakTarget);
}

uint32_t PrvContinue(_tagSCR_CONTEXT* context, const SCR_VALUE* at) {
  SCR_COMPILER& state = State(context);
  return JumpTo(context, at, state.continueDepth, state.continues, kNoContinueTarget);
}

uint32_t PrvReturn(_tagSCR_CONTEXT* context, const SCR_VALUE* at, const SCR_VALUE* value) {
  SCR_COMPILER& state = State(context);
  if (state.function == nullptr) return Report(context, at->lineWord, kSyntaxError);
  const uint32_t group = (state.function->kind - SCR_KIND_FUNCTION) & 3;
  const Register& target = kRegisters[group];
  uint32_t status = SVC_OK;
  if (value != nullptr) {
    if (!InGroup(group, value->kind)) return Report(context, at->lineWord, kTypeMismatch);
    status = CopyToRegister(context, value, static_cast<int>(group));
  } else {
    status = Emit(context, at->lineWord, target.clear, target.address);
  }
  if (status == SVC_OK && state.tryDepth > 0)
    status = Emit(context, at->lineWord, SCR_OP_TRY_POP, state.tryDepth);
  if (status == SVC_OK) status = Emit(context, at->lineWord, SCR_OP_RET);
  return status;
}

uint32_t PrvWithOpen(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* name) {
  SCR_COMPILER& state = State(context);
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status = Lookup(context, name, &symbol);
  if (status != SVC_OK) return status;
  if (!IsObject(symbol->kind)) return Report(context, name->lineWord, SCR_WRONG_TYPE, symbol->name);
  if (state.withDepth >= SCR_NESTING_LEVELS) return Report(context, name->lineWord, kNestedTooDeep);
  uint32_t classOffset = 0;
  status = PrvPutStringConstant(context, SymbolClass(symbol), &classOffset);
  if (status != SVC_OK) return Report(context, name->lineWord, status);
  const uint32_t k = Here(context);
  *mark = *name;
  mark->value = k;
  status = Emit(context, name->lineWord, SCR_OP_JMP, k + 2);
  if (status == SVC_OK) status = Emit(context, name->lineWord, SCR_OP_JMP, 0);
  if (status == SVC_OK)
    status = PushJump(context, name->lineWord, &state.breakDepth, state.breaks, k + 1);
  if (status != SVC_OK) return status;
  state.withs[state.withDepth++] = {symbol->kind, symbol->address, symbol->scopeLevel,
                                    symbol->className[0] == '\0' ? 0 : classOffset};
  return SVC_OK;
}

void PrvWithEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark) {
  SCR_COMPILER& state = State(context);
  Patch(context, mark->value + 1, Here(context));
  PopJump(&state.breakDepth);
  if (state.withDepth > 0) --state.withDepth;
}

uint32_t PrvTryOpen(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* at) {
  *mark = *at;
  mark->value = Here(context);
  ++State(context).tryDepth;
  return Emit(context, at->lineWord, SCR_OP_TRY_BGN, 0);
}

uint32_t PrvTryBodyEnd(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* at) {
  *mark = *at;
  mark->value = Here(context);
  return Emit(context, at->lineWord, SCR_OP_TRY_END, 0);
}

uint32_t PrvCatch(_tagSCR_CONTEXT* context, const SCR_VALUE* tryMark, const SCR_VALUE* endMark,
                  const SCR_VALUE* name) {
  SCR_COMPILER& state = State(context);
  if (state.tryDepth > 0) --state.tryDepth;
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status = Lookup(context, name, &symbol);
  if (status != SVC_OK) return status;
  Patch(context, tryMark->value, Here(context));
  if (!IsError(symbol->kind)) return Report(context, name->lineWord, kTypeMismatch, symbol->name);
  if (symbol->elementCount != 0) return Report(context, name->lineWord, kArrayMisuse, symbol->name);
  return Emit(context, name->lineWord, SCR_OP_CATCH, symbol->address, endMark->value);
}

void PrvTryEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* endMark) {
  Patch(context, endMark->value, Here(context));
}

uint32_t PrvThrow(_tagSCR_CONTEXT* context, const SCR_VALUE* at, const SCR_VALUE* value) {
  if (!IsNumber(value->kind) && !IsError(value->kind))
    return Report(context, at->lineWord, kTypeMismatch);
  if (State(context).tryDepth == 0) return Report(context, at->lineWord, kThrowOutsideTry);
  return Emit(context, at->lineWord, SCR_OP_THROW, value->value);
}

uint32_t PrvClear(_tagSCR_CONTEXT* context, const SCR_VALUE* name) {
  _tagSCR_SYMBOL* symbol = nullptr;
  uint32_t status = Lookup(context, name, &symbol);
  if (status != SVC_OK) return status;
  for (const Register& target : kRegisters) {
    if (target.kind == symbol->kind)
      return Emit(context, name->lineWord, target.clear, symbol->address);
  }
  return SVC_OK;
}

uint32_t PrvInclude(_tagSCR_CONTEXT* context, const SCR_VALUE* name) {
  std::string path(Text(context, name));
  uint32_t status = PrvOpenScript(context, path.c_str(), nullptr);
  return status == SVC_OK ? SVC_OK : Report(context, name->lineWord, status, path.c_str());
}

uint32_t PrvRefuse(_tagSCR_CONTEXT* context, const SCR_VALUE* at, uint32_t status) {
  return Report(context, at->lineWord, status);
}

uint32_t PrvHeaderStart(_tagSCR_CONTEXT* context, const SCR_VALUE* name) {
  const char* text = Text(context, name);
  if (std::strlen(text) >= sizeof context->entryFunction) {
    return Report(context, name->lineWord, kSyntaxError, text);
  }
  std::strcpy(context->entryFunction, text);
  return SVC_OK;
}

uint32_t PrvHeaderStack(_tagSCR_CONTEXT* context, const SCR_VALUE* size) {
  if (size->value == 0 || size->value > SCR_MAX_STACK_SLOTS) {
    return Report(context, size->lineWord, SCR_STACK_FULL);
  }
  context->stackSlots = size->value;
  return SVC_OK;
}

uint32_t PrvProgramEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* at) {
  SCR_COMPILER& state = State(context);
  const uint32_t line = at->lineWord;
  _tagSCR_SYMBOL* entry = nullptr;
  uint32_t status = PrvFindSymbol(context, context->entryFunction, &entry);
  if (status != SVC_OK) {
    ++context->errorCount;
    return Report(context, line, status, context->entryFunction);
  }
  if (entry->kind != SCR_KIND_FUNCTION && entry->kind != SCR_KIND_FUNCTION + 2) {
    ++context->errorCount;
    return Report(context, line, kTypeMismatch, context->entryFunction);
  }
  context->entryPoint = Here(context);
  if (state.chainHead != 0) status = Emit(context, line, SCR_OP_CALL_ADDRESS, state.chainHead, 0);
  if (status == SVC_OK) status = Emit(context, line, SCR_OP_CALL_ADDRESS, entry->address, 0);
  if (status == SVC_OK && entry->kind == SCR_KIND_FUNCTION) {
    status = Emit(context, line, SCR_OP_ERR_SET, SCR_ERR_RESULT, SCR_NUM_RESULT);
  }
  if (status == SVC_OK) status = Emit(context, line, SCR_OP_END);
  if (status != SVC_OK) ++context->errorCount;
  return context->errorCount == 0 ? uint32_t{SVC_OK} : uint32_t{SCR_NO_CODE};
}

uint32_t PrvRecover(_tagSCR_CONTEXT* context) {
  SCR_COMPILER& state = State(context);
  state.callDepth = 0;
  state.declared = nullptr;
  state.elementsUsed = 0;
  if (context->errorCount >= kMaxRecoveredErrors) {
    SUP_IGNORE_STATUS(PrvCompileError(context, 0, kTooManyErrors, nullptr));
    return kTooManyErrors;
  }
  ++context->errorCount;
  return SVC_OK;
}
