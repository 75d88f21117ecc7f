// Cutting a command line into an argument list, and the expansion of
// environment variables in one argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zavro_agent::actions::execute_command_line {

// The line's arguments. Only the blank (U+0020) separates; a text in double
// or single quotes is one piece, and an argument is a run of pieces written
// together. Text between two arguments that holds an unmatched quote becomes
// an argument of its own; blank-only text between them is dropped. An
// argument enclosed in double quotes loses them (single quotes stay).
// "\sysnative\" becomes "\system32\" first; variables are expanded last.
std::vector<std::string> split_command_line(std::string_view cmdline);

// The number of arguments of the line and the least room they take as
// C strings (terminating NUL included); "\sysnative\" is not replaced here.
struct ArgumentSize {
  size_t count = 0;
  size_t bytes = 0;
};
ArgumentSize measure_command_line(std::string_view cmdline);

// $NAME and ${NAME} replaced by the variable's value in the environment of
// started programs; unknown names stay as written. NAME is a run of ASCII
// letters, digits and underscores; in braces, anything but "}".
std::string expand_variables(std::string_view text);

// "\sysnative\" replaced by "\system32\" everywhere (exact case).
std::string replace_sysnative(std::string_view cmdline);

// Every occurrence of from (not empty) replaced by to, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// True for a text of white space only (blank, tab, line ends, \v, \f and the
// separators 0x1C to 0x1F), the empty text included.
bool is_white_space(std::string_view text);

}  // namespace zavro_agent::actions::execute_command_line
