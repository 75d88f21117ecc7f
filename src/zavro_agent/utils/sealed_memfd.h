// Start arguments for a child image of the agent's own program: a text sealed
// in a memory file that the child inherits, reads and closes. Nothing of it
// shows in argv or the environment, and once sealed nobody (the parent
// included) can change it.
#pragma once

#include <string>
#include <vector>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::utils::sealed_memfd {

// A close-on-exec memory file holding the text, sealed against every change.
// Throws std::system_error.
UniqueFd seal_text(const char* name, const std::string& text);
// True when fd is a memory file sealed as seal_text seals it.
bool is_sealed_text(int fd);
// The whole content of the memory file. Throws std::system_error.
std::string read_text(int fd);
// Closes every descriptor above standard error except the given ones (the
// child's first step, so nothing the parent leaked stays open in it).
void close_descriptors_except(std::vector<int> keep);

}  // namespace zavro_agent::utils::sealed_memfd
