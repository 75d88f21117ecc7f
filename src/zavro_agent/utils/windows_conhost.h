// Detaching a background process from the console it inherited (the
// platform's console facility).
#pragma once

namespace zavro_agent::utils::windows_conhost {

// On Windows detaches the process from its console (a failure is logged);
// elsewhere logs at debug level that nothing is required.
void free_conhost();

}  // namespace zavro_agent::utils::windows_conhost
