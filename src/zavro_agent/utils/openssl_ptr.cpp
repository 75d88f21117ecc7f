#include "zavro_agent/utils/openssl_ptr.h"

#include <openssl/err.h>

namespace zavro_agent::utils::openssl {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || !data) return {};
  return std::string(data, static_cast<size_t>(size));
}

std::string error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace zavro_agent::utils::openssl
