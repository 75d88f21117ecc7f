// Small text helpers shared by the agent: ASCII case folding and trimming of
// white space (blank, tab, line feed, vertical tab, form feed, carriage return).
// For prefixes and suffixes use std::string(_view)::starts_with / ends_with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavro_agent::utils::string_utils {

inline constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

// ASCII letters folded; every other byte (UTF-8 included) stays as it is.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Equal when folded to lower case (ASCII).
bool iequals(std::string_view a, std::string_view b);

// The text without white space at both ends / at the end only.
std::string trim(std::string_view text);
std::string trim_right(std::string_view text);

// The lines of a text, without their line feeds; a final line feed opens no
// further (empty) line. The views point into the text.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zavro_agent::utils::string_utils
