// The script context record: compiler and lexer state, the symbol list, the compiled image and
// the machine's run-time state of one script, and the symbol record kept in its list.
#pragma once

#include <cstdio>

#include "scr/script.h"
#include "sup/list.h"
#include "sup/variant.h"

struct _tagSCR_INSTRUCTION;
struct _tagSCR_DATA;

enum : uint32_t {
  SCR_SOURCE_LEVELS = 3,        // open sources: the main script and two nested includes
  SCR_SCRIPT_NAMES = 256,       // entry k names source k (1..255); entry 0 is not used
  SCR_TOKEN_TEXT_BYTES = 4096,  // the current token's text, terminator included
  SCR_MESSAGE_BYTES = 4096,     // the last compile or run-time error line
  SCR_HANDLER_LEVELS = 256,    // exception levels; level 0 has no handler
  SCR_MODULE_SLOTS = 32,       // module registry slots, one in-use flag and data area each
  SCR_MODULE_DATA_BYTES = 24,  // a module's data area in the context
  SCR_DEFAULT_STACK_SLOTS = 1024,
  SCR_RUN_PARAMETERS = 10,  // run parameters a context holds
};

// One open source: a file, or an in-memory block read up to its terminator.
struct SCR_SOURCE {
  std::FILE* file;
  const char* block;
  uint32_t lineWord;  // source-name index in the top 8 bits, 1-based line in the low 24
  int32_t pushBack;   // SCR_NO_PUSH_BACK: none; SCR_END_OF_INPUT once the source has ended
};

enum : int32_t {
  SCR_NO_PUSH_BACK = -2,
  SCR_END_OF_INPUT = -1,
};

// Owned by the module of the slot; the engine never looks inside.
struct SCR_MODULE_DATA {
  alignas(8) uint8_t bytes[SCR_MODULE_DATA_BYTES];
};

// A name of the script, or the copy of a registered member. After the links its fields follow
// those of a member entry, so a member copies over field by field.
struct _tagSCR_SYMBOL {
  SVC_LIST_ITEM link;
  uint32_t kind;
  uint32_t flags;
  const char* name;
  const char* className;
  const char* moduleName;
  union {
    uint32_t argumentTypes;
    uint32_t value;
  };
  uint32_t referenceMask;
  uint32_t minimumArguments;
  uint32_t maximumArguments;
  uint32_t propertyId;
  SCR_MEMBER_HANDLER handler;
  uint32_t scopeLevel;
  uint32_t address;
  uint32_t elementCount;
  uint32_t countDescriptor;
};

enum : uint32_t {
  SCR_NESTING_LEVELS = 31,  // break, continue, switch and with statements nested
  SCR_CALL_LEVELS = 32,     // calls nested in one another's arguments
};

// The target of a "break" or "continue" and the try bodies open at its construct.
struct SCR_JUMP_LEVEL {
  uint32_t target;
  uint32_t tryDepth;
};

struct SCR_SWITCH_LEVEL {
  uint32_t kind;         // the switch value's compile-time kind
  uint32_t variable;     // data index of its "switchExpr"
  uint32_t pendingCase;  // the jump the next "case" label patches
  uint32_t defaultLabel;
};

struct SCR_CALL_LEVEL {
  uint32_t count;  // arguments pushed so far
  const _tagSCR_SYMBOL* callee;
};

// A with statement's object, kept by value: the symbol may be dropped at a scope's end.
struct SCR_WITH_LEVEL {
  uint32_t kind;
  uint32_t address;
  uint32_t scopeLevel;
  uint32_t classOffset;  // data-segment offset of the class name, 0 for none
};

// One initializer element of the declarator being compiled, kept until its end so that the
// elements of a global array stay consecutive whatever the lookups between them create.
struct SCR_INIT_ELEMENT {
  uint32_t kind;
  uint32_t value;
  uint32_t lineWord;
};

// What the parser's actions keep between one another during a compilation.
struct SCR_COMPILER {
  uint32_t chainHead;  // code address of the latest global initialisation block, 0 for none
  uint32_t breakDepth;
  SCR_JUMP_LEVEL breaks[SCR_NESTING_LEVELS];
  uint32_t continueDepth;
  SCR_JUMP_LEVEL continues[SCR_NESTING_LEVELS];
  uint32_t switchDepth;
  SCR_SWITCH_LEVEL switches[SCR_NESTING_LEVELS];
  uint32_t withDepth;
  SCR_WITH_LEVEL withs[SCR_NESTING_LEVELS];
  uint32_t tryDepth;
  uint32_t callDepth;
  SCR_CALL_LEVEL calls[SCR_CALL_LEVELS];
  _tagSCR_SYMBOL* function;  // the function whose body is being compiled
  uint32_t nextParameter;
  uint32_t nextLocal;
  uint32_t declarationType;
  _tagSCR_SYMBOL* declared;
  uint32_t declarationStart;  // instruction count at the declarator's start
  uint32_t classOffset;       // the declarator's class argument, 0 for none
  uint32_t elementCount;      // the declarator's array size, 0 for a scalar
  bool openArray;
  SCR_INIT_ELEMENT* elements;  // "Sup: Script Data"
  uint32_t elementsUsed;
  uint32_t elementsCapacity;
  // Linkage descriptors by (type, name, owner), so that each is made once: open addressing
  // over data indexes, 0 for a free entry.
  uint32_t* linkIndex;
  uint32_t linkIndexCapacity;
  uint32_t linkIndexUsed;
};

// A context is allocated zero-filled; everything below starts at zero but the symbol list.
struct _tagSCR_CONTEXT {
  // Compiler and lexer state.
  uint32_t verbose;
  uint32_t sourceDepth;  // 0 to 3; sources[d - 1] is level d
  SCR_SOURCE sources[SCR_SOURCE_LEVELS];
  uint32_t sourceNameCount;  // at most 255
  uint32_t tokenStringCapacity;
  uint32_t tokenStringUsed;
  char* tokenStrings;  // offset 0 holds an empty string once the lexer has started
  void* tokenValue;    // the parser's value of the current token
  char tokenText[SCR_TOKEN_TEXT_BYTES];
  uint32_t errorCount;  // recovered compile errors
  SCR_COMPILER compiler;
  // The data segment's texts by hash, so that each is stored once: open addressing over
  // offsets, 0 for a free entry.
  uint32_t* textIndex;  // "Sup: Script Symbol"
  uint32_t textIndexCapacity;
  uint32_t textIndexUsed;

  // Symbols of the script, with a lock of its own, and the scope level new ones are made at.
  SVC_LIST symbols;
  uint32_t scopeLevel;

  // Compiler counters and settings.
  uint32_t codeCapacity;
  uint32_t codeUsed;
  uint32_t dataCapacity;
  uint32_t dataUsed;
  uint32_t stackSlots;                       // the stack size to use, settable by the script
  char entryFunction[SCR_TOKEN_TEXT_BYTES];  // an identifier fits whole

  // Run parameters that the host hands the script (a report's view, root, detail level and
  // stream), and the report's progress callback with its user data.
  _tagVariant runParameters[SCR_RUN_PARAMETERS];
  uint32_t runParameterCount;
  SCR_REPORT_CALLBACK reportCallback;
  void* reportUser;

  char message[SCR_MESSAGE_BYTES];
  uint32_t codePresent;  // set by a successful compile or load
  uint32_t hasRun;       // the image has been bound by a run, and so is no longer saved
  uint32_t entryPoint;
  uint32_t instructionCount;
  uint32_t dataCount;
  uint32_t dataSegmentSize;                // bytes
  uint32_t dataSegmentCapacity;            // bytes allocated while compiling
  uint32_t stackSize;                      // slots
  uint32_t scriptNames[SCR_SCRIPT_NAMES];  // data-segment offsets of the source names

  // Machine registers.
  uint32_t EIP;
  uint32_t EBP;
  uint32_t ESP;

  // Owned blocks; the stack exists only while a run is under way.
  _tagSCR_DATA* data;         // "Sup: Script Data"
  _tagSCR_INSTRUCTION* code;  // "Sup: Script Code"
  _tagSCR_DATA* stack;        // "Sup: Script Stack"
  char* dataSegment;          // "Sup: Script String"

  uint32_t nextObjectId;
  // The "prof" objects alive in this context, linked through their own records, so that a
  // builtin given a profile's number takes only a profile this script opened.
  void* profiles;
  uint64_t valueBytes;  // own string buffers and objects held, against the run's bound
  char* spareText;      // a released text buffer of the smallest size, kept for the next text
  uint32_t useAddress;
  uint32_t exceptionLevel;
  uint32_t handlers[SCR_HANDLER_LEVELS];
  uint32_t moduleInUse[SCR_MODULE_SLOTS];
  SCR_MODULE_DATA moduleData[SCR_MODULE_SLOTS];
};

// The name of the source a line word names (source 1 for a line word of 0); the empty text when
// the context has no data segment or the entry does not lead to a name inside it. Always 0.
[[nodiscard]] uint32_t PrvGetScriptName(const _tagSCR_CONTEXT* context, uint32_t lineWord,
                                        const char** name);

// Writes "name(line): error <letter><status>: text", with " : 'detail'" when a detail is given,
// into the context's message and raises it as the event; the event's result.
[[nodiscard]] uint32_t PrvReportScriptError(_tagSCR_CONTEXT* context, uint32_t eventId, char letter,
                                            uint32_t position, uint32_t status, const char* detail);
// Raises the context's message as the event, with the context; the event's result.
[[nodiscard]] uint32_t PrvRaiseScriptEvent(_tagSCR_CONTEXT* context, uint32_t eventId);
