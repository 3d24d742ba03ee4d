// The wipe behind every in-memory secret (sup/secret.h).
#include "sup/secret.h"

#include <openssl/crypto.h>

SUP_EXPORT void PrvWipeSecret(void* address, size_t size) {
  if (address != nullptr && size != 0) OPENSSL_cleanse(address, size);
}
