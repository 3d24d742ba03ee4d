// Trace classes and the message mask: the class table with its names and descriptions, the
// groups that enabling a class brings along, and the stored mask text of the node.
#include <cstring>

#include "sup/event.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/strarray.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "trace_int.h"

// Switches trace classes on and off and translates between class numbers, names and a mask text
// kept in the system profile. The flags in g_traceMask are the shared state, one byte per class,
// and start at zero. A mask text is split into names, each name is looked up in TraceName, and the
// number goes through SvcEnableMessage, which sets the flag of the class, those of its group and,
// for a common class, that of MACHINE_INFO. Enabling adds to what is already on, so replacing a
// mask means clearing first, as SvcSetMessageMask does.
std::atomic<uint8_t> g_traceMask[TRACE_CLASS_COUNT];

namespace {

// One row per known class, used for lookups in both directions. Numbers and names must be unique,
// because both searches stop at the first match and a later duplicate would never be found.
struct TraceRow {
  // Also the index into g_traceMask, so it must stay below TRACE_CLASS_COUNT. Numbers may have
  // gaps: 1 and 320, for example, have no row.
  uint32_t number;
  uint32_t common;  // shown by default in user interfaces; brings MACHINE_INFO along
  // Matched without regard to case after the wanted name is cut to kNameBytes and trimmed, so a
  // name here must fit that buffer and carry no outer blanks.
  const char* name;
  const char* description;
};

// In ascending class order.
constexpr TraceRow TraceName[] = {
    {0, 0, "SIGNON_MAIN", "Default header"},
    {2, 1, "REGISTRAR", "Registration of the node and its instances with the catalog server"},
    {3, 0, "MODULE", "Loading and unloading of modules"},
    {4, 0, "INSTALL", "Installation and set-up of the service"},
    {5, 0, "INS_EXC", "Exceptions raised by the installer"},
    {6, 1, "SESSION", "Session tracing to debug connection problems between remote hosts"},
    {7, 1, "CONNECTION", "Connections between processes and nodes and their handshake"},
    {8, 0, "EMAIL", "E-mail sent through the mail server"},
    {9, 0, "SOFTBUS", "Kernel requests, processes and the operating-system layer"},
    {10, 0, "OSEVNT", "Operating-system events: signals, mounts and network changes"},
    {11, 0, "WINMSG", "Window messages of the graphical programs"},
    {12, 1, "SOCKET", "Socket layer: sends, receives and waits"},
    {13, 0, "SERVICE", "Service requests and their dispatch"},
    {14, 0, "SERVICE_FULL", "Service requests with their whole contents"},
    {15, 0, "FAT", "FAT engine and FAT images"},
    {16, 0, "INIT", "Start-up and shut-down of the kernel's managers"},
    {17, 0, "CRS", "Encryption driver"},
    {18, 0, "OSC", "Operating-system calls"},
    {19, 0, "MGD", "Managed-code driver"},
    {20, 0, "CRSD", "Details of the encryption driver"},
    {21, 1, "MSOCKET", "Master socket, address binding and accepted connections"},
    {22, 0, "SDR", "Service host"},
    {23, 0, "TIMER", "Timers and their callbacks"},
    {24, 0, "UPGRADE", "Upgrades and update packs"},
    {25, 0, "FUNCTION", "Entry and exit of functions"},
    {26, 0, "SUP_EXC", "Exceptions raised by the support class library"},
    {27, 0, "WINPE", "Preparation of the recovery environment"},
    {28, 0, "BKP_FILE", "Backup of files"},
    {29, 0, "FILE_UTIL", "File utilities: copies, moves and directory walks"},
    {30, 0, "BKP_FILE_STRM", "Streams of backed-up files"},
    {31, 0, "VDS", "Virtual disk service"},
    {32, 0, "WMM", "Media manager of the workstation"},
    {33, 0, "PROF", "Profiles: reading and writing of settings"},
    {34, 0, "KSI", "Script interface"},
    {35, 0, "KSI_HANDLE", "Handles of the script interface"},
    {36, 1, "MACHINE_INFO", "Logs machine information to log folder"},
    {100, 0, "DTB", "Catalog service"},
    {101, 0, "JOB", "Jobs: their start, progress and end"},
    {102, 0, "SELECTIONS", "Selections of files and objects for a job"},
    {103, 0, "TASK", "Tasks and their scheduling"},
    {104, 1, "BACKUP",
     "Enables a group of messages to track backup mount logic and stream allocation"},
    {105, 0, "SCRIPT", "Script engine"},
    {106, 0, "RUNTIME", "Run-time library of the script engine"},
    {107, 1, "RESTORE", "Restore jobs: mounts, streams and catalog look-ups"},
    {108, 1, "VERIFY", "Verify jobs: mounts, streams and comparisons"},
    {109, 0, "CPY", "Copy jobs"},
    {110, 0, "ICR", "State of incremental backups"},
    {111, 0, "DTBBKP", "Catalog side of backups"},
    {112, 0, "DTBBKPSTR", "Catalog records of backup streams"},
    {113, 0, "DTBCVT", "Conversion of the catalog"},
    {114, 0, "DTBRST", "Catalog side of restores"},
    {115, 0, "TSKLIST", "Task lists"},
    {116, 0, "IMGL", "Image lists"},
    {117, 0, "IMGLSTR", "Streams of image lists"},
    {118, 0, "JOJ", "Job journal"},
    {119, 0, "MAC", "Machine records of the catalog"},
    {120, 0, "DEVSEL", "Selection of devices for jobs"},
    {121, 0, "DTBSES", "Catalog sessions"},
    {122, 0, "ACTIVE",
     "Update-server communication: version checks and the usage statistics report"},
    {123, 0, "STATS", "Job statistics"},
    {124, 0, "DTBDEV", "Catalog records of devices"},
    {125, 0, "DTBLDR", "Catalog records of loaders"},
    {200, 0, "ODS", "Object data stream service"},
    {201, 0, "ODSWLK", "Object data stream: walks of file systems"},
    {202, 0, "ODSQUE", "Object data stream: queues"},
    {203, 0, "ODSBKP", "Object data stream: backups"},
    {204, 0, "ODSEXEC", "Object data stream: execution of commands"},
    {205, 0, "ODSOBJECT", "Object data stream: objects"},
    {206, 1, "SQL", "Database server agent"},
    {207, 0, "SQL_DETAIL", "Details of the database server agent"},
    {208, 1, "EXCHANGE", "Mail server agent"},
    {209, 0, "EXCHANGE_DETAIL", "Details of the mail server agent"},
    {210, 1, "ODB", "Object database agent"},
    {211, 0, "RAWP", "Raw partition agent"},
    {212, 1, "OFS", "Open file agent"},
    {213, 1, "OFS_FILTER", "Filter of the open file agent"},
    {214, 0, "EDB", "Mail store database agent"},
    {215, 1, "NDS", "Directory service agent"},
    {216, 0, "VSS", "Shadow copy service"},
    {217, 0, "SYS", "System state"},
    {218, 0, "FLT", "File system filter"},
    {219, 1, "VAM_ALL", "Enable most commonly relevant tracing related to VAM"},
    {220, 1, "VAM_DETAILED", "Enable extremely detailed tracing related to VAM"},
    {221, 0, "VAM", "VAM: general tracing"},
    {222, 0, "VAM_SIZE", "VAM: sizes of volumes and snapshots"},
    {223, 0, "VAM_EXC", "VAM: exceptions"},
    {224, 0, "VAM_HDR", "VAM: stream headers"},
    {225, 0, "VAM_FILTER", "VAM: filters"},
    {226, 0, "VAM_FILTER_STRM", "VAM: filter streams"},
    {227, 0, "VAM_PIECES", "VAM: pieces of streams"},
    {228, 0, "VAM_SNAP", "VAM: snapshots"},
    {229, 0, "VAM_EVL", "VAM: event log connector"},
    {230, 0, "VAM_REG", "VAM: registry connector"},
    {231, 0, "VAM_STRM", "VAM: streams"},
    {232, 0, "VAM_STRMD", "VAM: details of streams"},
    {233, 0, "VAM_DFS", "VAM: distributed file system connector"},
    {234, 0, "VAM_FRS", "VAM: file replication connector"},
    {235, 0, "VAM_OFS", "VAM: open files"},
    {236, 0, "VAM_EXCHANGE", "VAM: mail server connector"},
    {237, 1, "SYS_ALL", "All System State connectors"},
    {238, 0, "ACD", "System state connector ACD"},
    {239, 0, "RSM", "System state connector RSM"},
    {240, 0, "SFP", "System state connector SFP"},
    {241, 0, "CIS", "System state connector CIS"},
    {242, 0, "COM", "System state connector COM"},
    {243, 0, "CRT", "System state connector CRT"},
    {244, 0, "DHC", "System state connector DHC"},
    {245, 0, "SVL", "System state connector SVL"},
    {246, 0, "TRM", "System state connector TRM"},
    {247, 0, "EVT", "System state connector EVT"},
    {248, 0, "RGK", "System state connector RGK"},
    {249, 0, "REG", "System state connector REG"},
    {250, 0, "CLD", "System state connector CLD"},
    {251, 0, "WMI", "System state connector WMI"},
    {252, 0, "BND", "Bindings of agents"},
    {253, 0, "TQZ", "TQZ agent"},
    {254, 0, "TQZ_INC", "Incremental runs of the TQZ agent"},
    {255, 0, "TQZ_EXC", "Exceptions of the TQZ agent"},
    {300, 0, "DCSRST", "Device side of restores"},
    {301, 0, "DCSBKP", "Device side of backups"},
    {302, 0, "SCSI1", "SCSI commands, level 1"},
    {303, 0, "SCSI2", "SCSI commands, level 2"},
    {304, 0, "SCSI3", "SCSI commands, level 3"},
    {305, 0, "DCS", "Device controller service"},
    {306, 0, "BUFFER", "Data buffers between devices and streams"},
    {307, 0, "DEV", "Device drivers"},
    {308, 0, "DCSIMP", "Imports of media"},
    {309, 0, "DCSCPY", "Copies of media"},
    {310, 0, "VLD", "Virtual library devices"},
    {311, 0, "VLDFAT", "Virtual library: FAT volumes"},
    {312, 0, "VLDREP", "Virtual library: replication"},
    {313, 0, "VLDDEL", "Virtual library: deletions"},
    {314, 0, "VLDIMP", "Virtual library: imports"},
    {315, 0, "VLDEXP", "Virtual library: exports"},
    {316, 0, "VLDENM", "Virtual library: enumerations"},
    {317, 0, "REV", "Removable disk devices"},
    {318, 0, "VDD", "Virtual disk devices"},
    {319, 0, "SMM", "Storage media manager"},
    {321, 0, "SDD", "Storage disk devices"},
    {322, 0, "STD", "Standard tape devices"},
    {323, 0, "SLD", "Standard loader devices"},
    {324, 0, "TOR", "Tape operations"},
    {325, 0, "LDR", "Loaders"},
    {326, 0, "DSK", "Disk devices"},
    {327, 0, "RMD", "Removable media devices"},
    {328, 0, "SGDD", "Driver of generic SCSI devices"},
    {329, 0, "RMC", "Remote media control"},
    {330, 1, "IOC", "I/O controllers"},
    {331, 0, "IOCUSB", "I/O controllers: USB"},
    {332, 0, "IOCNAME", "I/O controllers: device names"},
    {333, 0, "IOCSCAN", "I/O controllers: bus scans"},
    {334, 0, "IOCSETD", "I/O controllers: device settings"},
    {335, 1, "NPA", "Network storage agents"},
    {336, 1, "SGD", "Generic SCSI devices"},
    {337, 0, "LF7", "Tape format 7"},
    {338, 0, "LF6", "Tape format 6"},
    {400, 0, "DRD", "Disaster recovery disks"},
    {401, 1, "DR", "Disaster recovery"},
    {402, 0, "DR_EXC", "Exceptions of disaster recovery"},
    {403, 0, "DRK", "Kernel of disaster recovery"},
    {404, 0, "DRU", "User interface of disaster recovery"},
    {405, 0, "DRB", "Boot media of disaster recovery"},
    {406, 0, "CUI", "Console programs"},
    {407, 0, "GUI", "Graphical programs"},
    {408, 0, "POWERSHELL", "Command shell interface"},
    {1948, 0, "PERF", "Performance measurements"},
    {1949, 0, "TESTHARNESS", "Test harness"},
    {1950, 0, "DEBUG", "Low level debugging trace for developers"},
    {1951, 0, "ALL", "Enables every single trace message"},
    {1952, 0, "CRITICAL", "Always enabled, used to trace critical messages"},
    {1953, 0, "RESOURCE", "Resources not released: memory blocks, handles and semaphores"},
    {1954, 0, "VLTCONN", "Vault connections"},
};
// Adding or removing a row fails to compile until this count is changed with it, which catches a
// row lost by accident.
static_assert(sizeof TraceName / sizeof TraceName[0] == 172);

// The classes that enabling a class brings along, in order. A member gets its own flag only:
// no member has a group of its own that is meant to follow, and none is a common class.
struct TraceGroup {
  // The class whose enabling triggers the group. That class sets its own flag separately and need
  // not be among the members.
  uint32_t number;
  // Ends the list in place of a marker value: unused members are zero, and zero is itself a valid
  // class, SIGNON_MAIN.
  uint32_t count;
  // Class 237 fills all 16 places, so a longer group needs a larger array. Members are used as
  // flag indexes without a range check and must be below TRACE_CLASS_COUNT.
  uint32_t members[16];
};

// Groups are not followed from member to member. Enabling 104 sets 104, 111, 112 and 108, but not
// 114, which belongs to the group of 108. A class that should come along has to be listed
// directly.
constexpr TraceGroup kTraceGroups[] = {
    {104, 3, {111, 112, 108}},
    {107, 2, {300, 114}},
    {108, 1, {114}},
    {200, 4, {203, 201, 202, 204}},
    {207, 1, {206}},
    {208, 1, {236}},
    {209, 1, {208}},
    {219, 10, {221, 222, 225, 229, 230, 231, 233, 234, 235, 236}},
    {220, 4, {219, 226, 223, 232}},
    {237, 16, {219, 217, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251}},
    {305, 8, {300, 301, 302, 303, 304, 306, 308, 309}},
    {310, 5, {311, 312, 313, 314, 315}},
    {330, 4, {331, 333, 334, 332}},
};

// Bounds the part of a mask text that is parsed, both for text from a caller and for text read
// from a profile.
constexpr uint32_t kMaskTextBytes = 1024;
constexpr uint32_t kMaxMaskNames = 64;
constexpr uint32_t kNameBytes = 64;

// Section and key are shared by the code that stores the mask and by both functions that read it.
// Changing either one means that masks already stored are no longer found.
constexpr char kDebugSection[] = "debug";
constexpr char kMaskKey[] = "debugOutput";

// Returns null for a number in a gap of the table, so callers have to check the result even after
// a successful range check.
const TraceRow* FindRow(uint32_t number) {
  for (const TraceRow& row : TraceName) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

const TraceGroup* FindGroup(uint32_t number) {
  for (const TraceGroup& group : kTraceGroups) {
    if (group.number == number) return &group;
  }
  return nullptr;
}

void CopyOut(const char* text, uint32_t size, char* out) {
  // Lets callers of SvcMapTraceValue leave out a text they do not need, by passing either a null
  // pointer or a size of zero.
  if (out == nullptr || size == 0) return;
  Utf8ncpy(out, text, size);
}

// The handlers of the event and the notice run under the log lock, as all trace output does.
void EnableOne(uint32_t number) {
  // The result must be handed back to PrvReleaseLogLock, so any exit added in between has to pass
  // through the release as well.
  bool taken = PrvTakeLogLock();
  // Only the change from off to on raises the event and writes the notice. Test and store are two
  // separate operations; the log lock is what keeps two threads enabling the same class from both
  // announcing it.
  if (g_traceMask[number].load(std::memory_order_relaxed) == 0) {
    // The flag is set before the event is raised, so a handler already sees the class as enabled.
    // Relaxed order makes the flag itself atomic but orders no other memory; it must not be used
    // to signal that other data is ready.
    g_traceMask[number].store(1, std::memory_order_relaxed);
    SVC_VARIANT argument{};
    argument.type = SVC_VT_NUMBER;
    argument.value.u32 = number;
    // A failing event does not undo the enabling, and the caller is not told of it.
    SUP_IGNORE_STATUS(SvcRaiseEvent(SVC_EVENT_TRACE_CLASS_ENABLED, &argument));
    const TraceRow* row = FindRow(number);
    // A number without a row, such as 320, still gets its flag and its event, but no notice, since
    // there is no name to print.
    if (row != nullptr) Msg(TRACE_CRITICAL, "Msg: Trace message %s enabled", row->name);
  }
  PrvReleaseLogLock(taken);
}

bool IsDrMode() {
  return (PrvGetLogStartFlags() & LOG_FLAG_DR_MODE) != 0;
}

// The text as the caller gave it; a change that does not reach the file is reported.
uint32_t StoreMaskText(const char* text) {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  status = SvcPutProfileString(profile, kDebugSection, kMaskKey, text);
  uint32_t closed = SvcCloseSystemProfile(profile);
  // The profile is closed even when the write failed, and the first error wins: a failed write
  // hides the result of the close, while a good write followed by a failed close returns the close
  // status.
  return status != SVC_OK ? status : closed;
}

}  // namespace

uint32_t SvcEnableMessage(TRACE_MESSAGE traceClass) {
  // The continuation bit may be combined with the class number and has to be removed before the
  // number is compared or used as an index.
  uint32_t number = traceClass & ~TRACE_CONTINUATION;
  // An out-of-range number is ignored and still reported as success, whereas SvcDisableMessage
  // answers SVC_BAD_ARGUMENT for it.
  if (number >= TRACE_CLASS_COUNT) return SVC_OK;
  EnableOne(number);
  const TraceGroup* group = FindGroup(number);
  for (uint32_t index = 0; group != nullptr && index < group->count; ++index) {
    EnableOne(group->members[index]);
  }
  // In DR mode the class and its group are enabled as usual, and only the addition of MACHINE_INFO
  // is left out.
  if (number == TRACE_SIGNON_MAIN || number == TRACE_CRITICAL || IsDrMode()) return SVC_OK;
  const TraceRow* row = FindRow(number);
  // Only the class asked for is judged, not its members. Enabling 104, a common class, also sets
  // 36; enabling 207, which is not common, sets 207 and 206 but leaves 36 as it was.
  if (row != nullptr && row->common != 0) EnableOne(TRACE_MACHINE_INFO);
  return SVC_OK;
}

uint32_t SvcDisableMessage(TRACE_MESSAGE traceClass) {
  uint32_t number = traceClass & ~TRACE_CONTINUATION;
  if (number >= TRACE_CLASS_COUNT) return SVC_BAD_ARGUMENT;
  // These two classes cannot be switched off. The request counts as success, so
  // SvcClearMessageMask can run over the whole range without special cases.
  if (number == TRACE_SIGNON_MAIN || number == TRACE_CRITICAL) return SVC_OK;
  // Clears this one flag, without lock, event or notice. Whatever the enabling brought along stays
  // on: after disabling 104, the flags 111, 112, 108 and 36 are still set.
  g_traceMask[number].store(0, std::memory_order_relaxed);
  return SVC_OK;
}

uint32_t SvcClearMessageMask(void) {
  Msg(TRACE_CRITICAL, "Msg: Clearing trace messages");
  // Covers every index, not just the rows of the table, because SvcEnableMessage can also set
  // flags for numbers that have no row.
  for (uint32_t number = 0; number < TRACE_CLASS_COUNT; ++number) {
    SUP_IGNORE_STATUS(SvcDisableMessage(number));
  }
  return SVC_OK;
}

uint32_t SvcEnableMessageStrings(const char* text, uint32_t store) {
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  char names[kMaskTextBytes];
  // The parser works on a copy, so the caller's text is still unchanged when it is stored at the
  // end.
  Utf8ncpy(names, text, sizeof names);
  char* items[kMaxMaskNames];
  uint32_t count = 0;
  uint32_t status = SvcParseStringArray(names, kMaxMaskNames, &count, items);
  // A list that cannot be parsed enables nothing and is not stored.
  if (status != SVC_OK) return status;
  for (uint32_t index = 0; index < count; ++index) {
    TRACE_MESSAGE number = 0;
    // The status decides, not the number: an unknown name yields 0, which is also the number of
    // SIGNON_MAIN. Unknown names are skipped and the rest of the list still takes effect.
    if (SvcMapTraceName(items[index], &number) == SVC_OK) SvcEnableMessage(number);
  }
  if (store == 0) return SVC_OK;
  // Stores the whole text as passed in, including names that were not recognized and anything
  // beyond the part that was parsed.
  return StoreMaskText(text);
}

uint32_t SvcGetMessageMask(uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  // Resets the buffer before the profile is opened, so that a failed open does not leave the
  // caller with old contents.
  Utf8ncpy(buffer, "", size);
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  // Returns the stored text, not the current flags. Classes enabled with SvcEnableMessage, or with
  // a store argument of zero, do not show up here.
  status = SvcGetProfileString(profile, kDebugSection, kMaskKey, "", size, buffer);
  uint32_t closed = SvcCloseSystemProfile(profile);
  return status != SVC_OK ? status : closed;
}

uint32_t SvcSetMessageMask(const char* text) {
  // Checked before the clearing, so a null text leaves the current mask untouched.
  if (text == nullptr) return SVC_BAD_ARGUMENT;
  // Has to come before the enabling, which only adds classes. If the new text then fails to parse,
  // the mask stays cleared and the stored text is unchanged.
  SvcClearMessageMask();
  return SvcEnableMessageStrings(text, 1);
}

// Adds the classes named in a profile that the caller has opened and still has to close. Nothing
// is cleared first, and the store argument of zero keeps the text from being written back.
uint32_t SvcEnableProfileTraceMessages(SVC_HANDLE profile) {
  // Initialized because the status of the read is ignored: the parser gets defined text even if
  // the read wrote nothing.
  char names[kMaskTextBytes] = "";
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kDebugSection, kMaskKey, "", sizeof names, names));
  return SvcEnableMessageStrings(names, 0);
}

uint32_t SvcMapTraceValue(TRACE_MESSAGE traceClass, uint32_t nameSize, char* name,
                          uint32_t descriptionSize, char* description, uint32_t* common) {
  uint32_t number = traceClass & ~TRACE_CONTINUATION;
  if (number >= TRACE_CLASS_COUNT) return SVC_BAD_ARGUMENT;
  const TraceRow* row = FindRow(number);
  // On either failure the output arguments are left as they were, unlike in SvcMapTraceNameEx,
  // which zeroes them first.
  if (row == nullptr) return SVC_NOT_FOUND;
  CopyOut(row->name, nameSize, name);
  CopyOut(row->description, descriptionSize, description);
  if (common != nullptr) *common = row->common;
  return SVC_OK;
}

uint32_t SvcMapTraceName(const char* name, TRACE_MESSAGE* traceClass) {
  return SvcMapTraceNameEx(name, traceClass, nullptr);
}

uint32_t SvcMapTraceNameEx(const char* name, TRACE_MESSAGE* traceClass, uint32_t* common) {
  // Both results are zeroed before the first possible return, so they are defined on failure too.
  // Either pointer may be null.
  if (traceClass != nullptr) *traceClass = 0;
  if (common != nullptr) *common = 0;
  if (name == nullptr) return SVC_NOT_FOUND;
  char wanted[kNameBytes];
  Utf8ncpy(wanted, name, sizeof wanted);
  // Trimming comes after the cut to kNameBytes, so leading blanks use up part of that space. With
  // blanks removed and case ignored, " job " finds JOB and yields 101.
  SvcTrim(wanted);
  for (const TraceRow& row : TraceName) {
    if (Utf8icmp(wanted, row.name) != 0) continue;
    if (traceClass != nullptr) *traceClass = row.number;
    if (common != nullptr) *common = row.common;
    return SVC_OK;
  }
  return SVC_NOT_FOUND;
}
