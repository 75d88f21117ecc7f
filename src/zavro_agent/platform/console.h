// The console a process inherited from its parent. Only Windows gives a child
// the parent's console; there the wake-up process lets go of it so the
// console window can close. And the code pages in which the system's own
// programs write to the console and read text files (Windows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zavro_agent/platform/facility.h"

namespace zavro_agent::platform {

class ConsoleDetach {
 public:
  virtual ~ConsoleDetach() = default;
  // Detaches the process from its console. On failure returns false and
  // puts the platform's error text into error.
  virtual bool free_console(std::string& error) = 0;
};

// The process's own console (FreeConsole on Windows; nothing bound elsewhere).
Facility<ConsoleDetach>& process_console();

enum class CodePage {
  kConsole,  // the console's output code page: what tools such as sc write
  kLocale,   // the code page of the user's locale: text files such as batch scripts
};

class CodePages {
 public:
  virtual ~CodePages() = default;
  // The bytes, written in the code page, as UTF-8; bytes that the code page
  // gives no character become U+FFFD.
  virtual std::string to_utf8(CodePage page, std::string_view bytes) = 0;
  // The UTF-8 text written in the code page; nothing when it holds a
  // character that the code page has no byte for.
  virtual std::optional<std::string> from_utf8(CodePage page, std::string_view text) = 0;
  // The code page's number, for messages ("850").
  virtual std::string name(CodePage page) = 0;
};

// The system's code pages. The binding lives with the Windows program
// (_WIN32); this build has none.
Facility<CodePages>& code_pages();

}  // namespace zavro_agent::platform
