#include "zavro_agent/utils/glob_utils.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace {

using zavro_agent::utils::glob_utils::glob;
using zavro_agent::utils::glob_utils::has_magic;
namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class GlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("a.txt", "a");
    dir_.write("b.log", "b");
    dir_.write(".hidden", "h");
    dir_.write("sub/c.txt", "c");
    dir_.write("sub/deep/d.txt", "d");
    dir_.write("sub/.h/e.txt", "e");
    fs::create_directory_symlink(dir_ / "sub", dir_ / "link_dir");
    fs::create_symlink(dir_ / "nowhere", dir_ / "broken");
  }
  std::vector<std::string> matches(const std::string& pattern, size_t limit = 1000) {
    auto result = glob(pattern, dir_.path(), limit);
    EXPECT_FALSE(result.truncated) << pattern;
    return sorted(result.matches);
  }
  zavro_test::TempDir dir_;
};

TEST_F(GlobTest, PatternsMatchPerComponentAndKeepTheirForm) {
  struct Case {
    std::string pattern;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"*.txt", {"a.txt"}},
      {"**/*.txt", {"a.txt", "sub/c.txt", "sub/deep/d.txt"}},  // no hidden folder, no linked folder
      {"sub/**", {"sub/", "sub/c.txt", "sub/deep", "sub/deep/d.txt"}},
      {"**", {"a.txt", "b.log", "broken", "link_dir", "sub", "sub/c.txt", "sub/deep", "sub/deep/d.txt"}},
      {".*", {".hidden"}},
      {"sub/.h/*", {"sub/.h/e.txt"}},
      {"sub/.*/*.txt", {"sub/.h/e.txt"}},
      {"link_dir/*.txt", {"link_dir/c.txt"}},  // a named link is gone through
      {"*", {"a.txt", "b.log", "broken", "link_dir", "sub"}},
      {"*/", {"link_dir/", "sub/"}},
      {"s?b/[cd].txt", {"sub/c.txt"}},
      {"s[!a]b/*/d.txt", {"sub/deep/d.txt"}},
      {"sub/**/**/d.txt", {"sub/deep/d.txt"}},
      {"a.txt", {"a.txt"}},
      {"broken", {"broken"}},  // exists as a link
      {"missing.txt", {}},
      {"missing/*.txt", {}},
      {"a.txt/*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.pattern), sorted(c.expected)) << c.pattern;
}

TEST_F(GlobTest, AbsolutePatternGivesAbsoluteMatches) {
  const std::string root = dir_.path().string();
  EXPECT_EQ(matches(root + "/**/d.txt"), std::vector<std::string>{root + "/sub/deep/d.txt"});
  EXPECT_EQ(matches(root + "/sub/deep/d.txt"), std::vector<std::string>{root + "/sub/deep/d.txt"});
}

TEST_F(GlobTest, RecursiveMatchesFollowTheDirectoryOrderDepthFirst) {
  auto result = glob("sub/**", dir_.path(), 1000);
  ASSERT_EQ(result.matches.front(), "sub/");
  auto pos = [&](const std::string& m) { return std::find(result.matches.begin(), result.matches.end(), m); };
  EXPECT_EQ(pos("sub/deep") + 1, pos("sub/deep/d.txt"));  // a folder's content right after it
}

TEST(GlobLimitTest, StopsAtTheFirstMatchBeyondTheLimit) {
  zavro_test::TempDir dir;
  for (int i = 0; i < 60; ++i) dir.write("f" + std::to_string(i) + ".txt", "x");
  struct Case {
    size_t limit;
    size_t count;
    bool truncated;
  };
  for (const Case& c : {Case{50, 50, true}, Case{60, 60, false}, Case{0, 0, true}, Case{100, 60, false}}) {
    auto result = glob("*.txt", dir.path(), c.limit);
    EXPECT_EQ(result.matches.size(), c.count) << c.limit;
    EXPECT_EQ(result.truncated, c.truncated) << c.limit;
  }
  auto literal = glob("f1.txt", dir.path(), 0);
  EXPECT_TRUE(literal.matches.empty());
  EXPECT_TRUE(literal.truncated);
}

TEST(GlobLinkTest, DirectoryLinkLoopDoesNotMakeTheWalkEndless) {
  zavro_test::TempDir dir;
  dir.write("top/x.txt", "x");
  fs::create_directory_symlink(dir / "top", dir / "top/loop");
  EXPECT_EQ(sorted(glob("**", dir.path(), 1000).matches), (std::vector<std::string>{"top", "top/loop", "top/x.txt"}));
  EXPECT_EQ(glob("**/x.txt", dir.path(), 1000).matches, std::vector<std::string>{"top/x.txt"});
}

TEST(GlobMagicTest, WildcardCharacters) {
  EXPECT_TRUE(has_magic("*.txt"));
  EXPECT_TRUE(has_magic("a?"));
  EXPECT_TRUE(has_magic("[ab]"));
  EXPECT_FALSE(has_magic("/var/log/syslog"));
}

}  // namespace
