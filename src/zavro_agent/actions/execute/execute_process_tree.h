// The processes below a program, found by walking /proc, each held by a
// pidfd that is opened right after the walk and checked to belong to the
// process the walk saw (same start time), so a kill never reaches a process
// that took over the id of one that ended meanwhile.
#pragma once

#include <sys/types.h>

#include <vector>

#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::execute_process_tree {

struct Member {
  pid_t pid = -1;
  utils::UniqueFd pidfd;
};

// Children, their children and so on, at every depth, parents before their
// children. Processes that end while the tree is taken are left out. Throws
// std::runtime_error when /proc cannot be read.
std::vector<Member> list_descendants(pid_t root);

}  // namespace zavro_agent::actions::execute_process_tree
