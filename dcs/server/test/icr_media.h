// The drive side of the import and the catalog restore for their tests: mounts, password and
// passphrase answers the test sets, the medium's catalog object, the stream buffer and the
// open, each set-up step countable so that a test can fail any one of them.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "icr_world.h"

namespace icr_media {

using namespace icr_world;

// The answer of the set-up step chosen to fail.
constexpr uint32_t kFault = 4021;
// The one object id this side knows: a good mount reports it and an added object gets it, so the
// import sees the same medium either way.
constexpr SVC_GUID kMediumObject = {{0x3F, 0x3E, 0x3D, 0x3C}};
constexpr SVC_GUID kUnique = {{0x51, 0x52, 0x53, 0x54}};

// The drive and catalog object side of the import.
struct Drive {
  std::deque<uint32_t> mounts;  // answers of the mounts in turn; 0 once they run out
  _tagDCSDEV* device = nullptr;
  uint32_t password = SVC_OK;
  uint32_t passphrase = SVC_OK;
  std::string passwordSeen;
  std::string passphraseSeen;
  uint32_t failStep = kNever;  // the set-up step that fails (index in `steps`)
  // Names in the order of the calls, the failed one included. The length before a call is that
  // call's index, which is what failStep is compared with.
  std::vector<std::string> steps;
  std::vector<std::string> catalog;  // "add <class> <options>", "unique", "crypt <mode>", "move"
  std::vector<std::string> logs;
  std::vector<SVC_GUID> addParents;
  uint32_t openFlags = 0;
  // This and the two counts below rise on success and fall on release, so 0 after a failed set-up
  // means that all it took was given back. They are signed: one release too many shows as -1.
  int streamBuffers = 0;
  int opens = 0;
  int locks = 0;
};

// The calls are plain functions without a context of their own, so they reach the test's settings
// and records through this pointer. A test must point it at its Drive, and have g_world set,
// before the first call.
inline Drive* g_drive = nullptr;

// With failStep 2, \"mount\" and \"bind\" pass at sizes 0 and 1 and the third call fails. As the
// failed name is recorded too, the size moves on and a later call passes again, so one run fails a
// single step.
inline uint32_t Step(const char* name) {
  Drive& d = *g_drive;
  std::lock_guard<std::mutex> hold(g_world->mutex);
  const bool fails = d.steps.size() == d.failStep;
  d.steps.emplace_back(name);
  return fails ? kFault : uint32_t{SVC_OK};
}

// Counted before the queue is looked at: a mount failed by its step number leaves the queued
// answers for the mounts after it.
inline uint32_t Mount(_tagDCSDEV* device, SVC_GUID* media) {
  uint32_t status = Step("mount");
  if (status != SVC_OK) return status;
  if (!g_drive->mounts.empty()) {
    status = g_drive->mounts.front();
    g_drive->mounts.pop_front();
  }
  // Only a good mount names the medium, on the device and to the caller; a failed one leaves both
  // ids as they were.
  if (status == SVC_OK) {
    device->media.mediaObjectId = kMediumObject;
    *media = kMediumObject;
  }
  return status;
}
inline uint32_t Invalidate(_tagDCSDEV*) {
  return SVC_OK;
}
// Notes the password and gives the answer the test set without comparing anything. It is not a
// counted step, so it does not shift the indexes; the passphrase works the same way.
inline uint32_t ComparePassword(_tagDCSDEV*, const char* password) {
  g_drive->passwordSeen = password;
  return g_drive->password;
}
inline uint32_t ComparePassphrase(_tagDCSDEV*, const char* passphrase, uint32_t, const char*) {
  g_drive->passphraseSeen = passphrase;
  return g_drive->passphrase;
}
inline uint32_t Bind(_tagDCSDEV*, const SVC_GUID*) {
  return Step("bind");
}
inline uint32_t AllocateStreamBuffer(_tagDCSDEV*) {
  const uint32_t status = Step("buffer");
  if (status == SVC_OK) ++g_drive->streamBuffers;
  return status;
}
inline uint32_t ReleaseStreamBuffer(_tagDCSDEV*) {
  --g_drive->streamBuffers;
  return SVC_OK;
}
// The flags are noted even when the step fails, while the open count rises only on success.
inline uint32_t Open(_tagDCSDEV*, uint32_t flags, uint32_t*) {
  g_drive->openFlags = flags;
  const uint32_t status = Step("open");
  if (status == SVC_OK) ++g_drive->opens;
  return status;
}
inline uint32_t Close(_tagDCSDEV*) {
  --g_drive->opens;
  return SVC_OK;
}
// Always succeeds and is not a counted step. The entry ends with the object's name: class 7,
// options 0 and name X give \"add 7 0 X\".
inline uint32_t AddObject(SVC_HANDLE, const SVC_GUID* parent, uint32_t options,
                          const _tagDTBOBJECT* record, SVC_GUID* object) {
  g_drive->addParents.push_back(*parent);
  g_drive->catalog.push_back("add " + std::to_string(record->classId) + " " +
                             std::to_string(options) + " " + record->name);
  *object = kMediumObject;
  return SVC_OK;
}
inline uint32_t DeleteObject(SVC_HANDLE, const SVC_GUID*, uint32_t) {
  g_drive->catalog.emplace_back("delete");
  return SVC_OK;
}
// Only the first word of the parent id goes into the entry, in decimal: a parent that starts with
// 0x3F and options 0 give \"move 63 0\".
inline uint32_t MoveObject(SVC_HANDLE, const SVC_GUID* parent, const SVC_GUID*, uint32_t options) {
  g_drive->catalog.push_back("move " + std::to_string(parent->data[0]) + " " +
                             std::to_string(options));
  return SVC_OK;
}
// Turns the comparison with kUnique into text, so a wrong id shows up in the list of catalog
// calls.
inline uint32_t AssociateUnique(SVC_HANDLE, SVC_GUID*, const SVC_GUID* unique) {
  g_drive->catalog.push_back(std::memcmp(unique, &kUnique, sizeof kUnique) == 0 ? "unique"
                                                                                : "other unique");
  return SVC_OK;
}
inline uint32_t AssociateEncryption(SVC_HANDLE, SVC_GUID*, uint32_t mode, const char*, const char*,
                                    uint32_t algorithm) {
  g_drive->catalog.push_back("crypt " + std::to_string(mode) + " " + std::to_string(algorithm));
  return SVC_OK;
}
inline uint32_t Lock(SVC_HANDLE, const SVC_GUID*) {
  const uint32_t status = Step("lock");
  if (status == SVC_OK) ++g_drive->locks;
  return status;
}
inline uint32_t Unlock(SVC_HANDLE, const SVC_GUID*) {
  --g_drive->locks;
  return SVC_OK;
}
// A wrong signal is reported to the running test without stopping the call, which still counts as
// a step.
inline uint32_t NewMedia(SVC_HANDLE, uint32_t signal, const DCSMED*) {
  EXPECT_EQ(signal, uint32_t{DCS_IMPORT_NEW_MEDIA_SIGNAL});
  return Step("new media");
}
inline uint32_t LogStrings(SVC_HANDLE, uint64_t, uint32_t section, const char* first, const char*) {
  EXPECT_EQ(section, uint32_t{DCS_IMPORT_LOG_SECTION});
  g_drive->logs.push_back(std::string("warning ") + first);
  return SVC_OK;
}
inline uint32_t LogNumber(SVC_HANDLE, uint64_t, uint32_t, uint32_t number, const char*) {
  g_drive->logs.push_back("count " + std::to_string(number));
  return SVC_OK;
}

// Filled by position, so the order must be that of the members of DCS_IMPORT_CALLS. Several
// entries have the same signature, such as Invalidate, ReleaseStreamBuffer and Close, and the
// compiler would not notice two of them swapped.
inline const DCS_IMPORT_CALLS kImportCalls = {Mount,
                                              Invalidate,
                                              ComparePassword,
                                              ComparePassphrase,
                                              Bind,
                                              AllocateStreamBuffer,
                                              ReleaseStreamBuffer,
                                              Open,
                                              Close,
                                              AddObject,
                                              DeleteObject,
                                              MoveObject,
                                              AssociateUnique,
                                              AssociateEncryption,
                                              Lock,
                                              Unlock,
                                              NewMedia,
                                              LogStrings,
                                              LogNumber};

// The position set before the walk is the set-up's last step.
inline uint32_t SetPosition(_tagDCSDEV* device, const DCS_POSITION* position) {
  // A failed step returns before the position is passed on, so the world's stream stays where it
  // was. The call below needs its namespace, since the bare name would be this function again.
  const uint32_t status = Step("position");
  if (status != SVC_OK) return status;
  return icr_world::SetPosition(device, position);
}

inline DCS_ICR_CALLS WithSetPosition() {
  // Works on a copy, so tests that use kCalls directly keep a position call that is not counted.
  DCS_ICR_CALLS calls = kCalls;
  calls.setPosition = SetPosition;
  return calls;
}

}  // namespace icr_media
