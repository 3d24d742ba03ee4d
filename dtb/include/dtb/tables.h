// The catalog client's display tables: every command with its accelerator and texts, the icons
// that are neither a class nor a command, the titles of the view columns and the words for
// task and host states, and their lookups. Every text is a message id of module 0x28.
#pragma once

#include <cstddef>

#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_COMMAND_NONE = 0,
  DTB_COMMAND_SEPARATOR = 0xFF1000,
  DTB_COMMAND_VIEW = 0xFEFE00,  // | the view kind
  DTB_STATUS_NO_ENTRY = 64,
};

// One row of the command table. The two leading words are 0 in the table; an information item
// made from a row carries its section and kind there. The tool tip, description and help
// context texts are the three messages after the name.
struct _tagDTBRENDER_COMMAND {
  uint32_t section;
  uint32_t kind;
  uint32_t commandId;
  uint32_t acceleratorId;  // key code in the lower 16 bits, modifier bits above
  uint32_t iconId;         // the command id
  uint32_t msgIdName;
  uint32_t msgIdToolTip;
  uint32_t msgIdDescription;
  uint32_t msgIdHelpContext;
};
typedef _tagDTBRENDER_COMMAND DTBRENDER_COMMAND;
static_assert(sizeof(_tagDTBRENDER_COMMAND) == 36);
static_assert(offsetof(_tagDTBRENDER_COMMAND, commandId) == 8);

struct _tagDTBRENDER_ICON {
  uint32_t section;
  uint32_t kind;
  uint32_t iconId;
  uint32_t msgIdText;
};
typedef _tagDTBRENDER_ICON DTBRENDER_ICON;
static_assert(sizeof(_tagDTBRENDER_ICON) == 16);
static_assert(offsetof(_tagDTBRENDER_ICON, iconId) == 8);

typedef uint32_t (*DTB_COMMAND_CALLBACK)(_tagDTBRENDER_COMMAND* command, _tagVariant* data);
typedef uint32_t (*DTB_ICON_CALLBACK)(_tagDTBRENDER_ICON* icon, _tagVariant* data);

// 0 and, when `command` is given, the first row of the id; 64 when no row has it (`command`
// is not written then).
SUP_STATUS EntGetCommandIdInfo(uint32_t commandId, const _tagDTBRENDER_COMMAND** command);
// Every row in table order; the first non-zero result of the callback stops and is returned.
SUP_STATUS EntEnumCommandIdInfo(DTB_COMMAND_CALLBACK callback, _tagVariant* data);
// The id as a registered class (its name text), else as a command (its name text), else from
// the icon table: 0 and the id and text written into `icon` when given; 64 when none has it.
SUP_STATUS EntGetIconIdInfo(uint32_t iconId, _tagDTBRENDER_ICON* icon);
// The registered classes in ascending id order, the commands, then the icon table, all
// through one record; the first non-zero result of the callback stops and is returned.
SUP_STATUS EntEnumIconIdInfo(DTB_ICON_CALLBACK callback, _tagVariant* data);
// Accelerators are labelled by the programs that show them. 0.
SUP_STATUS EntGetAcceleratorLabel(void);

// The column's title and 0; an empty text and 64 for an id without a title.
SUP_STATUS EntGetColumnName(uint32_t columnId, const char** title);
// The id of the first column whose title equals the name without regard to case, and 0; 64
// when none does (the id is not written then).
SUP_STATUS EntGetColumnTypeFromName(const char* name, uint32_t* columnId);
// The state's text cut to `size` bytes with its terminator; empty for a state without one. 0.
SUP_STATUS EntGetTaskStatusString(uint32_t state, uint32_t size, char* text);
// The state's text cut to `size` bytes with its terminator and 0; an empty text and 64 for a
// state without a text.
SUP_STATUS EntGetHostStatusString(uint32_t state, uint32_t size, char* text);
