// Percent-encoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace zavro_agent::utils::url_utils {

// Percent-encodes every byte outside the unreserved characters (letters,
// digits, "-._~") and the given extra ones. With keep_escapes a "%" that
// starts a valid escape stays as it is.
std::string percent_encode(std::string_view value, std::string_view keep, bool keep_escapes = false);

// Form encoding of one query item: unreserved characters kept, blank as "+".
std::string form_encode(std::string_view text);

}  // namespace zavro_agent::utils::url_utils
