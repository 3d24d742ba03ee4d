// The script disassembler: one trace line per instruction of a code image, with the source
// location where it changes and the operands rendered by their display kinds. Raw numbers and
// unnamed constants are shown the C library's way (shortest hexadecimal, signed decimal),
// which the kernel's formatter, with its fixed-width hexadecimal, does not give.
#include <cstdio>
#include <cstring>

#include "scrcontext_int.h"
#include "scrimage_int.h"
#include "scrvalue_int.h"
#include "sup/format.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr TRACE_MESSAGE kTraceScript = 105;
constexpr uint32_t kShownConstantBytes = 16;
constexpr uint32_t kOperandBytes = 256;

// Display kinds of an operand.
enum Kind : uint8_t { RAW = 0, VARIABLE = 1, STRING = 2, CODE = 4 };

struct OpDecode {
  uint8_t operands;  // printed
  Kind first;
  Kind second;
  const char* mnemonic;
};

// In opcode order.
constexpr OpDecode kOpDecode[SCR_OPCODE_COUNT] = {
    {0, RAW, RAW, "nop"},
    {0, RAW, RAW, "end"},
    {1, VARIABLE, RAW, "pushref"},
    {1, VARIABLE, RAW, "push"},
    {1, RAW, RAW, "pop"},
    {1, RAW, RAW, "jmp"},
    {2, CODE, VARIABLE, "jmp.true"},
    {2, CODE, VARIABLE, "jmp.false"},
    {1, RAW, RAW, "enter"},
    {2, CODE, RAW, "call"},
    {2, VARIABLE, RAW, "call"},
    {0, RAW, RAW, "ret"},
    {2, VARIABLE, VARIABLE, "lea"},
    {1, CODE, RAW, "try.bgn"},
    {1, CODE, RAW, "try.end"},
    {1, RAW, RAW, "try.pop"},
    {1, VARIABLE, RAW, "catch"},
    {1, VARIABLE, RAW, "throw"},
    {2, VARIABLE, VARIABLE, "str.cmp.eq"},
    {2, VARIABLE, VARIABLE, "str.cmp.ne"},
    {2, VARIABLE, VARIABLE, "str.cmp.lt"},
    {2, VARIABLE, VARIABLE, "str.cmp.le"},
    {2, VARIABLE, VARIABLE, "str.cmp.gt"},
    {2, VARIABLE, VARIABLE, "str.cmp.ge"},
    {2, VARIABLE, VARIABLE, "str.set"},
    {2, VARIABLE, VARIABLE, "str.add"},
    {2, VARIABLE, VARIABLE, "str.siz"},
    {1, VARIABLE, RAW, "str.clr"},
    {2, VARIABLE, VARIABLE, "num.cmp.eq"},
    {2, VARIABLE, VARIABLE, "num.cmp.ne"},
    {2, VARIABLE, VARIABLE, "num.cmp.lt"},
    {2, VARIABLE, VARIABLE, "num.cmp.le"},
    {2, VARIABLE, VARIABLE, "num.cmp.gt"},
    {2, VARIABLE, VARIABLE, "num.cmp.ge"},
    {2, VARIABLE, VARIABLE, "num.set"},
    {2, VARIABLE, VARIABLE, "num.add"},
    {2, VARIABLE, VARIABLE, "num.sub"},
    {2, VARIABLE, VARIABLE, "num.mul"},
    {2, VARIABLE, VARIABLE, "num.div"},
    {2, VARIABLE, VARIABLE, "num.rem"},
    {1, VARIABLE, RAW, "num.inc"},
    {1, VARIABLE, RAW, "num.dec"},
    {2, VARIABLE, VARIABLE, "num.shl"},
    {2, VARIABLE, VARIABLE, "num.shr"},
    {2, VARIABLE, VARIABLE, "num.bitand"},
    {2, VARIABLE, VARIABLE, "num.bitxor"},
    {2, VARIABLE, VARIABLE, "num.bitor"},
    {2, VARIABLE, VARIABLE, "num.logand"},
    {2, VARIABLE, VARIABLE, "num.logor"},
    {1, VARIABLE, RAW, "num.onescomp"},
    {2, VARIABLE, RAW, "num.not"},
    {1, VARIABLE, RAW, "num.clr"},
    {2, VARIABLE, VARIABLE, "obj.cmp.eq"},
    {2, VARIABLE, VARIABLE, "obj.cmp.ne"},
    {2, VARIABLE, VARIABLE, "obj.set"},
    {1, VARIABLE, RAW, "obj.new"},
    {2, VARIABLE, STRING, "obj.cls"},
    {1, VARIABLE, RAW, "obj.use"},
    {1, VARIABLE, RAW, "obj.clr"},
    {2, VARIABLE, VARIABLE, "err.cmp.eq"},
    {2, VARIABLE, VARIABLE, "err.cmp.ne"},
    {2, VARIABLE, VARIABLE, "err.cmp.lt"},
    {2, VARIABLE, VARIABLE, "err.cmp.le"},
    {2, VARIABLE, VARIABLE, "err.cmp.gt"},
    {2, VARIABLE, VARIABLE, "err.cmp.ge"},
    {2, VARIABLE, VARIABLE, "err.set"},
    {2, VARIABLE, VARIABLE, "err.logand"},
    {2, VARIABLE, VARIABLE, "err.logor"},
    {2, VARIABLE, RAW, "err.not"},
    {1, VARIABLE, RAW, "err.clr"},
};

// Opcodes outside the table are shown by number with no operands.
constexpr OpDecode kUnknownOp = {0, RAW, RAW, "???"};

using UL = unsigned long;

// A name or text of the data segment; the empty text where the offset leads nowhere.
const char* Segment(const _tagSCR_CONTEXT* context, uint32_t offset) {
  const char* text = "";
  if (PrvGetConstant(context, offset, &text) != SVC_OK) return "";
  return text;
}

void RenderVariable(_tagSCR_CONTEXT* context, uint32_t address, char* out) {
  struct Fixed {
    uint32_t address;
    const char* name;
  };
  static constexpr Fixed kFixed[] = {{SCR_STACK_TOP, "stack"},
                                     {SCR_EFF_ADDR, "effAddr"},
                                     {SCR_NUM_RESULT, "numResult"},
                                     {SCR_STR_RESULT, "strResult"},
                                     {SCR_OBJ_RESULT, "objResult"}};
  for (const Fixed& fixed : kFixed) {
    if (address == fixed.address) {
      Txtsnprintf(out, kOperandBytes, "%s", fixed.name);
      return;
    }
  }
  if (address >= SCR_PARAMETER_BASE && address < SCR_PARAMETER_BASE + SCR_FRAME_INDEX_LIMIT) {
    Txtsnprintf(out, kOperandBytes, "param[%ld]", static_cast<long>(address - SCR_PARAMETER_BASE));
    return;
  }
  if (address >= SCR_LOCAL_BASE && address < SCR_LOCAL_BASE + SCR_FRAME_INDEX_LIMIT) {
    Txtsnprintf(out, kOperandBytes, "local[%ld]", static_cast<long>(address - SCR_LOCAL_BASE));
    return;
  }
  _tagSCR_DATA* data = nullptr;
  if (PrvFindValue(context, address, &data) != SVC_OK) {
    Txtsnprintf(out, kOperandBytes, "INVADDR:[%8.8lx]", UL{address});
    return;
  }
  const char* name = Segment(context, data->name);
  switch (data->type) {
    case SCR_DATA_NUMBER:
    case SCR_DATA_ERROR:
      if (name[0] != '\0') {
        Txtsnprintf(out, kOperandBytes, "%s", name);
      } else {
        std::snprintf(out, kOperandBytes, "%d", static_cast<int32_t>(data->value));
      }
      return;
    case SCR_DATA_STRING: {
      const char* constant = nullptr;
      if (data->value != 0 && PrvGetConstant(context, data->value, &constant) == SVC_OK) {
        char shown[kShownConstantBytes + 1] = {};
        size_t length = strnlen(constant, kShownConstantBytes);
        for (size_t i = 0; i < length; ++i) {
          auto byte = static_cast<unsigned char>(constant[i]);
          shown[i] = (byte < 32 || byte > 127) ? '.' : static_cast<char>(byte);
        }
        Txtsnprintf(out, kOperandBytes, "\"%s\"", shown);
      } else {
        Txtsnprintf(out, kOperandBytes, "%s", name[0] != '\0' ? name : "UNKSTR");
      }
      return;
    }
    case SCR_DATA_OBJECT:
      Txtsnprintf(out, kOperandBytes, "%s", name);
      return;
    default:
      break;
  }
  if (data->type >= SCR_DATA_FUNCTION_NUMBER && data->type <= SCR_DATA_FUNCTION_OBJECT) {
    Txtsnprintf(out, kOperandBytes, "[%s]", name);
  } else if (data->type >= SCR_DATA_MODULE_NUMBER && data->type <= SCR_DATA_MODULE_OBJECT) {
    Txtsnprintf(out, kOperandBytes, "[extern:%s]", name);
  } else if (data->type >= SCR_DATA_CLASS_NUMBER && data->type <= SCR_DATA_CLASS_OBJECT) {
    Txtsnprintf(out, kOperandBytes, "[extern:%s::%s]", Segment(context, data->auxiliary), name);
  } else {
    Txtsnprintf(out, kOperandBytes, "UNKNOWN:[%8.8lx]", UL{address});
  }
}

void RenderOperand(_tagSCR_CONTEXT* context, Kind kind, uint32_t operand, char* out) {
  switch (kind) {
    case STRING:
      Txtsnprintf(out, kOperandBytes, "\"%s\"", Segment(context, operand));
      return;
    case CODE:
      Txtsnprintf(out, kOperandBytes, "%8.8lx", UL{operand});
      return;
    case VARIABLE:
      RenderVariable(context, operand, out);
      return;
    default:
      std::snprintf(out, kOperandBytes, "%x", operand);
      return;
  }
}

}  // namespace

uint32_t SeDisassemble(_tagSCR_CONTEXT* context) {
  if (context == nullptr) return SVC_BAD_ARGUMENT;
  if (context->code == nullptr || !SvcIsMessageEnabled(kTraceScript)) return SVC_OK;
  uint32_t previous = 0xFFFFFFFF;
  for (uint32_t index = 0; index < context->instructionCount; ++index) {
    const _tagSCR_INSTRUCTION& in = context->code[index];
    char location[64] = {};
    if (in.lineWord != previous) {
      const char* name = "";
      SUP_IGNORE_STATUS(PrvGetScriptName(context, in.lineWord, &name));
      Txtsnprintf(location, sizeof location, "%-12.12s!%4.4ld", name,
                  static_cast<long>(in.lineWord & SCR_LINE_MASK));
    } else {
      Txtsnprintf(location, sizeof location, "%17s", "");
    }
    previous = in.lineWord;
    const OpDecode& row = in.opcode < SCR_OPCODE_COUNT ? kOpDecode[in.opcode] : kUnknownOp;
    char first[kOperandBytes] = {};
    char second[kOperandBytes] = {};
    if (row.operands >= 1) RenderOperand(context, row.first, in.operand1, first);
    if (row.operands >= 2) RenderOperand(context, row.second, in.operand2, second);
    const UL words[4] = {UL{index}, UL{in.opcode}, UL{in.operand1}, UL{in.operand2}};
    if (row.operands == 0) {
      Msg(kTraceScript, "Scr: %s %8.8lx: %2.2lx %8.8lx %8.8lx    %-12.12s", location, words[0],
          words[1], words[2], words[3], row.mnemonic);
    } else if (row.operands == 1) {
      Msg(kTraceScript, "Scr: %s %8.8lx: %2.2lx %8.8lx %8.8lx    %-12.12s %s", location, words[0],
          words[1], words[2], words[3], row.mnemonic, first);
    } else {
      Msg(kTraceScript, "Scr: %s %8.8lx: %2.2lx %8.8lx %8.8lx    %-12.12s %s,%s", location,
          words[0], words[1], words[2], words[3], row.mnemonic, first, second);
    }
  }
  return SVC_OK;
}
