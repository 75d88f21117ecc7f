// UTF-8 checks shared by every reader of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavro_agent::utils::utf8 {

// Length of the valid UTF-8 character at s[i] (strict: no overlong forms, no
// surrogates, nothing above U+10FFFF), or the negative length of the maximal
// invalid subpart that starts there (at least 1).
long char_length_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view text);

// The text as valid UTF-8: each maximal invalid subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace zavro_agent::utils::utf8
