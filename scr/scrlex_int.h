// The script lexer: sources (files, includes, in-memory blocks) read character by character
// with their line words, cut into the parser's tokens; and the data segment's texts.
#pragma once

#include "scrcontext_int.h"

// The parser's value of a token and of every grammar symbol.
struct SCR_TOKEN_VALUE {
  uint32_t lineWord;
  uint32_t kind;
  // A number literal's value; an identifier's or string's token-string offset; an expression's
  // operand address.
  uint32_t value;
  const _tagSCR_SYMBOL* object;  // the object a member call addresses
  const _tagSCR_SYMBOL* callee;  // the function or member a call invokes
};

// Token codes; single characters that are no operator are their own code.
enum SCR_TOKEN : int {
  SCR_TOKEN_INCLUDE = 258,
  SCR_TOKEN_END = 260,
  SCR_TOKEN_EQ = 261,
  SCR_TOKEN_NE,
  SCR_TOKEN_LT,
  SCR_TOKEN_LE,
  SCR_TOKEN_GT,
  SCR_TOKEN_GE,
  SCR_TOKEN_ASSIGN,
  SCR_TOKEN_MUL_ASSIGN,
  SCR_TOKEN_DIV_ASSIGN,
  SCR_TOKEN_REM_ASSIGN,
  SCR_TOKEN_ADD_ASSIGN,
  SCR_TOKEN_SUB_ASSIGN,
  SCR_TOKEN_AND_ASSIGN,
  SCR_TOKEN_OR_ASSIGN,
  SCR_TOKEN_XOR_ASSIGN,
  SCR_TOKEN_LOGOR,
  SCR_TOKEN_LOGAND,
  SCR_TOKEN_ONESCOMP,
  SCR_TOKEN_NOT,
  SCR_TOKEN_BITOR,
  SCR_TOKEN_BITXOR,
  SCR_TOKEN_BITAND,
  SCR_TOKEN_SHL,
  SCR_TOKEN_SHR,
  SCR_TOKEN_PLUS,
  SCR_TOKEN_MINUS,
  SCR_TOKEN_TIMES,
  SCR_TOKEN_DIVIDE,
  SCR_TOKEN_REMAINDER,
  SCR_TOKEN_DEC,
  SCR_TOKEN_INC,
  SCR_TOKEN_STRING_TYPE,
  SCR_TOKEN_NUMBER_TYPE,
  SCR_TOKEN_ERROR_TYPE,
  SCR_TOKEN_OBJECT_TYPE,
  SCR_TOKEN_STRING_LITERAL,
  SCR_TOKEN_NUMBER_LITERAL,
  SCR_TOKEN_IDENTIFIER,
  SCR_TOKEN_CLEAR,
  SCR_TOKEN_START,
  SCR_TOKEN_STACK,
  SCR_TOKEN_IF = 303,
  SCR_TOKEN_ELSE,
  SCR_TOKEN_FOR,
  SCR_TOKEN_DO,
  SCR_TOKEN_WHILE,
  SCR_TOKEN_SWITCH,
  SCR_TOKEN_CASE,
  SCR_TOKEN_DEFAULT,
  SCR_TOKEN_BREAK,
  SCR_TOKEN_CONTINUE,
  SCR_TOKEN_RETURN,
  SCR_TOKEN_SIZE,
  SCR_TOKEN_WITH,
  SCR_TOKEN_REF,
  SCR_TOKEN_NEW,
  SCR_TOKEN_TRY,
  SCR_TOKEN_CATCH,
  SCR_TOKEN_THROW,
};
static_assert(SCR_TOKEN_THROW == 320 && SCR_TOKEN_STACK == 301 && SCR_TOKEN_INC == 291);

// Resets the compiler part of the context for a compilation: entry "main", stack 1024, empty
// tables and token strings (offset 0 the empty text).
[[nodiscard]] uint32_t PrvInitLex(_tagSCR_CONTEXT* context);
// Drops the symbols, the token strings and every source still open.
void PrvDeinitLex(_tagSCR_CONTEXT* context);
// Opens a file (path) or, with a null path, the terminated text `block` as the current source.
// An include (a source opened while another is) must be relative without "..": else 16.
[[nodiscard]] uint32_t PrvOpenScript(_tagSCR_CONTEXT* context, const char* path, const char* block);
void PrvCloseScript(_tagSCR_CONTEXT* context);
// The next token's code; stores the value pointer and the line word of the current source.
int yylex(SCR_TOKEN_VALUE* value, _tagSCR_CONTEXT* context);
// The text of an identifier or string literal.
const char* PrvGetString(const _tagSCR_CONTEXT* context, const SCR_TOKEN_VALUE* value);
// Counts a recovered compile error and reports it.
uint32_t PrvReportCompileError(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t status,
                               const char* name);

// The offset of the text in the data segment, stored there once.
[[nodiscard]] uint32_t PrvPutStringConstant(_tagSCR_CONTEXT* context, const char* text,
                                            uint32_t* offset);
