// Test drives of the device controller, never installed: a memory tape drive ("dcsmem"), a
// memory loader ("dcsmemldr"), a tape drive whose instance data is too small for a device
// record ("dcsshort"), and a file tape drive ("dcsfile") that keeps its medium in a file of
// the test's folder. Each device command can be made to fail with a status of the test's
// choosing, and the calls of each are counted.
//
// The file drive defers to the device base class (which encrypts in place for a medium with
// software encryption) and serves the physical open, close, read and write, positions and
// marks. Its medium is "<folder>/<instance name>.tape", blocks at 64-bit offsets through the
// kernel's file layer, with the run table of block sizes and marks in ".runs" beside it,
// written at each close. Like a tape it has a current block, the first one after each open
// (a rewinding device); a write erases what lay beyond. It takes a whole frame (1 MiB) in one
// transfer unless the settings ask for less ("maximumTransferSize"), and answers a position
// asked during a transfer as of the command before, without waiting for the transfer.
#pragma once

#include <cstdint>
#include <string>

#include "sup/guid.h"

struct _tagSYSMOD;

namespace memdrive {

constexpr char kDrive[] = "dcsmem";
constexpr char kLoader[] = "dcsmemldr";
constexpr char kShortDrive[] = "dcsshort";
constexpr char kFileDrive[] = "dcsfile";

// Registers a module descriptor of this process as a library's load entry would.
uint32_t RegisterInProcess(_tagSYSMOD* module);
// Registers and withdraws the three module descriptors in this process.
uint32_t Register();
void Deregister();
// The file drive's descriptor alone, for the module library that carries it.
_tagSYSMOD* FileDriveModule();

// The status every later call of the command gives (0: served), and the calls it had. A
// transfer failed so moved no block.
void SetFault(uint32_t command, uint32_t status);
void ClearFaults();
uint32_t Calls(uint32_t command);

// ---- File drive ----
// The folder of the media files; ClearFiles forgets every medium (what is on disk stays).
void SetFileFolder(const std::string& folder);
void ClearFiles();
// ClearFiles, and the drive's state freed: the last call of the module's unload.
void FreeFiles();
// The next write command writes `afterBlocks` blocks (at most what it was asked) and fails
// with `status` (4033, 4034 ...); once.
void SetWriteFault(uint32_t status, uint32_t afterBlocks);
// How the next read commands answer: as they should, blocks of size 0, or more blocks than
// the space asked holds.
enum class ReadReply { kNormal, kSizeZero, kTooMany };
void SetReadReply(ReadReply reply);
// GET_MEDIA_GUID and GET_MEDIA_SERIAL answer these, or 3 when switched off (the default).
void SetMediumGuid(const SVC_GUID* guid);
void SetMediumSerial(const char* serial);
// The blocks of data and the marks on the named drive's medium: block size of each block
// (0 for a filemark, 1 for a setmark) in order, and the whole data bytes.
struct MediumContents {
  std::string layout;  // one entry per block: 'F' filemark, 'S' setmark, 'D' data
  std::string bytes;   // every data byte in order
  uint32_t blockSize;  // size of the last data block (0 without)
};
bool ReadMedium(const char* instanceName, MediumContents* contents);

}  // namespace memdrive
