// E-mail through an SMTP server: alert notices, job logs and test messages, one complete
// dialogue with the server per recipient.
#pragma once

#include "sup/base.h"

// Recipients are separated by ";" (blanks around each ignored, empty pieces skipped, at most
// 255 bytes in all). The subject travels as a UTF-8 encoded word, cut at a whole character
// to 750 bytes so that its line fits 1024 bytes; the body goes out as it is, lines beginning
// with a dot stuffed. 202 without server, sender or port; 0 and nothing sent without
// recipients or body; 36 for CR or LF in an address or the subject, or an address or list
// longer than 255 bytes; 95 for an unexpected reply, 207 for a 552 reply, 203 when the
// connection failed or broke. Recipients before a failing one have the mail; later ones are
// not tried.
SUP_STATUS SvcSendEmail(const char* server, uint32_t port, const char* sender,
                        const char* recipients, const char* subject, const char* body);
// The report stream's title as the subject and its text as the body.
SUP_STATUS SvcSendEmailStream(const char* server, uint32_t port, const char* sender,
                              const char* recipients, SVC_HANDLE stream);
