// Set-up of the installer kernel's fuzz targets: the kernel's managers with the support
// catalog, the class layer's memory tracker and profile manager, and a rule manager whose
// expansion leaves texts as they are and that is never stopped.
#pragma once

#include "fuzz_files.h"
#include "ins++/kinstallrulemanager.h"
#include "macro_int.h"
#include "sup++/kmemorytracker.h"
#include "sup++/kprofilemanager.h"
#include "trace_int.h"

namespace fuzz_ins {

inline void Quiet(uint32_t, char const*, void*) {}

inline void Start(char* folder) {
  PrvSetTraceSink(Quiet, nullptr);
  fuzz_files::StartKernelForFiles(folder);
  fuzz_files::Require(PrvInitMacroManager() == SVC_OK);
  SupMemoryTracker = new KB::KMemoryTracker(false);
  SupProfileManager = new KB::KProfileManager("KProfileManager");
}

class Manager : public KINS::KInstallRuleManager {
 public:
  Manager() : KINS::KInstallRuleManager(nullptr, "KInstallRuleManager") {}
  KB::KString ExpandMacros(KB::KString const& text) const override { return text; }
  bool IsCancelled() const override { return false; }
};

}  // namespace fuzz_ins
