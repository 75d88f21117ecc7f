// The console a process inherited from its parent. Only Windows gives a child
// the parent's console; there the wake-up process lets go of it so the
// console window can close.
#pragma once

#include <string>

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

}  // namespace zavro_agent::platform
