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

// The rules of Windows: %NAME% as well as $NAME and ${NAME}, names looked
// up without regard to case, nothing expanded inside single quotes (an
// unclosed single quote protects the rest). Unknown names, and "%%", stay as
// written. The value is inserted as it stands: expansion never splits.
std::string expand_windows_variables(std::string_view text);

// expand_windows_variables on Windows, expand_variables elsewhere (by the
// platform name of utils/platform).
std::string expand_platform_variables(std::string_view text);

// The argument list as one Windows command line by the quoting rules of the
// Microsoft C run-time: an argument holding a blank or a tab, or an empty
// one, is put in double quotes; a double quote inside is escaped with a
// backslash, and the backslashes in front of it (or in front of the closing
// quote) are doubled. Every argument is read back whole by
// split_windows_command_line, whatever it holds.
std::string join_windows_command_line(const std::vector<std::string>& args);

// The arguments a program reads from a Windows command line (the Microsoft C
// run-time rules): blanks and tabs outside double quotes separate, 2n
// backslashes before a double quote give n backslashes and the quote opens
// or closes, 2n+1 give n backslashes and a literal quote, two double quotes
// inside quotes give one, other backslashes are literal.
std::vector<std::string> split_windows_command_line(std::string_view line);

// "\sysnative\" replaced by "\system32\" everywhere (exact case).
std::string replace_sysnative(std::string_view cmdline);

// Every occurrence of from (not empty) replaced by to, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// True for a text of white space only (blank, tab, line ends, \v, \f and the
// separators 0x1C to 0x1F), the empty text included.
bool is_white_space(std::string_view text);

}  // namespace zavro_agent::actions::execute_command_line
