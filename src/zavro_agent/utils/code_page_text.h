// Text that crosses into the code pages of Windows: the output of the
// system's console tools, and text files that its own programs read. Both go
// through the platform's code pages when they are bound.
#pragma once

#include <string>
#include <string_view>

namespace zavro_agent::utils::code_page_text {

// A console tool's output as valid UTF-8: decoded from the console's code
// page; without the code pages, a byte sequence that is not UTF-8 becomes
// U+FFFD. Never fails.
std::string console_output(std::string_view bytes);

// The UTF-8 text as a file for the system's own programs: its line feeds as
// CR LF (a CR LF already there stays as it is), written in the locale's code
// page; without the code pages, as UTF-8. Throws std::runtime_error, naming
// the code page, when the text holds a character the code page cannot write.
std::string windows_text_file(std::string_view text);

}  // namespace zavro_agent::utils::code_page_text
