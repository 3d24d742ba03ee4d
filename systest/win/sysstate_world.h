// What every system-state test's world of a Windows 2000 server holds besides its registry and
// its components' files: the version, the machine's name and system root, the backup and
// restore privileges, the coordinator's service stopped with its program and log in the system
// directory, and the node's profile running the system-state agents beside the data stream.
// Also the texts of the world's "registry" file and of a job's output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog_fixture.h"

namespace sysstate_world {

namespace fs = std::filesystem;

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A path or name as the world's "registry" file spells it.
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// UTF-16LE units as the hex bytes of a world's registry value, with or without a terminator.
inline std::string WideHex(const std::string& text, bool terminated = true) {
  std::string hex;
  char pair[5];
  for (const char c : terminated ? text + '\0' : text) {
    std::snprintf(pair, sizeof pair, "%02X00", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// A REG_DWORD's four bytes in the file's hex, low byte first.
inline std::string DwordHex(uint32_t value) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", value & 0xFF, (value >> 8) & 0xFF,
                (value >> 16) & 0xFF, value >> 24);
  return hex;
}

// A registry key of the world's "registry" file with REG_SZ values (name, text).
inline std::string Key(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& values = {}) {
  std::string section = "[key]\npath=" + Escaped(path) + "\n";
  for (const auto& [name, text] : values) {
    section += "value=1\\t" + WideHex(text) + "\\t" + Escaped(name) + "\n";
  }
  return section;
}

// A REG_DWORD value line of the key before it.
inline std::string Dword(const std::string& name, uint32_t value) {
  return "value=4\\t" + DwordHex(value) + "\\t" + name + "\n";
}

constexpr char kProfile[] = "S-1-5-21-7-1001";

// The machine's hives as the hive list names them, in device form, and one user's profile:
// SAM, SOFTWARE, SYSTEM and the default user's in the system's CONFIG folder (the system root
// C:\WINNT on the volume \Device\HarddiskVolume1), ann's beneath her profile folder, HARDWARE
// in memory alone. SYSTEM's current control set is the link the system makes to ControlSet001.
inline std::string Hives() {
  const std::string hklm = "HKEY_LOCAL_MACHINE\\";
  const std::string config = "\\Device\\HarddiskVolume1\\WINNT\\System32\\CONFIG\\";
  const std::string profiles =
      hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  const std::string link = WideHex("\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001");
  return Key(hklm + "SYSTEM\\Select") + Dword("Default", 1) + Dword("Current", 1) +
         Key(hklm + "HARDWARE", {{"v", "memory"}}) + Key(hklm + "SAM", {{"v", "sam"}}) +
         Key(hklm + "SOFTWARE", {{"v", "soft"}}) + Key(hklm + "SOFTWARE\\Microsoft") +
         Key(hklm + "SOFTWARE\\Microsoft\\Windows NT") +
         Key(hklm + "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") + Key(profiles) +
         Key(profiles + "\\" + kProfile,
             {{"ProfileImagePath", "C:\\Documents and Settings\\ann"}}) +
         Key(hklm + "SYSTEM", {{"v", "sys"}}) + Key(hklm + "SYSTEM\\ControlSet001") +
         Key(hklm + "SYSTEM\\ControlSet001\\Control") +
         Key(hklm + "SYSTEM\\ControlSet001\\Services") +
         // A link's target is stored without its terminator.
         "[key]\npath=HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\nlink=1\nvalue=6\\t" +
         link.substr(0, link.size() - 4) + "\\tSymbolicLinkValue\n" +
         Key(hklm + "SYSTEM\\ControlSet001\\Control\\hivelist",
             {{"\\REGISTRY\\MACHINE\\HARDWARE", ""},
              {"\\REGISTRY\\MACHINE\\SAM", config + "SAM"},
              {"\\REGISTRY\\MACHINE\\SOFTWARE", config + "SOFTWARE"},
              {"\\REGISTRY\\MACHINE\\SYSTEM", config + "SYSTEM"},
              {"\\REGISTRY\\USER\\.DEFAULT", config + "DEFAULT"},
              {std::string("\\REGISTRY\\USER\\") + kProfile,
               "\\Device\\HarddiskVolume1\\Documents and Settings\\ann\\ntuser.dat"}}) +
         Key("HKEY_USERS\\.DEFAULT", {{"v", "default"}}) +
         Key(std::string("HKEY_USERS\\") + kProfile, {{"v", "ann"}});
}

// The world's files in `world` and the node's tree in `tree` (C:\KRBackup), the system
// directory `system` (C:\WINNT\System32); `registry` adds the registry agent, `components`
// the event log, COM+ and protected-files agents with their service and module.
inline void LayWindows2000(const fs::path& world, const fs::path& tree, const fs::path& system,
                           bool registry, bool components) {
  fs::create_directories(system / "msdtc");
  std::ofstream(world / "version") << "[version]\nmajor=5\nminor=0\nbuild=2195\nplatform=2\n"
                                   << "product=3\n";
  std::ofstream(world / "identity") << "[machine]\nname=WIN-NODE\nsystemRoot=C:\\\\WINNT\n";
  std::ofstream(world / "modules")
      << "[C:\\WINNT\\System32\\ntdll.dll]\n[C:\\WINNT\\System32\\fmifs.dll]\n"
      << (components ? "[C:\\WINNT\\System32\\sfc.dll]\nexport=SfcGetNextProtectedFile\n" : "");
  std::ofstream(world / "environment") << "[variables]\nSystemRoot=C:\\\\WINNT\n";
  std::ofstream(world / "token")
      << "[token]\nprivilege=SeBackupPrivilege\nprivilege=SeRestorePrivilege\n"
      << "enabled=SeBackupPrivilege\nenabled=SeRestorePrivilege\n";
  std::ofstream(world / "services")
      << "[MSDTC]\ndisplay=Distributed Transaction Coordinator\nstart=3\nstate=stopped\n"
      << (components ? "[Eventlog]\ndisplay=Event Log\nstart=2\nstate=running\n" : "");
  fs::copy_file(KR_MSDTC_PROGRAM, system / "msdtc.exe");
  std::ofstream(system / "msdtc" / "msdtc.log") << "the coordinator's log\n";
  fs::create_directories(tree / "config");
  fs::create_directories(tree / "bin" / "win" / "resource");
  std::ofstream(tree / "config" / "krconfig.ini")
      << "[configuration]\nbindTo=localhost\nisDatabaseServer=no\nnodeName=win-node\n"
      << "[debug]\ndebugOutput=\n"
      << "[modules]\nsup.ods=ods,ods\nods.1=ofs,ofs\nods.2=sys,sys\nods.3=mac,mac\n"
      << (registry ? "ods.4=reg,reg\n" : "")
      << (components ? "ods.5=evt,evt\nods.6=com,com\nods.7=sfp,sfp\n" : "");
  for (const char* module :
       {KR_WIN_SYS, KR_WIN_MAC, KR_WIN_REG, KR_WIN_EVT, KR_WIN_COM, KR_WIN_SFP}) {
    fs::copy_file(module, tree / "bin" / "win" / fs::path(module).filename());
  }
  for (const char* catalog : {"krxxxsys.msg", "krxxxmac.msg"}) {
    fs::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                  tree / "bin" / "win" / "resource" / catalog);
  }
}

}  // namespace sysstate_world
