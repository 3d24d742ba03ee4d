// The mail client: one SMTP dialogue per recipient over a socket with time-outs, the subject
// as a base64 encoded word, the body dot-stuffed. Texts that go into commands or header
// lines are checked first, so that no caller text can add a command or a header line.
#include <cstring>

#include "global_int.h"
#include "smtp_int.h"
#include "socket_int.h"
#include "sup/datetime.h"
#include "sup/fault.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/message.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/txtutil.h"
#include "sup/utf8.h"
#include "sup/util.h"

namespace {

constexpr uint32_t kMessageHeaderLines = 0x28003C;
constexpr uint32_t kMessageSubjectFormat = 0x28003D;
constexpr char kBodyTag[] = "Sup: Mail body";
constexpr uint32_t kTraceLimit = 2047;       // longer sent texts are traced as "..."
constexpr uint32_t kSubjectTextBytes = 750;  // its base64 form fills the subject line
constexpr uint32_t kTitleBytes = 1024;
constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

uint32_t Timeout() {
  return static_cast<uint32_t>(PrvProbeAt(kPrvSmtpTimeoutPoint, 0, 0, PRV_SMTP_TIMEOUT));
}

bool HasLineBreak(const char* text) {
  return std::strpbrk(text, "\r\n") != nullptr;
}

// An address that fits every command and header line and cannot break one.
bool FitsLine(const char* text) {
  return std::strlen(text) < PRV_SMTP_ADDRESS_BYTES && !HasLineBreak(text);
}

// The text without blanks and tabs at both ends, when that fits the address size.
bool CopyTrimmed(const char* text, char (&out)[PRV_SMTP_ADDRESS_BYTES]) {
  while (*text == ' ' || *text == '\t') ++text;
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
  if (length >= sizeof out) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// The parts of one mail that every dialogue shares.
struct Mail {
  const char* server;
  uint32_t port;
  const char* sender;
  char subjectLine[PRV_SMTP_COMMAND_BYTES];
  char* body;  // dot-stuffed, ended by the terminating dot line
};

uint32_t LclOpenSocket(const char* server, uint32_t port, _tagSYSSOCK* socket) {
  _tagSYSADR address{};
  uint32_t status = SvcGetAddressFromString(server, &address);
  if (status != SVC_OK) return status;
  address.port = port;
  status = SvcAllocateSocket(SYSSOCK_STREAM, SYSSOCK_PROTOCOL_TCP, socket);
  if (status != SVC_OK) return status;
  status = SvcSetSocketSendTimeout(socket, Timeout());
  if (status == SVC_OK) status = SvcSetSocketRecvTimeout(socket, Timeout());
  if (status == SVC_OK) status = SvcConnect(socket, &address);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseSocket(socket));
  return status;
}

uint32_t LclSendLine(_tagSYSSOCK* socket, const char* text) {
  Msg(PRV_TRACE_EMAIL, "Smt: Send [%s]", std::strlen(text) > kTraceLimit ? "..." : text);
  return SvcSendText(socket, text);
}

uint32_t LclReadLine(_tagSYSSOCK* socket, PRV_SMTP_LINE* line) {
  PrvSmtpLineStart(line);
  for (;;) {
    uint8_t byte = 0;
    uint32_t status = SvcRecv(socket, 1, &byte);
    if (status != SVC_OK) return status;
    if (PrvSmtpLineAdd(line, byte)) break;
  }
  Msg(PRV_TRACE_EMAIL, "Smt: Recv [%s]", line->text);
  return SVC_OK;
}

uint32_t Check(const PRV_SMTP_LINE& line, const char* code) {
  uint32_t status = PrvSmtpCheckReply(line.text, code);
  if (status == SVC_OK) return SVC_OK;
  Msg(PRV_TRACE_EMAIL, "Smt: Expected code '%s'", code);
  Msg(PRV_TRACE_EMAIL, "Smt: Got '%s'", line.text);
  return status;
}

uint32_t LclExpectCode(_tagSYSSOCK* socket, const char* code) {
  PRV_SMTP_LINE line;
  uint32_t status = LclReadLine(socket, &line);
  return status != SVC_OK ? status : Check(line, code);
}

// A second greeting line arrives where the HELO reply is expected; the reply follows it.
uint32_t ExpectHeloReply(_tagSYSSOCK* socket) {
  PRV_SMTP_LINE line;
  uint32_t status = LclReadLine(socket, &line);
  if (status != SVC_OK) return status;
  if (PrvSmtpCheckReply(line.text, "220") != SVC_OK) return Check(line, "250");
  return LclExpectCode(socket, "250");
}

uint32_t SendFormatted(_tagSYSSOCK* socket, const char* format, const char* text) {
  char line[PRV_SMTP_COMMAND_BYTES];
  if (Txtsnprintf(line, sizeof line, format, text) > sizeof line) return SVC_BAD_ARGUMENT;
  return LclSendLine(socket, line);
}

uint32_t LclGetCurrentDateTime(uint32_t size, char* line) {
  uint32_t now = 0;
  uint32_t status = SvcGetLocalSystemTime(&now);
  return status != SVC_OK ? status : PrvSmtpFormatDate(now, size, line);
}

uint32_t SendHeader(_tagSYSSOCK* socket, const Mail& mail, const char* recipient) {
  char line[PRV_SMTP_COMMAND_BYTES];
  uint32_t status = LclGetCurrentDateTime(sizeof line, line);
  if (status == SVC_OK) status = LclSendLine(socket, line);
  if (status == SVC_OK) status = SendFormatted(socket, "From: %s\r\n", mail.sender);
  if (status == SVC_OK) status = SendFormatted(socket, "To: %s\r\n", recipient);
  if (status == SVC_OK) status = LclSendLine(socket, mail.subjectLine);
  if (status == SVC_OK) status = LclSendLine(socket, SvcGetMessagePtr(kMessageHeaderLines));
  if (status != SVC_OK) return status;
  SVC_GUID node = SvcGetGlobalDataEx()->nodeGuid;
  Txtsnprintf(line, sizeof line, "Message-ID: <%u@%g>\r\n", SvcGetTimeEx(), &node);
  status = LclSendLine(socket, line);
  if (status == SVC_OK) status = LclSendLine(socket, "\r\n");
  return status;
}

uint32_t Dialogue(_tagSYSSOCK* socket, const Mail& mail, const char* recipient) {
  const char* at = std::strchr(mail.sender, '@');
  uint32_t status = LclExpectCode(socket, "220");
  if (status == SVC_OK) status = SendFormatted(socket, "HELO %s\r\n", at ? at + 1 : mail.sender);
  if (status == SVC_OK) status = ExpectHeloReply(socket);
  if (status == SVC_OK) status = SendFormatted(socket, "MAIL FROM:<%s>\r\n", mail.sender);
  if (status == SVC_OK) status = LclExpectCode(socket, "250");
  if (status == SVC_OK) status = SendFormatted(socket, "RCPT TO:<%s>\r\n", recipient);
  if (status == SVC_OK) status = LclExpectCode(socket, "250");
  if (status == SVC_OK) status = LclSendLine(socket, "DATA\r\n");
  if (status == SVC_OK) status = LclExpectCode(socket, "354");
  if (status == SVC_OK) status = SendHeader(socket, mail, recipient);
  if (status == SVC_OK) status = LclSendLine(socket, mail.body);
  if (status == SVC_OK) status = LclExpectCode(socket, "250");
  if (status != SVC_OK) return status;
  // The server has taken the mail: a lost QUIT does not undo that.
  SUP_IGNORE_STATUS(LclSendLine(socket, "QUIT\r\n"));
  return SVC_OK;
}

uint32_t LclSendTo(const Mail& mail, const char* recipient) {
  _tagSYSSOCK socket{};
  uint32_t status = LclOpenSocket(mail.server, mail.port, &socket);
  if (status != SVC_OK) return status;
  status = Dialogue(&socket, mail, recipient);
  SUP_IGNORE_STATUS(SvcReleaseSocket(&socket));
  return status;
}

uint32_t BuildSubjectLine(const char* subject, Mail* mail) {
  char text[PRV_SMTP_COMMAND_BYTES];
  Txtsnprintf(text, sizeof text, SvcGetMessagePtr(kMessageSubjectFormat), subject);
  SvcTruncate(kSubjectTextBytes + 1, text);
  char encoded[PRV_SMTP_COMMAND_BYTES];
  int32_t length = SvcConvertTextToBase64(text, static_cast<uint32_t>(std::strlen(text)), encoded,
                                          sizeof encoded);
  if (length < 0) return SVC_BUFFER_TOO_SMALL;
  Txtsnprintf(mail->subjectLine, sizeof mail->subjectLine, "Subject: =?UTF-8?B?%s?=\r\n", encoded);
  return SVC_OK;
}

// Every line that begins with a dot gets one more; the terminating dot line follows.
uint32_t BuildBody(const char* body, Mail* mail) {
  constexpr char kEnd[] = "\r\n.\r\n";
  size_t length = std::strlen(body);
  if (length >= UINT32_MAX / 2 - sizeof kEnd) return SVC_NO_MEMORY;
  void* block = nullptr;
  uint32_t status =
      SvcAllocateMemory(static_cast<uint32_t>(2 * length + sizeof kEnd), 0, kBodyTag, &block);
  if (status != SVC_OK) return status;
  char* out = static_cast<char*>(block);
  bool lineStart = true;
  for (const char* p = body; *p != '\0'; ++p) {
    if (lineStart && *p == '.') *out++ = '.';
    *out++ = *p;
    lineStart = *p == '\n';
  }
  std::memcpy(out, kEnd, sizeof kEnd);
  mail->body = static_cast<char*>(block);
  return SVC_OK;
}

// Sends to each piece of the list in order until one fails.
uint32_t SendToEach(const Mail& mail, char* list) {
  char* piece = list;
  for (;;) {
    char* separator = std::strchr(piece, ';');
    if (separator != nullptr) *separator = '\0';
    SvcTrim(piece);
    if (piece[0] != '\0') {
      uint32_t status = LclSendTo(mail, piece);
      if (status != SVC_OK) return status;
    }
    if (separator == nullptr) return SVC_OK;
    piece = separator + 1;
  }
}

uint32_t SendEmail(const char* server, uint32_t port, const char* sender, const char* recipients,
                   const char* subject, const char* body) {
  if (server == nullptr || server[0] == '\0' || sender == nullptr || sender[0] == '\0' ||
      port == 0) {
    return SVC_MAIL_SETUP;
  }
  if (recipients == nullptr || body == nullptr) return SVC_OK;
  if (subject == nullptr) subject = "";
  if (!FitsLine(sender) || HasLineBreak(recipients) || HasLineBreak(subject)) {
    return SVC_BAD_ARGUMENT;
  }
  char list[PRV_SMTP_ADDRESS_BYTES];
  if (!CopyTrimmed(recipients, list)) return SVC_BAD_ARGUMENT;
  Mail mail{server, port, sender, {}, nullptr};
  uint32_t status = BuildSubjectLine(subject, &mail);
  if (status == SVC_OK) status = BuildBody(body, &mail);
  if (status == SVC_OK) status = SendToEach(mail, list);
  SUP_IGNORE_STATUS(SvcReleaseMemory(mail.body));
  return status;
}

}  // namespace

void PrvSmtpLineStart(PRV_SMTP_LINE* line) {
  line->text[0] = '\0';
  line->kept = 0;
  line->received = 0;
}

bool PrvSmtpLineAdd(PRV_SMTP_LINE* line, uint8_t byte) {
  ++line->received;
  if (line->kept < PRV_SMTP_LINE_BYTES - 1) {
    line->text[line->kept++] = static_cast<char>(byte);
    line->text[line->kept] = '\0';
  }
  return byte == '\n' || line->received >= PRV_SMTP_REPLY_LIMIT;
}

uint32_t PrvSmtpCheckReply(const char* line, const char* code) {
  if (std::strncmp(line, code, 3) == 0 && std::strlen(code) == 3) return SVC_OK;
  return std::strncmp(line, "552", 3) == 0 ? SVC_MAIL_552 : SVC_SMTP_UNEXPECTED;
}

uint32_t PrvSmtpFormatDate(uint32_t time, uint32_t size, char* line) {
  _tagSYSDATETIME fields{};
  uint32_t status = SvcConvertToLocalTime(time, &fields);
  char zone[16];
  if (status == SVC_OK) status = SvcGetUtcBiasTimeString(sizeof zone, zone);
  if (status != SVC_OK) return status;
  if (fields.dayOfWeek > 6 || fields.month < 1 || fields.month > 12) return SVC_BAD_ARGUMENT;
  char weekday[4] = {};
  char month[4] = {};
  std::memcpy(weekday, kWeekdays + 3 * fields.dayOfWeek, 3);
  std::memcpy(month, kMonths + 3 * (fields.month - 1), 3);
  Txtsnprintf(line, size, "Date: %s, %02u %s %4u %02u:%02u:%02u %s\r\n", weekday, fields.day, month,
              fields.year, fields.hour, fields.minute, fields.second, zone);
  return SVC_OK;
}

uint32_t SvcSendEmail(const char* server, uint32_t port, const char* sender, const char* recipients,
                      const char* subject, const char* body) {
  uint32_t status = SendEmail(server, port, sender, recipients, subject, body);
  if (status < SVC_SOCKET_CREATE || status > SVC_ADDRESS_IN_USE) return status;
  Msg(PRV_TRACE_EMAIL, "Sup: Failed to send email (%e)", status);
  return SVC_MAIL_CONNECT;
}

uint32_t SvcSendEmailStream(const char* server, uint32_t port, const char* sender,
                            const char* recipients, SVC_HANDLE stream) {
  char title[kTitleBytes];
  uint32_t status = SvcGetStreamTitle(stream, sizeof title, title);
  const char* text = nullptr;
  if (status == SVC_OK) status = SvcGetStreamTextPointer(stream, &text);
  if (status != SVC_OK) return status;
  return SvcSendEmail(server, port, sender, recipients, title, text);
}
