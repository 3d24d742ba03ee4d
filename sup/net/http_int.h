// Internals of the HTTP client: the context behind its handle, the time-outs and pauses that
// tests shorten, and the parsers of the response header, which see only bytes the server sent.
#pragma once

#include <cstdint>

#include "sup/http.h"
#include "sup/socket.h"

enum : uint32_t {
  PRV_HTTP_BLOCK = 512,            // buffers grow in steps of this
  PRV_HTTP_HEADER_LIMIT = 65536,   // a longer header is refused with 91
  PRV_HTTP_BODY_LIMIT = 1u << 30,  // a longer body is refused with 91
  PRV_HTTP_ATTEMPTS = 6,
  PRV_HTTP_SOCKET_TIMEOUT = 10000,  // ms, send and receive
  PRV_HTTP_RETRY_PAUSE = 1000,      // ms between attempts
  PRV_HTTP_NUMBER_BYTES = 128,      // a numeric header value, terminator included
};

constexpr uint64_t PRV_HTTP_LENGTH_UNKNOWN = UINT64_MAX;

struct _tagSYSHTTP {
  _tagSYSSOCK socket;
  uint32_t connected;       // 1 while the socket exists
  char* header;             // the response header, NUL-terminated
  uint32_t headerCapacity;  // a multiple of PRV_HTTP_BLOCK; 0: no header loaded
  uint32_t headerLength;
  char* body;             // the body loaded by SvcHttpLoadResponseBody, NUL-terminated
  uint32_t bodyCapacity;  // a multiple of PRV_HTTP_BLOCK; 0: no body loaded
  uint32_t bodyLength;
  uint64_t bodyRemaining;  // body bytes still in the socket, or PRV_HTTP_LENGTH_UNKNOWN
  char address[HTTP_ADDRESS_BYTES];
  char userAgent[HTTP_ADDRESS_BYTES];
};

// Test points (sup/fault.h) of the socket time-out and the pause between attempts, in ms.
constexpr char kPrvHttpSocketTimeoutPoint[] = "http socket timeout";
constexpr char kPrvHttpRetryPausePoint[] = "http retry pause";

// Parsers over a NUL-terminated header as received: the status line, then field lines up to
// the empty line. 190 for what is missing or unreadable; 36 for a bad name or size.
// The status line must read "HTTP...", a blank and a three-digit code from 100 to 999.
[[nodiscard]] uint32_t PrvHttpParseResponseCode(const char* header, uint32_t* code);
// The value of the first field of that name (any case, at a line's start, followed by a
// colon), blanks around it removed, cut at a whole character to size - 1 bytes; empty on
// failure.
[[nodiscard]] uint32_t PrvHttpParseHeaderValue(const char* header, const char* name, uint32_t size,
                                               char* value);
// The value as an unsigned decimal that fits 32 bits, nothing else on the line.
[[nodiscard]] uint32_t PrvHttpParseHeaderNumber(const char* header, const char* name,
                                                uint32_t* number);
// True when the text of `length` bytes ends with the empty line that closes a header.
bool PrvHttpHeaderComplete(const char* text, uint32_t length);
