// The script lexer. Sources are read byte by byte with their line words; bytes that are no part
// of the language (NUL, and 0x80 to 0xFF outside texts and comments, 0xFF inside them) are
// compile errors at their line rather than an end of the source.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "scr/status.h"
#include "scrimage_int.h"
#include "scrlex_int.h"
#include "sup/format.h"
#include "sup/macro.h"
#include "sup/memory.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/scrcerr.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

// Turns script source, from files or from a text block, into the tokens that yylex hands out one
// per call. PrvOpenScript pushes a source on a stack in the context, ReadChar and Peek take
// characters from the top source, and GetToken picks a reader by a token's first character. When a
// source ends, yylex closes it and goes on in the one beneath, so an include reads as if it stood
// in place. Kept texts share one growing buffer, and their tokens carry offsets into it.
// PrvInitLex must run before the first token, PrvDeinitLex after the last use of a token's text.
constexpr const char* kStringTag = "Sup: Script String";
constexpr const char kBlockName[] = "(Script Block)";
constexpr const char kBom[] = "\xEF\xBB\xBF";
constexpr uint32_t kTokenStringStep = 0x20000;
constexpr uint32_t kPathBytes = 4096;
constexpr uint32_t kMaxSourceNames = 255;
constexpr uint32_t kSyntaxError = 2500;
constexpr uint32_t kIncludeTooDeep = 2536;
constexpr uint32_t kTooManySources = 2538;
// Marks "//" in the operator table; GetToken skips the comment itself and does not return this
// code.
constexpr int kComment = -1;

struct Word {
  const char* text;
  int code;
};

// Searched in this order.
constexpr Word kKeywords[] = {
    {"start", SCR_TOKEN_START},     {"stack", SCR_TOKEN_STACK},
    {"number", SCR_TOKEN_NUMBER_TYPE}, {"string", SCR_TOKEN_STRING_TYPE},
    {"error", SCR_TOKEN_ERROR_TYPE}, {"object", SCR_TOKEN_OBJECT_TYPE},
    {"if", SCR_TOKEN_IF},           {"else", SCR_TOKEN_ELSE},
    {"for", SCR_TOKEN_FOR},         {"do", SCR_TOKEN_DO},
    {"while", SCR_TOKEN_WHILE},     {"switch", SCR_TOKEN_SWITCH},
    {"case", SCR_TOKEN_CASE},       {"default", SCR_TOKEN_DEFAULT},
    {"break", SCR_TOKEN_BREAK},     {"continue", SCR_TOKEN_CONTINUE},
    {"return", SCR_TOKEN_RETURN},   {"size", SCR_TOKEN_SIZE},
    {"ref", SCR_TOKEN_REF},         {"new", SCR_TOKEN_NEW},
    {"clear", SCR_TOKEN_CLEAR},     {"with", SCR_TOKEN_WITH},
    {"try", SCR_TOKEN_TRY},         {"catch", SCR_TOKEN_CATCH},
    {"throw", SCR_TOKEN_THROW},     {"include", SCR_TOKEN_INCLUDE},
};

// Matched by whole text, so the order is free. Two rules hold for new entries: at most two
// characters, and the first character must also be an entry of its own, because GetToken falls
// back to it when the pair is no operator.
constexpr Word kOperators[] = {
    {"//", kComment},
    {"==", SCR_TOKEN_EQ},         {"!=", SCR_TOKEN_NE},         {"<", SCR_TOKEN_LT},
    {"<=", SCR_TOKEN_LE},         {">", SCR_TOKEN_GT},          {">=", SCR_TOKEN_GE},
    {"=", SCR_TOKEN_ASSIGN},      {"*=", SCR_TOKEN_MUL_ASSIGN}, {"/=", SCR_TOKEN_DIV_ASSIGN},
    {"%=", SCR_TOKEN_REM_ASSIGN}, {"+=", SCR_TOKEN_ADD_ASSIGN}, {"-=", SCR_TOKEN_SUB_ASSIGN},
    {"&=", SCR_TOKEN_AND_ASSIGN}, {"|=", SCR_TOKEN_OR_ASSIGN},  {"^=", SCR_TOKEN_XOR_ASSIGN},
    {"||", SCR_TOKEN_LOGOR},      {"&&", SCR_TOKEN_LOGAND},     {"!", SCR_TOKEN_NOT},
    {"|", SCR_TOKEN_BITOR},       {"~", SCR_TOKEN_ONESCOMP},    {"^", SCR_TOKEN_BITXOR},
    {"&", SCR_TOKEN_BITAND},      {"<<", SCR_TOKEN_SHL},        {">>", SCR_TOKEN_SHR},
    {"+", SCR_TOKEN_PLUS},        {"-", SCR_TOKEN_MINUS},       {"*", SCR_TOKEN_TIMES},
    {"/", SCR_TOKEN_DIVIDE},      {"%", SCR_TOKEN_REMAINDER},   {"--", SCR_TOKEN_DEC},
    {"++", SCR_TOKEN_INC},
};

const Word* FindOperator(const char* text) {
  for (const Word& op : kOperators) {
    if (std::strcmp(op.text, text) == 0) return &op;
  }
  return nullptr;
}

bool StartsOperator(int c) {
  for (const Word& op : kOperators) {
    if (static_cast<unsigned char>(op.text[0]) == c) return true;
  }
  return false;
}

// Plain ASCII ranges: the locale has no say, and bytes from 0x80 up are not letters.
bool IsLetter(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(int c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(int c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Ignores the case of ASCII letters only, so "While" and "WHILE" are both the keyword.
bool SameWord(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  // Equal only if both texts ended together: "do" against "double" stops at the terminator and 'u'
  // and fails.
  return *a == *b;
}

SCR_SOURCE* Current(_tagSCR_CONTEXT* context) {
  if (context->sourceDepth == 0) return nullptr;
  return &context->sources[context->sourceDepth - 1];
}

// With no source open this still reads entry 0. PrvCloseScript leaves lineWord in place, so the
// final end token carries the last line of the outermost source.
uint32_t CurrentLine(const _tagSCR_CONTEXT* context) {
  uint32_t depth = context->sourceDepth;
  return context->sources[depth == 0 ? 0 : depth - 1].lineWord;
}

// Line numbers stop at the largest the line word holds rather than spill into its source index.
int ReadChar(_tagSCR_CONTEXT* context) {
  SCR_SOURCE* source = Current(context);
  if (source == nullptr) return SCR_END_OF_INPUT;
  // The push-back belongs to the source, not the context: a source opened on top leaves the
  // character peeked in the one beneath waiting for its return.
  int c = source->pushBack;
  if (c != SCR_NO_PUSH_BACK) {
    // The end of input is not used up by reading it; each later read of this source gives it
    // again.
    if (c != SCR_END_OF_INPUT) source->pushBack = SCR_NO_PUSH_BACK;
    return c;
  }
  if (source->block != nullptr) {
    // Taken as unsigned, so bytes from 0x80 up stay positive as they do from fgetc. The block
    // pointer stays on the terminator.
    c = static_cast<unsigned char>(*source->block);
    if (c == 0) {
      c = SCR_END_OF_INPUT;
    } else {
      ++source->block;
    }
  } else {
    c = std::fgetc(source->file);
    if (c == EOF) c = SCR_END_OF_INPUT;
  }
  // A newline counts when it is first fetched, even by a Peek. Reading it again from the push-back
  // returns earlier and does not count it twice.
  if (c == '\n' && (source->lineWord & SCR_LINE_MASK) != SCR_LINE_MASK) ++source->lineWord;
  if (c == SCR_END_OF_INPUT) source->pushBack = SCR_END_OF_INPUT;
  return c;
}

int Peek(_tagSCR_CONTEXT* context) {
  int c = ReadChar(context);
  SCR_SOURCE* source = Current(context);
  if (source != nullptr) source->pushBack = c;
  return c;
}

void BadByte(_tagSCR_CONTEXT* context) {
  SUP_IGNORE_STATUS(PrvReportCompileError(context, CurrentLine(context), kSyntaxError, nullptr));
}

// Appends to the token text; a token past its buffer is reported once and cut.
void Append(_tagSCR_CONTEXT* context, uint32_t* length, bool* reported, int c) {
  // One byte stays free for the terminator, which is rewritten after each character, so the text
  // can be used at any moment. Characters past the limit are still consumed by the caller, which
  // keeps the scan in step.
  if (*length + 1 < SCR_TOKEN_TEXT_BYTES) {
    context->tokenText[(*length)++] = static_cast<char>(c);
    context->tokenText[*length] = '\0';
    return;
  }
  if (!*reported) {
    *reported = true;
    SUP_IGNORE_STATUS(PrvReportCompileError(context, CurrentLine(context), kSyntaxError, nullptr));
  }
}

// Copies the text with its terminator to the end of the buffer and gives its offset. Offsets are
// used because the buffer may be replaced when it grows.
uint32_t SaveString(_tagSCR_CONTEXT* context, const char* text, uint32_t* offset) {
  uint64_t size = std::strlen(text) + 1;
  uint64_t needed = uint64_t{context->tokenStringUsed} + size;
  if (needed > context->tokenStringCapacity) {
    // Sums are done in 64 bits so that they cannot wrap before the limit is checked. With 131070
    // bytes used of 131072, "abc" needs 131074, and the capacity becomes 262144.
    uint64_t capacity = uint64_t{context->tokenStringCapacity} + kTokenStringStep;
    while (capacity < needed) capacity += kTokenStringStep;
    if (capacity > SCR_MAX_TEXT_BYTES) return SVC_NO_MEMORY;
    void* block = context->tokenStrings;
    uint32_t status = SvcResizeMemory(static_cast<uint32_t>(capacity), 0, kStringTag, &block);
    if (status != SVC_OK) return status;
    // Stored only after the resize succeeded; on a failure the old buffer and its counts still
    // stand.
    context->tokenStrings = static_cast<char*>(block);
    context->tokenStringCapacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(context->tokenStrings + context->tokenStringUsed, text, size);
  *offset = context->tokenStringUsed;
  context->tokenStringUsed = static_cast<uint32_t>(needed);
  return SVC_OK;
}

// The token's text into the token strings, its offset the token's value; a failure to keep it
// is a compile error and ends the input.
int KeepText(_tagSCR_CONTEXT* context, SCR_TOKEN_VALUE* value, int code) {
  uint32_t status = SaveString(context, context->tokenText, &value->value);
  if (status == SVC_OK) return code;
  SUP_IGNORE_STATUS(PrvReportCompileError(context, CurrentLine(context), status, nullptr));
  return SCR_TOKEN_END;
}

// GetToken has already seen a letter, so digits are accepted here without a check on the first
// character. Keywords are matched in any case, while an identifier's text is kept as written.
int ReadWord(_tagSCR_CONTEXT* context, SCR_TOKEN_VALUE* value) {
  uint32_t length = 0;
  bool reported = false;
  for (;;) {
    int c = Peek(context);
    if (c == SCR_END_OF_INPUT) return SCR_TOKEN_END;
    if (!IsLetter(c) && !IsDigit(c)) break;
    Append(context, &length, &reported, ReadChar(context));
  }
  for (const Word& keyword : kKeywords) {
    if (!SameWord(keyword.text, context->tokenText)) continue;
    // "size" also names a host member (the file class's), so its text is kept for a call.
    return keyword.code == SCR_TOKEN_SIZE ? KeepText(context, value, keyword.code) : keyword.code;
  }
  return KeepText(context, value, SCR_TOKEN_IDENTIFIER);
}

// The value is the number itself, not an offset as with texts. A sign is not part of it: "-5"
// comes out as a minus and a 5.
int ReadNumber(_tagSCR_CONTEXT* context, SCR_TOKEN_VALUE* value) {
  uint32_t length = 0;
  bool reported = false;
  bool hex = false;
  Append(context, &length, &reported, ReadChar(context));
  for (;;) {
    int c = Peek(context);
    if (c == SCR_END_OF_INPUT) return SCR_TOKEN_END;
    // An 'x' counts only as the second character: "0x1F" is one number, but "12x3" is the number
    // 12 followed by the identifier "x3".
    if (length == 1 && !hex && (c == 'x' || c == 'X')) {
      hex = true;
    } else if (!(hex ? IsHexDigit(c) : IsDigit(c))) {
      break;
    }
    Append(context, &length, &reported, ReadChar(context));
  }
  SUP_IGNORE_STATUS(SvcParseDword(context->tokenText, &value->value));
  return SCR_TOKEN_NUMBER_LITERAL;
}

// The text may run over line ends, which are kept in it. A source that ends before the closing
// quote gives the end token, not a literal.
int ReadString(_tagSCR_CONTEXT* context, SCR_TOKEN_VALUE* value) {
  uint32_t length = 0;
  bool reported = false;
  ReadChar(context);
  for (;;) {
    int c = ReadChar(context);
    if (c == SCR_END_OF_INPUT) return SCR_TOKEN_END;
    if (c == '"') break;
    if (c == '\\') {
      c = ReadChar(context);
      if (c == SCR_END_OF_INPUT) return SCR_TOKEN_END;
      c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    if (c == 0 || c == 0xFF) {
      BadByte(context);
      continue;
    }
    Append(context, &length, &reported, c);
  }
  return KeepText(context, value, SCR_TOKEN_STRING_LITERAL);
}

// Up to, not including, the end of the line.
bool SkipComment(_tagSCR_CONTEXT* context) {
  for (;;) {
    int c = Peek(context);
    if (c == SCR_END_OF_INPUT) return false;
    if (c == '\n' || c == '\r') return true;
    ReadChar(context);
    if (c == 0 || c == 0xFF) BadByte(context);
  }
}

int GetToken(_tagSCR_CONTEXT* context, SCR_TOKEN_VALUE* value) {
  for (;;) {
    // Cleared for each try, since a skipped comment or bad byte starts over. Tokens without a kept
    // text leave with value 0, the offset of the empty text.
    value->value = 0;
    context->tokenText[0] = '\0';
    int c = Peek(context);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ReadChar(context);
      c = Peek(context);
    }
    if (c == SCR_END_OF_INPUT) return SCR_TOKEN_END;
    if (StartsOperator(c)) {
      // The longest operator wins: one character is read and the next only peeked, then consumed
      // if the pair is in the table. "<<=" therefore gives "<<" and "=".
      char text[3] = {static_cast<char>(ReadChar(context)), '\0', '\0'};
      int next = Peek(context);
      if (next != SCR_END_OF_INPUT) {
        text[1] = static_cast<char>(next);
        if (FindOperator(text) != nullptr) {
          ReadChar(context);
        } else {
          text[1] = '\0';
        }
      }
      // Not null: the pair was just found, or the first character alone is in the table.
      const Word* op = FindOperator(text);
      if (op->code == kComment) {
        if (!SkipComment(context)) return SCR_TOKEN_END;
        continue;
      }
      std::strcpy(context->tokenText, op->text);
      return op->code;
    }
    if (c == '"') return ReadString(context, value);
    if (IsDigit(c)) return ReadNumber(context, value);
    if (IsLetter(c)) return ReadWord(context, value);
    ReadChar(context);
    if (c == 0 || c >= 0x80) {
      BadByte(context);
      continue;
    }
    // Any other ASCII character is its own token code, such as '(' or ';'.
    context->tokenText[0] = static_cast<char>(c);
    context->tokenText[1] = '\0';
    return c;
  }
}

// A source that starts with a byte-order mark is read after it.
void SkipByteOrderMark(SCR_SOURCE* source) {
  if (source->block != nullptr) {
    // strncmp stops at the terminator, so a block shorter than three bytes is not read past its
    // end.
    if (std::strncmp(source->block, kBom, 3) == 0) source->block += 3;
    return;
  }
  char start[3] = {};
  if (std::fread(start, 1, 3, source->file) != 3 || std::memcmp(start, kBom, 3) != 0) {
    // Also taken for files shorter than three bytes; rewind clears the end-of-file state that the
    // short read left.
    std::rewind(source->file);
  }
}

// Looks at whole path components: "a/../b" and "a/.." are caught, "a..b" and "..x" are not.
bool LeavesItsDirectory(const char* path) {
  if (path[0] == '/') return true;
  for (const char* p = path; *p != '\0';) {
    const char* end = std::strchr(p, '/');
    size_t length = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

std::FILE* OpenBeneath(const char* directory, const char* path) {
  int32_t descriptor = -1;
  uint32_t locked = 0;
  if (OsdOpenFileBeneath(directory, path, SVC_OPEN_READ, 1, &descriptor, &locked) != SVC_OK) {
    return nullptr;
  }
  std::FILE* file = fdopen(descriptor, "r");
  // fdopen takes over the descriptor only on success, after which fclose closes it; otherwise it
  // must be closed here.
  if (file == nullptr) SUP_IGNORE_STATUS(OsdCloseFile(descriptor, locked));
  return file;
}

// A directory opens but cannot be read: it is passed over for the next try rather than taken
// as an empty source.
std::FILE* Readable(std::FILE* file) {
  if (file == nullptr) return nullptr;
  // An empty file also gives EOF but without an error, and is accepted as an empty source.
  if (std::fgetc(file) == EOF && std::ferror(file) != 0) {
    std::fclose(file);
    return nullptr;
  }
  std::rewind(file);
  return file;
}

// As given, with ".scr", then beneath the scripts directory, with and without it. The name
// kept is the one tried last.
std::FILE* OpenSourceFile(const char* path, char* name) {
  Txtsnprintf(name, kPathBytes, "%s", path);
  std::FILE* file = Readable(std::fopen(name, "r"));
  if (file != nullptr) return file;
  Txtsnprintf(name, kPathBytes, "%s.scr", path);
  file = Readable(std::fopen(name, "r"));
  if (file != nullptr) return file;
  char directory[kPathBytes] = {};
  if (SvcGetPathName(PATH_MAP_SCRIPTS, "", sizeof directory, directory) != SVC_OK ||
      directory[0] == '\0') {
    return nullptr;
  }
  char relative[kPathBytes] = {};
  for (const char* suffix : {"", ".scr"}) {
    Txtsnprintf(relative, sizeof relative, "%s%s", path, suffix);
    // The joined path is only the name to keep; the open gets the directory and the relative part
    // separately.
    Txtsnprintf(name, kPathBytes, "%s/%s", directory, relative);
    file = Readable(OpenBeneath(directory, relative));
    if (file != nullptr) return file;
  }
  return nullptr;
}

}  // namespace

uint32_t PrvReportCompileError(_tagSCR_CONTEXT* context, uint32_t lineWord, uint32_t status,
                               const char* name) {
  // The lexer's callers drop the returned status and mostly scan on, so errorCount is what
  // remembers that the compilation failed.
  ++context->errorCount;
  return PrvCompileError(context, lineWord, status, name);
}

uint32_t PrvInitLex(_tagSCR_CONTEXT* context) {
  Txtsnprintf(context->entryFunction, sizeof context->entryFunction, "%s", "main");
  context->stackSlots = SCR_DEFAULT_STACK_SLOTS;
  if (context->tokenStrings != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(context->tokenStrings));
  context->tokenStrings = nullptr;
  context->tokenStringCapacity = 0;
  context->tokenStringUsed = 0;
  // Both counts start at 1, so entry 0 counts as taken.
  context->codeUsed = 1;
  context->dataUsed = 1;
  context->errorCount = 0;
  uint32_t offset = 0;
  // The empty text goes in first and so gets offset 0, which tokens without a text rely on.
  return SaveString(context, "", &offset);
}

void PrvDeinitLex(_tagSCR_CONTEXT* context) {
  while (context->sourceDepth > 0) PrvCloseScript(context);
  SUP_IGNORE_STATUS(SvcReleaseList(&context->symbols));
  if (context->tokenStrings != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(context->tokenStrings));
  context->tokenStrings = nullptr;
  context->tokenStringCapacity = 0;
  context->tokenStringUsed = 0;
}

// Opens a file, or the block if path is null. The block is not copied and must live until its
// source is closed. Nothing is pushed until each step that can fail has passed, so a failure
// leaves the source stack as it was.
uint32_t PrvOpenScript(_tagSCR_CONTEXT* context, const char* path, const char* block) {
  if (context->sourceDepth >= SCR_SOURCE_LEVELS) return kIncludeTooDeep;
  if (context->sourceNameCount >= kMaxSourceNames) return kTooManySources;
  SCR_SOURCE source{};
  source.pushBack = SCR_NO_PUSH_BACK;
  char name[kPathBytes] = {};
  if (path != nullptr) {
    char expanded[kPathBytes] = {};
    // A path that would not fit with its suffix is refused, never cut into another one.
    if (std::strlen(path) >= sizeof expanded) return SVC_NO_ENTRY;
    std::strcpy(expanded, path);
    // Expansion can lengthen the path or bring in a slash or "..", so the length and directory
    // checks follow it.
    uint32_t status = SvcExpandString(sizeof expanded, expanded);
    if (status != SVC_OK) return status;
    // Half the buffer is the limit: 2043 characters pass (2043 + 5 = 2048), 2044 do not.
    if (std::strlen(expanded) + sizeof ".scr" > sizeof expanded / 2) return SVC_NO_ENTRY;
    // An include comes from the script's own text: it stays where scripts are.
    if (context->sourceDepth > 0 && LeavesItsDirectory(expanded)) return SVC_NO_ENTRY;
    source.file = OpenSourceFile(expanded, name);
    if (source.file == nullptr) return SVC_NO_ENTRY;
  } else {
    if (block == nullptr) return SVC_BAD_ARGUMENT;
    source.block = block;
    Txtsnprintf(name, sizeof name, "%s", kBlockName);
  }
  SkipByteOrderMark(&source);
  uint32_t offset = 0;
  uint32_t status = PrvPutStringConstant(context, name, &offset);
  if (status != SVC_OK) {
    if (source.file != nullptr) std::fclose(source.file);
    return status;
  }
  // Indexes start at 1 and closing a source does not give one back, so line words of closed
  // sources still lead to their name; a file included twice uses two.
  uint32_t index = ++context->sourceNameCount;
  context->scriptNames[index] = offset;
  source.lineWord = (index << SCR_LINE_SOURCE_SHIFT) | 1;
  context->sources[context->sourceDepth++] = source;
  return SVC_OK;
}

void PrvCloseScript(_tagSCR_CONTEXT* context) {
  SCR_SOURCE* source = Current(context);
  if (source == nullptr) return;
  if (source->file != nullptr) std::fclose(source->file);
  source->file = nullptr;
  source->block = nullptr;
  --context->sourceDepth;
}

int yylex(SCR_TOKEN_VALUE* value, _tagSCR_CONTEXT* context) {
  context->tokenValue = value;
  int code = GetToken(context, value);
  // Depth falls by one each round. With no source left GetToken gives the end token again, and
  // that one goes to the caller.
  while (code == SCR_TOKEN_END && context->sourceDepth > 0) {
    PrvCloseScript(context);
    code = GetToken(context, value);
  }
  value->lineWord = CurrentLine(context);
  return code;
}

// Only for tokens with a kept text, as a number literal's value is no offset. The pointer holds
// until the next token is read, since that may move the buffer.
const char* PrvGetString(const _tagSCR_CONTEXT* context, const SCR_TOKEN_VALUE* value) {
  return context->tokenStrings + value->value;
}
