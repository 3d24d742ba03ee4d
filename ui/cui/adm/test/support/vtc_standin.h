// A stand-in for the device controller's virtual loader in the console's tests: the loader and
// its cartridge list come from the test's cartridges, and each import, export, repair and
// delete is kept for the test (with what the screen showed meanwhile) and changes the
// cartridges as the loader would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sup/guid.h"

namespace vtc_standin {

struct Folder {
  uint32_t amount = 0;
  uint32_t flag = 0;
};

struct Cartridge {
  std::string name;
  SVC_GUID id{};
  uint32_t extents = 0;
  uint32_t slot = 0;
  uint32_t exported = 0;
  uint32_t error = 0;
  uint32_t reason = 0;
  Folder folders[4];
};

struct Call {
  std::string action;  // "import", "export", "repair" or "delete"
  SVC_GUID cartridge;
  uint32_t flag;        // delete's
  std::string witness;  // what the witness saw during the call
};

void Serve(std::vector<Cartridge> cartridges);
// Called during each action's call; its text is kept with the call.
void Witness(std::function<std::string()> witness);
// A call that answers this status, changing nothing.
void FailNext(uint32_t status);
const std::vector<Call>& Calls();
// Loaders allocated and lists made but not released.
int32_t OpenLoaders();
int32_t OpenLists();
uint32_t ListFills();
void Reset();

}  // namespace vtc_standin
