#include "zavro_agent/utils/ini_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::utils {
namespace {

enum class Outcome { kValue, kAbsent, kUnreadable, kGetFails };

struct ReadCase {
  const char* name;
  std::string text;
  bool fold;
  std::string section;
  std::string key;
  Outcome outcome;
  std::string value = "";
};

Outcome read(const ReadCase& c, std::string& value) {
  std::optional<IniData> data;
  try {
    data = IniData::parse(c.text, c.fold);
  } catch (const IniError&) {
    return Outcome::kUnreadable;
  }
  try {
    std::optional<std::string> got = data->get(c.section, c.key);
    if (!got) return Outcome::kAbsent;
    value = *got;
    return Outcome::kValue;
  } catch (const IniError&) {
    return Outcome::kGetFails;
  }
}

TEST(IniParserTest, ReadsTheDialect) {
  using enum Outcome;
  const std::vector<ReadCase> cases = {
      // Key lines, delimiters and trimming.
      {"equals", "[s]\nkey = value\n", false, "s", "key", kValue, "value"},
      {"colon", "[s]\nkey: value\n", false, "s", "key", kValue, "value"},
      {"blanks trimmed", "[s]\n  key   =   two words  \n", false, "s", "key", kValue, "two words"},
      {"first delimiter wins", "[s]\nurl = http://host:8080/a=b\n", false, "s", "url", kValue, "http://host:8080/a=b"},
      {"colon before equals", "[s]\na: b = c\n", false, "s", "a", kValue, "b = c"},
      {"empty value", "[s]\nkey =\n", false, "s", "key", kValue, ""},
      {"no inline comments", "[s]\nkey = 1 # not a comment\n", false, "s", "key", kValue, "1 # not a comment"},
      {"CRLF line ends", "[s]\r\nkey = value\r\nb = 2\r\n", false, "s", "key", kValue, "value"},
      {"CR line ends", "[s]\rkey = value\rb = 2\r", false, "s", "b", kValue, "2"},
      {"no section", "[s]\nkey = 1\n", false, "t", "key", kAbsent},
      {"no key", "[s]\nkey = 1\n", false, "s", "other", kAbsent},
      {"section name keeps blanks and case", "[My Section]\nk = v\n", true, "My Section", "k", kValue, "v"},
      // Continuation lines.
      {"continuation", "[s]\nkey = one\n  two\n\tthree\nnext = 2\n", false, "s", "key", kValue, "one\ntwo\nthree"},
      {"continuation looks like header and key", "[s]\nkey = one\n  [evil]\n  other = x\n", false, "s", "key", kValue,
       "one\n[evil]\nother = x"},
      {"continued key not created", "[s]\nkey = one\n  other = x\n", false, "s", "other", kAbsent},
      {"empty line inside value kept", "[s]\nkey = one\n\n  two\n", false, "s", "key", kValue, "one\n\ntwo"},
      {"empty lines at end dropped", "[s]\nkey = one\n\n\nnext = 2\n\n", false, "s", "key", kValue, "one"},
      {"comment inside value skipped", "[s]\nkey = one\n  # note\n  two\n", false, "s", "key", kValue, "one\ntwo"},
      {"empty first line", "[s]\nkey =\n  two\n", false, "s", "key", kValue, "\ntwo"},
      {"same indent is a new key", "[s]\n  a = 1\n  b = 2\n", false, "s", "b", kValue, "2"},
      {"indented key keeps its value", "[s]\n  a = 1\n  b = 2\n", false, "s", "a", kValue, "1"},
      {"shallower line is a new key", "[s]\n  a = 1\nb = 2\n", false, "s", "b", kValue, "2"},
      {"continuation before a key", "[s]\n  stray\n", false, "s", "stray", kUnreadable},
      // Comments and structure errors.
      {"comments", "# top\n; top\n[s]\n# k = 1\n  ; also\nk = 2\n", false, "s", "k", kValue, "2"},
      {"key before header", "k = 1\n[s]\n", false, "s", "k", kUnreadable},
      {"line without delimiter", "[s]\njust text\n", false, "s", "k", kUnreadable},
      {"empty key", "[s]\n= value\n", false, "s", "k", kUnreadable},
      {"unclosed header", "[s\nk = 1\n", false, "s", "k", kUnreadable},
      {"text after header", "[s] x\nk = 1\n", false, "s", "k", kUnreadable},
      {"empty header", "[]\nk = 1\n", false, "s", "k", kUnreadable},
      {"repeated section", "[s]\na = 1\n[t]\n[s]\nb = 2\n", false, "s", "a", kUnreadable},
      {"repeated DEFAULT", "[DEFAULT]\na = 1\n[DEFAULT]\nb = 2\n", false, "DEFAULT", "a", kUnreadable},
      {"repeated key", "[s]\na = 1\na = 2\n", false, "s", "a", kUnreadable},
      {"same key in two sections", "[s]\na = 1\n[t]\na = 2\n", false, "t", "a", kValue, "2"},
      // Key case.
      {"folded keys repeat", "[s]\nKey = 1\nkey = 2\n", true, "s", "key", kUnreadable},
      {"kept case keys differ", "[s]\nKey = 1\nkey = 2\n", false, "s", "Key", kValue, "1"},
      {"folded lookup", "[s]\nCert_Store = x\n", true, "s", "CERT_STORE", kValue, "x"},
      {"kept case lookup", "[s]\nApi_Server = x\n", false, "s", "api_server", kAbsent},
      // DEFAULT inheritance.
      {"inherited", "[DEFAULT]\nx = 1\n[s]\n", false, "s", "x", kValue, "1"},
      {"own overrides inherited", "[DEFAULT]\nx = 1\n[s]\nx = 2\n", false, "s", "x", kValue, "2"},
      {"DEFAULT itself", "[DEFAULT]\nx = 1\n[s]\nx = 2\n", false, "DEFAULT", "x", kValue, "1"},
      // Percent substitution.
      {"doubled percent", "[s]\np = 50%% done\n", false, "s", "p", kValue, "50% done"},
      {"reference same section", "[s]\nhost = h\nurl = http://%(host)s/x\n", false, "s", "url", kValue, "http://h/x"},
      {"reference DEFAULT", "[DEFAULT]\nhost = h\n[s]\nurl = %(host)s:1\n", false, "s", "url", kValue, "h:1"},
      {"reference prefers own key", "[DEFAULT]\nh = d\n[s]\nh = o\nu = %(h)s\n", false, "s", "u", kValue, "o"},
      {"reference from DEFAULT uses section", "[DEFAULT]\nu = %(h)s\n[s]\nh = o\n", false, "s", "u", kValue, "o"},
      {"nested references", "[s]\na = %(b)s%(b)s\nb = %(c)s-\nc = 100%%\n", false, "s", "a", kValue, "100%-100%-"},
      {"reference name folded", "[s]\nhost = h\nurl = %(HOST)s\n", true, "s", "url", kValue, "h"},
      {"reference name case kept", "[s]\nhost = h\nurl = %(HOST)s\n", false, "s", "url", kGetFails},
      {"self reference", "[s]\na = x%(a)s\n", false, "s", "a", kGetFails},
      {"reference loop", "[s]\na = %(b)s\nb = %(a)s\n", false, "s", "a", kGetFails},
      {"missing reference", "[s]\na = %(nope)s\n", false, "s", "a", kGetFails},
      {"lone percent", "[s]\na = 50%\n", false, "s", "a", kGetFails},
      {"percent then letter", "[s]\na = %d\n", false, "s", "a", kGetFails},
      {"reference without s", "[s]\nb = 1\na = %(b)\n", false, "s", "a", kGetFails},
      {"empty reference name", "[s]\na = %()s\n", false, "s", "a", kGetFails},
      {"broken percent elsewhere is harmless", "[s]\na = 50%\nb = fine\n", false, "s", "b", kValue, "fine"},
  };
  for (const ReadCase& c : cases) {
    std::string value;
    const Outcome outcome = read(c, value);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (outcome == Outcome::kValue && c.outcome == Outcome::kValue) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
}

TEST(IniParserTest, FanningReferencesAreRefusedNotExpanded) {
  std::string text = "[s]\n";
  const std::string ten = "%(n)s%(n)s%(n)s%(n)s%(n)s%(n)s%(n)s%(n)s%(n)s%(n)s";
  for (int level = 0; level < 9; ++level) {
    std::string line = ten;
    const std::string next = "k" + std::to_string(level + 1);
    for (std::size_t p; (p = line.find("%(n)s")) != std::string::npos;) line.replace(p, 5, "%(" + next + ")s");
    text += "k" + std::to_string(level) + " = " + line + "\n";
  }
  text += "k9 = x\n";
  const IniData data = IniData::parse(text, false);
  EXPECT_THROW(data.get("s", "k0"), IniError);
  EXPECT_EQ(data.get("s", "k8"), "xxxxxxxxxx");
}

TEST(IniParserTest, KeysListOwnThenInherited) {
  const IniData data = IniData::parse("[DEFAULT]\nz = 1\na = 2\n[s]\nb = 3\na = 4\n", false);
  EXPECT_EQ(data.keys("s"), (std::vector<std::string>{"b", "a", "z"}));
  EXPECT_EQ(data.keys("DEFAULT"), (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(data.keys("none").empty());
  EXPECT_EQ(data.sections(), std::vector<std::string>{"s"});
  EXPECT_TRUE(data.has_section("DEFAULT"));
}

TEST(IniParserTest, SerializesDefaultFirstAndContinuationLinesIndented) {
  IniData data(true);
  data.set_raw("UI", "Theme", "dark");
  data.set_raw("DEFAULT", "Verify", "True");
  data.set_raw("DEFAULT", "note", "one\n\ntwo");
  data.set_raw("Empty", "k", "");
  EXPECT_EQ(data.serialize(),
            "[DEFAULT]\nverify = True\nnote = one\n\t\n\ttwo\n\n[UI]\ntheme = dark\n\n[Empty]\nk = \n\n");
  const IniData back = IniData::parse(data.serialize(), true);
  EXPECT_EQ(back.get("UI", "note"), "one\n\ntwo");
  EXPECT_EQ(back.get("Empty", "k"), "");
}

TEST(IniParserTest, RefusesEntriesThatWouldNotReadBackUnchanged) {
  struct WriteCase {
    const char* name;
    std::string section, key, value;
    bool writable;
  };
  const std::vector<WriteCase> cases = {
      {"plain", "DEFAULT", "key", "value", true},
      {"percent forms", "DEFAULT", "key", "50%% of %(x)s", true},
      {"lines", "DEFAULT", "key", "one\ntwo", true},
      {"line like header and key", "DEFAULT", "key", "one\n[evil]\ninjected = 1", true},
      {"empty line inside", "DEFAULT", "key", "one\n\ntwo", true},
      {"leading line break", "DEFAULT", "key", "\ntwo", true},
      {"comment line lost", "DEFAULT", "key", "one\n# two", false},
      {"semicolon line lost", "DEFAULT", "key", "one\n  ; two", false},
      {"trailing line break lost", "DEFAULT", "key", "one\n", false},
      {"carriage return", "DEFAULT", "key", "one\rinjected = 1", false},
      {"blank lost", "DEFAULT", "key", " padded", false},
      {"blank at line start lost", "DEFAULT", "key", "one\n two", false},
      {"key with equals", "DEFAULT", "a = b", "v", false},
      {"key with colon", "DEFAULT", "a:b", "v", false},
      {"key with line break", "DEFAULT", "a\nb", "v", false},
      {"key like header", "DEFAULT", "[a]", "v", false},
      {"key like comment", "DEFAULT", "#a", "v", false},
      {"key with leading blank", "DEFAULT", " a", "v", false},
      {"empty key", "DEFAULT", "", "v", false},
      {"section with line break", "a]\n[b", "k", "v", false},
      {"empty section", "", "k", "v", false},
      {"section with blanks", "My Section", "k", "v", true},
  };
  const IniData data(true);
  for (const WriteCase& c : cases) {
    if (c.writable) {
      EXPECT_NO_THROW(data.check_writable(c.section, c.key, c.value)) << c.name;
    } else {
      EXPECT_THROW(data.check_writable(c.section, c.key, c.value), IniError) << c.name;
    }
  }
}

TEST(IniParserTest, InterpolationSyntaxCheck) {
  for (const char* good : {"", "plain", "100%%", "%(a)s and %(b c)s", "%%(not)s"})
    EXPECT_NO_THROW(IniData::check_interpolation_syntax(good)) << good;
  for (const char* bad : {"%", "50% off", "%(a)", "%(a)d", "%()s", "%(a"})
    EXPECT_THROW(IniData::check_interpolation_syntax(bad), IniError) << bad;
}

}  // namespace
}  // namespace zavro_agent::utils
