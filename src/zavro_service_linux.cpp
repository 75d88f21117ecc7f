// Entry of the Linux service program.
#include <iostream>

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"Zavro Agent Service for Linux"};
  bool version = false;
  app.add_flag("--version", version, "Display the agent version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::cerr << app.help("", CLI::AppFormatMode::Normal);
    return 2;
  }
  return 0;
}
