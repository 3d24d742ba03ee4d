// The data stream's test agent, standing in for the agents: a module of instance type 0x501
// whose instances drive the directory class 0x602 and the file class 0x603. A file gives known
// bytes per object name through the standard reader, a directory through OdsClsReadPutData;
// what the last restore of a name wrote is kept. Tests set the bytes, the attribute tag the open
// adds, and faults; the agent tells what it saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sup/base.h"

struct _tagSYSMOD;

namespace testagent {

constexpr uint32_t kDirectoryClass = 0x602;
constexpr uint32_t kFileClass = 0x603;
constexpr uint32_t kAgentTag = 100;
constexpr char kModuleName[] = "zods";
// The largest object KnownBytes makes.
constexpr uint64_t kKnownBytesMax = 64ull << 20;

_tagSYSMOD* Module();

// What a name gives when a test set nothing for it, as on a node where the agent runs as the
// module library libkrlinzods.so: "zero-N", "text-N" and "random-N" are N bytes of zeros, of
// text and of a fixed pseudo-random sequence; other names give none.
std::string KnownBytes(const std::string& name);
// Opening this name for reading traces how many objects (0x70002) and tasks (0x70004) the
// data stream holds: "census objects N, tasks M".
constexpr char kCensusName[] = "census";
// The digest the agent traces at each close (gave or took, the name, the size and the digest):
// of the bytes an object gave when read, of the bytes the last restore gave it when written.
uint64_t Digest(const std::string& bytes);

// Clears every setting and record.
void Reset();
// Frees all the agent keeps; the module library's unload calls it.
void Unload();
// Clears the agent, registers its module and starts one instance of it ("agent1").
uint32_t Start(SVC_HANDLE* instance);
// Stops and releases the instance (0: none) and deregisters the module.
void Stop(SVC_HANDLE instance);
// The bytes an object of the name gives when read; unset names give none.
void SetContent(const std::string& name, const std::string& bytes);
// The size of the agent's own attribute (tag 100) that every open adds.
void SetAttributeBytes(uint32_t size);
// Opens of the name fail with the status (0: succeed).
void FailOpen(const std::string& name, uint32_t status);
// A read or write of the name ends with the status after `after` buffers.
void FailData(const std::string& name, uint32_t after, uint32_t status);
// A read of the name claims one byte more than its buffer offers.
void Oversize(const std::string& name);
// Reads of the name stop before their first buffer until Release() is called.
void HoldRead(const std::string& name);
void Release();
// Writes of the name stop before taking their first buffer until Release() is called.
void HoldWrite(const std::string& name);
// Whether a restore keeps the bytes it was given in Seen::written (the default) or only their
// count and digest, as a benchmark's agent does so that a restore costs it no growing copy.
void KeepWritten(bool keep);

struct Seen {
  uint32_t opens = 0;
  uint32_t closes = 0;
  uint32_t lastGet = 0;        // the last status a buffer get gave the agent
  uint32_t buffers = 0;        // buffers a write consumed
  std::string written;         // the bytes the last restore gave, in order, when kept
  uint64_t writtenBytes = 0;   // how many bytes the last restore gave
  uint64_t writtenDigest = 0;  // their Digest()
  uint32_t value20 = 0;        // the open value 20 the object had at its open
  uint32_t objectFlags = 0;    // the object flags at its close
};
Seen SeenOf(const std::string& name);
// Waits (bounded) until the agent has entered the held read or write of the name.
bool WaitHeld(const std::string& name);

// The class messages (begin and end of an activity, filters) in the order the agent got them,
// with the class each was sent for.
struct ClassMessage {
  uint32_t command = 0;
  uint32_t classId = 0;
  bool operator==(const ClassMessage&) const = default;
};
std::vector<ClassMessage> ClassMessages();

}  // namespace testagent
