// Shared by the fuzz targets: quiet logging, and a scratch directory that
// lives as long as the fuzzing process.
#pragma once

#include <pugixml.hpp>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zavro_fuzz {

// Logs and messages on standard output would drown the fuzzer's own report.
inline void quiet() {
  spdlog::set_level(spdlog::level::off);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// A new directory below $TMPDIR (or /tmp), removed again when the process ends normally.
inline const std::filesystem::path& scratch_directory() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavro-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_directory(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// The input cut at NUL bytes into at most `count` pieces (the last one keeps
// any further NULs); missing pieces are empty. Targets whose parser reads
// several texts take them this way: tool output and system files hold no NUL.
inline std::vector<std::string_view> pieces(std::string_view input, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

// Stops the run with a message that libFuzzer records as a crash.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

// Stops the run unless the text is well-formed XML (a report that the
// server reads).
inline void require_xml(const std::string& text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) fail(std::string("report is no XML (") + parsed.description() + "):\n" + text);
}

// Stops the run when a word of a command line from `first` on is empty or
// starts with "-": a name taken from tool output would read as an option.
inline void require_operands(const std::vector<std::string>& argv, std::size_t first) {
  for (std::size_t i = first; i < argv.size(); ++i)
    if (argv[i].empty() || argv[i].front() == '-') fail("a word that reads as an option: " + argv[i]);
}

}  // namespace zavro_fuzz
