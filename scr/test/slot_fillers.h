// Every free module slot of the script engine taken by a filler module of its own, so that a
// registration is refused as with a full table.
#pragma once

#include <vector>

#include "scr/hostcall.h"
#include "scr/script.h"
#include "sup/status.h"

namespace slot_fillers {

class SlotFillers {
 public:
  SlotFillers() : fillers_(kSlots) {
    // A table is linked into the engine's list: each module needs one of its own.
    for (Filler& filler : fillers_) {
      filler.module = {{}, "filler", nullptr, nullptr, 0};
      filler.members[0] = SeNumberConstant("FILLER", 1);
      filler.members[1] = {};
      if (SeRegisterModule(&filler.module, filler.members) != SVC_OK) break;
      registered_.push_back(&filler.module);
    }
  }
  ~SlotFillers() { Release(); }
  SlotFillers(const SlotFillers&) = delete;
  SlotFillers& operator=(const SlotFillers&) = delete;

  // Whether the engine refused a filler before the last: its slots ran out.
  bool Full() const { return registered_.size() < fillers_.size(); }

  // Gives the slots back; false when a deregistration failed.
  bool Release() {
    bool released = true;
    for (_tagSCR_MODULE* module : registered_) released &= SeDeregisterModule(module) == SVC_OK;
    registered_.clear();
    return released;
  }

 private:
  static constexpr size_t kSlots = 32;
  struct Filler {
    _tagSCR_MODULE module;
    _tagSCR_MEMBER members[2];
  };
  std::vector<Filler> fillers_;
  std::vector<_tagSCR_MODULE*> registered_;
};

}  // namespace slot_fillers
