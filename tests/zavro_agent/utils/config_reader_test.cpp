#include "zavro_agent/utils/config_reader.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/connection_file.h"
#include "support/test_support.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::utils::config_reader {
namespace {

using zavro_test::CapturedLog;
using zavro_test::ConnectionFileFields;
using zavro_test::make_connection_file_text;
using zavro_test::TempDir;

bool is_empty(const ConnectionConfig& c) {
  return !c.serverHost && !c.username && !c.password && !c.ws_server && !c.key;
}

TEST(ConfigReaderTest, FirstExistingNameWins) {
  const std::vector<const char*> all = {"ZAVRO_Agent_Config.ini",     "zavro_agent_config.ini",     "server.ini",
                                        "ZAVRO_Agent_Config.ini.txt", "zavro_agent_config.ini.txt", "server.ini.txt"};
  struct Case {
    std::vector<std::string> present;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"server.ini.txt", "zavro_agent_config.ini"}, "zavro_agent_config.ini"},
      {{all.begin(), all.end()}, "ZAVRO_Agent_Config.ini"},
      {{"server.ini.txt"}, "server.ini.txt"},
      {{"zavro_agent_config.ini.txt", "server.ini"}, "server.ini"},
      {{"Server.ini", "SERVER.INI"}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir root;
    for (const std::string& name : c.present) {
      ConnectionFileFields fields;
      fields.api_server = "api-" + name + ".zavro.test";
      root.write(name, make_connection_file_text(fields));
    }
    EXPECT_EQ(get_config_filename(root.path()), c.chosen);
    if (c.chosen) {
      EXPECT_EQ(get_config(root.path()).serverHost, "https://api-" + *c.chosen + ".zavro.test");
    }
  }
}

TEST(ConfigReaderTest, ReadsPlainAndArmouredForms) {
  ConnectionFileFields fields;
  fields.key = "30770201010420aa";
  const std::string armoured = zavro_test::armour_connection_file_text(make_connection_file_text(fields));
  std::string spread;  // lower case, blanks and line breaks everywhere
  for (std::size_t i = 0; i < armoured.size(); ++i) {
    spread.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(armoured[i]))));
    if (i % 7 == 3) spread += " ";
    if (i % 50 == 49) spread += "\r\n";
  }
  const std::string plain = make_connection_file_text(fields);
  fields.armoured = true;
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"plain", plain},
      {"armoured", make_connection_file_text(fields)},
      {"armoured spread in lower case", spread},
  };
  for (const auto& [name, text] : forms) {
    TempDir root;
    root.write("server.ini", text);
    CapturedLog log;
    const ConnectionConfig c = get_config_with_key(root.path());
    EXPECT_EQ(c.serverHost, "https://api.zavro.test") << name;
    EXPECT_EQ(c.username, fields.username) << name;
    EXPECT_EQ(c.password, fields.password) << name;
    EXPECT_EQ(c.ws_server, "ws.zavro.test") << name;
    EXPECT_EQ(c.key, "30770201010420aa") << name;
    EXPECT_EQ(get_config(root.path()).key, std::nullopt) << name;
    const std::string checksum = zavro_test::connection_file_checksum(fields);
    EXPECT_TRUE(log.has("debug checksum " + checksum + " / " + checksum)) << log.text();
    for (const std::string& secret : {fields.username, fields.password, std::string("30770201010420aa"),
                                      zavro_test::encrypt_init_value(fields.password)})
      EXPECT_EQ(log.text().find(secret), std::string::npos) << name << ": " << log.text();
  }
}

TEST(ConfigReaderTest, KeyFieldAndCaseOfChecksum) {
  ConnectionFileFields fields;
  std::string upper = zavro_test::connection_file_checksum(fields);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fields.checksum = upper;
  fields.key = "";
  TempDir root;
  root.write("server.ini", make_connection_file_text(fields));
  const ConnectionConfig c = get_config_with_key(root.path());
  EXPECT_EQ(c.password, fields.password);
  EXPECT_EQ(c.key, "");  // an empty key stays empty text

  fields.key.reset();
  root.write("server.ini", make_connection_file_text(fields));
  EXPECT_EQ(get_config_with_key(root.path()).key, std::nullopt);
}

TEST(ConfigReaderTest, ChecksumOrDomainFailureRejectsTheFile) {
  struct Case {
    const char* name;
    ConnectionFileFields fields;
    std::string logged;
  };
  std::vector<Case> cases;
  {
    ConnectionFileFields f;
    f.checksum = std::string(64, 'a');
    cases.push_back(
        {"wrong checksum", f,
         "error checksum missmatch " + std::string(64, 'a') + " " + zavro_test::connection_file_checksum(f)});
    f.armoured = true;
    cases.push_back(
        {"wrong checksum armoured", f,
         "error checksum missmatch " + std::string(64, 'a') + " " + zavro_test::connection_file_checksum(f)});
  }
  {
    ConnectionFileFields f;
    f.ws_server = "ws.elsewhere.example";
    cases.push_back({"ws server off domain", f,
                     "error api server api.zavro.test and ws server ws.elsewhere.example must be on the right domain "
                     "zavro.test"});
  }
  {
    ConnectionFileFields f;
    f.api_server = "api.zavro.test:8443";
    cases.push_back({"port after host", f,
                     "error api server api.zavro.test:8443 and ws server ws.zavro.test must be on the right domain "
                     "zavro.test"});
  }
  {
    ConnectionFileFields f;  // the suffix test passes when the domain text ends the same way
    f.api_server = "api.zavro.test:8443";
    f.ws_server = "ws.zavro.test:8443";
    f.domain = "zavro.test:8443";
    cases.push_back({"port in domain too", f, ""});
  }
  for (const Case& c : cases) {
    TempDir root;
    root.write("zavro_agent_config.ini", make_connection_file_text(c.fields));
    CapturedLog log;
    if (c.logged.empty()) {
      EXPECT_FALSE(is_empty(get_config(root.path()))) << c.name;
      continue;
    }
    EXPECT_THROW(get_config_with_key(root.path()), ConnectionFileRejected) << c.name;
    EXPECT_THROW(get_config(root.path()), ConnectionFileRejected) << c.name;
    EXPECT_TRUE(log.has(c.logged)) << c.name << ": " << log.text();
  }
}

TEST(ConfigReaderTest, UnusableFilesGiveAnEmptyRecord) {
  const ConnectionFileFields good;
  const std::string good_text = make_connection_file_text(good);
  auto replace_line = [&](const std::string& key, const std::string& line) {
    std::string text = good_text;
    const std::size_t start = text.find(key + " = ");
    const std::size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
  };
  const std::string armoured = zavro_test::armour_connection_file_text(good_text);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no connection file at all
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "error could not find a config file"},
      {"no Server section", "[Other]\napi_server = a\n", "error could not read config No section: 'Server'"},
      {"empty file", "", "error could not read config No section: 'Server'"},
      {"init1e missing", replace_line("init1e", ""), "error could not read config incorrect base64 padding"},
      {"init2e not base64", replace_line("init2e", "init2e = abcde"),
       "error could not read config invalid base64 length"},
      {"init2e not whole blocks", replace_line("init2e", "init2e = " + crypto_utils::base64_encode("short")),
       "error could not read config ciphertext is not a whole number of 16-byte blocks"},
      {"init1e wrong key", replace_line("init1e", "init1e = " + crypto_utils::base64_encode(std::string(16, 'k'))),
       "error could not read config bad PKCS#7 padding"},
      {"init2e not UTF-8", replace_line("init2e", "init2e = " + zavro_test::encrypt_init_value("\xff\xfe")),
       "error could not read config decrypted value is not UTF-8 text"},
      {"percent in a value", replace_line("domain", "domain = 100%"), "error could not read config"},
      {"neither INI nor armoured", "this is not a connection file\n", "error could not read configfile"},
      {"armoured and cut short", armoured.substr(0, armoured.size() / 16 * 8), "error could not read configfile"},
      {"armoured with bad padding", armoured + "A", "error could not read configfile"},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.text) root.write("server.ini", *c.text);
    CapturedLog log;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(is_empty(get_config_with_key(root.path()))) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
    EXPECT_EQ(log.text().find(good.password), std::string::npos) << c.name;
    EXPECT_EQ(out.find(good.password), std::string::npos) << c.name;
  }
}

TEST(ConfigReaderTest, FailedReadNamesSectionsOnStandardOutput) {
  TempDir root;
  root.write("server.ini", "[One]\na = 1\n[Two]\n");
  CapturedLog log;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(is_empty(get_config_with_key(root.path())));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not read config No section: 'Server' ['One', 'Two']\n");
}

TEST(ConfigReaderTest, DirectoryInPlaceOfTheFile) {
  TempDir root;
  fs::create_directory(root / "ZAVRO_Agent_Config.ini");
  root.write("server.ini", make_connection_file_text({}));
  CapturedLog log;
  EXPECT_TRUE(is_empty(get_config_with_key(root.path())));
  EXPECT_NE(log.text().find("could not read configfile"), std::string::npos) << log.text();
}

TEST(ConfigReaderTest, DecryptsInitValuesIgnoringForeignCharacters) {
  const std::string encrypted = zavro_test::encrypt_init_value("organisation-id");
  std::string spread;
  for (char c : encrypted) (spread += c) += " \n";
  EXPECT_EQ(decrypt_agent_init_value(spread), "organisation-id");
  EXPECT_THROW(decrypt_agent_init_value(""), std::runtime_error);
  EXPECT_THROW(decrypt_agent_init_value("unknown"), std::runtime_error);
}

TEST(ConfigReaderTest, DecodesArmouredText) {
  const std::string armoured = zavro_test::armour_connection_file_text("[Server]\nApi_Server = x\n");
  const IniData ini = decode_config_file_content_base64(armoured);
  EXPECT_EQ(ini.get("Server", "Api_Server"), "x");
  EXPECT_EQ(ini.get("Server", "api_server"), std::nullopt);  // key case is kept
  EXPECT_THROW(decode_config_file_content_base64("NOTZLIB="), std::runtime_error);
}

TEST(ConfigReaderTest, PlainContentLogsOnlyWhenAsked) {
  TempDir root;
  const fs::path file = root.write("f.ini", "[a]\nk = 1\nk = 2\n");
  CapturedLog log;
  EXPECT_EQ(get_config_file_content(file), std::nullopt);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(get_config_file_content(file, false), std::nullopt);
  EXPECT_NE(log.text().find("info Configfile " + file.string() + " is not a ini file. Got line 3: key 'k'"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(get_config_file_content_base64(file), std::nullopt);
  EXPECT_NE(log.text().find("info could not decode configfile " + file.string() + " got "), std::string::npos);
}

TEST(ConfigReaderTest, EnabledFeatures) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no features file
    std::set<std::string> features;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {"all"}},
      {"no features section", "[restricted_execute]\na = /opt\n", {}},
      {"list with blank inside a name",
       "[features]\nenabled_features = execute commands , reboot\n",
       {"execute_commands", "reboot"}},
      {"empty item", "[features]\nenabled_features = reboot,,all\n", {"reboot", "", "all"}},
      {"capitalised key", "[features]\nReboot = true\n", {"Reboot"}},
      {"empty list then keys",
       "[features]\nenabled_features =\nreboot = 1\ninstall_updates = TRUE\nall = no\n",
       {"reboot", "install_updates"}},
      {"inherited keys", "[DEFAULT]\nexecute_commands = True\n[features]\nreboot = 0\n", {"execute_commands"}},
      {"inherited list", "[DEFAULT]\nenabled_features = all\n[features]\n", {"all"}},
      {"repeated key", "[features]\nreboot = 1\nreboot = 1\n", {}},
      {"broken percent", "[features]\nenabled_features = 100%\n", {}},
      {"all in file", "[features]\nall = 1\n", {"all"}},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.text) root.write("zavro_agent_features.ini", *c.text);
    EXPECT_EQ(get_enabled_features(root.path()), c.features) << c.name;
  }
}

TEST(ConfigReaderTest, RestrictedExecuteDirectories) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::string> directories;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"no section", "[features]\nreboot = 1\n", {}},
      {"file order, empty skipped, inherited last",
       "[DEFAULT]\nshared = /srv/tools\n[restricted_execute]\nb = /opt/b\nempty =\na = /opt/a\n",
       {"/opt/b", "/opt/a", "/srv/tools"}},
      {"unreadable", "[restricted_execute]\nb = /opt/b\nb = /opt/c\n", {}},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.text) root.write("zavro_agent_features.ini", *c.text);
    EXPECT_EQ(get_secure_execute_directory(root.path()), c.directories) << c.name;
  }
}

TEST(ConfigReaderTest, FeaturesFileLogging) {
  TempDir root;
  CapturedLog log;
  get_enabled_features(root.path());
  const std::string path = (root / "zavro_agent_features.ini").string();
  EXPECT_TRUE(log.has("debug check if " + path + " exists")) << log.text();
  EXPECT_TRUE(log.has("debug Configfile " + path + " not found. Allow all features")) << log.text();
  root.write("zavro_agent_features.ini", "[features]\nenabled_features = reboot\n");
  EXPECT_EQ(get_feature_filename(root.path()), root / "zavro_agent_features.ini");
  get_enabled_features(root.path());
  EXPECT_TRUE(log.has("info found " + path)) << log.text();
  EXPECT_TRUE(log.has("debug enabled_features found: reboot")) << log.text();
  root.write("zavro_agent_features.ini", "junk\n");
  get_secure_execute_directory(root.path());
  EXPECT_NE(log.text().find("info Configfile " + path + " is not a ini file. Got line 1: "), std::string::npos);
}

TEST(ConfigReaderTest, AgentVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> package_ini;
    std::string version;
    bool logs_error;
  };
  const std::vector<Case> cases = {
      {"package version", "version = 3.0.1\n", "3.0.1.87", false},
      {"package version as written", "version=2.4.2\nother: x\n", "2.4.2.87", false},
      {"no package.ini", std::nullopt, "2.4.2.87", true},
      {"no version key", "name = zavro\n", "2.4.2.87", true},
      {"empty version", "version =\n", "2.4.2.87", true},
      {"invalid ini", "version = 1\nversion = 2\n", "2.4.2.87", true},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.package_ini) root.write("package.ini", *c.package_ini);
    CapturedLog log;
    EXPECT_EQ(get_agent_version(root.path()), c.version) << c.name;
    EXPECT_EQ(log.text().find("error could not read package version ") != std::string::npos, c.logs_error)
        << c.name << ": " << log.text();
  }
  TempDir root;
  root.write("package.ini", "version = 3.0.1\n");
  EXPECT_EQ(get_agent_version(root.path(), true), "2.4.2.87");
  EXPECT_EQ(get_agent_version(std::nullopt), "2.4.2.87");
  platform::set_system_name_for_tests("Darwin");
  EXPECT_EQ(get_agent_version(std::nullopt), "2.4.3.87");
  platform::set_system_name_for_tests("Windows");
  EXPECT_EQ(get_agent_version(root / "missing"), "2.4.0.87");
  platform::set_system_name_for_tests("");
}

}  // namespace
}  // namespace zavro_agent::utils::config_reader
