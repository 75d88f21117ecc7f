// zavro_archive_bench: runs one archive command of the agent (the worker the
// action handler calls) in the current directory, for bench/archive_bench.sh,
// which times it beside the zip, unzip and gzip tools.
//
//   zavro_archive_bench zip|unzip|gzip|gunzip '<action JSON>'
//
// Exit status 0 on success; a failure prints its text and exits with 1.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/archive/archive_actions.h"

int main(int argc, char** argv) {
  namespace ar = zavro_agent::actions::archive;
  if (argc != 3) {
    std::cerr << "usage: zavro_archive_bench zip|unzip|gzip|gunzip '<action JSON>'\n";
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  try {
    const auto action = nlohmann::ordered_json::parse(argv[2]);
    const std::string command = argv[1];
    if (command == "zip") ar::zip(action);
    else if (command == "unzip") ar::unzip(action);
    else if (command == "gzip") ar::gzip(action);
    else if (command == "gunzip") ar::gunzip(action);
    else {
      std::cerr << "unknown command " << command << "\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << argv[1] << " failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
