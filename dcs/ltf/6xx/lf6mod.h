// The version 6 formatter module "lf6" (libkrlinlf6.so), a read-only formatter over the
// version 6 reader: the formatter commands over a device's reading control and stream, and
// the module's descriptor and I/O handler. `Lf6Command` is everything a command does; the
// module glue hands it the device's stream over the device controller's exports, the tests a
// byte store.
#pragma once

#include <cstdint>

#include "dcs/media.h"
#include "drvframe.h"
#include "ltf6read.h"
#include "ltfstream.h"
#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  LF6_MODULE_TYPE = 0x504,
  LF6_MESSAGE_GROUP = 91,
  LF6_DEVICES = 64,  // open devices that may hold a reading control at once

  // Formatter commands; variant 0 is always the device record.
  LF6_IOCMD_DECODE_MEDIA_HEADER = 0x5000000,
  LF6_IOCMD_WRITE_MEDIA_HEADER = 0x5000001,
  LF6_IOCMD_GET_FORMAT_ID = 0x5000002,
  LF6_IOCMD_OPEN = 0x5000003,
  LF6_IOCMD_CLOSE = 0x5000004,
  LF6_IOCMD_FLUSH = 0x5000006,
  LF6_IOCMD_WRITE_HEADER = 0x5000007,
  LF6_IOCMD_WRITE_DATA = 0x5000008,
  LF6_IOCMD_READ_HEADER = 0x5000009,
  LF6_IOCMD_READ_DATA = 0x500000a,
  LF6_IOCMD_WRITE_CONTINUATION = 0x500000b,
  LF6_IOCMD_CHECK_PASSWORD = 0x500000c,

  LF6_OPEN_RESULT = 2,         // the result code an open answers
  LF6_CANDIDATE_BYTES = 64,    // a password candidate's letters decode into this
  LF6_STATUS_NOT_OPEN = 4006,  // a read without an open reading control
};

// What a command works on: the device's reading control (made by the open, released by the
// close), its stream, and its media record (the password check's).
struct LF6_DEVICE {
  Lf6Reader** reader;
  LtfStream* stream;
  const DCSMED* media;
};

// One formatter command; 3 for the writing commands and every code it does not know.
[[nodiscard]] uint32_t Lf6Command(uint32_t code, SVC_VARIANT* arguments, const LF6_DEVICE& device);

// The version 6 media header into the media record (4014 when it is not one).
[[nodiscard]] uint32_t Lf6DecodeHeader(const uint8_t* header, uint32_t size, DCSMED* media);

// The earlier generation's stored form of a password: trimmed, upper-cased, scrambled byte by
// byte; `out` holds LTF6_PASSWORD_BYTES, terminated.
void Lf6ScramblePassword(const char* text, char* out);
// 0 when the candidate (letters as the client sends them) matches the stored form, or when
// the medium has no password; else 4412.
[[nodiscard]] uint32_t Lf6CheckPassword(const char* stored, const char* candidate);

DRV_MODULE* PrvLf6Module();
uint32_t PrvLf6IoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
