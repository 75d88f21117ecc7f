// The launcher: a single-threaded copy of the program, forked by main() at
// start-up, that creates every child of the agent's own program (action
// children, background processes) without a new image. The program's
// libraries are loaded and relocated already, so a child starts in well under
// a millisecond and shares its pages with the service instead of loading 47
// libraries again.
//
// The service asks over a socket pair; the launcher creates the child with
// clone3(CLONE_PARENT), so the child is the service's own child as a
// posix_spawn child is: its exit status, its pidfd, the kill of its tree by
// parentage and the parent-death signal all work on it unchanged. The child
// gets the asked descriptors at the very numbers its command line names,
// standard input from /dev/null, the working directory, no blocked signal and
// no ignored one, a fresh stack-protector value, and then runs the program's
// internal-child entry with that command line, as a new image would in main().
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::actions::agent_launcher {

namespace fs = std::filesystem;

// The program's internal-child dispatch (main() runs the same one): it runs
// the child whose command line argv is and never returns; it returns only for
// a command line it does not know.
using ChildEntry = void (*)(int argc, char** argv);

// Forks the launcher. Call while the process has a single thread, before
// anything is buffered for standard output. False (logged nowhere: logging
// has not started) when it could not be started: children then start as new
// images.
bool start(ChildEntry entry);

// True while a launcher started by this process serves.
bool running();

// The launcher's process id (-1 when none runs).
pid_t pid();

// Ends the launcher and reaps it (children it started live on).
void stop();

// Starts a child through the launcher: argv[0] is the program's name as ps
// shows it, `inherited` the descriptors of this process that the child gets
// at the same numbers (each at least 3). Returns the pid of the new child of
// this process; nothing when no launcher serves (the first time after the
// launcher ended, this is logged). Throws std::system_error when the child
// could not be set up (its working directory, for instance): the child has
// then been reaped.
std::optional<pid_t> launch(const fs::path& directory, const std::vector<int>& inherited,
                            const std::vector<std::string>& argv);

}  // namespace zavro_agent::actions::agent_launcher
