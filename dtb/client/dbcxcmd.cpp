// The command table and the icon table, and the lookups over them that menus, tool bars, the
// renderers and the catalog engine use. The icon lookups see the registered classes first, so
// a class's icon is always its own.
#include <iterator>

#include "dtb/class.h"
#include "dtb/tables.h"
#include "sup/status.h"

namespace {

struct CommandRow {
  uint32_t commandId;
  uint32_t acceleratorId;
  uint32_t msgIdName;
};

// In the order the enumeration hands them out; 0xFF6003 (the task help the profile template
// offers in its Tasks band and its Help menu) sits with the other help commands.
constexpr CommandRow kCommandInfo[] = {
    {0x000000, 0, 0x2805C4},       {0xFF1000, 0, 0x2805C8},       {0xFF2000, 0x4004E, 0x2805CC},
    {0xFF2001, 0x40050, 0x2805D0}, {0xFF2002, 0x40053, 0x2805D4}, {0xFF2003, 0, 0x2805D8},
    {0xFF2006, 0, 0x2805F9},       {0xFF200B, 0, 0x2805F1},       {0xFF2009, 0, 0x2805E5},
    {0xFF200A, 0, 0x2805F5},       {0xFF2004, 0x90021, 0x2805DC}, {0xFF2005, 0, 0x2805E0},
    {0xFF2007, 0x4004C, 0x2805FD}, {0xFF2008, 0x50003, 0x280601}, {0xFF3008, 0, 0x2807AD},
    {0xFF200C, 0, 0x2805E9},       {0xFF200D, 0, 0x2805ED},       {0xFF3000, 0x40058, 0x280605},
    {0xFF3001, 0x40043, 0x280609}, {0xFF3002, 0x40056, 0x28060D}, {0xFF3003, 0x4004D, 0x280611},
    {0xFF3004, 0x10020, 0x280615}, {0xFF3009, 0, 0x2805C0},       {0xFF3005, 0x10001, 0x280619},
    {0xFF3006, 0x10002, 0x28061D}, {0xFF3007, 0x40041, 0x280625}, {0xFF300A, 0, 0x280621},
    {0xFF4000, 0, 0x280629},       {0xFF4001, 0, 0x28062D},       {0xFF4002, 0, 0x280631},
    {0xFF4003, 0, 0x280635},       {0xFF4004, 0, 0x280639},       {0xFF4005, 0, 0x28063D},
    {0xFF4006, 0, 0x280641},       {0xFF5000, 0, 0x280655},       {0xFF5001, 0, 0x280659},
    {0xFF5002, 0, 0x28065D},       {0xFF6000, 0x10000, 0x280661}, {0xFF6001, 0x30000, 0x280665},
    {0xFF6003, 0, 0x28066D},       {0xFF6004, 0, 0x280671},       {0xFF7000, 0, 0x280675},
    {0xFF7001, 0, 0x280679},       {0xFF7002, 0, 0x28067D},       {0xFF7003, 0, 0x280681},
    {0xFF8000, 0, 0x280685},       {0xFF8001, 0, 0x280689},       {0xFF8002, 0, 0x28068D},
    {0xFF8003, 0, 0x280691},       {0xFF8004, 0, 0x280695},       {0xFF8100, 0, 0x280699},
    {0xFF8101, 0, 0x28069D},       {0xFF8200, 0, 0x2806A1},       {0xFF8201, 0, 0x2806A5},
    {0xFF8300, 0, 0x2806A9},       {0xFF8320, 0, 0x2806AD},       {0xFF8400, 0, 0x2806B1},
    {0xFF8401, 0, 0x2806B5},       {0xFF8402, 0, 0x2806B9},       {0xFF8403, 0, 0x2806BD},
    {0xFF8404, 0, 0x2806C1},       {0xFF8405, 0, 0x2806C5},       {0xFF8406, 0, 0x2806C9},
    {0xFF8407, 0, 0x2806CD},       {0xFF8408, 0, 0x2806D1},       {0xFF8409, 0, 0x2806DD},
    {0xFF840A, 0, 0x2806E1},       {0xFF840D, 0, 0x2806E5},       {0xFF840E, 0, 0x2806E9},
    {0xFF840F, 0, 0x2806ED},       {0xFF8420, 0, 0x2805B8},       {0xFFF000, 0, 0x2806F1},
    {0xFFF001, 0, 0x2806F5},       {0xFFF003, 0, 0x2806F9},       {0xFFF004, 0, 0x280701},
    {0xFFF00A, 0, 0x2806FD},       {0xFFF005, 0, 0x280705},       {0xFFF006, 0, 0x280709},
    {0xFFF012, 0, 0x280711},       {0xFFF013, 0, 0x280715},       {0xFFF014, 0, 0x280719},
    {0xFFF015, 0, 0x28071D},       {0xFFF016, 0, 0x280721},       {0xFFF017, 0, 0x280729},
    {0xFFF019, 0, 0x28072D},       {0xFFF01A, 0, 0x280731},       {0xFFF01B, 0, 0x2805BC},
    {0xFFF018, 0, 0x280725},       {0xFFF007, 0, 0x28070D},       {0xFFF020, 0, 0x280791},
    {0xFFF021, 0, 0x2807A9},       {0xFFF008, 0, 0x2807A5},       {0xFFF009, 0, 0x2807A1},
    {0xFFF030, 0, 0x28079D},       {0xFFF031, 0, 0x280799},       {0xFFF032, 0, 0x280795},
    {0xFEFE01, 0, 0x280739},       {0xFEFE02, 0, 0x28073D},       {0xFEFE03, 0, 0x280741},
    {0xFEFE0B, 0, 0x280735},       {0xFEFE04, 0, 0x280745},       {0xFEFE05, 0, 0x280749},
    {0xFEFE06, 0, 0x28074D},       {0xFEFE07, 0, 0x280751},       {0xFEFE08, 0, 0x280755},
    {0xFEFE09, 0, 0x280759},       {0xFEFE0A, 0, 0x280651},       {0xFF5600, 0, 0x28075D},
    {0xFF5601, 0, 0x280761},       {0xFF5602, 0, 0x280765},       {0xFF5603, 0, 0x280769},
    {0xFF8500, 0x90030, 0x280779}, {0xFF8501, 0x90031, 0x280775}, {0xFF8502, 0x90022, 0x28077D},
    {0xFF8504, 0, 0x280781},       {0xFF8503, 0, 0x28078D},       {0xFF8505, 0, 0x280785},
    {0xFF8506, 0, 0x280789},
};

struct IconRow {
  uint32_t iconId;
  uint32_t msgIdText;
};

// General icons, host icons (all with the description of the machine driver class) and
// variants of class icons (a variant number above the class id).
constexpr IconRow kIconInfo[] = {
    {0xFF0000, 0x280861},  {0xFF0001, 0x280862},  {0xFF0002, 0x280863},  {0xFF0003, 0x280864},
    {0xFF0004, 0x280865},  {0xFF0005, 0x280866},  {0xFF0006, 0x280867},  {0xFF0007, 0x280868},
    {0xFF0008, 0x280869},  {0xFF0009, 0x28086B},  {0xFF000A, 0x28086C},  {0xFF000B, 0x28086D},
    {0xFF000E, 0x280870},  {0xFF000F, 0x280871},  {0xFEFE07, 0x2804C1},  {0xFF001F, 0x2804C1},
    {0xF000000, 0x2804C1}, {0xF000001, 0x2804C1}, {0xF000002, 0x2804C1}, {0xF000003, 0x2804C1},
    {0xF000004, 0x2804C1}, {0xF000005, 0x2804C1}, {0xFF00000, 0x2804C1}, {0xFF00001, 0x2804C1},
    {0xFF00002, 0x2804C1}, {0xFF00003, 0x2804C1}, {0xFF00004, 0x2804C1}, {0xFF00005, 0x2804C1},
    {0x1000340, 0x28047C}, {0x1000350, 0x280485}, {0x1000351, 0x280488}, {0x100035D, 0x2804A0},
    {0x100035E, 0x2804A3}, {0x6716, 0x28058A},    {0x1E717, 0x28058D},   {0x1F717, 0x28058D},
};

constexpr uint32_t kCommandCount = std::size(kCommandInfo);

// The rows as callers receive them; filled once, read-only afterwards.
struct CommandTable {
  _tagDTBRENDER_COMMAND rows[kCommandCount];
};

constexpr CommandTable BuildCommandTable() {
  CommandTable table{};
  for (uint32_t i = 0; i < kCommandCount; ++i) {
    const CommandRow& row = kCommandInfo[i];
    table.rows[i] = {0,
                     0,
                     row.commandId,
                     row.acceleratorId,
                     row.commandId,
                     row.msgIdName,
                     row.msgIdName + 1,
                     row.msgIdName + 2,
                     row.msgIdName + 3};
  }
  return table;
}

constexpr CommandTable kCommands = BuildCommandTable();

const _tagDTBRENDER_COMMAND* FindCommand(uint32_t commandId) {
  for (const _tagDTBRENDER_COMMAND& row : kCommands.rows) {
    if (row.commandId == commandId) return &row;
  }
  return nullptr;
}

}  // namespace

uint32_t EntGetCommandIdInfo(uint32_t commandId, const _tagDTBRENDER_COMMAND** command) {
  const _tagDTBRENDER_COMMAND* row = FindCommand(commandId);
  if (row == nullptr) return DTB_STATUS_NO_ENTRY;
  if (command != nullptr) *command = row;
  return SVC_OK;
}

uint32_t EntEnumCommandIdInfo(DTB_COMMAND_CALLBACK callback, _tagVariant* data) {
  for (const _tagDTBRENDER_COMMAND& row : kCommands.rows) {
    // Callers get a copy, so no callback can change the table.
    _tagDTBRENDER_COMMAND copy = row;
    const uint32_t status = callback(&copy, data);
    if (status != 0) return status;
  }
  return SVC_OK;
}

uint32_t EntGetIconIdInfo(uint32_t iconId, _tagDTBRENDER_ICON* icon) {
  uint32_t text = 0;
  if (const _tagDTBCLS* descriptor = iconId < DTB_CLASS_IDS ? EntGetClassEx(iconId) : nullptr) {
    text = descriptor->nameTextId;
  } else if (const _tagDTBRENDER_COMMAND* command = FindCommand(iconId)) {
    text = command->msgIdName;
  } else {
    const IconRow* found = nullptr;
    for (const IconRow& row : kIconInfo) {
      if (row.iconId == iconId) {
        found = &row;
        break;
      }
    }
    if (found == nullptr) return DTB_STATUS_NO_ENTRY;
    text = found->msgIdText;
  }
  if (icon != nullptr) {
    icon->iconId = iconId;
    icon->msgIdText = text;
  }
  return SVC_OK;
}

uint32_t EntEnumIconIdInfo(DTB_ICON_CALLBACK callback, _tagVariant* data) {
  _tagDTBRENDER_ICON icon{};
  const auto call = [&](uint32_t iconId, uint32_t text) {
    icon.iconId = iconId;
    icon.msgIdText = text;
    return callback(&icon, data);
  };
  for (uint32_t classId = 0; classId < DTB_CLASS_IDS; ++classId) {
    const _tagDTBCLS* descriptor = EntGetClassEx(classId);
    if (descriptor == nullptr) continue;
    if (const uint32_t status = call(classId, descriptor->nameTextId)) return status;
  }
  for (const _tagDTBRENDER_COMMAND& row : kCommands.rows) {
    if (const uint32_t status = call(row.commandId, row.msgIdName)) return status;
  }
  for (const IconRow& row : kIconInfo) {
    if (const uint32_t status = call(row.iconId, row.msgIdText)) return status;
  }
  return SVC_OK;
}

uint32_t EntGetAcceleratorLabel(void) {
  return SVC_OK;
}
