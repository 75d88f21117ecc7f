#include "zavro_agent/utils/url_utils.h"

#include <algorithm>
#include <cctype>

namespace zavro_agent::utils::url_utils {

namespace {
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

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

std::string loggable_url(std::string_view url) {
  std::string out;
  size_t rest = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const size_t authority = scheme + 3;
    // User info ends at the last "@" before the query: a password may hold an
    // unescaped "/", so the first "/" does not end it.
    const size_t query = std::min(url.find_first_of("?#", authority), url.size());
    const size_t at = query > authority ? url.rfind('@', query - 1) : std::string_view::npos;
    out.append(url.substr(0, authority));
    if (at != std::string_view::npos && at >= authority) {
      out += "***";
      rest = at;
    } else {
      rest = authority;
    }
  }
  const size_t query = url.find_first_of("?#", rest);
  out.append(url.substr(rest, std::min(query, url.size()) - rest));
  if (query == std::string_view::npos) return out;
  if (url[query] == '#') return out + "#***";
  const size_t fragment = std::min(url.find('#', query), url.size());
  const std::string_view items = url.substr(query + 1, fragment - query - 1);
  out += '?';
  size_t start = 0;
  while (start <= items.size()) {
    const size_t amp = std::min(items.find('&', start), items.size());
    const std::string_view item = items.substr(start, amp - start);
    if (start > 0) out += '&';
    // An item without "=" may be a bare secret: only a key before "=" is kept.
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      out.append(item.substr(0, eq));
      out += "=***";
    } else if (!item.empty()) {
      out += "***";
    }
    start = amp + 1;
  }
  if (fragment < url.size()) out += "#***";
  return out;
}

}  // namespace zavro_agent::utils::url_utils
