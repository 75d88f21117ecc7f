// A stand-in systemctl for the tests: a shell script in a temporary folder
// that records each call (one argument per line, then "--") and answers from
// files beside it; with a stand-in for systemd's runtime directory, present
// (systemd runs) until stop_systemd().
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zavro_test {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    const fs::path script = dir_.write("systemctl",
                                       "#!/bin/sh\n"
                                       "here=$(dirname \"$0\")\n"
                                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/calls\"; done\n"
                                       "echo -- >> \"$here/calls\"\n"
                                       "case \"$1\" in\n"
                                       "  is-active) cat \"$here/is-active.out\" 2>/dev/null; exit 3;;\n"
                                       "  list-units) cat \"$here/list-units.out\" 2>/dev/null;\n"
                                       "    [ -f \"$here/list-units.fail\" ] && { echo 'Failed to connect to bus' >&2; exit 1; }\n"
                                       "    exit 0;;\n"
                                       "esac\n"
                                       "if [ -f \"$here/fail\" ]; then printf 'Failed to %s %s: Unit %s.service not found.\\n' "
                                       "\"$1\" \"$2\" \"$2\" >&2; exit 5; fi\n"
                                       "exit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(runtime_directory());
  }
  fs::path path() const { return dir_ / "systemctl"; }
  fs::path runtime_directory() const { return dir_ / "run-systemd-system"; }
  void stop_systemd() const { fs::remove(runtime_directory()); }
  void answer_is_active(const std::string& word) const { dir_.write("is-active.out", word + "\n"); }
  void list_units(const std::string& output) const { dir_.write("list-units.out", output); }
  void fail_listing() const { dir_.write("list-units.fail", ""); }
  void mend_listing() const { fs::remove(dir_ / "list-units.fail"); }
  void fail_control() const { dir_.write("fail", ""); }
  // Every call's argument list, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::string text = read_text(dir_ / "calls");
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (line == "--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace zavro_test
