// Detaching a background process from the console it inherited. Only Windows
// gives a child the parent's console; there the wake-up process lets go of
// it so the console window can close. The console itself sits behind a
// narrow interface, so the Windows branch runs in tests against a stand-in.
#pragma once

#include <string>

namespace zavro_agent::utils::windows_conhost {

class ConsoleDetach {
 public:
  virtual ~ConsoleDetach() = default;
  // Detaches the process from its console. On failure returns false and
  // puts the platform's error text into error.
  virtual bool free_console(std::string& error) = 0;
};

// The process's own console (FreeConsole on Windows; on other systems a
// console that cannot be detached, never asked for by free_conhost).
ConsoleDetach& process_console();

// On Windows detaches the process from its console (a failure is logged);
// elsewhere logs at debug level that nothing is required.
void free_conhost(ConsoleDetach& console = process_console());

}  // namespace zavro_agent::utils::windows_conhost
