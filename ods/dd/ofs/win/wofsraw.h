// The copy of an encrypted file's raw form between the system's raw export and import and the
// data stream's buffers (logical stream 5): the system hands the export's chunks to a callback
// and pulls the import's bytes through another, and these put the bytes into and take them out
// of the object's buffers, once each, without a copy of the file in between. Pure code over a
// buffer interface, so that it runs apart from the system and the data stream.
//
// Stream 5: the export's bytes in order, cut into buffers of logical stream 5, compression type 0
// and offset 0. An object whose raw form is read runs the export once; a restore's import takes
// the write command's buffer, then every following buffer of the object, which must be of
// stream 5 too (else 3136).
#pragma once

#include <cstdint>

namespace wofs {

constexpr uint32_t kStreamRaw = 5;
constexpr uint32_t kRawEndOfStream = 3003;
constexpr uint32_t kRawEndOfObject = 3085;
constexpr uint32_t kRawBadStream = 3136;
constexpr uint32_t kRawBadArgument = 3022;

// Where the export's bytes go: empty buffers of the object, each handed on once filled.
class RawSink {
 public:
  virtual ~RawSink() = default;
  // A fresh buffer of stream 5 and its room; 0 or the data stream's status.
  virtual uint32_t Take(uint8_t** data, uint32_t* room) = 0;
  // Hands the buffer taken last on with `length` bytes; the buffer is the data stream's again,
  // whatever the answer.
  virtual uint32_t Hand(uint32_t length) = 0;
  // Gives the buffer taken last back unfilled.
  virtual void Drop() = 0;
};

// An export's progress between the system's calls of the callback.
struct RawExport {
  bool ran = false;         // the export ran: the object's raw form is read once
  bool stopped = false;     // later chunks are not copied
  uint32_t stopStatus = 0;  // the buffer call's status that stopped the copy
  uint32_t latched = 0;     // the first answer other than 0 to the system
  uint64_t handed = 0;      // bytes the system handed over
  uint64_t copied = 0;      // bytes put into buffers
  uint8_t* data = nullptr;  // the buffer being filled, none when null
  uint32_t room = 0;
  uint32_t position = 0;
};

// One chunk of the export: its bytes go into buffers, a full one handed on, and a chunk of
// length 0 hands the last one on and ends the stream (3003). A buffer call failing with 3003 or
// 3085 ends the export with that status; any other failure (a cancel) stops the copy while the
// export runs on to its end. The first answer other than 0 is kept.
uint32_t ExportChunk(RawExport* raw, RawSink* sink, const uint8_t* chunk, uint32_t length);
// After the export returned (its status mapped, 0 for none): the last partial buffer handed on
// where the system ended without a chunk of length 0, and the read's answer: 3003 at the end of
// the stream, else the status that ended or stopped it. A read after that answers 3003.
uint32_t ExportEnd(RawExport* raw, RawSink* sink, uint32_t exportStatus);

// Where the import's bytes come from: the object's next buffers.
class RawSource {
 public:
  virtual ~RawSource() = default;
  // The next buffer: its logical stream, data and length; 0, else the data stream's status
  // (3003 or 3085 at the end of the object's data).
  virtual uint32_t Take(uint32_t* stream, const uint8_t** data, uint32_t* length) = 0;
  // Gives back the buffer Take gave last.
  virtual void GiveBack() = 0;
};

// An import's progress between the system's calls of the callback.
struct RawImport {
  bool ran = false;
  uint32_t latched = 0;
  uint64_t taken = 0;  // bytes taken from buffers
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t position = 0;
  bool own = false;  // the current buffer was taken here and is given back here
};

// The import starts with the write command's buffer, which the data stream gives back itself.
void ImportBegin(RawImport* raw, const uint8_t* data, uint32_t length);
// The system's callback: up to `room` bytes into `out`, `*filled` the bytes given; 0 bytes and
// 0 at the end of the object's data. A buffer of another stream ends the import with 3136, a
// buffer call's failure with its status, `*filled` then the bytes copied before it.
uint32_t ImportFill(RawImport* raw, RawSource* source, uint8_t* out, uint32_t room,
                    uint32_t* filled);
// After the import returned (its status mapped, 0 for none): the write's answer, 0 where the
// data ended and the import succeeded; the current buffer given back where it is ours.
uint32_t ImportEnd(RawImport* raw, RawSource* source, uint32_t importStatus);

}  // namespace wofs
