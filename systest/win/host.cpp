// The Windows-build node of the end-to-end tests (never installed): the support kernel of
// libkrwinsup.so started as a node's service on the stand-in's world (KR_W32SIM_WORLD), from an
// install tree on one of that world's volumes, serving its own port with its own node key. It
// runs until SIGTERM or Ctrl-C reaches it through the kernel's shutdown event, then stops the
// kernel cleanly. Meanwhile it takes commands on standard input, one a line, and answers each
// with one line:
//   alert FLAGS TEXT         SvcLogAlertEvent with the hex alert flags: "alert STATUS"
//   backup ROOT ARCHIVE      the tree beneath the Windows path ROOT into the host file ARCHIVE:
//                            "backup ENTRIES", or "backup failed TEXT"
//   restore ARCHIVE ROOT     the archive beneath ROOT, its restart-time renames committed:
//                            "restore ENTRIES PENDING", or "restore failed TEXT"
//   fail CALL COUNT ERROR    the stand-in fails the next COUNT calls of CALL with the decimal
//                            ERROR (0 0 disarms): "fail 0"
//   firewall PROGRAM NAME    SvcCreateFirewallRule for the program under the rule name (the
//                            rest of the line): "firewall STATUS"
//   share NAME PATH          SvcAddShare on this machine: "share STATUS"
//   desktop TARGET DIR NAME  SvcCreateDesktopLink for the user, NAME (the rest of the line) as
//                            name and description: "desktop STATUS"
//   print TITLE              chooses the printer through the set-up dialog and prints a report
//                            stream of that title (the rest of the line) and two lines once:
//                            "print STATUS"
//   drawn                    what the world's printer recorded, its lines joined by "|":
//                            "drawn LINES"
//   script FILE              compiles the script in the host file FILE and runs it through the
//                            engine: "script STATUS" (its main's result where it ran)
//   view USER PASSWORD       logs in to the node's catalog, allocates a view of the catalog's
//                            root, pins it with the view pointer while it reads the root's
//                            object, releases the view and logs out: "view STATUS NAME LEFT",
//                            LEFT the catalog contexts and views the step left allocated
//   digest PATH              the MD5 and SHA-1 text of the file at the Windows path PATH, read
//                            through the stand-in: "digest TEXT", or "digest failed ERROR"
//   savekey KEY FILE         saves HKLM's KEY into the hive file at the Windows path FILE:
//                            "savekey 0", or "savekey failed CODE"
//   rebuilt SOURCE           Windows PE's view of a machine whose C: lies on E:: the SYSTEM
//                            hive of C: loaded (from E:'s file), the tree beneath HKLM's SOURCE
//                            copied into its key "Copied" with overwrite, a link key to SOURCE
//                            made and read, the hive unloaded with its object and loaded again:
//                            "rebuilt LINK NAME=N ..." (the copied keys' DWORD "n" as read back),
//                            or "rebuilt failed CODE"; the mode stays on for the process
//   ping ADDRESS COUNT       opens a connection to the node at ADDRESS ("a.b.c.d:port") and sends
//                            COUNT pings of 28 to 91 bytes, each echo checked: "ping STATUS
//                            PASSED P50 P99", the round trips' median and 99th percentile in
//                            microseconds
//   transfer ADDRESS MODE    one checked exchange of the transfer test's MODE with the node at
//                            ADDRESS: "transfer STATUS BYTES SCRAMBLED", SCRAMBLED 1 when the
//                            handshake chose scrambled bodies
//   rate ADDRESS MODE MS     checked exchanges of MODE for MS milliseconds: "rate STATUS KIB/S"
//   security LEVEL           the node's own security level (0 to 3) in the kernel's global
//                            record, which its handshakes announce from then on: "security 0",
//                            or "security 36" for another level
//   run LINE                 runs the command line LINE (the rest of the line) as a child and
//                            waits for it, 10,000 ms at most: "run STATUS CODE", CODE its exit
//                            code where STATUS is 0
//   service NAME             starts the world's service NAME through the service manager:
//                            "service STATUS SENT", SENT 1 when the start control was sent
//   arrival                  a disk's device interface arrives: the window messages the world
//                            sends, and the system events of changed devices an event handler
//                            allocated for the step saw: "arrival ERROR REACHED SEEN"
//   arrivals MODULE          the arrivals that the loaded module MODULE counted, read from its
//                            export "ArrivalsSeen": "arrivals STATUS COUNT", STATUS 64 when no
//                            module of that name with that export is loaded
//   servers [NAME]           puts NAME first in the user's list of catalog servers, when given:
//                            "servers NAME,..." (the list as the user settings keep it), or
//                            "servers failed CODE"
//   unplug P.B.T.L INSTANCE  the simulated target at the SCSI address is unplugged: gone from
//                            the stand-in's ports, its device INSTANCE (and those beneath it)
//                            from the world's device tree: "unplug ERROR"
// An unknown command is answered "WORD unknown". The end of standard input ends no run.
//
// Where KR_SCSISIM_WORLD names a saved world of simulated SCSI targets, its targets stand behind
// the stand-in's SCSI ports at their addresses while the node runs ("krsyswinhost: scsi TEXT"
// and exit code 1 when it cannot be read).
//
// As a Windows service host does, it registers for status reports under the identity's service
// name where the world has that service, stores the handle in the kernel and reports start
// pending (150,000 ms), running, stop pending (30,000 ms) and stopped; in a world without the
// service it reports nothing.
//
// Lines: "krsyswinhost: running" once the kernel serves, "krsyswinhost: registration STATUS"
// after each registration pass with the catalog, "krsyswinhost: threads COUNT" once the kernel
// stopped (the process's threads left then), "krsyswinhost: stopped" at the end, or
// "krsyswinhost: start STATUS" when the kernel did not start (exit code 1).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "archive.h"
#include "dtb++/kentviewptr.h"
#include "dtb/client.h"
#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/util.h"
#include "dtb/view.h"
#include "global_int.h"
#include "interrupt.h"
#include "kglobal.h"
#include "launch.h"
#include "scr/script.h"
#include "scsiworld.h"
#include "sup++/kerror.h"
#include "sup++/kglobalapi.h"
#include "sup++/kquorhash.h"
#include "sup++/kusersettings.h"
#include "sup++/win/kregistry.h"
#include "sup++/win/kwinpeutil.h"
#include "sup/connection.h"
#include "sup/convert.h"
#include "sup/event.h"
#include "sup/handle.h"
#include "sup/identity.h"
#include "sup/kernel.h"
#include "sup/link.h"
#include "sup/module.h"
#include "sup/osdwin.h"
#include "sup/osdwinsvc.h"
#include "sup/pathmap.h"
#include "sup/print.h"
#include "sup/shell.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/sysctl.h"
#include "sup/syslog.h"
#include "sup/transfer.h"
#include "w32sim/file.h"
#include "w32sim/print.h"
#include "w32sim/service.h"
#include "w32sim/window.h"
#include "w32sim/world.h"

namespace {

constexpr char kName[] = "krsyswinhost";

// The shutdown event's handler wakes the command loop through this descriptor.
int g_shutdown = -1;
// The simulated targets, main's for the whole run.
host_scsi::Targets* g_targets = nullptr;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

uint32_t WatchKernel(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  if (eventId == SVC_EVENT_REGISTRATION_PASS && arguments != nullptr) {
    Say(std::string(kName) + ": registration " + std::to_string(arguments[0].value.u32));
    return SVC_NOT_HANDLED;
  }
  if (eventId != SVC_EVENT_SYSTEM_SHUTDOWN) return SVC_NOT_HANDLED;
  const uint64_t one = 1;
  // A full counter is already a wake-up.
  (void)!write(g_shutdown, &one, sizeof one);
  return SVC_NOT_HANDLED;
}

// What follows the words read so far, without the blank before it.
std::string Rest(std::istringstream& words) {
  std::string rest;
  std::getline(words >> std::ws, rest);
  return rest;
}

// A report stream of two lines, printed once on the printer the set-up dialog chooses.
uint32_t PrintReport(const std::string& title) {
  SVC_PRINTER_SETUP setup{};
  if (const uint32_t status = SvcGetPrinterInfo(&setup)) return status;
  const SVC_PRINT_RANGE once{1, 1, 0xFFFFFFFF};
  SVC_HANDLE stream = 0;
  if (const uint32_t status = SvcAllocatePrinterStream(0, &setup, &once, &stream)) return status;
  uint32_t status = SvcSetStreamTitle(stream, title.c_str());
  for (const char* line : {"First line\n", "Second line\n"}) {
    if (status == SVC_OK) status = SvcStreamString(stream, 0, line);
  }
  const uint32_t released = SvcReleasePrinterStream(stream);
  return status != SVC_OK ? status : released;
}

// Compiles and runs the script text of a host file.
uint32_t RunScript(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return SVC_NO_ENTRY;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  _tagSCR_CONTEXT* context = nullptr;
  uint32_t status = SeAllocateContext(&context);
  if (status != SVC_OK) return status;
  status = SeCompileBlock(context, text.c_str());
  if (status == SVC_OK) status = SeExecute(context);
  const uint32_t released = SeReleaseContext(context);
  return status != SVC_OK ? status : released;
}

constexpr uint32_t kEnterpriseView = 7;

// The root's object read through a pinned view of the root; the step's status and the name.
uint32_t ReadRoot(SVC_HANDLE context, std::string* name) {
  const SVC_GUID root = EntGetFixedObjectIdEx(0);
  SVC_HANDLE view = 0;
  uint32_t status = EntAllocateView(context, &root, kEnterpriseView, &view);
  if (status != SVC_OK) return status;
  try {
    DTB::KEntViewPtr pinned(view, "Win: Root view");
    _tagDTBOBJECT object{};
    status = EntGetObject(pinned->self, &root, 0, &object);
    if (status == SVC_OK) *name = object.name;
  } catch (KB::KError const& error) {
    status = error.GetCcode();
  }
  const uint32_t released = EntReleaseView(view);
  return status != SVC_OK ? status : released;
}

// The catalog client's contexts and views allocated now.
int64_t CatalogHandles() {
  int64_t total = 0;
  for (const uint32_t type : {HANDLE_TYPE_ENTCTX, HANDLE_TYPE_ENTVIEW}) {
    uint32_t count = 0;
    SUP_IGNORE_STATUS(SvcGetHandleCountOfType(type, &count));
    total += count;
  }
  return total;
}

std::string ViewRoot(const std::string& user, const std::string& password) {
  const int64_t before = CatalogHandles();
  SVC_HANDLE context = 0;
  uint32_t status = EntAllocateContext(&context);
  std::string name;
  if (status == SVC_OK) {
    status = EntLoginEx(context, "", user.c_str(), password.c_str(), 0, 0, nullptr);
    if (status == SVC_OK) status = ReadRoot(context, &name);
    const uint32_t out = EntLogout(context);
    if (status == SVC_OK) status = out;
    const uint32_t released = EntReleaseContext(context);
    if (status == SVC_OK) status = released;
  }
  return std::to_string(status) + " " + name + " " + std::to_string(CatalogHandles() - before);
}

// The file's fingerprint, read in pieces through the stand-in's file calls.
std::string Digest(const std::string& path) {
  std::u16string wide;
  for (const char c : path) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "failed " + std::to_string(GetLastError());
  KB::KQuorHash hash;
  std::vector<char> piece(1 << 20);
  DWORD read = 0;
  BOOL done = TRUE;
  while ((done = ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr)) &&
         read > 0) {
    hash.Update(piece.data(), read);
  }
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  (void)CloseHandle(file);
  if (error != ERROR_SUCCESS && error != ERROR_HANDLE_EOF) return "failed " + std::to_string(error);
  return static_cast<const char*>(hash.Finalize());
}

constexpr char kSystemHive[] = "C:\\Windows\\System32\\config\\SYSTEM";
constexpr char kRebuiltKey[] = "Rebuilt";

// The copied keys beneath the loaded hive's "Copied", each with its DWORD "n".
std::string CopiedKeys() {
  KB::KRegistry copied(HKEY_LOCAL_MACHINE, std::string(kRebuiltKey).append("\\Copied").c_str());
  std::string keys;
  while (copied.EnumKey()) {
    const std::string name = static_cast<const char*>(copied.m_currentKeyName);
    KB::KRegistry key(HKEY_LOCAL_MACHINE, (std::string(kRebuiltKey) + "\\Copied\\" + name).c_str());
    keys += " " + name + "=" + std::to_string(key.GetValueDWORD("n"));
  }
  return keys;
}

std::string Rebuilt(const std::string& source) {
  KB::KWinpeUtil& winpe = static_cast<KB::KGlobal*>(SvcGetGlobal())->GetWinpeUtil();
  winpe.SetWinpeMode();
  winpe.AddWinpeRestoreMap("C:\\", "E:\\");
  const std::string native = "\\Registry\\Machine\\";
  std::string link;
  {
    KB::KRegistry hive;
    hive.LoadHive(HKEY_LOCAL_MACHINE, kRebuiltKey, kSystemHive);
    KB::KRegistry copied;
    copied.Create(HKEY_LOCAL_MACHINE, std::string(kRebuiltKey).append("\\Copied").c_str(), 0,
                  KEY_ALL_ACCESS);
    copied.CopyTree(HKEY_LOCAL_MACHINE, source.c_str(), true);
    hive.CreateLink((native + kRebuiltKey + "\\Link").c_str(), (native + source).c_str());
    KB::KRegistry opened;
    opened.Open(HKEY_LOCAL_MACHINE, std::string(kRebuiltKey).append("\\Link").c_str(),
                REG_OPTION_OPEN_LINK, KEY_READ);
    link = static_cast<const char*>(opened.GetValueLink());
  }
  KB::KRegistry again;
  again.LoadHive(HKEY_LOCAL_MACHINE, kRebuiltKey, kSystemHive);
  return link + CopiedKeys();
}

// The user's catalog servers, after NAME went first where given.
std::string Servers(const std::string& name) {
  KB::KUserSettings& settings = static_cast<KB::KGlobal*>(SvcGetGlobal())->GetUserSettings();
  if (!name.empty()) settings.AddServerName(name.c_str());
  std::string list;
  for (KB::KString const& server : settings.GetServerList()) {
    list += (list.empty() ? "" : ",") + std::string(static_cast<const char*>(server));
  }
  return list;
}

// The registry of a machine rebuilt in Windows PE, and the user's settings there.
bool ServeRegistry(const std::string& word, std::istringstream& words) {
  std::string first;
  std::string second;
  if (!(word == "savekey" && words >> first >> second) && !(word == "rebuilt" && words >> first) &&
      word != "servers") {
    return false;
  }
  try {
    if (word == "servers") {
      words >> first;
      Say("servers " + Servers(first));
    } else if (word == "savekey") {
      KB::KRegistry(HKEY_LOCAL_MACHINE, first.c_str()).SaveKey(second.c_str());
      Say("savekey 0");
    } else {
      Say("rebuilt " + Rebuilt(first));
    }
  } catch (KB::KError const& error) {
    Say(word + " failed " + std::to_string(error.GetCcode()));
  }
  return true;
}

constexpr uint32_t kPingLength = 28;
constexpr uint32_t kPingLengths = 64;
constexpr uint8_t kRequestFill = 0xFE;
constexpr uint8_t kReplyFill = 0xFF;

// The text after the word: its status, then what the step on the open connection added.
using ConnectionStep = std::string (*)(SVC_HANDLE connection, std::istringstream& words,
                                       uint32_t* status);

std::string Pings(SVC_HANDLE connection, std::istringstream& words, uint32_t* status) {
  uint32_t count = 0;
  if (!(words >> count)) {
    *status = SVC_BAD_ARGUMENT;
    return "";
  }
  std::vector<int64_t> trips;
  trips.reserve(count);
  for (uint32_t i = 0; i < count && *status == SVC_OK; ++i) {
    const auto start = std::chrono::steady_clock::now();
    *status = SvcPing(connection, kPingLength + i % kPingLengths);
    const auto took = std::chrono::steady_clock::now() - start;
    if (*status == SVC_OK) {
      trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
  }
  std::sort(trips.begin(), trips.end());
  const auto at = [&](size_t percent) {
    return trips.empty() ? int64_t{0} : trips[(trips.size() - 1) * percent / 100];
  };
  return " " + std::to_string(trips.size()) + " " + std::to_string(at(50)) + " " +
         std::to_string(at(99));
}

std::string Transfer(SVC_HANDLE connection, std::istringstream& words, uint32_t* status) {
  uint32_t mode = 0;
  if (!(words >> mode)) {
    *status = SVC_BAD_ARGUMENT;
    return "";
  }
  uint32_t bytes = 0;
  *status = SvcSimulateTransfer(connection, mode, kRequestFill, kReplyFill, 1, &bytes);
  uint32_t flags = 0;
  if (*status == SVC_OK) *status = SvcGetConnectionFlags(connection, &flags);
  return " " + std::to_string(bytes) + " " +
         std::to_string((flags & SVC_CONNECTION_SCRAMBLED) != 0 ? 1 : 0);
}

std::string Rate(SVC_HANDLE connection, std::istringstream& words, uint32_t* status) {
  uint32_t mode = 0;
  uint32_t duration = 0;
  if (!(words >> mode >> duration)) {
    *status = SVC_BAD_ARGUMENT;
    return "";
  }
  uint32_t rate = 0;
  *status = SvcGetConnectionTransferRate(connection, 1, mode, duration, &rate);
  return " " + std::to_string(rate);
}

constexpr struct {
  const char* word;
  ConnectionStep step;
} kTransportSteps[] = {{"ping", Pings}, {"transfer", Transfer}, {"rate", Rate}};

constexpr uint32_t kHighestSecurityLevel = 3;

// The transport commands: each on a connection of its own to the node at the address given;
// and the node's security level, which the kernel keeps in its global record.
bool ServeTransport(const std::string& word, std::istringstream& words) {
  if (word == "security") {
    uint32_t level = 0;
    const bool valid = static_cast<bool>(words >> level) && level <= kHighestSecurityLevel;
    if (valid) SvcGetGlobalDataEx()->securityLevel.store(level);
    Say("security " + std::to_string(valid ? SVC_OK : SVC_BAD_ARGUMENT));
    return true;
  }
  const auto found = std::find_if(std::begin(kTransportSteps), std::end(kTransportSteps),
                                  [&](const auto& entry) { return word == entry.word; });
  if (found == std::end(kTransportSteps)) return false;
  std::string address;
  if (!(words >> address)) return false;
  SVC_HANDLE connection = 0;
  uint32_t status = SvcAllocateConnectionByString(address.c_str(), "Win: Transport", &connection);
  std::string rest;
  if (status == SVC_OK) {
    rest = found->step(connection, words, &status);
    const uint32_t released = SvcReleaseConnection(connection);
    if (status == SVC_OK) status = released;
  }
  Say(word + " " + std::to_string(status) + rest);
  return true;
}

constexpr uint32_t kChildWaitMs = 10000;
constexpr UINT kArrivalWaitMs = 10000;
// The device-interface class of disks.
constexpr GUID kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The system events of changed devices seen by the arrival step's handler.
std::atomic<uint32_t> g_devicesChanged{0};

uint32_t CountDeviceChanges(uint32_t eventId, const SVC_VARIANT*, SVC_VARIANT*) {
  if (eventId == SVC_EVENT_DEVICES_CHANGED) ++g_devicesChanged;
  return SVC_NOT_HANDLED;
}

std::string Arrival() {
  SVC_HANDLE handler = 0;
  const uint32_t status =
      SvcAllocateEventHandler(CountDeviceChanges, "Win: Arrivals", 0, nullptr, &handler);
  if (status != SVC_OK) return std::to_string(status) + " 0 0";
  g_devicesChanged = 0;
  DWORD reached = 0;
  const DWORD error =
      W32SimDeviceInterfaceChange(&kDiskInterface, DBT_DEVICEARRIVAL, kArrivalWaitMs, &reached);
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  return std::to_string(error) + " " + std::to_string(reached) + " " +
         std::to_string(g_devicesChanged.load());
}

constexpr char kArrivalsExport[] = "ArrivalsSeen";

// The count of a loaded module's export, found through the module the kernel keeps; a module
// that is not loaded is not loaded for the step (the kernel hands out its fallback then).
std::string ModuleArrivals(const std::string& name) {
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  uint32_t status = SvcAllocateModule(name.c_str(), &module, &descriptor);
  if (status != SVC_OK) return std::to_string(status) + " 0";
  uint32_t count = 0;
  const auto seen =
      descriptor->library == nullptr || name != descriptor->shortName
          ? nullptr
          : reinterpret_cast<uint32_t (*)()>(reinterpret_cast<void (*)()>(
                GetProcAddress(static_cast<HMODULE>(descriptor->library), kArrivalsExport)));
  if (seen != nullptr) {
    count = seen();
  } else {
    status = SVC_NOT_FOUND;
  }
  SUP_IGNORE_STATUS(SvcReleaseModule(module, &descriptor));
  return std::to_string(status) + " " + std::to_string(count);
}

// A child, a world service and a device's arrival, each through the node's kernel.
bool ServeMachine(const std::string& word, std::istringstream& words) {
  if (word == "run") {
    const std::string line = Rest(words);
    uint32_t code = 0;
    const uint32_t status = SvcExecuteShellCommandExEx(PATH_MAP_NONE, line.c_str(), kChildWaitMs, 0,
                                                       &code, nullptr, nullptr, 0, nullptr);
    Say("run " + std::to_string(status) + " " + std::to_string(status == SVC_OK ? code : 0));
    return true;
  }
  std::string name;
  if (word == "service" && words >> name) {
    uint32_t sent = 0;
    const uint32_t status = SvcExtStartWindowsService(nullptr, name.c_str(), &sent);
    Say("service " + std::to_string(status) + " " + std::to_string(sent));
    return true;
  }
  if (word == "arrival") {
    Say("arrival " + Arrival());
    return true;
  }
  if (word == "arrivals" && words >> name) {
    Say("arrivals " + ModuleArrivals(name));
    return true;
  }
  return false;
}

// The commands of the Windows periphery: firewall, share, desktop link and printing.
bool ServePeriphery(const std::string& word, std::istringstream& words) {
  std::string first;
  std::string second;
  uint32_t status = SVC_BAD_ARGUMENT;
  if (word == "firewall" && words >> first) {
    status = SvcCreateFirewallRule(first.c_str(), Rest(words).c_str());
  } else if (word == "share" && words >> first >> second) {
    status = SvcAddShare("", first.c_str(), second.c_str());
  } else if (word == "desktop" && words >> first >> second) {
    const std::string name = Rest(words);
    status = SvcCreateDesktopLink(first.c_str(), second.c_str(), name.c_str(), name.c_str(), 0);
  } else if (word == "print") {
    status = PrintReport(Rest(words));
  } else if (word == "script" && words >> first) {
    status = RunScript(first);
  } else if (word == "view" && words >> first >> second) {
    Say("view " + ViewRoot(first, second));
    return true;
  } else if (word == "digest" && words >> first) {
    try {
      Say("digest " + Digest(first));
    } catch (KB::KError const& error) {
      Say("digest failed " + std::to_string(error.GetCcode()));
    }
    return true;
  } else if (word == "drawn") {
    std::string lines(W32SimPrintLog(nullptr, 0), '\0');
    W32SimPrintLog(lines.data(), static_cast<DWORD>(lines.size()));
    lines.pop_back();
    std::replace(lines.begin(), lines.end(), '\n', '|');
    Say("drawn " + lines);
    return true;
  } else {
    return false;
  }
  Say(word + " " + std::to_string(status));
  return true;
}

void Serve(const std::string& line) {
  const size_t end = line.find(' ');
  const std::string word = line.substr(0, end);
  if (word == "alert" && end != std::string::npos) {
    char* rest = nullptr;
    const unsigned long flags = std::strtoul(line.c_str() + end + 1, &rest, 16);
    const char* text = *rest == ' ' ? rest + 1 : rest;
    const uint32_t status = SvcLogAlertEvent(nullptr, static_cast<uint32_t>(flags), text);
    Say("alert " + std::to_string(status));
    return;
  }
  std::istringstream words(end == std::string::npos ? std::string() : line.substr(end + 1));
  if (word == "backup" || word == "restore") {
    std::string first;
    std::string second;
    if (words >> first >> second) {
      const win_archive::Outcome outcome = word == "backup" ? win_archive::Backup(first, second)
                                                            : win_archive::Restore(first, second);
      if (!outcome.failure.empty()) {
        Say(word + " failed " + outcome.failure);
      } else if (word == "backup") {
        Say(word + " " + std::to_string(outcome.entries));
      } else {
        Say(word + " " + std::to_string(outcome.entries) + " " + std::to_string(outcome.pending));
      }
      return;
    }
  }
  if (ServePeriphery(word, words) || ServeRegistry(word, words) || ServeTransport(word, words) ||
      ServeMachine(word, words)) {
    return;
  }
  if (word == "unplug" && end != std::string::npos) {
    Say(g_targets->Unplug(line.substr(end + 1)));
    return;
  }
  if (word == "fail") {
    std::string call;
    uint32_t count = 0;
    DWORD error = 0;
    if (words >> call >> count >> error) {
      W32SimFailCalls(call.c_str(), count, error);
      Say("fail 0");
      return;
    }
  }
  Say(word + " unknown");
}

// The threads of this process now.
size_t ThreadCount() {
  std::error_code failed;
  std::filesystem::directory_iterator tasks("/proc/self/task", failed);
  return failed ? 0 : static_cast<size_t>(std::distance(tasks, {}));
}

// The stand-in's manager sends no controls; the stop comes through the kernel's shutdown event.
void IgnoreControl(DWORD) {}

// Registers for status reports under the identity's service name and stores the handle.
void RegisterServiceStatus() {
  uint16_t name[sizeof _tagOEMDATA::serviceName];
  Utf8ToUtf16(name, SvcGetOEMDataEx()->serviceName, std::size(name));
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerW(reinterpret_cast<LPCWSTR>(name), IgnoreControl);
  SvcExtSetServiceStatusHandle(handle, SERVICE_WIN32_OWN_PROCESS);
}

// Serves commands until the shutdown; the input's end leaves only the shutdown to wait for.
void Run() {
  pollfd watched[] = {{g_shutdown, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::string pending;
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;
    if (watched[1].revents == 0) continue;
    char chunk[4096];
    const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
    if (count <= 0) {
      watched[1].fd = -1;
      continue;
    }
    pending.append(chunk, static_cast<size_t>(count));
    for (size_t at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
      Serve(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_shutdown = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_shutdown < 0) return program::kExitStartFailed;
  // Before the kernel and after it: its drivers reach the targets from start to stop.
  host_scsi::Targets targets;
  if (const std::string failure = targets.Open(); !failure.empty()) {
    Say(std::string(kName) + ": scsi " + failure);
    return program::kExitStartFailed;
  }
  g_targets = &targets;
  // Registered before the event manager runs, the handler takes the kernel's built-in slot.
  if (SvcAllocateEventHandler(WatchKernel, "Win: Host events", 0, nullptr, nullptr) != SVC_OK) {
    return program::kExitStartFailed;
  }
  RegisterServiceStatus();
  SUP_IGNORE_STATUS(SvcExtReportServiceStatus(SERVICE_START_PENDING, 0, 150000));
  const program::KernelArguments arguments(argc, argv);
  const uint32_t status = SvcInitialize(SVC_START_SERVICE, arguments.count(), arguments.vector());
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(SvcExtReportServiceStatus(SERVICE_STOPPED, 0, 0));
    Say(std::string(kName) + ": start " + std::to_string(status));
    SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
    return program::kExitStartFailed;
  }
  SUP_IGNORE_STATUS(SvcExtReportServiceStatus(SERVICE_RUNNING, 0, 0));
  program::CatchInterrupt();
  Say(std::string(kName) + ": running");
  Run();
  SUP_IGNORE_STATUS(SvcExtReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_SERVICE));
  SUP_IGNORE_STATUS(SvcExtReportServiceStatus(SERVICE_STOPPED, 0, 0));
  SUP_IGNORE_STATUS(SvcReleaseEventHandler(0));
  close(g_shutdown);
  Say(std::string(kName) + ": threads " + std::to_string(ThreadCount()));
  Say(std::string(kName) + ": stopped");
  return program::kExitStopped;
}
