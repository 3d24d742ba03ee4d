// Delivery of the installation's usage statistics report to the product's statistics server:
// enciphered, hex-encoded and posted over HTTP.
#pragma once

#include "sup/base.h"

// 0 when the server answered 200; 189 for another code; 3, and nothing sent, while no
// statistics server is set; else the status of the cipher, the statistics key setting or the
// HTTP client. The caller keeps the report.
SUP_STATUS SvcSendStatsString(const char* report);
