// The code image of a compiled script: instructions, value descriptors, the opcodes and the
// variable addresses the machine resolves.
#pragma once

#include <cstdint>

#include "scr/hostcall.h"
#include "scr/script.h"

struct _tagSCR_SYMBOL;

// Four words; index 0 of the code stays all zero so that address 0 names no instruction.
struct _tagSCR_INSTRUCTION {
  uint32_t opcode;
  uint32_t lineWord;  // source index in bits 24-31, line in bits 0-23
  uint32_t operand1;
  uint32_t operand2;
};
static_assert(sizeof(_tagSCR_INSTRUCTION) == 16);

// One value of the data table or the stack. In memory the pointer word is a real pointer; a
// call frame keeps its parameter count where others keep a pointer. A bound module function
// keeps its slot apart, so that the next run binds it by name again.
struct _tagSCR_DATA {
  uint32_t type;       // SCR_DATA_TYPE
  uint32_t name;       // data-segment offset of the name; a frame's saved EBP
  uint32_t auxiliary;  // own buffer's capacity, class name, element 0, owner; a frame's return
  uint32_t value;      // number, error, constant offset, count, entry, address; frame's locals
  uint32_t slot;       // a bound module function's module slot; the owner's name stays kept
  union {
    char* text;                     // a string's own buffer
    _tagSCR_OBJECT* object;         // an object's
    const _tagSCR_SYMBOL* member;   // a bound external's member copy
    uint32_t parameterCount;        // a call frame's
  };
};

enum SCR_OPCODE : uint32_t {
  SCR_OP_NOP = 0,
  SCR_OP_END,
  SCR_OP_PUSHREF,
  SCR_OP_PUSH,
  SCR_OP_POP,
  SCR_OP_JMP,
  SCR_OP_JMP_TRUE,
  SCR_OP_JMP_FALSE,
  SCR_OP_ENTER,
  SCR_OP_CALL_ADDRESS,
  SCR_OP_CALL_VARIABLE,
  SCR_OP_RET,
  SCR_OP_LEA,
  SCR_OP_TRY_BGN,
  SCR_OP_TRY_END,
  SCR_OP_TRY_POP,
  SCR_OP_CATCH,
  SCR_OP_THROW,
  SCR_OP_STR_CMP_EQ,
  SCR_OP_STR_CMP_NE,
  SCR_OP_STR_CMP_LT,
  SCR_OP_STR_CMP_LE,
  SCR_OP_STR_CMP_GT,
  SCR_OP_STR_CMP_GE,
  SCR_OP_STR_SET,
  SCR_OP_STR_ADD,
  SCR_OP_STR_SIZ,
  SCR_OP_STR_CLR,
  SCR_OP_NUM_CMP_EQ,
  SCR_OP_NUM_CMP_NE,
  SCR_OP_NUM_CMP_LT,
  SCR_OP_NUM_CMP_LE,
  SCR_OP_NUM_CMP_GT,
  SCR_OP_NUM_CMP_GE,
  SCR_OP_NUM_SET,
  SCR_OP_NUM_ADD,
  SCR_OP_NUM_SUB,
  SCR_OP_NUM_MUL,
  SCR_OP_NUM_DIV,
  SCR_OP_NUM_REM,
  SCR_OP_NUM_INC,
  SCR_OP_NUM_DEC,
  SCR_OP_NUM_SHL,
  SCR_OP_NUM_SHR,
  SCR_OP_NUM_BITAND,
  SCR_OP_NUM_BITXOR,
  SCR_OP_NUM_BITOR,
  SCR_OP_NUM_LOGAND,
  SCR_OP_NUM_LOGOR,
  SCR_OP_NUM_ONESCOMP,
  SCR_OP_NUM_NOT,
  SCR_OP_NUM_CLR,
  SCR_OP_OBJ_CMP_EQ,
  SCR_OP_OBJ_CMP_NE,
  SCR_OP_OBJ_SET,
  SCR_OP_OBJ_NEW,
  SCR_OP_OBJ_CLS,
  SCR_OP_OBJ_USE,
  SCR_OP_OBJ_CLR,
  SCR_OP_ERR_CMP_EQ,
  SCR_OP_ERR_CMP_NE,
  SCR_OP_ERR_CMP_LT,
  SCR_OP_ERR_CMP_LE,
  SCR_OP_ERR_CMP_GT,
  SCR_OP_ERR_CMP_GE,
  SCR_OP_ERR_SET,
  SCR_OP_ERR_LOGAND,
  SCR_OP_ERR_LOGOR,
  SCR_OP_ERR_NOT,
  SCR_OP_ERR_CLR,
  SCR_OPCODE_COUNT,
};
static_assert(SCR_OPCODE_COUNT == 70);

// Variable addresses and the fixed descriptors every script starts with.
enum : uint32_t {
  SCR_DATA_INDEX_LIMIT = 0x1000000,  // data-table indexes lie below
  SCR_STACK_BASE = 0x1000000,        // absolute stack slot k is this + k
  SCR_STACK_LIMIT = 0x2000000,
  SCR_STACK_TOP = 0xEFFFFFFF,
  SCR_PARAMETER_BASE = 0xF0000000,
  SCR_LOCAL_BASE = 0xF1000000,
  SCR_FRAME_INDEX_LIMIT = 0x1000000,  // parameter and local numbers lie below

  SCR_NUM_RESULT = 1,
  SCR_STR_RESULT = 2,
  SCR_ERR_RESULT = 3,
  SCR_OBJ_RESULT = 4,
  SCR_EFF_ADDR = 5,
  SCR_STR_TEMP_1 = 6,  // "str.add"'s copies of the string result
  SCR_STR_TEMP_2 = 7,

  SCR_MAX_STACK_SLOTS = 1048576,
  SCR_MAX_TEXT_BYTES = 16u << 20,   // one text, terminator included
  SCR_MAX_RUN_BYTES = 256u << 20,   // a context's texts and objects together
  SCR_LINE_MASK = 0xFFFFFF,
  SCR_LINE_SOURCE_SHIFT = 24,
};
