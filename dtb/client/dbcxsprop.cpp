// The properties of the script class "dtbObj": fields of the object record, of the current
// instance record and of the object's property pages, reached through one map of rows and, for
// coded settings, value/text maps. Pages are cached per object and written by "updateObject".
#include <cstddef>
#include <cstring>

#include "dbcxsobj_int.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/util.h"
#include "scr/status.h"
#include "sup/bytes.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/scramble.h"
#include "sup/secret.h"
#include "sup/status.h"
#include "sup/txtutil.h"

namespace {

// Script calls arrive here with a property id in variants[1] and read or fill variants[2]. FindRow
// turns the id into a row, RowData finds the bytes the row lies in, and ReadField or WriteField
// converts between those bytes and the variant. Reads work on the cached records and pages;
// changes pass CheckValue first, then take the object's lock and mark the record or page modified.
// The cached pages form a linked list on the object, filled on first use by PrvDtb_GetPropertyPage
// and emptied by PrvDtb_FreePages.
constexpr char kPageTag[] = "Sup: Property Data";
// Rows with page 0 carry this or kInstanceBytes as their size. RowData picks the struct from the
// instance flag and does not look at the size of such rows.
constexpr uint32_t kRecordBytes = sizeof(_tagDTBOBJECT);
constexpr uint32_t kInstanceBytes = sizeof(_tagDTBINSTANCE);
constexpr uint32_t kIdBytes = 16;
// The bound given to Txtsnprintf when an id is written as text, so a caller that reads an id
// property must supply a text buffer of at least this many bytes.
constexpr uint32_t kIdTextBytes = 64;
// A bit of the mode that EntGetPages reports for a page. It is kept in the cached page's flags and
// tested when the page is asked for change.
constexpr uint32_t kReadOnlyPage = 0x1;

// The documented offsets of the records hold in memory too, so one byte offset serves both.
static_assert(offsetof(_tagDTBOBJECT, link) == 52);
// kPropMap holds plain numbers, not offsetof expressions, so a moved struct field would silently
// shift what a script reads. These checks stop the build instead. They also tie up: otherInfo at
// 180 holds 24 words of 4 bytes and ends at 276, where nameSpace starts.
static_assert(offsetof(_tagDTBOBJECT, classId) == 68);
static_assert(offsetof(_tagDTBOBJECT, rights) == 176);
static_assert(offsetof(_tagDTBOBJECT, otherInfo) == 180);
static_assert(offsetof(_tagDTBOBJECT, nameSpace) == 276);
static_assert(offsetof(_tagDTBOBJECT, name) == 280);
// The name field starts at 280 and its row gives it 256 bytes, which ends at 536, the end of the
// record.
static_assert(kRecordBytes == 536);
static_assert(offsetof(_tagDTBINSTANCE, mediumObjectId) == 64);
static_assert(offsetof(_tagDTBINSTANCE, location) == 80);
static_assert(offsetof(_tagDTBINSTANCE, dataSize) == 88);
static_assert(offsetof(_tagDTBINSTANCE, backupTime) == 104);
// The same 992 stands as the size in the rows of page 0x1021D. PrvDtb_GetPropertyPage compares a
// requested size with this sizeof before it converts an options page, so the two numbers must stay
// equal.
static_assert(sizeof(_tagDTBPRP_DEV_OPTIONS) == 992);

// How a field is coded. A kind that is none of these five is the byte size of a plain text field,
// as 255 and 256 in kPropMap, so a text size must not equal one of these codes.
constexpr uint32_t KIND_HINT = DTB_PROP_HINT;
constexpr uint32_t KIND_SCRAMBLED = DTB_PROP_SCRAMBLED;
constexpr uint32_t KIND_NUMBER = DTB_PROP_NUMBER;
constexpr uint32_t KIND_ID = DTB_PROP_ID;
constexpr uint32_t KIND_MAPPED = DTB_PROP_MAPPED;

// Where several settings share a word, the map opens with a row without text whose value covers
// the bits of the rows after it: 0x1C00 is 0x400 + 0x800 + 0x1000. The last row, 0 with no text,
// ends the map. Two rows may give one value two spellings, as "incremental" and "incr" do for
// 0x400.
constexpr SCR_VALUE_MAP kDtbPRP_BACKUP_MODE[] = {
    {0x1C00, nullptr},       {0x0, "full"},   {0x400, "incremental"}, {0x400, "incr"},
    {0x800, "differential"}, {0x800, "diff"}, {0x1000, "copy"},       {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_WRITE_MODE[] = {
    {0x3, nullptr}, {0x0, "append"}, {0x1, "appendFirst"}, {0x2, "overwrite"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_VERIFY_MODE[] = {
    {0xC, nullptr}, {0x0, "none"}, {0x4, "full"}, {0x8, "quick"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_MEDIA_PROMPT_MODE[] = {
    {0x40, nullptr}, {0x0, "prompt"}, {0x40, "forceToAppend"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_RESTORE_MODE[] = {
    {0x380, nullptr}, {0x0, "overwite"},         {0x80, "no"},
    {0x100, "ask"},   {0x200, "overwriteOlder"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_RESTORE_IN_USE[] = {
    {0x2000, nullptr}, {0x2000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_SPAN_MODE[] = {
    {0x10000, nullptr}, {0x0, "restart"}, {0x10000, "split"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_AUTO_RETENSION[] = {
    {0x20000, nullptr}, {0x20000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_AUTO_EJECT[] = {
    {0x40000, nullptr}, {0x40000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
// The sense is reversed against the neighbouring maps: the set bit means "disabled", so a page
// word of zero stands for "enabled".
constexpr SCR_VALUE_MAP kDtbPRP_ENABLE_SNAPSHOT[] = {
    {0x400, nullptr}, {0x400, "disabled"}, {0x0, "enabled"}, {0, nullptr}};
// No covering row opens this map or the next one. Each of the two settings has a word of its own,
// at 904 and 908 of page 0x40010217, so there are no foreign bits to leave out.
constexpr SCR_VALUE_MAP kDtbPRP_SW_COMPRESSION[] = {{0x0, "none"}, {0x1, "software"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_HW_COMPRESSION[] = {
    {0x1, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_OWNERS[] = {
    {0x1, nullptr}, {0x1, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_DR_BOOTABLE[] = {
    {0x80000, nullptr}, {0x80000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_UPDATE_DRINFO[] = {
    {0x100000, nullptr}, {0x100000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_NATIVE[] = {
    {0x1000, nullptr}, {0x1000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_REPARSE_POINTS[] = {
    {0x100, nullptr}, {0x100, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_REPARSE_MNT[] = {
    {0x200, nullptr}, {0x200, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_CHILD_TRUSTEES[] = {
    {0x4, nullptr}, {0x4, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_PARENT_TRUSTEES[] = {
    {0x2, nullptr}, {0x2, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_NO_VOLUME_RESTRICT[] = {
    {0x8, nullptr}, {0x8, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
// The values under 0xF are numbers, not flags that add up: 0x3 is "fixedByDayOfMonth" and not a
// mix of 0x1 and 0x2.
constexpr SCR_VALUE_MAP kDtbPRP_ROTATION_FIXED[] = {{0xF, nullptr},
                                                    {0x1, "fixedByWeekOfMonth"},
                                                    {0x2, "fixedByDayOfWeek"},
                                                    {0x3, "fixedByDayOfMonth"},
                                                    {0x4, "fixedByDayOfYear"},
                                                    {0x0, "none"},
                                                    {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_AUTO_FORMAT_MODE[] = {
    {0x3, nullptr}, {0x0, "none"}, {0x1, "all"}, {0x2, "blank"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_ENABLE_TAPE[] = {
    {0x100, nullptr}, {0x100, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_ENABLE_VIRTUAL[] = {
    {0x200, nullptr}, {0x200, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_ENABLE_REMOVABLE_CARTRIDGE[] = {
    {0x800, nullptr}, {0x800, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_ENABLE_REMOVABLE_DISK[] = {
    {0x1000, nullptr}, {0x1000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_ENABLE_OPTICAL[] = {
    {0x400, nullptr}, {0x400, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
// Unlike kDtbPRP_WRITE_MODE there is no row for 0x0, so "append" is not among the texts of this
// setting.
constexpr SCR_VALUE_MAP kDtbPRP_DST_WRITE_MODE[] = {
    {0x3, nullptr}, {0x1, "appendFirst"}, {0x2, "overwrite"}, {0, nullptr}};
// The destination maps use the same bits as their counterparts above, but their rows read the word
// at offset 4 of page 0x10215, because offset 0 there holds the write mode.
constexpr SCR_VALUE_MAP kDtbPRP_DST_AUTO_FORMAT_MODE[] = {
    {0x3, nullptr}, {0x0, "none"}, {0x1, "all"}, {0x2, "blank"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_DST_ENABLE_TAPE[] = {
    {0x100, nullptr}, {0x100, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_DST_ENABLE_VIRTUAL[] = {
    {0x200, nullptr}, {0x200, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_DST_ENABLE_REMOVABLE_CARTRIDGE[] = {
    {0x800, nullptr}, {0x800, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_DST_ENABLE_REMOVABLE_DISK[] = {
    {0x1000, nullptr}, {0x1000, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_DST_ENABLE_OPTICAL[] = {
    {0x400, nullptr}, {0x400, "enabled"}, {0x0, "disabled"}, {0, nullptr}};
constexpr SCR_VALUE_MAP kDtbPRP_FORK_ON_BACKUP[] = {
    {0x1, nullptr}, {0x1, "enabled"}, {0x0, "disabled"}, {0, nullptr}};

using PropRow = DTB_PROP_ROW;

// Columns: id, page (0 for a record in memory), page size, instance record or object record, kind,
// byte offset, value map, read-only. Rows need not be in id order, but an id must appear once,
// since FindRow stops at the first match. Rows of one page must give the same size. Example: id
// 104 is the word at byte 0 of the 31-byte page 0x10208, read through kDtbPRP_BACKUP_MODE.
constexpr PropRow kPropMap[] = {
    {1, 0, kRecordBytes, false, KIND_ID, 0, nullptr, true},
    {2, 0, kRecordBytes, false, KIND_ID, 16, nullptr, true},
    {3, 0, kRecordBytes, false, KIND_ID, 52, nullptr, true},
    {4, 0, kRecordBytes, false, KIND_NUMBER, 68, nullptr, false},
    {5, 0, kRecordBytes, false, KIND_NUMBER, 76, nullptr, false},
    {6, 0, kRecordBytes, false, KIND_NUMBER, 84, nullptr, false},
    {7, 0, kRecordBytes, false, KIND_NUMBER, 88, nullptr, true},
    {8, 0, kRecordBytes, false, KIND_NUMBER, 92, nullptr, true},
    {9, 0, kRecordBytes, false, KIND_NUMBER, 96, nullptr, true},
    {10, 0, kRecordBytes, false, KIND_NUMBER, 100, nullptr, true},
    {11, 0, kRecordBytes, false, KIND_NUMBER, 104, nullptr, true},
    {12, 0, kRecordBytes, false, KIND_NUMBER, 108, nullptr, true},
    {13, 0, kRecordBytes, false, KIND_NUMBER, 116, nullptr, true},
    {14, 0, kRecordBytes, false, KIND_NUMBER, 112, nullptr, true},
    {15, 0, kRecordBytes, false, KIND_NUMBER, 120, nullptr, true},
    {16, 0, kRecordBytes, false, KIND_NUMBER, 124, nullptr, false},
    {17, 0, kRecordBytes, false, KIND_NUMBER, 128, nullptr, false},
    {18, 0, kRecordBytes, false, KIND_NUMBER, 132, nullptr, false},
    {19, 0, kRecordBytes, false, KIND_NUMBER, 136, nullptr, true},
    {20, 0, kRecordBytes, false, KIND_NUMBER, 140, nullptr, true},
    {21, 0, kRecordBytes, false, KIND_NUMBER, 144, nullptr, true},
    {22, 0, kRecordBytes, false, KIND_NUMBER, 148, nullptr, true},
    {23, 0, kRecordBytes, false, KIND_NUMBER, 152, nullptr, true},
    {24, 0, kRecordBytes, false, KIND_NUMBER, 156, nullptr, true},
    {25, 0, kRecordBytes, false, KIND_NUMBER, 176, nullptr, true},
    {26, 0, kRecordBytes, false, KIND_NUMBER, 180, nullptr, false},
    {27, 0, kRecordBytes, false, KIND_NUMBER, 184, nullptr, false},
    {28, 0, kRecordBytes, false, KIND_NUMBER, 188, nullptr, false},
    {29, 0, kRecordBytes, false, KIND_NUMBER, 192, nullptr, false},
    {30, 0, kRecordBytes, false, KIND_NUMBER, 196, nullptr, false},
    {31, 0, kRecordBytes, false, KIND_NUMBER, 200, nullptr, false},
    {32, 0, kRecordBytes, false, KIND_NUMBER, 204, nullptr, false},
    {33, 0, kRecordBytes, false, KIND_NUMBER, 208, nullptr, false},
    {34, 0, kRecordBytes, false, KIND_NUMBER, 212, nullptr, false},
    {35, 0, kRecordBytes, false, KIND_NUMBER, 216, nullptr, false},
    {36, 0, kRecordBytes, false, KIND_NUMBER, 220, nullptr, false},
    {37, 0, kRecordBytes, false, KIND_NUMBER, 224, nullptr, false},
    {38, 0, kRecordBytes, false, KIND_NUMBER, 228, nullptr, false},
    {39, 0, kRecordBytes, false, KIND_NUMBER, 232, nullptr, false},
    {40, 0, kRecordBytes, false, KIND_NUMBER, 236, nullptr, false},
    {41, 0, kRecordBytes, false, KIND_NUMBER, 240, nullptr, false},
    {42, 0, kRecordBytes, false, KIND_NUMBER, 244, nullptr, false},
    {43, 0, kRecordBytes, false, KIND_NUMBER, 248, nullptr, false},
    {44, 0, kRecordBytes, false, KIND_NUMBER, 252, nullptr, false},
    {45, 0, kRecordBytes, false, KIND_NUMBER, 256, nullptr, false},
    {46, 0, kRecordBytes, false, KIND_NUMBER, 260, nullptr, false},
    {47, 0, kRecordBytes, false, KIND_NUMBER, 264, nullptr, false},
    {48, 0, kRecordBytes, false, KIND_NUMBER, 268, nullptr, false},
    {49, 0, kRecordBytes, false, KIND_NUMBER, 272, nullptr, false},
    {50, 0, kRecordBytes, false, KIND_NUMBER, 276, nullptr, false},
    {51, 0, kRecordBytes, false, 256, 280, nullptr, false},
    {107, 0x40010217, 912, false, KIND_MAPPED, 904, kDtbPRP_SW_COMPRESSION, false},
    {106, 0x40010217, 912, false, KIND_MAPPED, 908, kDtbPRP_HW_COMPRESSION, false},
    {105, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_RESTORE_IN_USE, false},
    {110, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_SPAN_MODE, false},
    {111, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_AUTO_RETENSION, false},
    {112, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_AUTO_EJECT, false},
    {114, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_DR_BOOTABLE, false},
    {115, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_UPDATE_DRINFO, false},
    {109, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_NATIVE, false},
    {116, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_REPARSE_POINTS, false},
    {117, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_REPARSE_MNT, false},
    {118, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_CHILD_TRUSTEES, false},
    {119, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_PARENT_TRUSTEES, false},
    {120, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_VOLUME_RESTRICT, false},
    {113, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_NO_OWNERS, false},
    {121, 0x10208, 31, false, KIND_MAPPED, 24, kDtbPRP_ENABLE_SNAPSHOT, false},
    {100, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_WRITE_MODE, false},
    {101, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_VERIFY_MODE, false},
    {102, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_MEDIA_PROMPT_MODE, false},
    {103, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_RESTORE_MODE, false},
    {104, 0x10208, 31, false, KIND_MAPPED, 0, kDtbPRP_BACKUP_MODE, false},
    {300, 0x1021D, 992, false, KIND_MAPPED, 0, kDtbPRP_AUTO_FORMAT_MODE, false},
    {303, 0x1021D, 992, false, KIND_MAPPED, 0, kDtbPRP_ENABLE_TAPE, false},
    {304, 0x1021D, 992, false, KIND_MAPPED, 0, kDtbPRP_ENABLE_VIRTUAL, false},
    {307, 0x1021D, 992, false, KIND_MAPPED, 0, kDtbPRP_ENABLE_OPTICAL, false},
    {305, 0x1021D, 992, false, KIND_MAPPED, 0, kDtbPRP_ENABLE_REMOVABLE_CARTRIDGE, false},
    {306, 0x1021D, 992, false, KIND_MAPPED, 0, kDtbPRP_ENABLE_REMOVABLE_DISK, false},
    {301, 0x1021D, 992, false, 256, 20, nullptr, false},
    {302, 0x1021D, 992, false, KIND_SCRAMBLED, 276, nullptr, false},
    {201, 0x40010801, 264336, false, KIND_ID, 8, nullptr, true},
    {200, 0x40010801, 264336, false, KIND_NUMBER, 36, nullptr, true},
    {202, 0x40010801, 264336, false, KIND_MAPPED, 64, kDtbPRP_ROTATION_FIXED, false},
    {400, 0x10212, 416, false, 256, 32, nullptr, false},
    {401, 0x10212, 416, false, KIND_SCRAMBLED, 288, nullptr, false},
    {410, 0x10215, 1320, false, 256, 800, nullptr, false},
    {411, 0x10215, 1320, false, KIND_SCRAMBLED, 1056, nullptr, false},
    {412, 0x10215, 1320, false, KIND_MAPPED, 0, kDtbPRP_DST_WRITE_MODE, false},
    {413, 0x10215, 1320, false, KIND_MAPPED, 4, kDtbPRP_DST_AUTO_FORMAT_MODE, false},
    {414, 0x10215, 1320, false, KIND_MAPPED, 4, kDtbPRP_DST_ENABLE_TAPE, false},
    {415, 0x10215, 1320, false, KIND_MAPPED, 4, kDtbPRP_DST_ENABLE_VIRTUAL, false},
    {418, 0x10215, 1320, false, KIND_MAPPED, 4, kDtbPRP_DST_ENABLE_OPTICAL, false},
    {416, 0x10215, 1320, false, KIND_MAPPED, 4, kDtbPRP_DST_ENABLE_REMOVABLE_CARTRIDGE, false},
    {417, 0x10215, 1320, false, KIND_MAPPED, 4, kDtbPRP_DST_ENABLE_REMOVABLE_DISK, false},
    {500, 0, kInstanceBytes, true, KIND_ID, 0, nullptr, true},
    {501, 0, kInstanceBytes, true, KIND_NUMBER, 88, nullptr, true},
    {502, 0, kInstanceBytes, true, KIND_NUMBER, 92, nullptr, true},
    {503, 0, kInstanceBytes, true, KIND_NUMBER, 80, nullptr, true},
    {504, 0, kInstanceBytes, true, KIND_NUMBER, 84, nullptr, true},
    {505, 0, kInstanceBytes, true, KIND_ID, 64, nullptr, true},
    {506, 0, kInstanceBytes, true, KIND_NUMBER, 104, nullptr, true},
    {507, 0, kInstanceBytes, true, KIND_NUMBER, 100, nullptr, true},
    {600, 0x4001010C, 8, false, KIND_MAPPED, 0, kDtbPRP_FORK_ON_BACKUP, false},
    {122, 0x20010400, 809, false, 255, 0, nullptr, false},
    {123, 0x20010400, 809, false, 255, 255, nullptr, false},
    {124, 0x20010400, 809, false, 255, 510, nullptr, false},
    {125, 0x20010400, 809, false, KIND_NUMBER, 765, nullptr, false},
    {126, 0x20010400, 809, false, KIND_NUMBER, 769, nullptr, false},
    {127, 0x20010400, 809, false, KIND_NUMBER, 773, nullptr, false},
    {128, 0x20010400, 809, false, KIND_NUMBER, 777, nullptr, false},
    {129, 0x20010400, 809, false, KIND_NUMBER, 781, nullptr, false},
    {130, 0x20010400, 809, false, KIND_NUMBER, 785, nullptr, false},
    {131, 0x20010400, 809, false, KIND_NUMBER, 789, nullptr, false},
    {132, 0x20010400, 809, false, KIND_NUMBER, 793, nullptr, false},
    {133, 0x20010400, 809, false, KIND_NUMBER, 797, nullptr, false},
    {134, 0x20010400, 809, false, KIND_NUMBER, 801, nullptr, false},
    {135, 0x20010400, 809, false, KIND_NUMBER, 805, nullptr, false},
    {136, 0x1022C, 4, false, KIND_NUMBER, 0, nullptr, false},
};

// The row functions add the offset to the data pointer without a bounds test, so a row must be
// right when it is compiled. The tightest case is page 0x20010400: three texts of 255 bytes end at
// 765, and eleven words of 4 bytes end at 809, exactly the page size.
static_assert(PrvDtb_EveryFieldInsideItsPage(kPropMap));

// A linear scan that returns null for an unknown id. The table is a parameter, so the same row
// functions can serve a map other than kPropMap.
const PropRow* FindRow(const DTB_PROP_TABLE& table, uint32_t id) {
  for (uint32_t i = 0; i < table.count; ++i) {
    if (table.rows[i].id == id) return &table.rows[i];
  }
  return nullptr;
}

using dtb_members::kNum;
using dtb_members::kStr;

// The id is what links a script name to its row in kPropMap. The kind must suit the row: kNum for
// number rows, kStr for ids, mapped values and texts, because ReadField needs a text buffer for
// these.
constexpr _tagSCR_MEMBER Prop(const char* name, uint32_t kind, uint32_t id, bool readOnly) {
  return SeClassProperty(name, kind, id, readOnly);
}

// Several names may share an id: swCompression, setSwCompression and getSwCompression all reach
// row 107, and formatMode is another name for autoFormatMode. The read-only flag here belongs to
// the name, while PrvDtb_PutRowProperty tests the flag of the row, so a property that must not be
// written needs both. The empty entry at the end closes the list and must stay last.
_tagSCR_MEMBER g_propMembers[] = {
    Prop("objectId", kStr, 1, true),
    Prop("parentObjectId", kStr, 2, true),
    Prop("link", kStr, 3, true),
    Prop("class", kNum, 4, false),
    Prop("flags", kNum, 5, false),
    Prop("attributes", kNum, 6, false),
    Prop("createTime", kNum, 7, true),
    Prop("deleteTime", kNum, 8, true),
    Prop("accessTime", kNum, 9, true),
    Prop("modifyTime", kNum, 10, true),
    Prop("backupTime", kNum, 11, true),
    Prop("loadedTime", kNum, 12, true),
    Prop("dataSizeHigh", kNum, 13, true),
    Prop("dataSizeLow", kNum, 14, true),
    Prop("serialNumber", kNum, 15, true),
    Prop("order", kNum, 16, false),
    Prop("iconId", kNum, 17, false),
    Prop("acceleratorId", kNum, 18, false),
    Prop("msgIdClassName", kNum, 19, true),
    Prop("msgIdToolTip", kNum, 20, true),
    Prop("msgIdDescription", kNum, 21, true),
    Prop("msgIdHelpContext", kNum, 22, true),
    Prop("childInsCount", kNum, 23, true),
    Prop("selectedInsTime", kNum, 24, true),
    Prop("rights", kNum, 25, true),
    Prop("otherInfo0", kNum, 26, false),
    Prop("otherInfo1", kNum, 27, false),
    Prop("otherInfo2", kNum, 28, false),
    Prop("otherInfo3", kNum, 29, false),
    Prop("otherInfo4", kNum, 30, false),
    Prop("otherInfo5", kNum, 31, false),
    Prop("otherInfo6", kNum, 32, false),
    Prop("otherInfo7", kNum, 33, false),
    Prop("otherInfo8", kNum, 34, false),
    Prop("otherInfo9", kNum, 35, false),
    Prop("otherInfo10", kNum, 36, false),
    Prop("otherInfo11", kNum, 37, false),
    Prop("otherInfo12", kNum, 38, false),
    Prop("otherInfo13", kNum, 39, false),
    Prop("otherInfo14", kNum, 40, false),
    Prop("otherInfo15", kNum, 41, false),
    Prop("otherInfo16", kNum, 42, false),
    Prop("otherInfo17", kNum, 43, false),
    Prop("otherInfo18", kNum, 44, false),
    Prop("otherInfo19", kNum, 45, false),
    Prop("otherInfo20", kNum, 46, false),
    Prop("otherInfo21", kNum, 47, false),
    Prop("otherInfo22", kNum, 48, false),
    Prop("otherInfo23", kNum, 49, false),
    Prop("nameSpace", kNum, 50, false),
    Prop("name", kStr, 51, false),
    Prop("swCompression", kStr, 107, false),
    Prop("setSwCompression", kStr, 107, false),
    Prop("getSwCompression", kStr, 107, true),
    Prop("hwCompression", kStr, 106, false),
    Prop("restoreInUse", kStr, 105, false),
    Prop("spanMode", kStr, 110, false),
    Prop("autoRetension", kStr, 111, false),
    Prop("autoEject", kStr, 112, false),
    Prop("drBootable", kStr, 114, false),
    Prop("updateDRInfo", kStr, 115, false),
    Prop("noNativeData", kStr, 109, false),
    Prop("noReparsePoints", kStr, 116, false),
    Prop("noReparseMount", kStr, 117, false),
    Prop("noChildTrustees", kStr, 118, false),
    Prop("noParentTrustees", kStr, 119, false),
    Prop("noVolRestricts", kStr, 120, false),
    Prop("noOwners", kStr, 113, false),
    Prop("enableSnapshot", kStr, 121, false),
    Prop("writeMode", kStr, 100, false),
    Prop("verifyMode", kStr, 101, false),
    Prop("promptMode", kStr, 102, false),
    Prop("restoreMode", kStr, 103, false),
    Prop("backupMode", kStr, 104, false),
    Prop("autoFormatMode", kStr, 300, false),
    Prop("formatMode", kStr, 300, false),
    Prop("enableTapeDevices", kStr, 303, false),
    Prop("enableVirtualDevices", kStr, 304, false),
    Prop("enableCdDvd", kStr, 307, false),
    Prop("enableRemovableDevices", kStr, 305, false),
    Prop("enableRemovableCartDevices", kStr, 305, false),
    Prop("enableRemovableDiskDevices", kStr, 306, false),
    Prop("autoFormatMediaName", kStr, 301, false),
    Prop("autoFormatMediaPassword", kStr, 302, false),
    Prop("executorObjectId", kStr, 201, true),
    Prop("lastRunTime", kNum, 200, true),
    Prop("rotationFixed", kStr, 202, false),
    Prop("mediaName", kStr, 400, false),
    Prop("mediaPassword", kStr, 401, false),
    Prop("dstMediaName", kStr, 410, false),
    Prop("dstMediaPassword", kStr, 411, false),
    Prop("dstWriteMode", kStr, 412, false),
    Prop("dstAutoFormatMode", kStr, 413, false),
    Prop("enableDstTapeDevices", kStr, 414, false),
    Prop("enableDstVirtualDevices", kStr, 415, false),
    Prop("enableDstCdDvd", kStr, 418, false),
    Prop("enableDstRemovableCartDevices", kStr, 416, false),
    Prop("enableDstRemovableDiskDevices", kStr, 417, false),
    Prop("instanceId", kStr, 500, true),
    Prop("instanceDataSizeLow", kNum, 501, true),
    Prop("instanceDataSizeHigh", kNum, 502, true),
    Prop("mediaPosLow", kNum, 503, true),
    Prop("mediaPosHigh", kNum, 504, true),
    Prop("mediaId", kStr, 505, true),
    Prop("instanceBackupTime", kNum, 506, true),
    Prop("instanceModifyTime", kNum, 507, true),
    Prop("forkOnBackup", kStr, 600, false),
    Prop("preCommand", kStr, 122, false),
    Prop("postCommand", kStr, 123, false),
    Prop("failCommand", kStr, 124, false),
    Prop("preCommandTimeoutMs", kNum, 125, false),
    Prop("postCommandTimeoutMs", kNum, 126, false),
    Prop("failCommandTimeoutMs", kNum, 127, false),
    Prop("fRunPreCommandOnAllHosts", kNum, 128, false),
    Prop("fRunPostCommandOnAllHosts", kNum, 129, false),
    Prop("fRunFailCommandOnAllHosts", kNum, 130, false),
    Prop("fStopJobIfCommandExecutionFails", kNum, 131, false),
    Prop("fStopJobOnCommandReturnCode", kNum, 132, false),
    Prop("fIgnoreCommandReturnCodeRange", kNum, 133, false),
    Prop("commandReturnCodeRangeStart", kNum, 134, false),
    Prop("commandReturnCodeRangeEnd", kNum, 135, false),
    Prop("enableDomainSecurity", kNum, 136, false),
    {},
};

// Options page, stored form and cache form: 0 word, 4 job id, 20 media name, 276 second text,
// 404 16 media targets, 660 16 devices, 916 16 kinds, 980 distribution, 984 copy, 988 built.
uint32_t PageFlags(SVC_HANDLE view, const SVC_GUID& id, uint32_t pageId, uint32_t* flags) {
  // The list of pages the object has serves two ends: it gives the mode of the wanted page, and it
  // shows whether the object has that page at all.
  DTBPAGE pages{};
  uint32_t status = EntGetPages(view, &id, &pages);
  if (status != SVC_OK) return status;
  // The count is cut to the size of the arrays in DTBPAGE, so the loop stays inside ids and modes
  // whatever count comes back.
  const uint32_t count = pages.count < DTB_PAGES ? pages.count : DTB_PAGES;
  for (uint32_t i = 0; i < count; ++i) {
    if (pages.ids[i] == pageId) {
      *flags = pages.modes[i];
      return SVC_OK;
    }
  }
  // The object has no such page. The caller's flags are left as they were, and
  // PrvDtb_GetPropertyPage stops before it allocates or reads.
  return DTB_SCRIPT_NO_PROPERTY;
}

// The bytes a row reads or writes, and whether writing them changes the object record.
uint32_t RowData(DTB_SCRIPT_OBJ* obj, const PropRow& row, bool forChange, uint8_t** data) {
  // Page 0 means a struct inside the object itself, so a read needs no catalog call and yields
  // what the object holds now.
  if (row.page == 0) {
    if (row.instance) {
      // The instance record has no path for change. Its rows in kPropMap are all read-only and are
      // turned away earlier by PrvDtb_PutRowProperty; this catches a row that lacks the flag.
      if (forChange) return DTB_SCRIPT_READ_ONLY_PAGE;
      *data = reinterpret_cast<uint8_t*>(&obj->instance);
      return SVC_OK;
    }
    if (forChange) {
      // The lock comes before the mark: if it is refused, the record is not flagged as modified
      // and the caller gets no pointer to write through.
      const uint32_t status = PrvDtb_ObjLock(obj);
      if (status != SVC_OK) return status;
      obj->recordModified = 1;
    }
    *data = reinterpret_cast<uint8_t*>(&obj->record);
    return SVC_OK;
  }
  DTB_SCRIPT_PAGE* page = nullptr;
  // Both calls return the cached page itself, so bytes written through the pointer land in the
  // cache. The pointer is good until PrvDtb_FreePages runs.
  const uint32_t status = forChange ? PrvDtb_UpdatePropertyPage(obj, row.page, row.size, &page)
                                    : PrvDtb_GetPropertyPage(obj, row.page, row.size, &page);
  if (status == SVC_OK) *data = page->Data();
  return status;
}

// Records hold their words in host order and pages in the catalog's little-endian order, which
// on this host is the same.
uint32_t GetWord(const uint8_t* at) {
  // Access goes through bytes because a page word may lie at an odd address: the one of id 125 is
  // at offset 765.
  return bytes::GetU32(at);
}

void PutWord(uint8_t* at, uint32_t value) {
  bytes::PutU32(at, value);
}

// Copies a text field that may fill its space without a terminator. The target needs size bytes,
// and size must be at least 1. A 255-byte field with a zero at index 5 gives 5 characters; one
// with no zero gives its first 254 and a terminator.
void CopyText(char* to, const uint8_t* from, uint32_t size) {
  const void* end = std::memchr(from, '\0', size);
  const size_t length =
      end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - from) : size - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

uint32_t ReadField(const PropRow& row, const uint8_t* field, _tagVariant* value) {
  // For text kinds the variant comes in with a pointer to the caller's buffer, which is filled in
  // place; the const is cast away for that. The function gets no buffer size, so the buffer must
  // suit the longest text of the property.
  char* text = const_cast<char*>(value->value.text);
  switch (row.kind) {
    case KIND_NUMBER:
      // Only the number case sets the type. The text cases leave it as the caller set it.
      value->type = SVC_VT_NUMBER;
      value->value.u32 = GetWord(field);
      return SVC_OK;
    case KIND_ID: {
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      SVC_GUID id{};
      std::memcpy(id.data, field, kIdBytes);
      // Here %g takes a pointer to an id and not a floating-point number as in the standard
      // printf.
      SUP_IGNORE_STATUS(Txtsnprintf(text, kIdTextBytes, "%g", &id));
      return SVC_OK;
    }
    case KIND_MAPPED: {
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      const char* mapped = "";
      // The lookup can fail when the word holds a value without a text in the map. The status then
      // goes to the caller and the buffer is left untouched.
      const uint32_t status = SeMapToString(GetWord(field), row.map, &mapped);
      if (status != SVC_OK) return status;
      std::memcpy(text, mapped, std::strlen(mapped) + 1);
      return SVC_OK;
    }
    case KIND_SCRAMBLED:
      // A passphrase is never read back, not even scrambled, which undoes at once.
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      // The result is an empty text with SVC_OK, so a script cannot tell from it whether a
      // passphrase is set.
      text[0] = '\0';
      return SVC_OK;
    case KIND_HINT:
      // A hint is there to be read: it goes back plain.
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      PrvDtb_GetScrambled(field, DTB_PROP_HINT_BYTES, text);
      return SVC_OK;
    default:
      if (text == nullptr) return SVC_BAD_ARGUMENT;
      // Here the kind is the byte size of the field, 255 or 256 in kPropMap.
      CopyText(text, field, row.kind);
      return SVC_OK;
  }
}

// Checks the value against the field before the row's data is taken for change, so that a
// refused value changes nothing: not the cache, not the lock.
uint32_t CheckValue(const PropRow& row, const _tagVariant& value) {
  if (row.kind == KIND_NUMBER) return SVC_OK;
  if (value.type != SVC_VT_PUTF8 || value.value.text == nullptr) return SVC_BAD_ARGUMENT;
  const size_t length = std::strlen(value.value.text);
  switch (row.kind) {
    case KIND_ID: {
      SVC_GUID id{};
      // The parsed id is dropped, since this call is only a test. WriteField parses the text again
      // once the data may be changed.
      return SvcParseGuid(value.value.text, &id);
    }
    case KIND_MAPPED: {
      uint32_t word = 0;
      // The word is a scratch value: what counts is whether the map knows the text. WriteField
      // repeats the lookup on the real word.
      return SeMapFromString(value.value.text, row.map, &word);
    }
    case KIND_SCRAMBLED:
    case KIND_HINT:
      // The size must come from the same PrvDtb_FieldBytes call that WriteField uses, or a text
      // could pass here and be refused after the page is marked modified.
      return PrvDtb_ScrambledFits(value.value.text, PrvDtb_FieldBytes(row.kind));
    default:
      // The terminator must fit too: a 256-byte field takes 255 characters and refuses 256.
      // WriteField copies text without a test of its own and relies on this one.
      return length + 1 <= row.kind ? SVC_OK : uint32_t{SVC_BAD_ARGUMENT};
  }
}

uint32_t WriteField(const PropRow& row, uint8_t* field, const _tagVariant& value) {
  switch (row.kind) {
    case KIND_NUMBER:
      PutWord(field, value.value.u32);
      return SVC_OK;
    case KIND_ID: {
      SVC_GUID id{};
      const uint32_t status = SvcParseGuid(value.value.text, &id);
      // The field is written only after the whole text has parsed, so a bad id leaves the old one
      // in place.
      if (status == SVC_OK) std::memcpy(field, id.data, kIdBytes);
      return status;
    }
    case KIND_MAPPED: {
      // The lookup starts from the current word, not from zero as in CheckValue, because other
      // settings live in the same word. At offset 0 of page 0x10208 the write mode uses 0x3, the
      // verify mode 0xC and the backup mode 0x1C00: 0x805 is "appendFirst", "full" verify and
      // "differential" together.
      uint32_t word = GetWord(field);
      const uint32_t status = SeMapFromString(value.value.text, row.map, &word);
      if (status == SVC_OK) PutWord(field, word);
      return status;
    }
    case KIND_SCRAMBLED:
    case KIND_HINT:
      return PrvDtb_PutScrambled(field, PrvDtb_FieldBytes(row.kind), value.value.text);
    default: {
      // The whole field is cleared first, so that no tail of a longer old text stays behind the
      // new one. CheckValue has kept the text shorter than the field, so at least one zero remains
      // as terminator.
      std::memset(field, 0, row.kind);
      std::memcpy(field, value.value.text, std::strlen(value.value.text));
      return SVC_OK;
    }
  }
}

}  // namespace

_tagSCR_MEMBER* PrvDtb_ObjPropertyMembers(void) {
  // The caller gets the static array itself, not a copy, so a change made through the pointer is
  // seen by later callers.
  return g_propMembers;
}

// Drops the whole cache, including pages marked modified, without writing them; they must be
// stored before this call. Page pointers handed out earlier are dead afterwards. An empty list is
// fine, and the list ends as null, so a second call does nothing.
void PrvDtb_FreePages(DTB_SCRIPT_OBJ* obj) {
  while (obj->pages != nullptr) {
    // The link lies in the block about to be released, so it is read first.
    DTB_SCRIPT_PAGE* next = obj->pages->next;
    // Pages can hold passphrases, and these are scrambled in a form that can be undone, so the
    // bytes are cleared before the memory goes back.
    PrvWipeSecret(obj->pages->Data(), obj->pages->size);
    SUP_IGNORE_STATUS(SvcReleaseMemory(obj->pages));
    obj->pages = next;
  }
}

// Converts an options page in place, from the stored list form to the form the cache keeps. The
// bytes go through a local struct and are put back only on success, so a failed mapping leaves the
// page as it was.
uint32_t PrvDtb_OptionsToBits(uint8_t* page) {
  _tagDTBPRP_DEV_OPTIONS options{};
  DtbGetDevOptions(page, &options);
  const uint32_t status = EntMapOptionsListToOptions(&options);
  if (status == SVC_OK) DtbPutDevOptions(options, page);
  return status;
}

// The reverse of PrvDtb_OptionsToBits, used to get a page ready for storing. The result goes to a
// separate buffer, so the cached page keeps the form that the rows read. It needs a view, which
// the other direction does not.
uint32_t PrvDtb_OptionsToList(SVC_HANDLE view, const uint8_t* page, uint8_t* stored) {
  _tagDTBPRP_DEV_OPTIONS options{};
  DtbGetDevOptions(page, &options);
  const uint32_t status = EntMapOptionsToOptionsList(view, &options);
  if (status == SVC_OK) DtbPutDevOptions(options, stored);
  return status;
}

uint32_t PrvDtb_GetPropertyPage(DTB_SCRIPT_OBJ* obj, uint32_t pageId, uint32_t size,
                                DTB_SCRIPT_PAGE** page) {
  // A cached page is found by its id alone and the size is not compared. A caller that asked for
  // more bytes than the first one did would get a block that is too short, hence the rule that the
  // rows of a page agree on its size.
  for (DTB_SCRIPT_PAGE* cached = obj->pages; cached != nullptr; cached = cached->next) {
    if (cached->id == pageId) {
      *page = cached;
      return SVC_OK;
    }
  }
  SVC_HANDLE view = 0;
  uint32_t status = PrvDtb_ObjView(obj, &view);
  uint32_t flags = 0;
  // This runs before the allocation, so a page the object does not have costs no memory, and the
  // mode is at hand when the page is cached.
  if (status == SVC_OK) status = PageFlags(view, obj->objectId, pageId, &flags);
  void* block = nullptr;
  // Header and page bytes share one block: Data() gives the part behind the header, and one
  // release frees both.
  if (status == SVC_OK)
    status = SvcAllocateMemory(sizeof(DTB_SCRIPT_PAGE) + size, 0, kPageTag, &block);
  if (status != SVC_OK) return status;
  auto* made = static_cast<DTB_SCRIPT_PAGE*>(block);
  *made = {};
  // Bytes that the catalog does not fill are read as zero, not as leftovers of the heap.
  std::memset(made->Data(), 0, size);
  status = EntGetProperty(view, &obj->objectId, pageId, size, 0, made->Data());
  // The rows for this page read its words as bits, so the list form is converted once, before the
  // page enters the cache. The size test matters because the conversion handles a full
  // _tagDTBPRP_DEV_OPTIONS.
  if (status == SVC_OK && pageId == DTB_DEVICE_OPTIONS_PAGE &&
      size == sizeof(_tagDTBPRP_DEV_OPTIONS))
    status = PrvDtb_OptionsToBits(made->Data());
  if (status != SVC_OK) {
    // The page is not linked yet, so releasing it is enough, and a page that could not be read is
    // tried again at the next request.
    SUP_IGNORE_STATUS(SvcReleaseMemory(made));
    return status;
  }
  made->id = pageId;
  made->size = size;
  made->flags = flags;
  // Linked in at the head, and only after the read and the conversion have succeeded, so the list
  // holds complete pages only.
  made->next = obj->pages;
  obj->pages = made;
  *page = made;
  return SVC_OK;
}

uint32_t PrvDtb_UpdatePropertyPage(DTB_SCRIPT_OBJ* obj, uint32_t pageId, uint32_t size,
                                   DTB_SCRIPT_PAGE** page) {
  // The lock is taken before the page is fetched, so a page not yet in the cache is read while the
  // object is already locked. A page cached by an earlier read is used as it is.
  uint32_t status = PrvDtb_ObjLock(obj);
  DTB_SCRIPT_PAGE* got = nullptr;
  if (status == SVC_OK) status = PrvDtb_GetPropertyPage(obj, pageId, size, &got);
  if (status != SVC_OK) return status;
  // A refused page stays cached and readable; it is not marked, and the caller gets no pointer.
  if (got->flags & kReadOnlyPage) return DTB_SCRIPT_READ_ONLY_PAGE;
  // The mark is set before the caller has written anything, so use PrvDtb_GetPropertyPage when the
  // bytes are only to be read.
  got->modified = 1;
  *page = got;
  return SVC_OK;
}

uint32_t PrvDtb_ScrambledFits(const char* text, uint32_t size) {
  // Two letters a byte and the terminator: a secret cut to fit would be another secret.
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  // With a size of 128, 63 characters need 127 bytes and fit, while 64 would need 129 and are
  // refused. An empty text needs one byte.
  return 2 * std::strlen(text) + 1 <= size ? SVC_OK : uint32_t{SVC_BAD_ARGUMENT};
}

uint32_t PrvDtb_PutScrambled(uint8_t* field, uint32_t size, const char* text) {
  uint32_t status = PrvDtb_ScrambledFits(text, size);
  if (status != SVC_OK) return status;
  char letters[DTB_SCRAMBLED_MAX_BYTES] = {};
  // This guards the local buffer, since SvcEncrypt2 is told that it may use size bytes of it.
  if (size > sizeof letters) return SVC_BAD_ARGUMENT;
  // The letters are built in a local buffer first, so a failure leaves the old secret in the
  // field. On success the full size is copied, which also overwrites what was left of a longer
  // one.
  status = SvcEncrypt2(letters, text, size);
  if (status == SVC_OK) std::memcpy(field, letters, size);
  // Reached on success and on failure alike, as the letters can be turned back into the secret.
  PrvWipeSecret(letters, sizeof letters);
  return status;
}

void PrvDtb_GetScrambled(const uint8_t* field, uint32_t size, char* text) {
  // The field came from the catalog: its letters end inside it whatever it holds.
  char letters[DTB_SCRAMBLED_MAX_BYTES + 1] = {};
  // The copy is cut to the buffer less one byte. That last byte stays zero from the initializer
  // and ends the letters even when the field has no terminator.
  const uint32_t length = size < DTB_SCRAMBLED_MAX_BYTES ? size : DTB_SCRAMBLED_MAX_BYTES;
  std::memcpy(letters, field, length);
  char plain[DTB_SCRAMBLED_MAX_BYTES / 2 + 1] = {};
  // Letters that cannot be undone give an empty text and no error, as the function returns no
  // status.
  if (SvcDecrypt2(plain, letters, sizeof plain) != SVC_OK) plain[0] = '\0';
  // The caller's buffer must hold up to DTB_SCRAMBLED_MAX_BYTES / 2 + 1 bytes. The plain text
  // lives on there, and wiping it is up to the caller; the two locals are wiped below.
  std::memcpy(text, plain, std::strlen(plain) + 1);
  PrvWipeSecret(plain, sizeof plain);
  PrvWipeSecret(letters, sizeof letters);
}

uint32_t PrvDtb_GetRowProperty(DTB_SCRIPT_OBJ* obj, const DTB_PROP_TABLE& table,
                               _tagVariant* variants) {
  const PropRow* row = FindRow(table, variants[1].value.u32);
  if (row == nullptr) return DTB_SCRIPT_NO_PROPERTY;
  uint8_t* data = nullptr;
  const uint32_t status = RowData(obj, *row, false, &data);
  // The offset is added only after RowData has succeeded, because data is still null on failure.
  return status != SVC_OK ? status : ReadField(*row, data + row->offset, &variants[2]);
}

uint32_t PrvDtb_PutRowProperty(DTB_SCRIPT_OBJ* obj, const DTB_PROP_TABLE& table,
                               _tagVariant* variants) {
  const PropRow* row = FindRow(table, variants[1].value.u32);
  if (row == nullptr) return DTB_SCRIPT_NO_PROPERTY;
  // A read-only row gives SVC_NOT_HANDLED, while a page the catalog marks read-only gives
  // DTB_SCRIPT_READ_ONLY_PAGE from RowData, so a caller can tell the two apart.
  if (row->readOnly) return SVC_NOT_HANDLED;
  uint32_t status = CheckValue(*row, variants[2]);
  uint8_t* data = nullptr;
  // From here on the object is locked and its record or page marked as modified, which is why the
  // value had to pass CheckValue first.
  if (status == SVC_OK) status = RowData(obj, *row, true, &data);
  return status != SVC_OK ? status : WriteField(*row, data + row->offset, variants[2]);
}

const DTB_PROP_TABLE& PrvDtb_ObjPropertyTable(void) {
  // The table is static, so the returned reference stays valid, and its count follows from the
  // array, so a new row in kPropMap needs no change here.
  static constexpr DTB_PROP_TABLE kTable = {kPropMap, sizeof kPropMap / sizeof kPropMap[0]};
  return kTable;
}
