#include "zavro_agent/actions/execute_output.h"
#include "zavro_agent/utils/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using zavro_agent::actions::execute_output::LineQueue;
using zavro_agent::actions::execute_output::LineSplitter;
using zavro_agent::utils::utf8::to_valid_utf8;

// (bytes, had a line end) of every line, feeding the chunks one after the other.
std::vector<std::pair<std::string, bool>> split(const std::vector<std::string>& chunks, size_t max = 64 * 1024) {
  std::vector<std::pair<std::string, bool>> lines;
  LineSplitter splitter(max);
  const LineSplitter::Emit emit = [&](std::string_view line, bool end) { lines.emplace_back(line, end); };
  for (const auto& chunk : chunks) splitter.feed(chunk, emit);
  splitter.finish(emit);
  return lines;
}

using Lines = std::vector<std::pair<std::string, bool>>;

TEST(LineSplitter, LineEndsLfCrlfAndCrAlsoAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"LF", {"a\nb\n"}, {{"a", true}, {"b", true}}},
      {"CRLF", {"a\r\nb\r\n"}, {{"a", true}, {"b", true}}},
      {"CR", {"a\rb\r"}, {{"a", true}, {"b", true}}},
      {"mixed", {"a\r\nb\rc\nd"}, {{"a", true}, {"b", true}, {"c", true}, {"d", false}}},
      {"CRLF split between reads", {"a\r", "\nb\n"}, {{"a", true}, {"b", true}}},
      {"CR at a read's end, then text", {"a\r", "b\n"}, {{"a", true}, {"b", true}}},
      {"CR CR is an empty line", {"a\r\rb"}, {{"a", true}, {"", true}, {"b", false}}},
      {"LF CR LF", {"a\n\r\nb"}, {{"a", true}, {"", true}, {"b", false}}},
      {"line over several reads", {"ab", "cd", "e\nf"}, {{"abcde", true}, {"f", false}}},
      {"empty reads change nothing", {"a\r", "", "\n"}, {{"a", true}}},
      {"last line without line end", {"x"}, {{"x", false}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.expected) << c.name;
}

TEST(LineSplitter, CutsAnOverLongLineIntoPiecesThatJoinToTheLine) {
  const std::string line(10, 'x');
  EXPECT_EQ(split({line + "\n"}, 4), (Lines{{"xxxx", false}, {"xxxx", false}, {"xx", true}}));
  // The same over several reads and without a line end.
  EXPECT_EQ(split({"xxx", "xxx", "xxxx"}, 4), (Lines{{"xxxx", false}, {"xxxx", false}, {"xx", false}}));
  // Exactly the limit is no cut.
  EXPECT_EQ(split({"xxxx\n"}, 4), (Lines{{"xxxx", true}}));
}

TEST(LineSplitter, CutsBetweenUtf8Characters) {
  // "aa" then a 3-byte character: a cut after 4 bytes would split it.
  const std::string euro = "\xE2\x82\xAC";
  const Lines lines = split({"aa" + euro + "b\n"}, 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "aa");
  EXPECT_EQ(lines[1].first, euro + "b");
  for (const auto& [text, end] : lines) EXPECT_EQ(to_valid_utf8(text), text);
}

TEST(ToValidUtf8, ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},  // 2, 3 and 4 bytes
      {"a\xFF\xFE"
       "b",
       "a" + r + r + "b"},
      {"\xE2\x82", r},  // truncated at the end: one replacement
      {"\xE2\x82"
       "a",
       r + "a"},                            // truncated before an ASCII byte
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80", r},                          // lone continuation byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out) << in;
}

TEST(LineQueue, JoinsInOrderAndGivesNothingForWhiteSpace) {
  LineQueue queue;
  EXPECT_FALSE(queue.take_all());
  queue.push("a\n");
  queue.push("b");
  EXPECT_EQ(queue.take_all(), "a\nb");
  EXPECT_FALSE(queue.take_all());
  queue.push(" \n");
  queue.push("\t\r\n");
  EXPECT_FALSE(queue.take_all());
}

}  // namespace
