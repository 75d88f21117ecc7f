// The environment that programs started by this process receive. It is one
// guarded copy of the process environment, taken at first use: the execute
// commands add briskorn_work and briskorn to it, and every later start reads
// it whole, so no thread ever calls setenv while another one starts a program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::actions::execute_environment {

// Sets (or replaces) one variable for every program started afterwards.
void set(const std::string& name, const std::string& value);
// Removes the variable for every program started afterwards.
void unset(const std::string& name);
// The variable's value, or nothing when it is not set.
std::optional<std::string> get(const std::string& name);
// The variable's value by the rules of Windows, where names ignore case:
// the exact name first, else the first name that differs only in case.
std::optional<std::string> get_ignoring_case(const std::string& name);
// All variables as "NAME=value", in their order (new ones at the end).
std::vector<std::string> entries();

}  // namespace zavro_agent::actions::execute_environment
