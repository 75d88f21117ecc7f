// Percent-encoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace zavro_agent::utils::url_utils {

// Percent-encodes every byte outside the unreserved characters (letters,
// digits, "-._~") and the given extra ones. With keep_escapes a "%" that
// starts a valid escape stays as it is.
std::string percent_encode(std::string_view value, std::string_view keep, bool keep_escapes = false);

// The URL as a log line may show it: without the user information of its
// authority and without its query and fragment (signed URLs carry their
// credentials there): "https://u:p@host/a?sig=1" -> "https://***@host/a?***".
// Texts without "://" are returned as they are.
std::string without_credentials(std::string_view url);

// Form encoding of one query item: unreserved characters kept, blank as "+".
std::string form_encode(std::string_view text);

}  // namespace zavro_agent::utils::url_utils
