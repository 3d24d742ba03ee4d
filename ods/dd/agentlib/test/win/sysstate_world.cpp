// The system-state agents' test fixture (sysstate_world.h).
#include "sysstate_world.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "bnd_fixture.h"
#include "global_int.h"
#include "ods/classdrv.h"
#include "ods/protocol.h"
#include "odsxtask_int.h"
#include "osd_int.h"
#include "sup/bytes.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "w32sim/file.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"
#include "w32sim/world.h"

namespace sysstate_world {

namespace {

// The class of the outermost component in every path that ObjectPath builds.
constexpr uint32_t kMachineClass = 1027;
constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The value in which Windows keeps the moves it has to make at its next start. MakeWorld creates
// its key without it, so a new world has no move pending.
constexpr char kPendingRenames[] = "PendingFileRenameOperations";

// UTF-16LE units as the hex bytes of a world's registry value, with the terminator.
std::string WideHex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Each character gives four digits, its low byte first and a zero high byte, so "x" becomes
  // 78000000 with the terminator. This is right for ASCII text only.
  for (const char c : text + '\0') hex += {kDigits[(c >> 4) & 15], kDigits[c & 15], '0', '0'};
  return hex;
}

std::string Key(const std::string& path) {
  std::string escaped;
  // The world's files use the backslash as an escape, so each one in a path is written twice. The
  // values that belong to a key have to follow it in the file at once, before the next Key.
  for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "[key]\npath=HKEY_LOCAL_MACHINE\\\\" + escaped + "\n";
}

std::string StringValue(const std::string& name, const std::string& text, uint32_t type = 1) {
  // The separators are written as a backslash and a t, not as tab characters.
  // StringValue("Sources", "x") gives value=1\t78000000\tSources. Type 1 is a plain string; 2 is
  // one with variables to expand, as the event logs' file names have.
  return "value=" + std::to_string(type) + "\\t" + WideHex(text) + "\\t" + name + "\n";
}

void MakeWorld(const fs::path& world) {
  fs::create_directories(world / "c");
  std::ofstream(world / "drives") << "[drives]\nC=c\n";
  std::ofstream(world / "volumeset") << "[{c0000000-0000-0000-0000-00000000000c}]\nletter=C\n";
  std::ofstream(world / "version")
      << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\nproduct=3\n";
  std::ofstream(world / "environment")
      << "[variables]\nALLUSERSPROFILE=C:\\\\Documents and Settings\\\\All Users\n";
  // Both privileges are held and also enabled, since on Windows a privilege that is only held has
  // no effect until it is switched on.
  std::ofstream(world / "token") << "[token]\nprivilege=SeRestorePrivilege\nprivilege="
                                    "SeBackupPrivilege\nenabled=SeRestorePrivilege\nenabled="
                                    "SeBackupPrivilege\n";
  std::ofstream modules(world / "modules");
  modules << "[C:\\Windows\\System32\\ntdll.dll]\n[C:\\Windows\\System32\\fmifs.dll]\n"
          << "[C:\\Windows\\System32\\kernel32.dll]\n";
  // The exports belong to the heading written last, so kernel32.dll has to stay at the end of the
  // list above.
  for (const char* call : {"GetVersionExA", "GetProductInfo", "CreateToolhelp32Snapshot",
                           "Module32First", "Module32Next"}) {
    modules << "export=" << call << "\n";
  }
  modules << "[C:\\Windows\\system32\\sfc.dll]\nexport=SfcGetNextProtectedFile\n";
  modules.close();
  std::ofstream(world / "services") << "[Eventlog]\ndisplay=Event Log\nstart=2\nstate=running\n";
  // Three of the four protected files are written below; gone.dll is listed without a file, which
  // gives the agents a protected name with nothing behind it.
  std::ofstream(world / "sfc") << "[protected]\nfile=C:\\\\Windows\\\\system32\\\\kernel32.dll\n"
                               << "file=C:\\\\Windows\\\\system32\\\\ntdll.dll\n"
                               << "file=C:\\\\Windows\\\\system32\\\\drivers\\\\tcpip.sys\n"
                               << "file=C:\\\\Windows\\\\system32\\\\gone.dll\n";
  const std::string logs = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  // The log named Unnamed has a value but no File, unlike the other three. The version's bytes
  // 06000000 are a little-endian number, 6.
  std::ofstream(world / "registry")
      << Key("SYSTEM\\Setup") << StringValue("SystemPartition", "\\Device\\HarddiskVolume1")
      << Key("SYSTEM\\CurrentControlSet\\Services\\EventLog") << Key(logs + "Application")
      << StringValue("File", "%SystemRoot%\\system32\\config\\AppEvent.Evt", 2)
      << Key(logs + "Security")
      << StringValue("File", "%SystemRoot%\\system32\\config\\SecEvent.Evt", 2)
      << Key(logs + "System")
      << StringValue("File", "%SystemRoot%\\system32\\config\\SysEvent.Evt", 2)
      << Key(logs + "Unnamed") << StringValue("Sources", "x") << Key("SOFTWARE\\Microsoft\\INetStp")
      << "value=4\\t06000000\\tMajorVersion\n"
      << Key(kSessionManager);
  const fs::path c = world / "c";
  WriteHost(c / "ntldr", std::string(4000, 'n'));
  WriteHost(c / "boot.ini", "[boot loader]\ntimeout=30\n");
  WriteHost(c / "ntdetect.com", std::string(3000, 'd'));
  const fs::path system32 = c / "Windows" / "system32";
  WriteHost(system32 / "CatRoot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}" / "nt5.cat", "cat5");
  WriteHost(system32 / "CatRoot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}" / "sub" / "a.cat",
            "cat-a");
  WriteHost(system32 / "kernel32.dll", std::string(2048, 'k'));
  WriteHost(system32 / "ntdll.dll", std::string(1024, 'l'));
  WriteHost(system32 / "drivers" / "tcpip.sys", "tcpip");
  // The same bytes as the copy in system32, so the two differ only in where they lie.
  WriteHost(system32 / "dllcache" / "kernel32.dll", std::string(2048, 'k'));
  WriteHost(system32 / "perfh009.dat", "help");
  WriteHost(system32 / "perfc009.bak", "counters");
  // The name starts and ends like a counter file's but has letters where the others have digits,
  // so a pattern that is too wide shows up in a backup.
  WriteHost(system32 / "perfXXXX.dat", "not a counter file");
  WriteHost(system32 / "inetsrv" / "metabase.xml", "<metabase/>");
  WriteHost(system32 / "inetsrv" / "mbschema.xml", "<schema/>");
  WriteHost(system32 / "microsoft" / "protect" / "S-1-5-18" / "key", "protect");
  WriteHost(c / "Documents and Settings" / "All Users" / "Application Data" / "Microsoft" /
                "Crypto" / "RSA" / "MachineKeys" / "mk",
            "machine key");
  WriteHost(system32 / "config" / "AppEvent.Evt", "application records");
  WriteHost(system32 / "config" / "SecEvent.Evt", "security records");
  WriteHost(system32 / "config" / "SysEvent.Evt", "system records");
  WriteHost(c / "Windows" / "Registration" / "R000000000001.clb", "registration database");
  fs::create_directories(c / "temp");
}

}  // namespace

std::string ReadHost(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as an empty string, so an empty result doesn't tell a
  // missing file from an empty one.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteHost(const fs::path& path, const std::string& bytes) {
  // Missing parent folders are made on the way, and a file that exists is replaced, which lets
  // callers write a whole tree in any order.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Goes from record to record by the lengths they state and returns false at the first that doesn't
// fit. The records read up to there stay in the list, so callers must look at the result before
// they use it.
bool WalkBundle(const std::string& bundle, uint32_t* sections, std::vector<Record>* records) {
  records->clear();
  const auto* data = reinterpret_cast<const uint8_t*>(bundle.data());
  // The size is tested first, which keeps the two reads after it inside the bundle.
  if (bundle.size() < bnd::kBeginBytes || bytes::GetU16(data) != bnd::kSignature ||
      bytes::GetU16(data + 2) != bnd::kTypeBegin) {
    return false;
  }
  *sections = bytes::GetU32(data + 4);
  size_t at = bnd::kBeginBytes;
  while (at < bundle.size()) {
    if (bundle.size() - at < bnd::kHeaderBytes) return false;
    Record record{bytes::GetU16(data + at + 2), bytes::GetU32(data + at + 4),
                  bytes::GetU32(data + at + 12), "", at};
    if (bytes::GetU16(data + at) != bnd::kSignature) return false;
    const uint32_t length = bytes::GetU32(data + at + 8);
    size_t next = at + length;
    // A part's stated length covers its header only; its data follows and is counted in the value
    // field. A part of value 4096 therefore puts the next record at its own start plus length plus
    // 4096.
    if (record.type == bnd::kTypePart) next += record.value;
    // The lower bound also keeps the loop moving: a length of zero would give the same place again
    // for ever. The upper bound refuses a record whose data is cut off.
    if (length < bnd::kHeaderBytes || next > bundle.size()) return false;
    if (record.type == bnd::kTypeFile) {
      // The path begins 80 bytes into the record. strnlen stops at the field's 4096 bytes if there
      // is no terminator.
      record.path = std::string(bundle.data() + at + 80, strnlen(bundle.data() + at + 80, 4096));
    }
    records->push_back(record);
    at = next;
  }
  return true;
}

namespace {

std::string GoldenHeader(size_t length, uint16_t type, uint32_t value, uint32_t flags) {
  const std::vector<uint8_t> record = bnd_fixture::RecordHeader(length, type, value, flags);
  return std::string(record.begin(), record.end());
}

std::string Slice(const std::string& bundle, size_t at, size_t length) {
  // substr throws when it starts beyond the end, so a bundle that is too short gives an empty or
  // shortened piece here instead, and the caller's comparison fails in the ordinary way.
  return at <= bundle.size() ? bundle.substr(at, length) : std::string();
}

const uint8_t* Data(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// A section record: its golden bytes, and the same bytes again from its decode.
void ExpectSection(const std::string& record, uint16_t type, uint32_t value, uint32_t flags) {
  // Comparing inside EXPECT_TRUE keeps the binary bytes of a whole record out of the message when
  // it fails.
  EXPECT_TRUE(record == GoldenHeader(bnd::kSectionBytes, type, value, flags))
      << "section " << type << " flags " << flags;
  bnd::SectionRecord decoded;
  // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_EQ(bnd::DecodeSection(Data(record), record.size(), &decoded), 0u);
  std::string again(bnd::kSectionBytes, '\0');
  ASSERT_EQ(bnd::EncodeSection(decoded, reinterpret_cast<uint8_t*>(again.data())), 0u);
  EXPECT_TRUE(again == record) << "section " << type;
}

}  // namespace

// Checks the bundle from front to back with one position, at, that each record moves on. A record
// of the wrong length or kind therefore puts all later ones out of step, and the first failure
// reported is the one to look at.
void ExpectGoldenBundle(const std::string& bundle, const std::vector<GoldenSection>& sections) {
  std::vector<uint8_t> golden = {0x77, 0xF0, 0x01, 0x01, 0, 0, 0, 0};
  // The count of sections goes into bytes 4 to 7, lowest byte first: for three sections the
  // beginning is 77 F0 01 01 03 00 00 00.
  bnd_fixture::PutLe(&golden, 4, sections.size(), 4);
  const std::string begin(golden.begin(), golden.end());
  EXPECT_TRUE(Slice(bundle, 0, bnd::kBeginBytes) == begin);
  size_t at = bnd::kBeginBytes;
  for (const GoldenSection& section : sections) {
    SCOPED_TRACE(section.type);
    const auto count = static_cast<uint32_t>(section.paths.size());
    ASSERT_NO_FATAL_FAILURE(
        ExpectSection(Slice(bundle, at, bnd::kSectionBytes), section.type, count, 0));
    at += bnd::kSectionBytes;
    std::vector<std::string> paths;
    for (uint32_t file = 0; file < count; ++file) {
      const std::string record = Slice(bundle, at, bnd::kFileBytes);
      ASSERT_EQ(record.size(), bnd::kFileBytes);
      const std::string path(record.data() + 80, strnlen(record.data() + 80, 4096));
      SCOPED_TRACE(path);
      paths.push_back(path);
      std::string golden = GoldenHeader(bnd::kFileBytes, bnd::kTypeFile, 0, 0);
      golden.replace(80, path.size(), path);
      // Bytes 24 to 79 are left out of the comparison with the golden record. They are covered
      // only by the decoding and encoding below, which must give the same record again.
      EXPECT_TRUE(record.substr(0, 24) == golden.substr(0, 24));
      EXPECT_TRUE(record.substr(80) == golden.substr(80));
      bnd::FileRecord decoded;
      ASSERT_EQ(bnd::DecodeFile(Data(record), record.size(), &decoded), 0u);
      std::string again(bnd::kFileBytes, '\0');
      ASSERT_EQ(bnd::EncodeFile(decoded, reinterpret_cast<uint8_t*>(again.data())), 0u);
      EXPECT_TRUE(again == record);
      at += bnd::kFileBytes;
      // A stub or a directory carries no data; a file its parts up to the last.
      if (Slice(bundle, at, 4) != std::string("\x77\xF0\x01\x05", 4)) continue;
      // Only the end flag leaves the loop normally. A bundle that stops before it gives a short
      // piece, and the size check ends the test, so the loop can't run on past the end.
      for (;;) {
        const std::string part = Slice(bundle, at, bnd::kPartBytes);
        ASSERT_EQ(part.size(), bnd::kPartBytes);
        const uint32_t size = bytes::GetU32(Data(part) + 4);
        const uint32_t flags = bytes::GetU32(Data(part) + 12);
        EXPECT_TRUE(part == GoldenHeader(bnd::kPartBytes, bnd::kTypePart, size, flags));
        EXPECT_EQ(flags & ~bnd::kFlagEnd, 0u);
        at += bnd::kPartBytes + size;
        if ((flags & bnd::kFlagEnd) != 0) break;
      }
    }
    std::vector<std::string> expected = section.paths;
    // Both lists are sorted, so the order of files within a section is free, while a file that is
    // missing, extra or there twice still fails.
    std::sort(expected.begin(), expected.end());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, expected);
    // The closing record repeats the section's type with a count of zero and the end flag, whereas
    // the opening one has the real count and no flag.
    ASSERT_NO_FATAL_FAILURE(
        ExpectSection(Slice(bundle, at, bnd::kSectionBytes), section.type, 0, bnd::kFlagEnd));
    at += bnd::kSectionBytes;
  }
  EXPECT_EQ(at, bundle.size()) << "nothing after the last section";
}

std::vector<std::pair<uint16_t, std::vector<std::string>>> Sections(
    const std::vector<Record>& records) {
  std::vector<std::pair<uint16_t, std::vector<std::string>>> sections;
  for (const Record& record : records) {
    // A file goes to the section opened last. Parts and closing records are passed over, and so is
    // a file that comes before any section, so back() is never called on an empty list.
    if (record.type == bnd::kTypeFile && !sections.empty()) {
      sections.back().second.push_back(record.path);
    } else if (record.type != bnd::kTypePart && record.type != bnd::kTypeFile &&
               (record.flags & bnd::kFlagEnd) == 0) {
      sections.push_back({record.type, {}});
    }
  }
  return sections;
}

void SysStateTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "sstwinXXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  world_ = pattern;
  MakeWorld(world_);
  // The world has to be open before the base's SetUp, because the kernel started there runs on
  // what the world supplies, its system DLLs among them.
  ASSERT_EQ(W32SimOpenWorld(world_.c_str()), ERROR_SUCCESS);
  OdsTest::SetUp();
  if (HasFatalFailure()) return;
  // The base brings up an agent of its own, which gives way to the module under test. Clearing
  // agent_ leaves no handle to an agent that has been stopped.
  testagent::Stop(agent_);
  agent_ = 0;
  _tagSYSMOD* module = &module_->descriptor;
  // The steps depend on each other: registering gives the module its handle, the handle is made
  // ready, and only then is an instance allocated by the module's name and started. For a module
  // named N the instance is called N1.
  ASSERT_EQ(SvcRegisterModule(module), SVC_OK);
  ASSERT_EQ(SvcSetHandleReady(HANDLE_TYPE_MODULE, module->moduleHandle), SVC_OK);
  ASSERT_EQ(
      SvcAllocateInstance(0, INSTANCE_ANY, name_, (std::string(name_) + "1").c_str(), &instance_),
      SVC_OK);
  ASSERT_EQ(SvcStartInstance(instance_, 0), SVC_OK);
  connection_ = Remote();
}

void SysStateTest::TearDown() {
  // Undone in the reverse order of SetUp: objects, instance, module, kernel, and the world last,
  // since the others still run on it. Statuses are ignored so that one failed step doesn't leave
  // the rest undone. The zero checks cover a SetUp that stopped early.
  if (connection_ != 0) SUP_IGNORE_STATUS(PrvReleaseObjectsOfConnection(connection_));
  if (instance_ != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(instance_));
  SUP_IGNORE_STATUS(SvcDeregisterModule(&module_->descriptor));
  OdsTest::TearDown();
  W32SimCloseWorld();
  std::error_code ignored;
  fs::remove_all(world_, ignored);
}

void SysStateTest::SetString(const std::string& key, const std::string& name,
                             const std::string& value) {
  ASSERT_EQ(SvcExtRegSetSubValueString(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str(),
                                       name.c_str(), value.c_str()),
            SVC_OK);
}

void SysStateTest::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  ASSERT_EQ(
      SvcExtSetSubkeyRegDword(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), value),
      SVC_OK);
}

bool SysStateTest::GetDword(const std::string& key, const std::string& name, uint32_t* value) {
  // Any failure gives false, a missing key as well as a missing value; a test that needs to tell
  // them apart has to look at the key itself.
  return SvcExtRegGetSubValueDword(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(),
                                   value) == SVC_OK;
}

void SysStateTest::DeleteKey(const std::string& key) {
  ASSERT_EQ(SvcExtRegDeleteKey(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, key.c_str()), SVC_OK);
}

void SysStateTest::SetEventLogRunning(bool running) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const SC_HANDLE service = OpenServiceW(manager, u"Eventlog", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  // The service must be in the other state when this is called: starting one that runs, or
  // stopping one that doesn't, fails and so fails the test. A new world has it running.
  if (running) {
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
  } else {
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

uint32_t SysStateTest::ProbeOn(uint32_t major, uint32_t minor) {
  // The identity belongs to the whole process, so it is changed just around this one call and put
  // back before the return. No other thread may depend on the Windows version meanwhile.
  auto* identity = const_cast<_tagSVCOSIDENTITY*>(PrvGetOsIdentity());
  const _tagSVCOSIDENTITY saved = *identity;
  identity->osMajorVersion = major;
  identity->osMinorVersion = minor;
  // The module's entry is called directly, without an instance, so that the probe alone decides on
  // the version set above.
  const uint32_t status = module_->descriptor.ioEntry(nullptr, IOCMD_AUTODETECT, nullptr);
  *identity = saved;
  return status;
}

_tagDTBPATH SysStateTest::ObjectPath(uint32_t classId) const {
  _tagDTBPATH path{};
  // The order is the path's order, from the machine through the system state to the object; each
  // component is appended to the ones before it.
  const std::pair<uint32_t, const char*> components[] = {
      {kMachineClass, "host"}, {1808, "System State"}, {classId, objectName_.c_str()}};
  for (const auto& [id, name] : components) {
    _tagDTBCOMP component{};
    component.classId = id;
    std::snprintf(component.name, sizeof component.name, "%s", name);
    EXPECT_EQ(EntAppendPathComponent(&path, &component, sizeof path), SVC_OK);
  }
  return path;
}

std::vector<DTBOBJECT> SysStateTest::ScanContainer(uint32_t container) {
  std::vector<DTBOBJECT> objects;
  // One begin and one next are sent, so the list has at most two objects. The next is sent even if
  // the begin found nothing; a status other than success must be the one for no more objects.
  for (uint32_t command : {uint32_t{IOCMD_ODS_SCAN_BEGIN}, uint32_t{IOCMD_ODS_SCAN_NEXT}}) {
    ODS_SCAN_HEAD head{};
    SVC_VARIANT arguments[8]{};
    arguments[0].type = SVC_VT_NUMBER;
    arguments[0].value.u32 = container;
    arguments[1].type = SVC_VT_POINTER;
    arguments[1].value.pointer = &head;
    const uint32_t status = SvcCallDriverByHandle(instance_, command, arguments);
    if (status == SVC_OK) objects.push_back(head.current);
    if (status != SVC_OK) {
      EXPECT_EQ(status, SVC_NO_MORE);
    }
  }
  return objects;
}

std::vector<uint32_t> SysStateTest::OpenedValues(uint32_t classId) {
  SVC_HANDLE object = 0;
  EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
  EXPECT_EQ(Open(connection_, object, ODS_OPEN_BACKUP, ObjectPath(classId), 0), SVC_OK);
  void* record = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  const auto* opened = static_cast<_tagODSOBJECT*>(record);
  // Copied while the record is held, because the pointer is given back on the next step. Note the
  // order in which callers get them: value20, value45, value44.
  std::vector<uint32_t> values = {opened->value20, opened->value45, opened->value44};
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  // Closed unread, which the data stream reports; the values are what counts here.
  (void)Close(connection_, object);
  EXPECT_EQ(Release(connection_, object), SVC_OK);
  return values;
}

std::vector<obj_fixture::Buffer> SysStateTest::Backup(uint32_t classId, uint32_t* end) {
  SVC_HANDLE object = 0;
  EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
  const uint32_t opened = Open(connection_, object, ODS_OPEN_BACKUP, ObjectPath(classId), 0);
  std::vector<obj_fixture::Buffer> buffers;
  // If the open fails there is nothing to read or close: its status goes out through end and the
  // list stays empty. The object is released in both cases.
  if (opened == SVC_OK) {
    buffers = ReadAll(connection_, object, end);
    // A failed backup's close gives its failure again.
    const uint32_t closed = Close(connection_, object);
    EXPECT_TRUE(closed == SVC_OK || closed == *end) << closed;
  } else {
    *end = opened;
  }
  EXPECT_EQ(Release(connection_, object), SVC_OK);
  return buffers;
}

std::string SysStateTest::BundleOf(const std::vector<obj_fixture::Buffer>& buffers) {
  std::string bundle;
  for (const obj_fixture::Buffer& buffer : buffers) {
    // Buffers of stream 1 hold the bundle and are joined in the order they were read; those of
    // other streams are left out.
    if (buffer.header.logStrId == 1) bundle += buffer.data;
  }
  return bundle;
}

std::vector<obj_fixture::Buffer> SysStateTest::WithBundle(
    const std::vector<obj_fixture::Buffer>& like, const std::string& bundle) {
  // The other streams' buffers keep their headers and order and go in front; the new bundle
  // follows in pieces. With 130000 bytes there are three, at 0, 60000 and 120000, the last of
  // 10000 bytes. An empty bundle adds no buffer at all.
  std::vector<obj_fixture::Buffer> buffers;
  for (const obj_fixture::Buffer& buffer : like) {
    if (buffer.header.logStrId != 1) buffers.push_back(buffer);
  }
  constexpr size_t kPiece = 60000;
  for (size_t at = 0; at < bundle.size(); at += kPiece) {
    obj_fixture::Buffer buffer;
    buffer.data = bundle.substr(at, kPiece);
    buffer.header = Header(1, at, buffer.data);
    buffers.push_back(buffer);
  }
  return buffers;
}

uint32_t SysStateTest::Restore(uint32_t classId, const std::vector<obj_fixture::Buffer>& buffers,
                               uint32_t* restoreEnd) {
  SVC_HANDLE object = 0;
  EXPECT_EQ(Allocate(connection_, &object), SVC_OK);
  void* opened = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &opened), SVC_OK);
  // The job options are put into the object's task before the open, so that the agent finds them
  // there from its first call on. The record is held only for this and given back before the open.
  _tagODSTSK* task = opened != nullptr ? static_cast<_tagODSOBJECT*>(opened)->task : nullptr;
  if (task != nullptr) bytes::PutU32(task->jobOptions, restoreOptions_);
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &opened), SVC_OK);
  uint32_t written = Open(connection_, object, ODS_OPEN_RESTORE, ObjectPath(classId), 0);
  for (const obj_fixture::Buffer& buffer : buffers) {
    // Writing stops at the first status that isn't success, which includes the one for the end of
    // the object.
    if (written != SVC_OK) break;
    written = Write(connection_, object, buffer.header, buffer.data);
  }
  void* record = nullptr;
  // Held across the close, because the flags read after it are the ones the restore has set by its
  // end; the record has to stay valid until they are copied.
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  const uint32_t closed = Close(connection_, object, 0x400);
  *restoreEnd = static_cast<_tagODSOBJECT*>(record)->restoreEndFlags;
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, object, &record), SVC_OK);
  EXPECT_EQ(Release(connection_, object), SVC_OK);
  // A failed write outweighs what the close says. The end of the object is no failure of the
  // write, so there the close's status decides, as it does when all writes succeeded.
  return written != SVC_OK && written != ODS_STATUS_END_OF_OBJECT ? written : closed;
}

std::map<std::string, std::string> SysStateTest::Files() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(C())) {
    if (entry.is_regular_file()) {
      // Keys are paths relative to C:'s folder, in the host's form. Only regular files are listed,
      // so an empty folder left behind doesn't show in a comparison.
      files[fs::relative(entry.path(), C()).string()] = ReadHost(entry.path());
    }
  }
  return files;
}

void SysStateTest::ExpectEveryCutRefused(uint32_t classId,
                                         const std::vector<obj_fixture::Buffer>& buffers,
                                         size_t stride) {
  const std::string bundle = BundleOf(buffers);
  uint32_t sections = 0;
  std::vector<Record> records;
  ASSERT_TRUE(WalkBundle(bundle, &sections, &records));
  std::set<size_t> cuts;
  // The step is never finer than a fortieth of the bundle, which bounds the number of restores:
  // with a stride of 1000 and 400000 bytes it is 10000, giving 40 cuts. The set drops places that
  // are found twice.
  for (size_t cut = 0; cut < bundle.size(); cut += std::max<size_t>(stride, bundle.size() / 40)) {
    cuts.insert(cut);
  }
  for (const Record& record : records) {
    // Besides the even steps, each record is cut 1 byte and 16 bytes after its start, within its
    // header and behind the header's first fields, where a reader has part of a record to go on.
    for (size_t near : {size_t{1}, size_t{16}}) {
      if (record.at + near < bundle.size()) cuts.insert(record.at + near);
    }
  }
  // Only the last byte is missing here. The bundle can't be empty at this point, since WalkBundle
  // accepts none without its beginning.
  cuts.insert(bundle.size() - 1);
  // A move left pending by a restore that failed finds no file at the start and carries nothing
  // in: the files beneath C: tell it all.
  const auto files = Files();
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    uint32_t restoreEnd = 0;
    EXPECT_EQ(Restore(classId, WithBundle(buffers, bundle.substr(0, cut)), &restoreEnd), 3136u);
    EXPECT_EQ(restoreEnd & 0x4, 0u);
    // The files are not written anew between cuts, so every restore must leave them as they were
    // for the next to start from the same state.
    EXPECT_TRUE(Files() == files);
  }
}

void SysStateTest::ExpectRecoveryRestoreWholeOrNothing(
    uint32_t classId, const std::vector<obj_fixture::Buffer>& buffers,
    const std::map<std::string, std::string>& restored, const std::vector<const char*>& prefixes) {
  const std::map<std::string, std::string> old = Files();
  ASSERT_NE(old, restored) << "the files to restore over must differ from the backup's";
  // Removes what a restore added and writes the former files back. Files gives a finished copy of
  // the list, so deleting while going through it is harmless.
  const auto putOld = [&] {
    for (const auto& [path, bytes] : Files()) {
      if (old.count(path) == 0) fs::remove(C(path));
    }
    for (const auto& [path, bytes] : old) WriteHost(C(path), bytes);
  };
  const uint32_t flags = SvcGetGlobalDataEx()->startFlags.load();
  // The restores below run with the recovery flag set in the kernel's global flags. The former
  // value is kept and stored again at the end, for whatever runs afterwards.
  SvcGetGlobalDataEx()->startFlags.store(flags | SVC_START_DR_MODE);
  for (const char* prefix : prefixes) {
    bool fired = true;
    uint64_t step = 0;
    // Each round lets step matching calls through and fails the one after. If a restore makes 12
    // such calls, steps 0 to 11 each break one and step 12 breaks none, which ends the loop with
    // step at 13.
    for (; fired && step < 5000; ++step) {
      putOld();
      W32SimFailCallsAfter(prefix, step, ERROR_ACCESS_DENIED);
      uint32_t restoreEnd = 0;
      const uint32_t status = Restore(classId, buffers, &restoreEnd);
      // A countdown still armed means the restore ended before the failure came due. This must be
      // read before the next call disarms it, and the disarming must come before the files are
      // touched again.
      fired = W32SimCountdownArmed() == FALSE;
      W32SimFailCallsAfter(nullptr, 0, 0);
      std::map<std::string, std::string> now = Files();
      // A former file whose delete failed once the set was in place is only left over.
      if (status == SVC_OK) {
        std::erase_if(now, [](const auto& file) { return file.first.ends_with(".OLD"); });
      }
      // There are only two permitted results: the backup's files after a success, or exactly the
      // former ones after a failure. A mixture of the two fails, whichever call was broken.
      EXPECT_TRUE(now == (status == SVC_OK ? restored : old))
          << prefix << " " << step << ": status " << status;
      if (!fired) {
        EXPECT_EQ(status, SVC_OK) << prefix;
      }
    }
    EXPECT_FALSE(fired) << prefix << ": the countdown ran out before the restore did";
    // If no call had the prefix, the very first round would end the loop with step at 1. A larger
    // number shows that at least one failure was really brought about.
    EXPECT_GT(step, 1u) << prefix;
  }
  SvcGetGlobalDataEx()->startFlags.store(flags);
}

std::vector<std::string> SysStateTest::PendingMoves() {
  std::vector<std::string> moves;
  SVC_HKEY key = nullptr;
  // Without the key there is no move to report, so the list is empty rather than the test failed.
  if (SvcExtRegOpenKey(TRACE_CRITICAL, HKEY_LOCAL_MACHINE, kSessionManager, KEY_READ, &key) !=
      SVC_OK) {
    return moves;
  }
  std::vector<char> multi(1 << 20);
  uint32_t length = 0;
  if (SvcExtRegGetValueMultiString(TRACE_CRITICAL, key, kPendingRenames,
                                   static_cast<uint32_t>(multi.size()), &length,
                                   multi.data()) == SVC_OK) {
    std::vector<std::string> entries;
    // The value is a row of strings one after another, ended by an empty one; each step goes over
    // a string and its terminator.
    for (const char* at = multi.data(); *at != '\0'; at += std::strlen(at) + 1) {
      entries.push_back(at);
    }
    // The entries come in pairs, the file and its new name, so four entries a, b, c, d give "a>b"
    // and "c>d". The bound leaves out a last entry without a partner.
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
      moves.push_back(entries[i] + ">" + entries[i + 1]);
    }
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(TRACE_CRITICAL, key));
  return moves;
}

void SysStateTest::Reboot() {
  // The world's restart carries out the moves that PendingMoves lists, so look at them before this
  // call and at the files after it.
  ASSERT_EQ(W32SimRebootWorld(), ERROR_SUCCESS);
}

}  // namespace sysstate_world
