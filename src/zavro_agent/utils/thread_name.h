// Thread names as the logs show them. The main thread is "MainThread"; other
// threads are "Thread-<n>" until they name themselves.
#pragma once

#include <string>

namespace zavro_agent::utils {

void set_current_thread_name(const std::string& name);
const std::string& current_thread_name();

}  // namespace zavro_agent::utils
