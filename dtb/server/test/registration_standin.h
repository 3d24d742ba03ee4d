// A registration table for tests: entries the test sets up, served through the engine's
// registration calls, with the removals and passes it was asked for recorded. Changed and read
// under the database lock, as the engine's own table is.
#pragma once

#include <cstring>
#include <vector>

#include "dbsxregcall_int.h"
#include "dtb/objectid.h"
#include "sup/status.h"

namespace registration_standin {

// Answers the engine's registration calls from an in-memory vector that a test fills through
// Register. Install publishes the table in a static pointer and hands the engine a set of plain
// function pointers; those functions carry no context argument, so they reach the entries through
// that pointer and work only between Install and Remove. Lookups copy an entry out and leave the
// caller's facts alone on a miss. Removals and pass boundaries are logged in call order for the
// test to compare.
struct Table {
  std::vector<DTB_REG_FACTS> entries;
  std::vector<SVC_GUID> removed;
  std::vector<SVC_GUID> passesBegun;
  std::vector<SVC_GUID> passesEnded;
  SVC_HANDLE nextHandle = 0xB000100000001ull;

  static Table*& Current() {
    static Table* table = nullptr;
    return table;
  }

  // Adds an entry and returns it as the table keeps it.
  DTB_REG_FACTS& Register(const SVC_GUID& node, const SVC_GUID& objectId, const SVC_GUID& machineId,
                          uint32_t classId, SVC_HANDLE instance,
                          uint32_t flags = DTB_REG_FLAG_ACCEPTED | DTB_REG_FLAG_READY) {
    DTB_REG_FACTS facts{};
    // Handles only grow and entries are appended, so the vector stays in ascending handle order,
    // which Next depends on.
    facts.entry = nextHandle++;
    facts.node = node;
    facts.objectId = objectId;
    facts.machineId = machineId;
    facts.instance = instance;
    facts.classId = classId;
    facts.flags = flags;
    entries.push_back(facts);
    // The reference points into the vector: a later Register may reallocate it and Deregister may
    // shift it, so use it before either.
    return entries.back();
  }

  DTB_REG_FACTS* Find(const SVC_GUID& objectId) {
    for (DTB_REG_FACTS& entry : entries)
      if (DtbSameObjectId(entry.objectId, objectId)) return &entry;
    return nullptr;
  }

  static uint32_t FindByObjectId(const SVC_GUID* objectId, DTB_REG_FACTS* facts) {
    DTB_REG_FACTS* entry = Current()->Find(*objectId);
    if (entry == nullptr) return SVC_NOT_FOUND;
    *facts = *entry;
    return SVC_OK;
  }
  static uint32_t FindByNodeAndInstance(const SVC_GUID* node, SVC_HANDLE instance,
                                        DTB_REG_FACTS* facts) {
    for (const DTB_REG_FACTS& entry : Current()->entries) {
      if (std::memcmp(&entry.node, node, sizeof *node) == 0 && entry.instance == instance) {
        *facts = entry;
        return SVC_OK;
      }
    }
    return SVC_NOT_FOUND;
  }
  static uint32_t Next(SVC_HANDLE after, DTB_REG_FACTS* facts) {
    for (const DTB_REG_FACTS& entry : Current()->entries) {
      // Comparing by value lets a walk continue after its last entry was deregistered: with
      // handles 1, 2 and 3 and 2 erased, asking after 2 still gives 3.
      if (entry.entry > after) {
        *facts = entry;
        return SVC_OK;
      }
    }
    return SVC_NOT_FOUND;
  }
  static uint32_t BeginPass(const SVC_GUID* node) {
    Current()->passesBegun.push_back(*node);
    return SVC_OK;
  }
  static uint32_t Deregister(const SVC_GUID* objectId) {
    Table* table = Current();
    for (auto it = table->entries.begin(); it != table->entries.end(); ++it) {
      if (DtbSameObjectId(it->objectId, *objectId)) {
        // Logged before the erase, because objectId may point into the entry being erased. An
        // unknown id is not logged.
        table->removed.push_back(*objectId);
        table->entries.erase(it);
        return SVC_OK;
      }
    }
    return SVC_NOT_FOUND;
  }
  static uint32_t EndPass(const SVC_GUID* node) {
    Current()->passesEnded.push_back(*node);
    return SVC_OK;
  }

  static const DTB_REGISTRATION_CALLS* Calls() {
    static const DTB_REGISTRATION_CALLS calls{
        FindByObjectId, FindByNodeAndInstance, Next, BeginPass, Deregister, EndPass};
    return &calls;
  }

  void Install() {
    // Set before the engine gets the calls, since they dereference it unchecked; Remove undoes the
    // two in reverse.
    Current() = this;
    PrvSetRegistrationCalls(Calls());
  }
  void Remove() {
    PrvSetRegistrationCalls(nullptr);
    Current() = nullptr;
  }
};

}  // namespace registration_standin
