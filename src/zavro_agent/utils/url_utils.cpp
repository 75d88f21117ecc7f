#include "zavro_agent/utils/url_utils.h"

#include <algorithm>
#include <cctype>

namespace zavro_agent::utils::url_utils {

namespace {
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string percent_encode(std::string_view value, std::string_view keep, bool keep_escapes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    const bool escape = keep_escapes && c == '%' && i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2]);
    if (unreserved || escape || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out = percent_encode(text, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string without_credentials(std::string_view url) {
  std::string out(url);
  const size_t scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  const size_t authority = scheme_end + 3;
  // The last "@" before the query: a password may hold an unescaped "/".
  const size_t query = out.find_first_of("?#", authority);
  const size_t at = out.rfind('@', query == std::string::npos ? query : query - 1);
  if (at != std::string::npos && at >= authority) out = out.substr(0, authority) + "***" + out.substr(at);
  const size_t hidden_from = out.find_first_of("?#", authority);
  if (hidden_from != std::string::npos) out = out.substr(0, hidden_from + 1) + "***";
  return out;
}

}  // namespace zavro_agent::utils::url_utils
