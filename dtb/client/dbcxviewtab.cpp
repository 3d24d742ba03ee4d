// The texts of the catalog's views: column titles, and the words for the states of tasks and
// of the hosts of a running job.
#include <iterator>

#include "dtb/tables.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/utf8.h"

namespace {

struct TextRow {
  uint32_t id;
  uint32_t msgIdText;
};

// Column ids as the views use them; 0xFF00F0 to 0xFF00F4 are the columns every view offers.
constexpr TextRow kColumnTitle[] = {
    {0xFFFF00FF, 0x280205}, {0x2, 0x280207},      {0x14, 0x280206},     {0x3, 0x280209},
    {0x4, 0x28020A},        {0x5, 0x280212},      {0x6, 0x280213},      {0x7, 0x280214},
    {0x8, 0x280215},        {0x9, 0x280216},      {0xA, 0x280217},      {0xB, 0x280218},
    {0xC, 0x280219},        {0xD, 0x28021A},      {0xE, 0x28021B},      {0xF, 0x28021C},
    {0x10, 0x280221},       {0x11, 0x280241},     {0x12, 0x28021E},     {0x13, 0x28021D},
    {0x50004, 0x280242},    {0x50005, 0x280243},  {0x10001, 0x280222},  {0x10002, 0x280223},
    {0x10003, 0x280224},    {0x10004, 0x280225},  {0x10005, 0x280226},  {0x10006, 0x280227},
    {0x10007, 0x280228},    {0x10008, 0x280230},  {0x10009, 0x280231},  {0x1000A, 0x280232},
    {0x1000B, 0x280229},    {0x1000C, 0x28022F},  {0x1000D, 0x28022D},  {0x1000E, 0x28022E},
    {0x1000F, 0x28022B},    {0x10010, 0x28022C},  {0x20001, 0x280233},  {0x20002, 0x280234},
    {0x20003, 0x280235},    {0x20004, 0x280236},  {0x20005, 0x280237},  {0x20006, 0x2802E3},
    {0x30001, 0x280238},    {0x30002, 0x280239},  {0x30003, 0x28023A},  {0x30004, 0x28023B},
    {0x40001, 0x28023C},    {0x40002, 0x28023D},  {0x40003, 0x28023E},  {0x50001, 0x28023F},
    {0x50006, 0x280208},    {0x50002, 0x280240},  {0x50003, 0x280244},  {0x20007, 0x28020B},
    {0x20008, 0x28020C},    {0x20009, 0x28020D},  {0x2000A, 0x28020F},  {0x2000B, 0x280210},
    {0x2000C, 0x280211},    {0x2000D, 0x28020E},  {0x60001, 0x280245},  {0x60002, 0x280246},
    {0x60003, 0x2802E5},    {0xFF00F0, 0x280249}, {0xFF00F1, 0x28024A}, {0xFF00F2, 0x28024B},
    {0xFF00F3, 0x28024C},   {0xFF00F4, 0x28024D},
};

// Task states of the task records; 5 to 9 have no word.
constexpr TextRow kTaskStatus[] = {
    {0, 0x28038A},  {1, 0x28038B},  {2, 0x28038C},  {3, 0x28038D},  {4, 0x28038E},  {10, 0x28038F},
    {11, 0x280390}, {12, 0x280391}, {13, 0x280392}, {14, 0x280393}, {15, 0x280394}, {16, 0x280395},
    {17, 0x280396}, {18, 0x280397}, {19, 0x280398}, {20, 0x280399}, {21, 0x28039A}, {22, 0x28039B},
    {23, 0x28039C}, {24, 0x28039D}, {25, 0x28039E}, {26, 0x28039F}, {27, 0x2803A0}, {28, 0x2803A1},
    {29, 0x2803A2}, {30, 0x2803A3}, {31, 0x2803A4}, {32, 0x2803A5}, {33, 0x2803A6}, {34, 0x2803A7},
    {35, 0x2803A8}, {36, 0x2803A9}, {37, 0x2803AA}, {38, 0x2803AB}, {39, 0x2803AC},
};

// States the data stream sets for each host of a running job.
constexpr TextRow kHostStatus[] = {
    {45, 0x280381}, {50, 0x28037B}, {60, 0x280380}, {65, 0x280383},  {70, 0x280382}, {75, 0x280384},
    {80, 0x280386}, {85, 0x280387}, {55, 0x280385}, {100, 0x280389}, {63, 0x28037D}, {62, 0x28037C},
};

template <size_t N>
const TextRow* FindRow(const TextRow (&table)[N], uint32_t id) {
  for (const TextRow& row : table) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

void CopyText(const char* source, uint32_t size, char* text) {
  if (size == 0) return;
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s", source));
}

}  // namespace

uint32_t EntGetColumnName(uint32_t columnId, const char** title) {
  const TextRow* row = FindRow(kColumnTitle, columnId);
  if (row == nullptr) {
    *title = "";
    return DTB_STATUS_NO_ENTRY;
  }
  *title = SvcGetMessagePtr(row->msgIdText);
  return SVC_OK;
}

uint32_t EntGetColumnTypeFromName(const char* name, uint32_t* columnId) {
  for (const TextRow& row : kColumnTitle) {
    if (Utf8icmp(name, SvcGetMessagePtr(row.msgIdText)) == 0) {
      *columnId = row.id;
      return SVC_OK;
    }
  }
  return DTB_STATUS_NO_ENTRY;
}

uint32_t EntGetTaskStatusString(uint32_t state, uint32_t size, char* text) {
  const TextRow* row = FindRow(kTaskStatus, state);
  CopyText(row != nullptr ? SvcGetMessagePtr(row->msgIdText) : "", size, text);
  return SVC_OK;
}

uint32_t EntGetHostStatusString(uint32_t state, uint32_t size, char* text) {
  const TextRow* row = FindRow(kHostStatus, state);
  const char* found = row != nullptr ? SvcGetMessagePtr(row->msgIdText) : "";
  CopyText(found, size, text);
  if (found[0] == '\0') return DTB_STATUS_NO_ENTRY;
  return SVC_OK;
}
