// The machine information dump for support cases (memory, processors, init-script links,
// network, file systems, devices, partitions, modules, boot settings, each under a title) and
// the probe of the computer's manufacturer and model.
#include <cstdio>
#include <cstring>

#include "global_int.h"
#include "machinfo_int.h"
#include "sup/identity.h"
#include "sup/memory.h"
#include "sup/osdfile.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/txtutil.h"

namespace {

constexpr char kRule[] = "+------------------------------------------------------";
constexpr char kBanner[] = "------------Computer configuration------------";
constexpr char kListTag[] = "Sup: Machine Info";
constexpr uint32_t kFirstCapacity = 64 * 1024;
constexpr char kRunLevels[] = "0123456S";
constexpr char kApplianceFile[] = "/etc/marlov/product";
constexpr char kApplianceMaker[] = "Marlov NetWorks";
constexpr size_t kApplianceLineBytes = 128;
constexpr const char* kReaders[] = {"/sbin/dmidecode", "/usr/sbin/dmidecode"};
constexpr char kReaderName[] = "dmidecode";
constexpr size_t kCommandBytes = 4096;

char g_manufacturer[MACHINE_TEXT_BYTES];
char g_model[MACHINE_TEXT_BYTES];

// The dump's lines, NUL-separated in one growing block of tagged memory. A line that does not
// fit once memory runs out is dropped; the rest of the dump still goes out.
class LineList {
 public:
  LineList() = default;
  ~LineList() {
    if (data_ != nullptr) SUP_IGNORE_STATUS(SvcReleaseMemory(data_));
  }
  LineList(const LineList&) = delete;
  LineList& operator=(const LineList&) = delete;

  void Append(const char* line) {
    size_t length = std::strlen(line) + 1;
    if (!Reserve(length)) return;
    std::memcpy(data_ + size_, line, length);
    size_ += length;
  }
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t at = 0; at < size_; at += std::strlen(data_ + at) + 1) visit(data_ + at);
  }
  static void Sink(const char* line, void* context) {
    static_cast<LineList*>(context)->Append(line);
  }

 private:
  bool Reserve(size_t length) {
    if (size_ + length <= capacity_) return true;
    size_t wanted = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    while (wanted < size_ + length) wanted *= 2;
    if (wanted > UINT32_MAX) return false;
    void* memory = data_;
    uint32_t status = data_ == nullptr
                          ? SvcAllocateMemory(static_cast<uint32_t>(wanted), 0, kListTag, &memory)
                          : SvcResizeMemory(static_cast<uint32_t>(wanted), 0, kListTag, &memory);
    if (status != SVC_OK) return false;
    data_ = static_cast<char*>(memory);
    capacity_ = wanted;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

void LclAddLogTitle(const char* title, LineList* lines) {
  char heading[MACHINE_TEXT_BYTES + 2];
  std::snprintf(heading, sizeof heading, "| %s", title);
  lines->Append("");
  lines->Append(kRule);
  lines->Append(heading);
  lines->Append(kRule);
}

void LclDumpFile(const char* path, LineList* lines) {
  SUP_IGNORE_STATUS(OsdReadFileLines(path, &LineList::Sink, lines));
}

void LclDumpCommand(const char* command, LineList* lines) {
  SUP_IGNORE_STATUS(OsdReadCommandLines(command, &LineList::Sink, lines));
}

void DumpTitledFile(const char* path, LineList* lines) {
  LclAddLogTitle(path, lines);
  LclDumpFile(path, lines);
}

void LclDumpHardwareInfo(LineList* lines) {
  DumpTitledFile("/proc/meminfo", lines);
}

void LclDumpProcessorInfo(LineList* lines) {
  DumpTitledFile("/proc/cpuinfo", lines);
}

void LclDumpServiceInfo(LineList* lines) {
  LclAddLogTitle("/etc/rc.d", lines);
  for (const char* level = kRunLevels; *level != 0; ++level) {
    char directory[32];
    std::snprintf(directory, sizeof directory, "/etc/rc.d/rc%c.d", *level);
    lines->Append(directory);
    OsdListDirectory(directory, &LineList::Sink, lines);
  }
}

// The host is the product's own setting, but it reaches a shell: only the characters of host
// names and addresses are let through.
bool IsPlainHost(const char* host) {
  if (host[0] == 0 || host[0] == '-') return false;
  for (const char* at = host; *at != 0; ++at) {
    bool plain = (*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') ||
                 (*at >= '0' && *at <= '9') || *at == '.' || *at == '-' || *at == '_';
    if (!plain) return false;
  }
  return true;
}

void LclDumpNetworkInfo(LineList* lines) {
  LclAddLogTitle("ifconfig", lines);
  LclDumpCommand("ifconfig 2>/dev/null", lines);
  LclAddLogTitle("netstat", lines);
  LclDumpCommand("netstat -t -a 2>/dev/null", lines);
  const char* endpoint = PrvGetOEMData()->updateServer;
  if (endpoint[0] == 0) return;
  char host[sizeof PrvGetOEMData()->updateServer];
  std::snprintf(host, sizeof host, "%s", endpoint);
  if (char* colon = std::strchr(host, ':')) *colon = 0;
  LclAddLogTitle("traceroute", lines);
  if (!IsPlainHost(host)) {
    Msg(TRACE_CRITICAL, "Osd: Refused update server host %s", host);
    return;
  }
  char command[kCommandBytes];
  std::snprintf(command, sizeof command, "traceroute %s 2>/dev/null", host);
  LclDumpCommand(command, lines);
}

void LclDumpFilesystemMounts(LineList* lines) {
  DumpTitledFile("/etc/filesystems", lines);
  DumpTitledFile("/etc/fstab", lines);
  DumpTitledFile("/proc/mounts", lines);
}

void LclDumpCharBlockDevices(LineList* lines) {
  DumpTitledFile("/proc/devices", lines);
}

void LclDumpScsiDevices(LineList* lines) {
  DumpTitledFile("/proc/scsi", lines);
  DumpTitledFile("/proc/scsi/sg/device_strs", lines);
  DumpTitledFile("/proc/scsi/sg/version", lines);
}

void LclDumpDiskPartitions(LineList* lines) {
  DumpTitledFile("/proc/partitions", lines);
}

void LclDumpLoadedModules(LineList* lines) {
  DumpTitledFile("/proc/modules", lines);
}

void LclDumpBootInfo(LineList* lines) {
  DumpTitledFile("/proc/cmdline", lines);
  DumpTitledFile("/boot/grub/menu.lst", lines);
}

// The value after the line's first ":", trimmed, cut at a line feed and to 255 bytes.
bool TakeValue(const char* line, char* value) {
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr) return false;
  std::snprintf(value, MACHINE_TEXT_BYTES, "%s", colon + 1);
  if (char* feed = std::strchr(value, '\n')) *feed = 0;
  SvcTrim(value);
  return true;
}

struct ParserSink {
  static void Feed(const char* line, void* context) {
    static_cast<ComputerModelParser*>(context)->Feed(line);
  }
};

uint32_t ChooseReader(char* command) {
  char program[kCommandBytes];
  bool found = false;
  for (const char* reader : kReaders) {
    if (OsdMachinePathExists(reader) != 0) {
      found = OsdRootedProgramPath(reader, sizeof program, program);
      break;
    }
  }
  if (!found) {
    uint32_t status = SvcGetPathMap(PATH_MAP_PROGRAM, sizeof program, program);
    if (status == SVC_OK) status = SvcAppendPathEntry(kReaderName, sizeof program, program);
    if (status != SVC_OK) return status;
    // Most machines have no reader at all; a program that is not there cannot start, and the
    // probe runs at every kernel start, so no shell is run only to find that out.
    uint32_t attributes = 0;
    if (OsdGetEntryAttributes(program, &attributes) != SVC_OK) return SVC_NO_ENTRY;
  }
  // The path goes to the shell in single quotes, which it cannot hold itself.
  if (std::strchr(program, '\'') != nullptr) return SVC_BAD_PATH;
  int length = std::snprintf(command, kCommandBytes, "'%s'", program);
  return length > 0 && static_cast<size_t>(length) < kCommandBytes ? SVC_OK : SVC_BAD_PATH;
}

uint32_t LclGetComputerModel(char* manufacturer, char* model) {
  char command[kCommandBytes];
  uint32_t status = ChooseReader(command);
  if (status != SVC_OK) return status;
  ComputerModelParser parser;
  status = OsdReadCommandLines(command, &ParserSink::Feed, &parser);
  std::snprintf(manufacturer, MACHINE_TEXT_BYTES, "%s", parser.manufacturer());
  std::snprintf(model, MACHINE_TEXT_BYTES, "%s", parser.model());
  return status;
}

struct FirstLine {
  bool seen = false;
  char text[kApplianceLineBytes] = {};
  static void Take(const char* line, void* context) {
    auto* self = static_cast<FirstLine*>(context);
    if (self->seen) return;
    self->seen = true;
    std::snprintf(self->text, sizeof self->text, "%s", line);
  }
};

void LclGetApplianceComputerModel(char* manufacturer, char* model) {
  if (OsdMachinePathExists(kApplianceFile) == 0) return;
  FirstLine first;
  if (OsdReadFileLines(kApplianceFile, &FirstLine::Take, &first) != SVC_OK) return;
  SvcTrim(first.text);
  std::snprintf(model, MACHINE_TEXT_BYTES, "%s", first.text);
  std::snprintf(manufacturer, MACHINE_TEXT_BYTES, "%s", kApplianceMaker);
}

}  // namespace

void ComputerModelParser::Feed(const char* line) {
  if (done_) return;
  if (!inSystemInformation_) {
    inSystemInformation_ = std::strstr(line, "System Information") != nullptr;
    return;
  }
  if (std::strstr(line, "Manufacturer") != nullptr) {
    TakeValue(line, manufacturer_);
    return;
  }
  if (std::strstr(line, "Product Name") != nullptr && TakeValue(line, model_)) done_ = true;
}

uint32_t PrvDumpMachineInfo(void) {
  LineList lines;
  lines.Append("");
  LclDumpHardwareInfo(&lines);
  LclDumpProcessorInfo(&lines);
  LclDumpServiceInfo(&lines);
  LclDumpNetworkInfo(&lines);
  LclDumpFilesystemMounts(&lines);
  LclDumpCharBlockDevices(&lines);
  LclDumpScsiDevices(&lines);
  LclDumpDiskPartitions(&lines);
  LclDumpLoadedModules(&lines);
  LclDumpBootInfo(&lines);
  Msg(TRACE_CRITICAL, kBanner);
  lines.ForEach([](const char* line) { Msg(TRACE_CRITICAL | TRACE_CONTINUATION, "%s", line); });
  return SVC_OK;
}

uint32_t PrvGetComputerModel(void) {
  g_manufacturer[0] = 0;
  g_model[0] = 0;
  uint32_t status = LclGetComputerModel(g_manufacturer, g_model);
  LclGetApplianceComputerModel(g_manufacturer, g_model);
  return status;
}

const char* PrvGetComputerManufacturer(void) {
  return g_manufacturer;
}

const char* PrvGetComputerModelName(void) {
  return g_model;
}
