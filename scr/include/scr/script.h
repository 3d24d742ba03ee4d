// The script engine's host interface: the records through which host code offers scripts its
// modules (functions and constants) and classes, their process-wide registration, and the
// script contexts that host programs allocate, compile, run and release.
#pragma once

#include "sup/base.h"
#include "sup/list.h"
#include "sup/variant.h"

// One compiled or loaded script with its run-time state; hosts hold it only by pointer.
struct _tagSCR_CONTEXT;

// Member kinds (word 2 of a member entry).
enum : uint32_t {
  SCR_MEMBER_NUMBER_CONSTANT = 17,
  SCR_MEMBER_STRING_CONSTANT = 20,  // known to the compiler only
  SCR_MEMBER_ERROR_CONSTANT = 21,
  SCR_MEMBER_MODULE_NUMBER = 36,  // module functions by result type
  SCR_MEMBER_MODULE_STRING = 37,
  SCR_MEMBER_MODULE_ERROR = 38,
  SCR_MEMBER_MODULE_OBJECT = 39,
  SCR_MEMBER_CLASS_NUMBER = 40,  // class members by result type
  SCR_MEMBER_CLASS_STRING = 41,
  SCR_MEMBER_CLASS_ERROR = 42,
  SCR_MEMBER_CLASS_OBJECT = 43,
};

enum SCR_MEMBER_FLAGS : uint32_t {
  SCR_MEMBER_OF_MODULE = 0x02,
  SCR_MEMBER_UNCHECKED = 0x04,  // the compiler does not check argument types
  SCR_MEMBER_OF_CLASS = 0x10,
  SCR_MEMBER_PROPERTY = 0x20,  // served through the class handler's get and put commands
  SCR_MEMBER_READ_ONLY = 0x40,
};

// Argument type codes, two bits per argument (argument 0 in the lowest bits).
enum : uint32_t {
  SCR_ARGUMENT_NUMBER = 0,
  SCR_ARGUMENT_STRING = 1,
  SCR_ARGUMENT_ERROR = 2,
  SCR_ARGUMENT_OBJECT = 3,
};

// Commands of a module's session handler; built-in modules answer any other with 3.
enum : uint32_t {
  SCR_SESSION_FIRST_USE = 1,
  SCR_SESSION_END_OF_RUN = 2,
};

// Commands of a class handler; it answers 3 to a command or property id it does not handle.
enum SCR_CLASS_COMMAND : uint32_t {
  SCR_CLASS_CONSTRUCT = 1,
  SCR_CLASS_DESTRUCT = 2,
  SCR_CLASS_GET_PROPERTY = 3,
  SCR_CLASS_PUT_PROPERTY = 4,
  SCR_CLASS_INSTANCE_SIZE = 5,
};

// The module's data area is the context's 24 bytes for the module's slot.
typedef uint32_t (*SCR_SESSION_HANDLER)(_tagSCR_CONTEXT* context, uint32_t command,
                                        void* moduleData);
// Element 0 of the variants is always {107, object} ({107, none} for the instance size).
typedef uint32_t (*SCR_CLASS_HANDLER)(_tagSCR_CONTEXT* context, uint32_t command,
                                      _tagVariant* variants);
typedef uint32_t (*SCR_FUNCTION_HANDLER)(_tagSCR_CONTEXT* context, void* moduleData);
typedef uint32_t (*SCR_METHOD_HANDLER)(_tagSCR_CONTEXT* context, _tagVariant* variants);

// Module functions and class methods have handlers of different shapes in the same word.
union SCR_MEMBER_HANDLER {
  SCR_FUNCTION_HANDLER function;
  SCR_METHOD_HANDLER method;
};

// One entry of a host's member table; a table ends at the first entry without a name.
// Registration writes the link and the owner names; the host fills the rest.
struct _tagSCR_MEMBER {
  SVC_LIST_ITEM link;
  uint32_t type;
  uint32_t flags;  // SCR_MEMBER_FLAGS
  const char* name;
  const char* className;   // empty text for module members, null while not registered
  const char* moduleName;  // empty text for class members, null while not registered
  union {
    uint32_t argumentTypes;  // functions and members
    uint32_t value;          // number and error constants
  };
  uint32_t referenceMask;  // -1 in methods and properties, 0 in constants
  uint32_t minimumArguments;
  uint32_t maximumArguments;
  uint32_t propertyId;  // properties only
  SCR_MEMBER_HANDLER handler;
};

// A host module, normally a static record; registration writes its table and slot.
struct _tagSCR_MODULE {
  SVC_LIST_ITEM link;  // the registry keeps modules in slots and leaves the link alone
  const char* name;
  SCR_SESSION_HANDLER sessionHandler;
  _tagSCR_MEMBER* members;  // null while not registered
  uint32_t slot;            // 0 to 31
};

// A host class; registration links it and its members.
struct _tagSCR_CLASS {
  SVC_LIST_ITEM link;
  const char* name;
  SCR_CLASS_HANDLER classHandler;
  _tagSCR_MEMBER* members;  // null while not registered
  SVC_LIST memberList;
};

// The header of every script object; the class's own zero-filled fields follow it.
struct _tagSCR_OBJECT {
  uint32_t referenceCount;
  uint32_t objectId;
  _tagSCR_CLASS* objectClass;
};

// Takes the lowest free of the 32 module slots and registers the table's members.
SUP_STATUS SeRegisterModule(_tagSCR_MODULE* module, _tagSCR_MEMBER* members);
// A module that is not registered is left alone (status 0).
SUP_STATUS SeDeregisterModule(_tagSCR_MODULE* module);
SUP_STATUS SeRegisterClass(_tagSCR_CLASS* scriptClass, _tagSCR_MEMBER* members);
SUP_STATUS SeDeregisterClass(_tagSCR_CLASS* scriptClass);

// An empty context: every field zero but the symbol list. Nothing is handed out on failure.
SUP_STATUS SeAllocateContext(_tagSCR_CONTEXT** context);
// Frees the context and whatever blocks it owns.
SUP_STATUS SeReleaseContext(_tagSCR_CONTEXT* context);

// Called with a phase and its variant (null at the end) and the user data: the report's caller
// sends 1 (start, a caption text) and 2 (end), the report script 3 (a progress text) and 4 (a
// count of finished items). A non-zero answer stops the report.
typedef uint32_t (*SCR_REPORT_CALLBACK)(uint32_t phase, const _tagVariant* text, void* user);

// Compiles a source file into the context: as given, with ".scr", then in the scripts
// directory (path map 11). Each compile error is raised as it is found; a failed compilation
// answers 2507 and leaves the context without code.
SUP_STATUS SeCompileFile(_tagSCR_CONTEXT* context, const char* fileName);
// The same for a terminated text, named "(Script Block)".
SUP_STATUS SeCompileBlock(_tagSCR_CONTEXT* context, const char* text);
// The script runner: compiles and saves, loads and runs, or compiles and runs a script as
// section "script" of the system profile (or the command line) says; the run's result or a
// status.
SUP_STATUS SeProcessCommandLineOptions(const char* defaultScript);
// Writes the compiled image to a file of the scripts directory (path map 11), replacing any
// file there whole; an image that has run is refused with 36.
SUP_STATUS SeSaveScript(_tagSCR_CONTEXT* context, const char* path);
// Replaces the context's image with a file's ("name" or "name.cmp"); a file whose counts,
// offsets or types do not hold is 2507 and leaves the context without code.
SUP_STATUS SeLoadScript(_tagSCR_CONTEXT* context, const char* path);
// Writes the compiled image as one trace line per instruction to the script trace class.
SUP_STATUS SeDisassemble(_tagSCR_CONTEXT* context);
// Runs the compiled script; its status.
SUP_STATUS SeExecute(_tagSCR_CONTEXT* context);
// Hands a report script its run parameters before it runs: the catalog view, the root object
// id (16 bytes), the detail level, the report stream, and the progress callback with its user
// data. 36 without a context or root id, or with detail 0.
SUP_STATUS SeRpt_SetScriptParameters(_tagSCR_CONTEXT* context, SVC_HANDLE view, void* rootId,
                                     uint32_t detail, SVC_HANDLE stream,
                                     SCR_REPORT_CALLBACK callback, void* user);
