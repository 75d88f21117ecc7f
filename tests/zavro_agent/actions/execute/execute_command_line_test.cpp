#include "zavro_agent/actions/execute/execute_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavro_agent/actions/execute/execute_environment.h"

namespace {

using zavro_agent::actions::execute_command_line::expand_variables;
using zavro_agent::actions::execute_command_line::split_command_line;
namespace env = zavro_agent::actions::execute_environment;
using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string line;
  Args expected;
};

TEST(SplitCommandLine, CutsLinesAsTheServerWritesThem) {
  const std::vector<SplitCase> cases = {
      {"blank separates", "ls -l /tmp", {"ls", "-l", "/tmp"}},
      {"quoted path with blank",
       R"(cmd /c "C:\Program Files\x.exe" arg)",
       {"cmd", "/c", R"(C:\Program Files\x.exe)", "arg"}},
      {"quoted part inside a word stays with its quotes", R"(a"b c"d)", {R"(a"b c"d)"}},
      {"text, two blanks, empty quotes", R"(echo "a b"  "")", {"echo", "a b", ""}},
      {"single quotes stay", "echo 'a b'", {"echo", "'a b'"}},
      {"lone double quote", R"(echo "abc)", {"echo", R"( ")", "abc"}},
      {"lone quote at the end", R"(echo abc ")", {"echo", "abc", R"( ")"}},
      {"lone quote inside a word", R"(a"bc)", {"a", R"(")", "bc"}},
      {"tab does not split", "a\tb c", {"a\tb", "c"}},
      {"leading and trailing blanks", "   ls   ", {"ls"}},
      {"empty line", "", {}},
      {"blanks only", "    ", {}},
      {"sysnative becomes system32",
       R"(C:\Windows\sysnative\cmd.exe /c dir)",
       {R"(C:\Windows\system32\cmd.exe)", "/c", "dir"}},
      {"sysnative in another case stays", R"(C:\Windows\SysNative\x)", {R"(C:\Windows\SysNative\x)"}},
      {"quote of the other kind inside quotes", R"(echo "it's")", {"echo", "it's"}},
      {"adjacent quoted texts", R"("a""b")", {R"(a""b)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.expected) << c.name;
}

TEST(SplitCommandLine, ExpandsVariablesAfterTheQuotesAreRemoved) {
  env::set("ZAVRO_SPLIT_TEST", "x y");
  EXPECT_EQ(split_command_line(R"(echo "$ZAVRO_SPLIT_TEST" ${ZAVRO_SPLIT_TEST}/z)"), (Args{"echo", "x y", "x y/z"}));
  // Expansion is no splitting: the value's blank stays inside its argument.
  EXPECT_EQ(split_command_line("echo $ZAVRO_SPLIT_TEST").size(), 2u);
}

TEST(ExpandVariables, KnownNamesOnlyAndTheRestAsWritten) {
  env::set("ZAVRO_EXP", "v");
  env::set("ZAVRO_EXP_EMPTY", "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$ZAVRO_EXP", "v"},
      {"${ZAVRO_EXP}", "v"},
      {"a$ZAVRO_EXP.b", "av.b"},
      {"$ZAVRO_EXP_EMPTY|", "|"},
      {"$ZAVRO_EXP_UNKNOWN", "$ZAVRO_EXP_UNKNOWN"},
      {"${ZAVRO_EXP_UNKNOWN}", "${ZAVRO_EXP_UNKNOWN}"},
      {"${unclosed", "${unclosed"},
      {"${}", "${}"},
      {"cost $5", "cost $5"},
      {"$", "$"},
      {"$$", "$$"},
      {"'$ZAVRO_EXP'", "'v'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expand_variables(text), expected) << text;
}

TEST(ExecuteEnvironment, SetReplacesAndGetReads) {
  env::set("ZAVRO_ENV_TEST", "one");
  env::set("ZAVRO_ENV_TEST", "two");
  EXPECT_EQ(env::get("ZAVRO_ENV_TEST"), "two");
  int seen = 0;
  for (const auto& entry : env::entries()) seen += entry.rfind("ZAVRO_ENV_TEST=", 0) == 0;
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(env::get("ZAVRO_ENV_TEST_NEVER_SET"));
  // A name that is the prefix of another one is not confused with it.
  EXPECT_FALSE(env::get("ZAVRO_ENV_TES"));
}

}  // namespace
