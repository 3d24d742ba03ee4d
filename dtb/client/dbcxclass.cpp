// The class registry and the built-in class table: one descriptor per class id, linked into a
// tree so that each class runs its own slot where it has one and its nearest ancestor's
// otherwise, and the maps for class ids, attributes, name spaces and names of older catalogs.
//
// There is no lock: registration and the adjustments run while the kernel and the catalog
// service start, on one thread, before any request; afterwards the registry is only read.
#include <cstring>
#include <iterator>

#include "dbcxclass_int.h"
#include "dbcxcol_int.h"
#include "dbcxrender_int.h"
#include "dbcxrjob_int.h"
#include "dbcxrmedia_int.h"
#include "dbcxrtask_int.h"
#include "dtb/class.h"
#include "sup/convert.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/utf8.h"

namespace {

// Keeps a table of descriptor pointers indexed by class id, which the lookups, the parent check
// and the inheritance step all read. At start PrvInitClientClasses turns the constant rows into
// descriptors, registers them, sets the client slots and lets EntAdjustClasses resolve bases and
// child lists; each step reads what the one before it left, so the order matters. A class
// registered later gets its inherited slots and its place in the child lists only from another
// EntAdjustClasses. Slots are copied down from the base, so a caller needs just the one
// descriptor. The mapping functions at the end do not touch the registry.
struct ClassRow {
  uint32_t classId;
  uint32_t baseClassId;
  uint32_t flags;
  uint32_t nameTextId;
  uint32_t parentClassIds[11];
};

// The built-in classes in their order of registration; the tool tip and description texts are
// the two messages after the name.
constexpr ClassRow kBuiltInClass[] = {
    {0x101, 0, 0x3, 0x2803BA, {}},                           // Obj_Pur_Root
    {0x102, 0x101, 0x3, 0x2803BD, {}},                       // Obj_Pur_Virtual
    {0x103, 0x102, 0x7, 0x2803C0, {}},                       // Cnt_Pur_Virtual
    {0x104, 0x101, 0x3, 0x2803C3, {}},                       // Obj_Pur_Storage
    {0x105, 0x104, 0x7, 0x2803C6, {}},                       // Cnt_Pur_Storage
    {0x106, 0x102, 0x3, 0x2803C9, {}},                       // Obj_Pur_Task
    {0x108, 0x106, 0x3, 0x2803D2, {}},                       // Obj_Pur_Job
    {0x109, 0x108, 0x3, 0x2803D5, {}},                       // Obj_Pur_BVR_Job
    {0x10A, 0x108, 0x3, 0x2803D8, {}},                       // Obj_Pur_Media_Job
    {0x10C, 0x10A, 0x20043, 0x2803DB, {}},                   // Obj_Pur_MediaTest_Job
    {0x10D, 0x102, 0x3, 0x2803DE, {}},                       // Obj_Pur_Driver
    {0x111, 0x10D, 0x3, 0x2803E1, {}},                       // Obj_Pur_Element
    {0x10F, 0x10D, 0x3, 0x2803E7, {}},                       // Obj_Pur_Element_Drv
    {0x10E, 0x102, 0x3, 0x2803E4, {}},                       // Obj_Pur_Element_Str
    {0x110, 0x10D, 0x7, 0x2803EA, {}},                       // Cnt_Pur_Element_Ldr
    {0x180, 0x102, 0x1E26, 0x2803ED, {}},                    // Cnt_Root
    {0x200, 0x103, 0x1F26, 0x2803F0, {0x180}},               // Cnt_Template
    {0x210, 0x102, 0x1E26, 0x2803F3, {0x180}},               // Cnt_Task
    {0x211, 0x106, 0xE22, 0x2803F6, {0x210}},                // Obj_Task
    {0x230, 0x102, 0x1E26, 0x280402, {0x180}},               // Cnt_Control
    {0x231, 0x102, 0x22, 0x280405, {0x230}},                 // Obj_Control
    {0x232, 0x102, 0x22, 0x2803FF, {0x230}},                 // Obj_Inventory
    {0x240, 0x102, 0x26, 0x280408, {0x240, 0x250, 0x260}},   // Cnt_ElementFolder
    {0x250, 0x110, 0xC26, 0x28040B, {0x405}},                // Cnt_ElementPhyLoader
    {0x251, 0x10F, 0xC22, 0x280411, {0x405, 0x250, 0x240}},  // Obj_ElementPhyTape
    {0x256, 0x10F, 0xC22, 0x28040E, {0x405}},                // Obj_ElementPhyRemovable
    {0x252, 0x10F, 0xC22, 0x280414, {0x405, 0x250, 0x240}},  // Obj_ElementPhyOptical
    {0x253, 0x10E, 0xC22, 0x280417, {0x250, 0x240}},         // Obj_ElementPhyStr
    {0x254, 0x10E, 0xC22, 0x28041A, {0x250, 0x240}},         // Obj_ElementPhyIEP
    {0x255, 0x10E, 0xC22, 0x28041D, {0x250, 0x240}},         // Obj_ElementPhyIES
    {0x260, 0x110, 0xC06, 0x280420, {0x405}},                // Cnt_ElementVirLoader
    {0x261, 0x10F, 0xC22, 0x280423, {0x405, 0x260, 0x240}},  // Obj_ElementVirTape
    {0x262, 0x10E, 0xC22, 0x280426, {0x260, 0x240}},         // Obj_ElementVirStr
    {0x263, 0x10E, 0xC22, 0x280429, {0x260, 0x240}},         // Obj_ElementVirIEP
    {0x264, 0x10E, 0xC22, 0x28042C, {0x260, 0x240}},         // Obj_ElementVirIES
    {0x270, 0x103, 0x1E26, 0x28042F, {0x180}},               // Cnt_Security
    {0x271, 0x102, 0xC02, 0x280432, {0x270}},                // Obj_User
    {0x272, 0x102, 0x402, 0x280435, {0x270}},                // Obj_Group
    {0x290, 0x102, 0x1E26, 0x28043E, {0x180}},               // Cnt_Printers
    {0x291, 0x102, 0x602, 0x28044D, {0x290}},                // Obj_Printer
    {0x2A0, 0x102, 0x26, 0x280447, {0x301, 0x302, 0x2A0}},   // Cnt_Scripts
    {0x2A1, 0x102, 0x22, 0x28044A, {0x2A0, 0x301, 0x302}},   // Obj_Script
    {0x2A2, 0x102, 0x1E26, 0x280441, {0x180}},               // Cnt_Reports
    {0x2A3, 0x2A1, 0x22, 0x280444, {0x2A2, 0x301, 0x302}},   // Obj_Report
    {0x300, 0x103, 0x1E26, 0x280450, {0x180}},               // Cnt_Home
    {0x301, 0x103, 0x406, 0x280453, {0x300}},                // Cnt_User
    {0x302, 0x103, 0x406, 0x280456, {0x300}},                // Cnt_Group
    {0x320,
     0x103,
     0x6,
     0x280471,
     {0x301, 0x302, 0x360, 0x320, 0x340, 0x350, 0x351, 0x35D, 0x35E}},  // Cnt_JobMedia
    {0x321, 0x320, 0x40E26, 0x280474, {0x301}},                         // Cnt_ActionMedia
    {0x330, 0x108, 0x2, 0x280477, {0x320, 0x360, 0x301, 0x302}},        // Obj_JobOfJobs
    {0x340, 0x109, 0x6, 0x28047A, {0x320, 0x360, 0x301, 0x302}},        // Obj_JobBackup
    {0x342, 0x109, 0x2, 0x280480, {0x320, 0x360, 0x301, 0x302}},        // Obj_JobVerify
    {0x341, 0x109, 0x2, 0x28047D, {0x320, 0x360, 0x301, 0x302}},        // Obj_JobRestore
    {0x350, 0x10A, 0x20046, 0x280483, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobFormat
    {0x35F, 0x10A, 0x20042, 0x28049B, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobRetension
    {0x351, 0x10A, 0x20046, 0x280486, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobImport
    {0x352, 0x10A, 0x20042, 0x280489, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobErase
    {0x353, 0x10A, 0x20042, 0x28048C, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobSort
    {0x354, 0x10A, 0x20042, 0x28048F, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobEject
    {0x355, 0x10A, 0x20042, 0x280492, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobMove
    {0x356, 0x10A, 0x20042, 0x2804A4, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobInsert
    {0x357, 0x10A, 0x20042, 0x2804A7, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobRemove
    {0x358, 0x10A, 0x20042, 0x2804AA, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobClean
    {0x359, 0x10A, 0x20042, 0x2804AD, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobIdentify
    {0x35A, 0x10A, 0x20042, 0x2804B0, {0x320, 0x360, 0x301, 0x302}},    // Obj_JobRestoreDtb
    {0x35B, 0x10C, 0x6, 0x280495, {0x320, 0x360, 0x301, 0x302}},        // Obj_JobDeviceTest
    {0x35C, 0x10C, 0x2, 0x280498, {0x320, 0x360, 0x301, 0x302}},        // Obj_JobLoaderTest
    {0x35D,
     0x108,
     0x6,
     0x28049E,
     {0x320, 0x360, 0x301, 0x302, 0x361, 0x340, 0x360}},  // Obj_JobCopy
    {0x35E, 0x35D, 0xC22, 0x2804A1, {0x361}},             // Obj_JobVldCopy
    {0x360,
     0x103,
     0x26,
     0x2804B3,
     {0x301, 0x302, 0x320, 0x321, 0x360, 0x340, 0x350, 0x351, 0x35D, 0x35E}},  // Cnt_Media
    {0x361,
     0x103,
     0x826,
     0x2804B6,
     {0x301, 0x302, 0x360, 0x321, 0x320, 0x361, 0x340, 0x350, 0x351, 0x35D, 0x35E}},  // Obj_Media
    {0x310, 0x103, 0x6, 0x28045C, {0x301}},                                           // Cnt_Profile
    {0x311, 0x103, 0x6, 0x28045F, {0x310}},                                 // Cnt_ChrProfile
    {0x312, 0x103, 0x6, 0x280462, {0x311, 0x312}},                          // Cnt_SubMenu
    {0x318, 0x103, 0x6, 0x280465, {0x310}},                                 // Cnt_GuiProfile
    {0x319, 0x103, 0x40006, 0x280468, {0x318}},                             // Cnt_Bar
    {0x31A, 0x103, 0x106, 0x28046B, {0x319, 0x31A}},                        // Cnt_Band
    {0x31B, 0x103, 0x106, 0x28046E, {0x319, 0x31A, 0x31B}},                 // Cnt_SubBand
    {0x308, 0x102, 0x2, 0x280459, {0x311, 0x312, 0x31A, 0x31B, 0x319}},     // Obj_Command
    {0x401, 0x102, 0x1E26, 0x2804B9, {0x180}},                              // Cnt_Network
    {0x402, 0x103, 0x804, 0x2804BC, {0x401, 0x402}},                        // Cnt_Workgroup
    {0x403, 0x10D, 0x824, 0x2804BF, {0x401, 0x402}},                        // Cnt_MachineDriver
    {0x404, 0x102, 0xE26, 0x2804C2, {0x403}},                               // Cnt_Services
    {0x405, 0x102, 0x40E26, 0x2804C5, {0x403}},                             // Cnt_Devices
    {0x406, 0x102, 0xE26, 0x2804C8, {0x403}},                               // Cnt_Disks
    {0x408, 0x102, 0xE26, 0x2804CB, {0x403}},                               // Cnt_System
    {0x501, 0x10D, 0xE22, 0x2804D1, {0x408}},                               // Obj_DatastreamDriver
    {0x502, 0x10D, 0xE22, 0x2804D7, {0x408}},                               // Obj_ControllerDriver
    {0x504, 0x10D, 0xE22, 0x2804DD, {0x408}},                               // Obj_LtfDriver
    {0x500, 0x10D, 0xE22, 0x2804CE, {0x408}},                               // Obj_ServiceDriver
    {0x505, 0x10D, 0xE22, 0x2804E0, {0x408}},                               // Obj_CompressionDriver
    {0x506, 0x10D, 0xE22, 0x2804E3, {0x408}},                               // Obj_EncryptionDriver
    {0x503, 0x10D, 0xE22, 0x2804DA, {0x406}},                               // Obj_DiskDriver
    {0x508, 0x10D, 0xE22, 0x2804E6, {0x408}},                               // Obj_UnknownDriver
    {0x600, 0x105, 0xE24, 0x2804EC, {0x403}},                               // Cnt_FileSystem
    {0x601, 0x105, 0x2E24, 0x280504, {0x600}},                              // Cnt_Volume
    {0x602, 0x105, 0x2824, 0x280507, {0x600, 0x601, 0x602, 0x706, 0x604}},  // Cnt_Directory
    {0x603, 0x104, 0x820, 0x280516, {0x600, 0x601, 0x602, 0x706, 0x604}},   // Obj_File
    {0x607, 0x105, 0x824, 0x280513, {0x600, 0x601, 0x602, 0x706, 0x604}},   // Cnt_Win_Junction
    {0x605, 0x105, 0x824, 0x28050D, {0x600, 0x601, 0x602, 0x706, 0x604}},   // Cnt_Win_Sym_Link
    {0x606, 0x104, 0x820, 0x280510, {0x600, 0x601, 0x602, 0x706, 0x604}},   // Obj_Win_Sym_Link
    {0x604, 0x105, 0x824, 0x28050A, {0x600, 0x601, 0x602, 0x604}},          // Cnt_Win_MtPt
    {0x700, 0x104, 0x820, 0x280519, {0x600, 0x602, 0x706}},                 // Obj_Unx_Chr_Special
    {0x701, 0x104, 0x820, 0x28051C, {0x600, 0x602, 0x706}},                 // Obj_Unx_Blk_Special
    {0x702, 0x104, 0x820, 0x28051F, {0x600, 0x602, 0x706}},                 // Obj_Unx_Fifo
    {0x703, 0x104, 0x820, 0x280522, {0x600, 0x602, 0x706}},                 // Obj_Unx_Sym_Link
    {0x705, 0x104, 0x820, 0x280525, {0x600, 0x602, 0x706}},                 // Obj_Unx_Socket
    {0x706, 0x105, 0x824, 0x280528, {0x600, 0x602, 0x706}},                 // Obj_Unx_Mount
    {0x621, 0x105, 0xC24, 0x28052B, {0x403}},                               // Cnt_Msql
    {0x622, 0x105, 0x4C24, 0x28052E, {0x621}},                              // Cnt_SqlInstance
    {0x623, 0x104, 0x4820, 0x280531, {0x622}},                              // Obj_SqlDatabase
    {0x624, 0x105, 0xC24, 0x280534, {0x403}},                               // Cnt_Wmsde
    {0x625, 0x105, 0x4C24, 0x280537, {0x624}},                              // Cnt_WmsdeInstance
    {0x626, 0x104, 0x4820, 0x28053A, {0x625}},                              // Obj_WmsdeDatabase
    {0x749, 0x104, 0xC24, 0x28053D, {0x403}},                               // Cnt_Nds
    {0x631, 0x105, 0xC24, 0x280540, {0x403}},                               // Cnt_Ora
    {0x632, 0x105, 0x4C24, 0x280543, {0x631}},                              // Cnt_OraInstance
    {0x633, 0x104, 0x4C20, 0x280546, {0x632}},                              // Obj_OraTablespace
    {0x634, 0x104, 0x4C20, 0x280549, {0x632}},                              // Obj_OraArchiveLog
    {0x635, 0x104, 0x4C20, 0x28054C, {0x632}},                              // Obj_OraControlFile
    {0x660, 0x105, 0xC24, 0x28055E, {0x403, 0x660}},                        // Cnt_Test_DataSet
    {0x661, 0x104, 0xC20, 0x280561, {0x660}},                               // Obj_Test_DataSet
    {0x641, 0x105, 0xC24, 0x280564, {0x403}},                               // Cnt_Mex2
    {0x642, 0x105, 0xC24, 0x28056D, {0x641}},                               // Cnt_Mex2StorageGroup
    {0x643, 0x104, 0x4C20, 0x280567, {0x641}},         // Obj_Mex2StorageGroupObject
    {0x646, 0x104, 0x4C20, 0x28056A, {0x641}},         // Obj_Mex2MtaStack
    {0x644, 0x104, 0xC20, 0x280570, {0x642}},          // Obj_Mex2InfoStore
    {0x647, 0x104, 0xC20, 0x280573, {0x642}},          // Obj_Mex2KeyService
    {0x645, 0x104, 0xC20, 0x280576, {0x642}},          // Obj_Mex2SiteReplication
    {0x651, 0x105, 0xC24, 0x280579, {0x403}},          // Cnt_Mexc
    {0x652, 0x104, 0x4C20, 0x28057C, {0x651}},         // Obj_MexcInfoStore
    {0x653, 0x104, 0x4C20, 0x28057F, {0x651}},         // Obj_MexcDirStore
    {0x670, 0x105, 0x4E24, 0x280582, {0x403}},         // Cnt_Database
    {0x680, 0x105, 0xC24, 0x28054F, {0x403}},          // Cnt_Raw
    {0x681, 0x105, 0xC24, 0x280552, {0x680}},          // Cnt_RawDisk
    {0x682, 0x105, 0xC24, 0x280558, {0x681, 0x682}},   // Cnt_ExRawPartition
    {0x683, 0x105, 0xC20, 0x28055B, {0x682}},          // Obj_ExRawPartition
    {0x684, 0x105, 0xC20, 0x280555, {0x681}},          // Obj_RawPartition
    {0x710, 0x105, 0xC24, 0x280585, {0x403}},          // Cnt_SystemState
    {0x716, 0x105, 0x8E24, 0x280588, {0x403, 0x716}},  // Cnt_VssAgentManager
    {0x717, 0x105, 0x8A20, 0x28058B, {0x716, 0x403}},  // Obj_VssAgentManager
    {0x714, 0x105, 0xC20, 0x28058E, {0x710}},          // Obj_BootSfp
    {0x73C, 0x105, 0xE20, 0x2805B2, {0x710}},          // Obj_ContentIndex
    {0x738, 0x105, 0xC20, 0x2805AF, {0x710}},          // Obj_Dhcp
    {0x734, 0x105, 0xC20, 0x2805AC, {0x710}},          // Obj_Eventlog
    {0x730, 0x105, 0xC20, 0x2805A9, {0x710}},          // Obj_Termserv
    {0x72C, 0x105, 0xC20, 0x2805A6, {0x710}},          // Obj_Rsm
    {0x748, 0x105, 0xC20, 0x2805A3, {0x710}},          // Obj_WinNtRegistry
    {0x744, 0x105, 0xC20, 0x2805A0, {0x710}},          // Obj_Win9xRegistry
    {0x728, 0x105, 0xC20, 0x28059D, {0x710}},          // Obj_Com
    {0x724, 0x105, 0xC20, 0x28059A, {0x710}},          // Obj_Cluster
    {0x720, 0x105, 0xC20, 0x280597, {0x710}},          // Obj_CertServ
    {0x71C, 0x105, 0xC20, 0x280594, {0x710}},          // Obj_Sysvol
    {0x718, 0x105, 0xC20, 0x280591, {0x710}},          // Obj_Actdir
    {0x740, 0x105, 0xC20, 0x2805B5, {0x710}},          // Obj_Wmi
};
// Taken from the table, so that a new row also enlarges gBuiltIn and is registered by the start
// loop.
constexpr uint32_t kBuiltInCount = std::size(kBuiltInClass);

// One step from an old class id to its present one.
struct ClassPair {
  uint32_t oldId;
  uint32_t newId;
};

// Old and new ids share the same number range, so an id must be mapped exactly once: 0x201 becomes
// 0x401, and mapping that result again would give 0x602. Several old ids may lead to one new id,
// as 0x203 and 0x204 both lead to 0x320, so the map cannot be reversed.
constexpr ClassPair kClassMap[] = {
    {0x100, 0x180}, {0x200, 0x300}, {0x201, 0x401}, {0x202, 0x270}, {0x203, 0x320}, {0x204, 0x320},
    {0x205, 0x301}, {0x500, 0x361}, {0x501, 0x340}, {0x502, 0x341}, {0x503, 0x342}, {0x403, 0x271},
    {0x404, 0x272}, {0x30B, 0x403}, {0x400, 0x601}, {0x401, 0x602}, {0x402, 0x603}, {0x41C, 0x603},
    {0x41D, 0x602}, {0x41E, 0x604}, {0x425, 0x602}, {0x426, 0x603}, {0x427, 0x602}, {0x428, 0x602},
    {0x429, 0x602}, {0x430, 0x602}, {0x414, 0x621}, {0x52A, 0x622}, {0x514, 0x623}, {0x515, 0x651},
    {0x516, 0x653}, {0x517, 0x652}, {0x518, 0x641}, {0x519, 0x647}, {0x520, 0x645}, {0x521, 0x644},
    {0x522, 0x642}, {0x523, 0x643}, {0x524, 0x646}, {0x525, 0x633}, {0x526, 0x631}, {0x527, 0x632},
    {0x528, 0x634}, {0x529, 0x635},
};
// Adding or removing a pair means changing this count as well, which catches a pair lost by
// accident.
static_assert(std::size(kClassMap) == 44);

// Plain data, zero before the first kernel start: the descriptors are rebuilt from the table at
// every start, so slots a module filled never outlive it.
_tagDTBCLS gBuiltIn[kBuiltInCount];
// Indexed directly by class id, with null for a free id. The entries are the callers' own
// pointers, not copies, so a descriptor has to stay alive and in place until it is deregistered.
_tagDTBCLS* gRegistry[DTB_CLASS_IDS];

// Value initialisation leaves the operation slots, the base pointer and the child list empty, and
// the later steps rely on that: LinkClass fills only null slots and follows only null base
// pointers.
_tagDTBCLS Descriptor(const ClassRow& row) {
  _tagDTBCLS descriptor{};
  descriptor.flags = row.flags;
  descriptor.baseClassId = row.baseClassId;
  descriptor.classId = row.classId;
  descriptor.nameTextId = row.nameTextId;
  // Each class owns three consecutive text ids. Class 0x101 has its name at 0x2803BA, its tool tip
  // at 0x2803BB and its description at 0x2803BC, and the next row starts at 0x2803BD.
  descriptor.toolTipTextId = row.nameTextId + 1;
  descriptor.descriptionTextId = row.nameTextId + 2;
  // Copies all eleven entries; the unused ones are zero, which EntAdjustClasses skips. Class 0x361
  // uses all eleven, so a longer parent list needs larger arrays in both the row and the
  // descriptor.
  std::memcpy(descriptor.parentClassIds, row.parentClassIds, sizeof row.parentClassIds);
  return descriptor;
}

// The client slots of the classes that have their own; the others inherit them when linked.
struct ClientSlots {
  // The class whose descriptor receives the three slots; it must be below DTB_CLASS_IDS, because
  // FillClientSlots uses it as an index unchecked.
  uint32_t classId;
  DTB_CLASS_OPERATION render;
  DTB_CLASS_OPERATION columnData;
  DTB_CLASS_OPERATION infoColumns;
};
// A null in a row means that the class has no operation of its own there and takes its base's. The
// first row gives all three, so a class whose chain of bases ends at that one finds a value for
// each of them.
constexpr ClientSlots kClientSlots[] = {
    {OBJ_PUR_ROOT, PrvRender_OBJ_PUR_ROOT, PrvGetColumnData_OBJ_PUR_ROOT,
     PrvGetInfoColumns_OBJ_PUR_ROOT},
    // Media, devices, machines and storage.
    {OBJ_MEDIA, PrvRender_OBJ_MEDIA, PrvGetColumnData_OBJ_MEDIA, PrvGetInfoColumns_OBJ_MEDIA},
    {OBJ_PUR_DRIVER, PrvRender_OBJ_PUR_DRIVER, PrvGetColumnData_OBJ_PUR_DRIVER,
     PrvGetInfoColumns_OBJ_PUR_DRIVER},
    {OBJ_PUR_ELEMENT_DEV, PrvRender_OBJ_PUR_ELEMENT_DEV, PrvGetColumnData_OBJ_PUR_ELEMENT_DEV,
     PrvGetInfoColumns_OBJ_PUR_ELEMENT_DEV},
    {CNT_PUR_ELEMENT_LDR, PrvRender_CNT_PUR_ELEMENT_LDR, PrvGetColumnData_CNT_PUR_ELEMENT_LDR,
     PrvGetInfoColumns_CNT_PUR_ELEMENT_LDR},
    {OBJ_PUR_ELEMENT, nullptr, PrvGetColumnData_OBJ_PUR_ELEMENT, nullptr},
    {OBJ_PUR_ELEMENT_STR, nullptr, PrvGetColumnData_OBJ_PUR_ELEMENT_STR,
     PrvGetInfoColumns_OBJ_PUR_ELEMENT_STR},
    {CNT_DRV_MACHINE, PrvRender_CNT_DRV_MACHINE, PrvGetColumnData_CNT_DRV_MACHINE,
     PrvGetInfoColumns_CNT_DRV_MACHINE},
    {OBJ_PUR_STORAGE, nullptr, PrvGetColumnData_OBJ_PUR_STORAGE, PrvGetInfoColumns_OBJ_PUR_STORAGE},
    {CNT_VOLUME, nullptr, PrvGetColumnData_CNT_VOLUME, PrvGetInfoColumns_CNT_VOLUME},
    // Tasks and the job families.
    {OBJ_PUR_TASK, PrvRender_OBJ_PUR_TASK, PrvGetColumnData_OBJ_PUR_TASK,
     PrvGetInfoColumns_OBJ_PUR_TASK},
    {OBJ_PUR_BVR_JOB, PrvRender_OBJ_PUR_BVR_JOB, nullptr, nullptr},
    {CNT_JOB_COPY, PrvRender_CNT_JOB_COPY, nullptr, nullptr},
    {OBJ_PUR_ELEMENT_JOB, PrvRender_OBJ_PUR_ELEMENT_JOB, nullptr, nullptr},
    {OBJ_PUR_ELEMTST_JOB, PrvRender_OBJ_PUR_ELEMTST_JOB, nullptr, nullptr},
    {OBJ_JOB_OF_JOBS, PrvRender_OBJ_JOB_OF_JOBS, nullptr, nullptr},
};

// Has to run between registration and linking: it finds the descriptors through the registry, and
// LinkClass would already have filled the empty slots with inherited operations.
void FillClientSlots() {
  for (const ClientSlots& row : kClientSlots) {
    _tagDTBCLS* descriptor = gRegistry[row.classId];
    // An id that nobody registered is passed over, so a row here does not require its class to
    // exist.
    if (descriptor == nullptr) continue;
    // The three slots are assigned without a test, nulls included, so whatever they held before is
    // replaced.
    descriptor->Render = row.render;
    descriptor->GetColumnData = row.columnData;
    descriptor->GetInfoColumns = row.infoColumns;
  }
}

// The slots in inheritance order.
constexpr DTB_CLASS_OPERATION _tagDTBCLS::*kSlots[] = {
    &_tagDTBCLS::Render,           &_tagDTBCLS::GetColumnData,
    &_tagDTBCLS::GetInfoColumns,   &_tagDTBCLS::GetContextInfo,
    &_tagDTBCLS::GetPages,         &_tagDTBCLS::GetProperty,
    &_tagDTBCLS::PutProperty,      &_tagDTBCLS::DeleteProperty,
    &_tagDTBCLS::AddObject,        &_tagDTBCLS::GetObject,
    &_tagDTBCLS::UpdateObject,     &_tagDTBCLS::RenameObject,
    &_tagDTBCLS::DeleteObject,     &_tagDTBCLS::DeleteLink,
    &_tagDTBCLS::ControlObject,    &_tagDTBCLS::MoveObject,
    &_tagDTBCLS::CopyObject,       &_tagDTBCLS::LoadObject,
    &_tagDTBCLS::LockUnlockObject, &_tagDTBCLS::RegisterObject,
    &_tagDTBCLS::DeregisterObject, &_tagDTBCLS::BeginRegistration,
    &_tagDTBCLS::EndRegistration,
};

// Fills a descriptor's empty slots from its base, after making sure that the base has been linked
// itself. Only slots are inherited; flags, text ids and parent lists stay the class's own.
uint32_t LinkClass(_tagDTBCLS* descriptor) {
  // Base id 0 marks the top of a tree: there is nothing to inherit, and baseClass stays null.
  if (descriptor->baseClassId == 0) return SVC_OK;
  // The base id comes from the descriptor and is not checked at registration, so it is tested here
  // before it serves as an index.
  _tagDTBCLS* base =
      descriptor->baseClassId < DTB_CLASS_IDS ? gRegistry[descriptor->baseClassId] : nullptr;
  // Without a registered base the class keeps just its own slots and stays registered.
  if (base == nullptr) return DTB_STATUS_NO_CLASS;
  if (descriptor->baseClass == nullptr) {
    // Set before the base is linked, so that a caller's classes deriving from each other in a
    // circle end the recursion.
    descriptor->baseClass = base;
    // The base must be complete before its slots are copied, or operations from further up would
    // be missed. In the built-in table each base has a lower id than its derived class, so the
    // ascending pass in EntAdjustClasses links bases first; the recursion matters for a registered
    // class whose base has a higher id. For a top class the call returns at once.
    if (base->baseClass == nullptr) SUP_IGNORE_STATUS(LinkClass(base));
  }
  for (DTB_CLASS_OPERATION _tagDTBCLS::*slot : kSlots) {
    // A slot that is already set wins, so a class's own operation hides its base's. An inherited
    // slot then looks like an own one: a later adjustment fills slots that are still empty but
    // does not replace those copied earlier.
    if (descriptor->*slot == nullptr) descriptor->*slot = base->*slot;
  }
  return SVC_OK;
}

// Puts the id into the first zero entry, so entries are used from the front in the order of the
// calls. When no entry is free, the array is left as it is. Duplicates are not filtered: class
// 0x35D lists 0x360 twice among its parents and is offered to it twice.
void AddChild(_tagDTBCLS* parent, uint32_t childId) {
  for (uint32_t& entry : parent->childClassIds) {
    if (entry == 0) {
      entry = childId;
      return;
    }
  }
}

// Scans the whole array, so repeated entries do no harm. The answer reflects the last
// EntAdjustClasses, which builds these lists.
bool NamesChild(const _tagDTBCLS& parent, uint32_t childId) {
  for (uint32_t entry : parent.childClassIds) {
    if (entry == childId) return true;
  }
  return false;
}

}  // namespace

// Stores the pointer and nothing more: the base need not be registered yet, and no slot is
// inherited before EntAdjustClasses runs. This lets classes be registered in any order.
uint32_t EntRegisterClass(_tagDTBCLS* descriptor) {
  if (descriptor == nullptr || descriptor->classId >= DTB_CLASS_IDS) return SVC_BAD_ARGUMENT;
  // The first registration of an id wins; a second one is refused, even with the same descriptor,
  // and the entry is not replaced.
  if (gRegistry[descriptor->classId] != nullptr) return DTB_STATUS_CLASS_REGISTERED;
  gRegistry[descriptor->classId] = descriptor;
  return SVC_OK;
}

// Removes a class together with the classes derived from it, directly or through others, so no
// registered class is left naming a removed base. Deregistering 0x320, for example, also removes
// 0x321. The child lists of the remaining classes keep the removed ids until the next
// EntAdjustClasses.
uint32_t EntDeregisterClass(_tagDTBCLS* descriptor) {
  if (descriptor == nullptr || descriptor->classId >= DTB_CLASS_IDS ||
      gRegistry[descriptor->classId] == nullptr)
    return DTB_STATUS_NO_CLASS;
  // The id is kept in a local because it is compared with each base id in the scan below, after
  // the entry itself is gone.
  const uint32_t id = descriptor->classId;
  // The entry is emptied before the derived classes go, so a class that names itself as its
  // base cannot recurse.
  gRegistry[id] = nullptr;
  // The scan starts again after each removal, since the nested call may have emptied other entries
  // too. It ends because each nested call empties at least one entry, and a pass that finds no
  // derived class leaves the loop.
  for (bool found = true; found;) {
    found = false;
    for (uint32_t derived = 0; derived < DTB_CLASS_IDS && !found; ++derived) {
      if (gRegistry[derived] != nullptr && gRegistry[derived]->baseClassId == id) {
        // The status can be dropped: the entry was just seen to be filled.
        SUP_IGNORE_STATUS(EntDeregisterClass(gRegistry[derived]));
        found = true;
      }
    }
  }
  return SVC_OK;
}

// The out pointer is optional, so a caller may pass null to ask only whether the class exists.
uint32_t EntGetClass(uint32_t classId, _tagDTBCLS** descriptor) {
  _tagDTBCLS* found = EntGetClassEx(classId);
  // Written on failure as well, so a caller finds null there and not an old pointer.
  if (descriptor != nullptr) *descriptor = found;
  if (found == nullptr) return DTB_STATUS_NO_CLASS;
  return SVC_OK;
}

// Tells two failures apart: an id outside the table is treated as a programming error and enters
// the debugger, while an id in range that is not registered just gives null.
_tagDTBCLS* EntGetClassEx(uint32_t classId) {
  if (classId >= DTB_CLASS_IDS) {
    SUP_IGNORE_STATUS(SvcEnterDebugger());
    return nullptr;
  }
  return gRegistry[classId];
}

// Asks whether objects of the child class may stand under the parent class. Class 0x231 names
// 0x230 as its parent, so the adjustment puts it into the child list of 0x230 and the check
// succeeds. The child class itself is not looked up.
uint32_t EntCheckParentClass(uint32_t parentClassId, uint32_t childClassId) {
  _tagDTBCLS* parent = nullptr;
  const uint32_t status = EntGetClass(parentClassId, &parent);
  if (status != SVC_OK) return status;
  // The flag is tested first, so a parent that takes any child needs no entry in its list.
  if ((parent->flags & DTB_CLASS_ANY_CHILD) != 0 || NamesChild(*parent, childClassId))
    return SVC_OK;
  // A refused child gives the same status as an unknown parent, so the caller cannot tell the two
  // apart from the result.
  return DTB_STATUS_NO_CLASS;
}

// Works in three passes over the registry: reset what is derived, link the bases, then turn the
// parent lists round into child lists. It may be called again after further registrations. The
// first pass must be finished for all classes before the last begins, because the last writes into
// parents anywhere in the table.
uint32_t EntAdjustClasses(void) {
  for (_tagDTBCLS* descriptor : gRegistry) {
    if (descriptor == nullptr) continue;
    // Emptied so that a repeated call builds the list afresh and does not append the same children
    // again.
    std::memset(descriptor->childClassIds, 0, sizeof descriptor->childClassIds);
    // The flag is derived from the children, so a value from the table or an earlier call is
    // cleared. A class that accepts any child gets it back at once, as containers are among what
    // it may hold.
    descriptor->flags &= ~DTB_CLASS_HOLDS_CONTAINERS;
    if ((descriptor->flags & DTB_CLASS_ANY_CHILD) != 0)
      descriptor->flags |= DTB_CLASS_HOLDS_CONTAINERS;
  }
  for (_tagDTBCLS* descriptor : gRegistry) {
    // One class with a missing base must not stop the others from being linked, so its status is
    // dropped.
    if (descriptor != nullptr) SUP_IGNORE_STATUS(LinkClass(descriptor));
  }
  // Each class names its parents, and here the relation is reversed: 0x271 and 0x272 both name
  // 0x270, so 0x270 receives them as children, in ascending order of id. A class may name itself,
  // as 0x240 does, and then becomes its own child, which allows nesting.
  for (_tagDTBCLS* child : gRegistry) {
    if (child == nullptr) continue;
    for (uint32_t parentId : child->parentClassIds) {
      // Unused entries are zero. A parent that is not registered is skipped, so a class can list
      // parents that are absent.
      if (parentId == 0 || parentId >= DTB_CLASS_IDS || gRegistry[parentId] == nullptr) continue;
      AddChild(gRegistry[parentId], child->classId);
      // One container among the children is enough to mark the parent.
      if ((child->flags & DTB_CLASS_CONTAINER) != 0)
        gRegistry[parentId]->flags |= DTB_CLASS_HOLDS_CONTAINERS;
    }
  }
  return SVC_OK;
}

// Safe to repeat at each kernel start, since all built-in descriptors are rewritten before they
// are linked.
uint32_t PrvInitClientClasses(void) {
  for (uint32_t i = 0; i < kBuiltInCount; ++i) {
    gBuiltIn[i] = Descriptor(kBuiltInClass[i]);
    // When an entry is still there from an earlier start, the registration is refused, but the
    // entry already points to this same array element, which has just been rebuilt.
    SUP_IGNORE_STATUS(EntRegisterClass(&gBuiltIn[i]));
  }
  FillClientSlots();
  return EntAdjustClasses();
}

uint32_t PrvDeinitClientClasses(void) {
  // Element 0 is class 0x101, from which all other built-in classes descend, so removing it takes
  // the whole built-in table along, and with it the callers' classes derived from any of them. The
  // first row of the table must therefore stay the root.
  SUP_IGNORE_STATUS(EntDeregisterClass(&gBuiltIn[0]));
  return SVC_OK;
}

// Replaces the id in place. An id that is not in the map stays unchanged and gives
// DTB_STATUS_NO_CLASS, so the caller still has the old value.
uint32_t EntMapOldClass(uint32_t* classId) {
  if (classId == nullptr) return SVC_BAD_ARGUMENT;
  for (const ClassPair& pair : kClassMap) {
    if (pair.oldId == *classId) {
      *classId = pair.newId;
      return SVC_OK;
    }
  }
  return DTB_STATUS_NO_CLASS;
}

// Keeps six low bits, moves two high ones down and drops the rest. For example, 0x4400029 keeps
// 0x21, loses 0x8, and gains 0x100 from 0x4000000 and 0x80 from 0x400000, which gives 0x1A1.
uint32_t EntMapV1Attributes(uint32_t oldAttributes, uint32_t* attributes) {
  if (attributes == nullptr) return SVC_BAD_ARGUMENT;
  // Old bits 0x80 and 0x100 are masked out here, so in the result these two come only from the
  // high bits tested below.
  uint32_t mapped = oldAttributes & (0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40);
  if ((oldAttributes & 0x4000000) != 0) mapped |= 0x100;
  if ((oldAttributes & 0x400000) != 0) mapped |= 0x80;
  *attributes = mapped;
  return SVC_OK;
}

// Expects the new class id, so EntMapOldClass has to run first: the cases listed are ids from the
// right-hand side of its map.
uint32_t EntMapOldNamespace(uint32_t classId, uint32_t oldNamespace, uint32_t* nameSpace) {
  if (nameSpace == nullptr) return SVC_BAD_ARGUMENT;
  switch (classId) {
    case 0x621:
    case 0x622:
    case 0x643:
    case 0x651:
    case 0x652:
    case 0x653:
      *nameSpace = 5;
      break;
    // Other classes have their number moved up by one, so old 0 becomes 1; 0xFFFFFFFF would wrap
    // round to 0.
    default:
      *nameSpace = oldNamespace + 1;
      break;
  }
  return SVC_OK;
}

// Takes the new class id, like EntMapOldNamespace, and the size of the name buffer in bytes.
uint32_t EntMapOldName(uint32_t classId, const char* oldName, uint32_t size, char* name) {
  // A size of at least 1 is needed below, where the empty name writes its terminator without a
  // further check.
  if (name == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  uint32_t textId = 0;
  // These four classes take a fixed name from the message table, under the same text ids as their
  // rows in kBuiltInClass; a change there has to be repeated here.
  switch (classId) {
    case 0x621:
      textId = 0x28052B;
      break;
    case 0x631:
      textId = 0x280540;
      break;
    case 0x641:
      textId = 0x280564;
      break;
    case 0x651:
      textId = 0x280579;
      break;
    default:
      break;
  }
  // The fixed text goes before the old name, which is then not even looked at and may be null.
  if (textId != 0) {
    Utf8ncpy(name, SvcGetMessagePtr(textId), size);
  } else if (oldName == nullptr) {
    // A missing old name is no error: it gives an empty string and success.
    name[0] = '\0';
  } else if (Utf8Valid(oldName) != 0) {
    // A name that is already valid UTF-8, which includes plain ASCII, is copied without
    // conversion, since converting it again would garble characters beyond ASCII.
    Utf8ncpy(name, oldName, size);
  } else {
    // Bytes that are not valid UTF-8 are taken as text in a multibyte code page. The test sees
    // only the bytes, so a code page name that happens to form valid UTF-8 takes the copy branch
    // above.
    MbcsToUtf8(name, oldName, size);
  }
  return SVC_OK;
}
