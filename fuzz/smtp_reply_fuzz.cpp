// Fuzzes the SMTP reply reader: any bytes from a mail server split into terminated lines of at
// most 255 bytes, each checked against an expected code with one of the three results.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "smtp_int.h"
#include "sup/status.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckLine(const PRV_SMTP_LINE& line) {
  Require(line.kept < PRV_SMTP_LINE_BYTES && line.text[line.kept] == '\0');
  Require(line.received <= PRV_SMTP_REPLY_LIMIT);
  for (const char* code : {"220", "250", "354"}) {
    uint32_t status = PrvSmtpCheckReply(line.text, code);
    Require(status == SVC_OK || status == SVC_MAIL_552 || status == SVC_SMTP_UNEXPECTED);
    Require((status == SVC_OK) == (std::strncmp(line.text, code, 3) == 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PRV_SMTP_LINE line;
  PrvSmtpLineStart(&line);
  for (size_t i = 0; i < size; ++i) {
    if (!PrvSmtpLineAdd(&line, data[i])) continue;
    CheckLine(line);
    PrvSmtpLineStart(&line);
  }
  CheckLine(line);
  return 0;
}
