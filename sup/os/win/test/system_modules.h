// The world's "modules" file for the system import table, so that a test's environment binds
// the functions it needs (or leaves some out).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "oswin_int.h"

// An ASCII library name of the table.
inline std::string Narrow(const char16_t* name) {
  std::string out;
  for (; *name != 0; ++name) out.push_back(static_cast<char>(*name));
  return out;
}

// The world's "modules" file: every DLL of the table with every function of its rows, less
// the DLLs and functions left out.
inline std::string Modules(const std::vector<std::string>& missingLibraries,
                           const std::vector<std::string>& missingFunctions) {
  const SVC_IMPORT* table = oswin::SystemImportTable();
  std::string file;
  bool skipping = false;
  for (uint32_t i = 0; i < oswin::kSystemImportRows; ++i) {
    if (table[i].library != nullptr) {
      const std::string name = Narrow(table[i].library);
      skipping = std::find(missingLibraries.begin(), missingLibraries.end(), name) !=
                 missingLibraries.end();
      if (!skipping) file += "[C:\\Windows\\System32\\" + name + "]\n";
      // The start-up's own functions of the base DLL.
      if (!skipping && name == "kernel32.dll") {
        file += "export=GetVersionExA\nexport=GetProductInfo\n";
      }
    } else if (!skipping && std::find(missingFunctions.begin(), missingFunctions.end(),
                                      table[i].function) == missingFunctions.end()) {
      file += std::string("export=") + table[i].function + "\n";
    }
  }
  return file;
}
