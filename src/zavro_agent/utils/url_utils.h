// Percent-encoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace zavro_agent::utils::url_utils {

// Percent-encodes every byte outside the unreserved characters (letters,
// digits, "-._~") and the given extra ones. With keep_escapes a "%" that
// starts a valid escape stays as it is.
std::string percent_encode(std::string_view value, std::string_view keep, bool keep_escapes = false);

// Decodes every "%" followed by two hex digits; any other "%" stays as it is.
// With plus_is_space (a form-encoded query item) "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Form encoding of one query item: unreserved characters kept, blank as "+".
std::string form_encode(std::string_view text);

// A URL as it may stand in a log line: the user information of its authority
// becomes "***" and every query value (and a fragment) "***", so neither
// credentials nor a signed query string are written; the query keys stay.
// "https://u:pw@host/a?sig=abc&x=1" -> "https://***@host/a?sig=***&x=***".
// User information ends at the last "@" before the query (a password may
// hold an unescaped "/").
std::string loggable_url(std::string_view url);

}  // namespace zavro_agent::utils::url_utils
