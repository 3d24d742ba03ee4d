// Internals of the mail client: the reply line reader and code check (they see only bytes
// the mail server sent), the Date line, and the socket time-out that tests shorten.
#pragma once

#include <cstdint>

#include "sup/smtp.h"
#include "sup/trace.h"

constexpr TRACE_MESSAGE PRV_TRACE_EMAIL = 8;

enum : uint32_t {
  PRV_SMTP_LINE_BYTES = 256,      // a reply line as kept, terminator included
  PRV_SMTP_REPLY_LIMIT = 512,     // bytes of one reply line read before it counts as ended
  PRV_SMTP_TIMEOUT = 300000,      // ms, send and receive on the mail socket
  PRV_SMTP_ADDRESS_BYTES = 256,   // an address or the recipient list, terminator included
  PRV_SMTP_COMMAND_BYTES = 1024,  // one command or header line
};

// One reply line being read: the first 255 bytes are kept, the rest of an over-long line is
// read and dropped up to its LF or the reply limit.
struct PRV_SMTP_LINE {
  char text[PRV_SMTP_LINE_BYTES];
  uint32_t kept;
  uint32_t received;
};

void PrvSmtpLineStart(PRV_SMTP_LINE* line);
// Adds one received byte; true when the line has ended.
bool PrvSmtpLineAdd(PRV_SMTP_LINE* line, uint8_t byte);
// 0 when the line begins with the three-character code; else 207 for "552", else 95.
[[nodiscard]] uint32_t PrvSmtpCheckReply(const char* line, const char* code);

// "Date: Tue, 05 Mar 2024 07:08:09 +0100\r\n" for a local time value.
[[nodiscard]] uint32_t PrvSmtpFormatDate(uint32_t time, uint32_t size, char* line);

// Test point (sup/fault.h) of the send and receive time-out in ms, PRV_SMTP_TIMEOUT.
constexpr char kPrvSmtpTimeoutPoint[] = "smtp timeout";
