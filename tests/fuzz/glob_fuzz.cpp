// Glob patterns from actions: any pattern expands to at most the limit of
// matches, inside the tree it names, without a crash or an endless walk
// (the tree holds a link loop). Patterns are kept inside a small fixed tree:
// absolute ones are taken below it and ".." is left out, so the walk never
// reaches the rest of the machine.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "zavro_agent/utils/glob_utils.h"

namespace fs = std::filesystem;
namespace glob_utils = zavro_agent::utils::glob_utils;

namespace {

constexpr size_t kLimit = 20;

fs::path tree() {
  static const fs::path root = [] {
    const fs::path base = zavro_fuzz::scratch_directory() / "tree";
    for (const char* dir : {"a/b/c", "a/.hidden/d", "[x]/*y?", "e f/g"}) fs::create_directories(base / dir);
    for (const char* file : {"a/one.txt", "a/b/two.log", "a/b/c/three", "a/.hidden/four", ".dot", "[x]/*y?/five",
                             "e f/g/six.txt", "a/b/c/x[1].txt"})
      std::ofstream(base / file) << "x";
    fs::create_directory_symlink("../..", base / "a/b/up");
    fs::create_symlink("missing", base / "a/dangling");
    return base;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pattern(reinterpret_cast<const char*>(data), size);
  if (pattern.find('\0') != std::string::npos || pattern.find("..") != std::string::npos) return 0;
  if (pattern.starts_with("/")) pattern = tree().string() + pattern;
  glob_utils::has_magic(pattern);
  const auto result = glob_utils::glob(pattern, tree(), kLimit);
  if (result.matches.size() > kLimit) zavro_fuzz::fail("more matches than the limit for " + pattern);
  return 0;
}
