// The compiler behind the grammar: generators of the code image (instructions, constants,
// linkages, the initializer chain) and the semantic actions of expressions, calls,
// declarations, functions and statements. An action that fails has reported its compile
// error and answers non-zero; the parser then recovers as after a syntax error.
#pragma once

#include "scrcontext_int.h"
#include "scrlex_int.h"

// Compile-time kinds of parser values and symbols.
enum : uint32_t {
  SCR_KIND_UNRESOLVED = 0,
  SCR_KIND_NUMBER_DATA = 1,  // result registers and image descriptors
  SCR_KIND_STRING_DATA = 2,
  SCR_KIND_ERROR_DATA = 3,
  SCR_KIND_OBJECT_DATA = 4,
  SCR_KIND_NUMBER = 16,  // declared types: variables and parameters
  SCR_KIND_NUMBER_CONSTANT = 17,
  SCR_KIND_STRING = 19,
  SCR_KIND_STRING_CONSTANT = 20,
  SCR_KIND_ERROR_CONSTANT = 21,
  SCR_KIND_ERROR = 22,
  SCR_KIND_OBJECT = 23,
  SCR_KIND_FUNCTION = 32,  // script functions, 32 to 35 by result type
  SCR_KIND_MODULE = 36,    // module functions, 36 to 39
  SCR_KIND_MEMBER = 40,    // class members, 40 to 43
};

// Array parts of a declarator.
enum : uint32_t {
  SCR_SCALAR = 0,
  SCR_OPEN_ARRAY = 1,
  SCR_SIZED_ARRAY = 2,
};

// Generators; each answers a status and reports nothing.
[[nodiscard]] uint32_t PrvGenCode(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t opcode,
                                  uint32_t operand1, uint32_t operand2);
[[nodiscard]] uint32_t PrvGenNumberConstant(_tagSCR_CONTEXT* context, uint32_t value,
                                            uint32_t* index);
[[nodiscard]] uint32_t PrvGenErrorConstant(_tagSCR_CONTEXT* context, uint32_t value,
                                           uint32_t* index);
[[nodiscard]] uint32_t PrvGenStringConstant(_tagSCR_CONTEXT* context, const char* text,
                                            uint32_t* index);
[[nodiscard]] uint32_t PrvGenExternalFunctionLinkage(_tagSCR_CONTEXT* context,
                                                     const _tagSCR_SYMBOL* function,
                                                     uint32_t* index);
[[nodiscard]] uint32_t PrvGenExternalMemberLinkage(_tagSCR_CONTEXT* context,
                                                   const _tagSCR_SYMBOL* object,
                                                   const _tagSCR_SYMBOL* member, uint32_t* index);
[[nodiscard]] uint32_t PrvGenInitializor(_tagSCR_CONTEXT* context, uint32_t start);

// Resets the compiler's state for a compilation and frees what it kept.
void PrvInitCompiler(_tagSCR_CONTEXT* context);
void PrvDeinitCompiler(_tagSCR_CONTEXT* context);

using SCR_VALUE = SCR_TOKEN_VALUE;

// Expressions. `staged` is the left operand as the mid-rule action before the right one left
// it (PrvExprStage).
// A literal (kind 17 with its number, or 20 with its token text) becomes its constant.
uint32_t PrvExprConstant(_tagSCR_CONTEXT* context, SCR_VALUE* value);
uint32_t PrvExprIdentifier(_tagSCR_CONTEXT* context, SCR_VALUE* value);
uint32_t PrvExprIndex(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* name,
                      const SCR_VALUE* index);
uint32_t PrvExprSize(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* name);
uint32_t PrvExprPrefix(_tagSCR_CONTEXT* context, SCR_VALUE* result, int token,
                       const SCR_VALUE* operand);
uint32_t PrvExprPostfix(_tagSCR_CONTEXT* context, SCR_VALUE* result, int token,
                        const SCR_VALUE* operand);
uint32_t PrvExprStage(_tagSCR_CONTEXT* context, SCR_VALUE* staged, const SCR_VALUE* left,
                      int token);
uint32_t PrvExprBinary(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* staged,
                       int token, const SCR_VALUE* right);
uint32_t PrvExprAssign(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* left,
                       const SCR_VALUE* staged, int token, const SCR_VALUE* right);
uint32_t PrvExprSelectTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test);
uint32_t PrvExprSelectFirst(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test,
                            const SCR_VALUE* first);
uint32_t PrvExprSelectSecond(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* mark,
                             const SCR_VALUE* second);

// Calls: the head ("name(", "object.member(", ".member(" inside a with), each argument, and
// the closing parenthesis.
uint32_t PrvCallHead(_tagSCR_CONTEXT* context, SCR_VALUE* head, const SCR_VALUE* object,
                     const SCR_VALUE* name, bool inWith);
uint32_t PrvCallArgument(_tagSCR_CONTEXT* context, const SCR_VALUE* argument);
uint32_t PrvCallEnd(_tagSCR_CONTEXT* context, SCR_VALUE* result, const SCR_VALUE* head);

// Declarations.
void PrvDeclType(_tagSCR_CONTEXT* context, SCR_VALUE* type, uint32_t kind);
uint32_t PrvDeclarator(_tagSCR_CONTEXT* context, const SCR_VALUE* name,
                       const SCR_VALUE* classArgument, uint32_t arrayPart, const SCR_VALUE* size);
uint32_t PrvDeclElement(_tagSCR_CONTEXT* context, const SCR_VALUE* element);
uint32_t PrvDeclNew(_tagSCR_CONTEXT* context, const SCR_VALUE* at);
uint32_t PrvDeclEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* name);

// Functions.
uint32_t PrvFunctionOpen(_tagSCR_CONTEXT* context, const SCR_VALUE* type, const SCR_VALUE* name);
uint32_t PrvFunctionParameter(_tagSCR_CONTEXT* context, const SCR_VALUE* type, bool byReference,
                              const SCR_VALUE* name);
void PrvFunctionParametersEnd(_tagSCR_CONTEXT* context);
uint32_t PrvFunctionEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* at);

// Statements; a mark keeps the instruction count a construct patches later.
uint32_t PrvIfTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test);
uint32_t PrvIfThen(_tagSCR_CONTEXT* context, const SCR_VALUE* mark);
void PrvIfEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark);
uint32_t PrvWhileStart(_tagSCR_CONTEXT* context, SCR_VALUE* mark);
uint32_t PrvWhileTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* test);
uint32_t PrvWhileEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* start, const SCR_VALUE* mark);
void PrvForOpen(_tagSCR_CONTEXT* context);
void PrvForMark(_tagSCR_CONTEXT* context, SCR_VALUE* mark);
uint32_t PrvForTest(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* at,
                    const SCR_VALUE* test);
uint32_t PrvForStep(_tagSCR_CONTEXT* context, const SCR_VALUE* condition, const SCR_VALUE* mark);
uint32_t PrvForEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark);
uint32_t PrvSwitchOpen(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* value);
uint32_t PrvSwitchCase(_tagSCR_CONTEXT* context, const SCR_VALUE* at, const SCR_VALUE* value);
uint32_t PrvSwitchDefault(_tagSCR_CONTEXT* context, const SCR_VALUE* at);
void PrvSwitchEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark);
uint32_t PrvBreak(_tagSCR_CONTEXT* context, const SCR_VALUE* at);
uint32_t PrvContinue(_tagSCR_CONTEXT* context, const SCR_VALUE* at);
uint32_t PrvReturn(_tagSCR_CONTEXT* context, const SCR_VALUE* at, const SCR_VALUE* value);
uint32_t PrvWithOpen(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* name);
void PrvWithEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* mark);
uint32_t PrvTryOpen(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* at);
uint32_t PrvTryBodyEnd(_tagSCR_CONTEXT* context, SCR_VALUE* mark, const SCR_VALUE* at);
uint32_t PrvCatch(_tagSCR_CONTEXT* context, const SCR_VALUE* tryMark, const SCR_VALUE* endMark,
                  const SCR_VALUE* name);
void PrvTryEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* endMark);
uint32_t PrvThrow(_tagSCR_CONTEXT* context, const SCR_VALUE* at, const SCR_VALUE* value);
uint32_t PrvClear(_tagSCR_CONTEXT* context, const SCR_VALUE* name);
// A failed include ends the compilation: its status.
uint32_t PrvInclude(_tagSCR_CONTEXT* context, const SCR_VALUE* name);
// Reports the status at the construct's first token; non-zero.
uint32_t PrvRefuse(_tagSCR_CONTEXT* context, const SCR_VALUE* at, uint32_t status);

// The header and the end of the program.
uint32_t PrvHeaderStart(_tagSCR_CONTEXT* context, const SCR_VALUE* name);
uint32_t PrvHeaderStack(_tagSCR_CONTEXT* context, const SCR_VALUE* size);
// The start-up sequence; non-zero when the compilation failed.
uint32_t PrvProgramEnd(_tagSCR_CONTEXT* context, const SCR_VALUE* at);
// A recovered error: counted; non-zero when it is one too many and the parse ends.
uint32_t PrvRecover(_tagSCR_CONTEXT* context);

// The parser over the context's open main source: 0, 1 after errors or an abort, 2 on a
// parser stack overflow.
int yyparse(_tagSCR_CONTEXT* context);

// A source's compiled name in place: the extension of its last part becomes "cmp", or ".cmp"
// is appended; a name that does not fit is refused and left alone.
[[nodiscard]] uint32_t LclGetCompiledName(char* path, uint32_t size);
