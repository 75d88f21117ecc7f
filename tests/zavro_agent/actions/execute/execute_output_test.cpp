#include "zavro_agent/actions/execute/execute_output.h"
#include "zavro_agent/utils/utf8.h"
#include "zavro_agent/utils/wake_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using zavro_agent::actions::execute_output::BYTE_LIMIT_NOTICE;
using zavro_agent::actions::execute_output::LINE_LIMIT_NOTICE;
using zavro_agent::actions::execute_output::OutputBuffer;
using zavro_agent::actions::execute_output::OutputCollector;
using zavro_agent::utils::utf8::to_valid_utf8;

// The text collected from the chunks fed one after the other.
std::string collect(const std::vector<std::string>& chunks, size_t max_lines = 9999, size_t max_bytes = 1 << 20) {
  std::string out;
  OutputCollector collector(max_lines, max_bytes);
  for (const auto& chunk : chunks) collector.feed(chunk, out);
  collector.finish(out);
  return out;
}

TEST(OutputCollector, LineEndsLfCrlfAndCrAlsoAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"LF", {"a\nb\n"}, "a\nb\n"},
      {"CRLF", {"a\r\nb\r\n"}, "a\nb\n"},
      {"CR", {"a\rb\r"}, "a\nb\n"},
      {"mixed", {"a\r\nb\rc\nd"}, "a\nb\nc\nd"},
      {"CRLF split between reads", {"a\r", "\nb\n"}, "a\nb\n"},
      {"CR at a read's end, then text", {"a\r", "b\n"}, "a\nb\n"},
      {"CR CR is an empty line", {"a\r\rb"}, "a\n\nb"},
      {"LF CR LF", {"a\n\r\nb"}, "a\n\nb"},
      {"line over several reads", {"ab", "cd", "e\nf"}, "abcde\nf"},
      {"empty reads change nothing", {"a\r", "", "\n"}, "a\n"},
      {"last line without line end", {"x"}, "x"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collect(c.chunks), c.expected) << c.name;
}

TEST(OutputCollector, Utf8SplitBetweenReadsStaysWholeAndInvalidBytesAreReplaced) {
  const std::string euro = "\xE2\x82\xAC";
  // Cut at every position of the character: the text comes out the same.
  for (size_t cut = 1; cut < 3; ++cut)
    EXPECT_EQ(collect({"a" + euro.substr(0, cut), euro.substr(cut) + "b"}), "a" + euro + "b") << cut;
  // An unfinished character at the end of the stream, and bytes that are no UTF-8.
  EXPECT_EQ(collect({"a\xE2\x82"}), "a\xEF\xBF\xBD");
  EXPECT_EQ(collect({"\xFF", "\xFEz\n"}), "\xEF\xBF\xBD\xEF\xBF\xBDz\n");
  EXPECT_EQ(collect({"\xE2\x82\n"}), "\xEF\xBF\xBD\n") << "a line end inside a character";
}

TEST(OutputCollector, LineLimitKeepsTheLinesThenTheNoticeAndCountsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  const std::string notice = LINE_LIMIT_NOTICE;
  const std::vector<Case> cases = {
      {"exactly the limit", {"1\n2\n3\n"}, "1\n2\n3\n"},
      {"one line more", {"1\n2\n3\n4\n5\n"}, "1\n2\n3\n" + notice},
      {"a last line without end", {"1\n2\n3\nx"}, "1\n2\n3\n" + notice},
      {"the next line in the next read", {"1\n2\n3\n", "4\n"}, "1\n2\n3\n" + notice},
      {"CR LF split at the limit", {"1\n2\n3\r", "\n"}, "1\n2\n3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(collect(c.chunks, 3), c.expected) << c.name;

  std::string out;
  OutputCollector collector(3);
  collector.feed("1\n2\n3\n4\n5\n", out);
  collector.feed(std::string(1000, '\n'), out);
  EXPECT_TRUE(collector.limited());
  EXPECT_EQ(collector.line_ends(), 1005u) << "dropped lines are counted";
}

TEST(OutputCollector, ByteLimitCutsBetweenCharactersAndDropsTheRest) {
  const std::string euro = "\xE2\x82\xAC";
  std::string out;
  OutputCollector collector(9999, 10);
  collector.feed("abcdefgh" + euro, out);  // the character would end at byte 11
  collector.feed("more\nand more\n", out);
  collector.finish(out);
  EXPECT_EQ(out, std::string("abcdefgh") + BYTE_LIMIT_NOTICE);
  EXPECT_EQ(collector.line_ends(), 2u);
  // Output without any line end is cut by bytes, not in pieces that count as lines.
  EXPECT_EQ(collect({std::string(100, 'x')}, 3, 40), std::string(40, 'x') + BYTE_LIMIT_NOTICE);
  EXPECT_EQ(collect({std::string(100, 'x')}, 3, 100), std::string(100, 'x'));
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

TEST(OutputBuffer, JoinsInOrderGivesNothingForWhiteSpaceAndAsksForAFlushAtTheThreshold) {
  auto wake = std::make_shared<zavro_agent::utils::WakeEvent>();
  OutputBuffer buffer(wake, 8);
  EXPECT_FALSE(buffer.take_all());
  buffer.append("a\n");
  buffer.append("b");
  EXPECT_FALSE(wake->is_set());
  EXPECT_EQ(buffer.take_all(), "a\nb");
  EXPECT_FALSE(buffer.take_all());
  buffer.append(" \n");
  buffer.append("\t\r\n");
  EXPECT_FALSE(buffer.take_all());
  buffer.append("1234567");
  EXPECT_FALSE(wake->is_set());
  buffer.append("8");
  EXPECT_TRUE(wake->is_set()) << "8 bytes buffered: the sender is woken";
  EXPECT_EQ(buffer.take_all(), "12345678");
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
