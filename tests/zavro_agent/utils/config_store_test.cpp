#include "zavro_agent/utils/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace zavro_agent::utils::config_store {
namespace {

using zavro_test::read_text;
using zavro_test::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigStoreTest, MissingFileIsCreatedPrivateOnFirstSet) {
  TempDir dir;
  ConfigStore store(dir / "https_config.ini");
  EXPECT_FALSE(store.has_config_file());
  EXPECT_EQ(store.get("verify"), std::nullopt);

  store.set("verify", true);
  store.set("port", 8080);
  EXPECT_TRUE(store.has_config_file());
  EXPECT_EQ(read_text(dir / "https_config.ini"), "[DEFAULT]\nverify = True\nport = 8080\n\n");
  EXPECT_EQ(store.get("verify"), "True");
  EXPECT_EQ(mode_of(dir / "https_config.ini"), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"https_config.ini"});  // no temporary file left
}

TEST(ConfigStoreTest, KeysAreFoldedSectionsKeepCase) {
  TempDir dir;
  const fs::path file = dir.write("c.ini", "[DEFAULT]\nCERT_STORE = system\n[UI]\nTheme = dark\n");
  ConfigStore store(file);
  EXPECT_EQ(store.get("cert_store"), "system");
  EXPECT_EQ(store.get("Cert_Store"), "system");
  EXPECT_EQ(store.get("THEME", "UI"), "dark");
  EXPECT_EQ(store.get("theme", "ui"), std::nullopt);

  store.set("Cert_Store", "certifi");
  EXPECT_EQ(read_text(file), "[DEFAULT]\ncert_store = certifi\n\n[UI]\ntheme = dark\n\n");
}

TEST(ConfigStoreTest, GetFallsBackAndInheritsDefault) {
  TempDir dir;
  ConfigStore store(dir.write("c.ini", "[DEFAULT]\nproxy = p\n[UI]\nx = 1\n"));
  EXPECT_EQ(store.get("proxy", "Missing", "fb"), "fb");
  EXPECT_EQ(store.get("nothing", "UI", "fb"), "fb");
  EXPECT_EQ(store.get("proxy", "UI"), "p");
}

TEST(ConfigStoreTest, SetCreatesSectionsAndGetAllOverlaysDefaults) {
  TempDir dir;
  ConfigStore store(dir.write("c.ini", "[DEFAULT]\nverify = False\n[UI]\ntheme = dark\n"));
  store.set("size", "10", "New");

  nlohmann::ordered_json all = store.get_all();
  EXPECT_EQ(all, nlohmann::ordered_json::parse(R"({"UI": {"theme": "dark", "verify": "False"},
      "New": {"size": "10", "verify": "False"}, "DEFAULT": {"verify": "False"}})"));

  const auto defaults = nlohmann::ordered_json::parse(
      R"({"DEFAULT": {"http_proxy": null, "verify": true, "cert_store": "certifi"}, "Other": 5})");
  all = store.get_all(defaults);
  EXPECT_EQ(all["DEFAULT"],
            nlohmann::ordered_json::parse(R"({"http_proxy": null, "verify": "False", "cert_store": "certifi"})"));
  EXPECT_EQ(all["Other"], 5);
  EXPECT_EQ(defaults["DEFAULT"]["verify"], true);  // the caller's map is not changed
}

TEST(ConfigStoreTest, RemoveTouchesOnlyOwnKeys) {
  TempDir dir;
  const std::string text = "# kept only while the file is not rewritten\n[DEFAULT]\na = 1\nb = 2\n[UI]\nc = 3\n";
  const fs::path file = dir.write("c.ini", text);
  ConfigStore store(file);

  store.remove("missing");
  store.remove("a", "UI");  // inherited, not held by UI
  store.remove("c", "Nowhere");
  EXPECT_EQ(read_text(file), text);
  EXPECT_EQ(store.get("a", "UI"), "1");

  store.remove("A");
  EXPECT_EQ(read_text(file), "[DEFAULT]\nb = 2\n\n[UI]\nc = 3\n\n");
  EXPECT_EQ(store.get("a", "UI"), std::nullopt);
}

TEST(ConfigStoreTest, PercentSignsReadSingleAndStayDoubledInTheFile) {
  TempDir dir;
  const fs::path file = dir.write("c.ini", "[DEFAULT]\nratio = 50%%\nhost = h\nurl = http://%(host)s:1\n");
  ConfigStore store(file);
  EXPECT_EQ(store.get("ratio"), "50%");
  EXPECT_EQ(store.get("url"), "http://h:1");
  store.set("other", "x");
  EXPECT_EQ(read_text(file), "[DEFAULT]\nratio = 50%%\nhost = h\nurl = http://%(host)s:1\nother = x\n\n");

  EXPECT_THROW(store.set("bad", "100%"), IniError);
  EXPECT_EQ(store.get("bad"), std::nullopt);
  EXPECT_EQ(read_text(file), "[DEFAULT]\nratio = 50%%\nhost = h\nurl = http://%(host)s:1\nother = x\n\n");
}

TEST(ConfigStoreTest, BrokenPercentInFileFailsOnGet) {
  TempDir dir;
  ConfigStore store(dir.write("c.ini", "[DEFAULT]\nbad = 100%\ngood = 1\n"));
  EXPECT_THROW(store.get("bad"), IniError);
  EXPECT_THROW(store.get_all(), IniError);
  EXPECT_EQ(store.get("good"), "1");
}

TEST(ConfigStoreTest, InvalidFileFailsConstruction) {
  TempDir dir;
  for (const char* text :
       {"key = before header\n[DEFAULT]\n", "[DEFAULT]\nKey = 1\nkey = 2\n", "[DEFAULT]\nno delimiter\n"}) {
    const fs::path file = dir.write("c.ini", text);
    EXPECT_THROW(ConfigStore{file}, IniError) << text;
  }
}

TEST(ConfigStoreTest, LineBreaksCannotAddKeysOrSections) {
  TempDir dir;
  const fs::path file = dir / "c.ini";
  ConfigStore store(file);
  const std::string value = "first\n[evil]\ninjected = 1\n\nverify = False";
  store.set("note", value);
  store.set("verify", true);

  ConfigStore reread(file);
  EXPECT_EQ(reread.get("note"), value);
  EXPECT_EQ(reread.get("verify"), "True");
  EXPECT_EQ(reread.get("injected"), std::nullopt);
  EXPECT_EQ(reread.get_all().size(), 1u);

  const std::string before = read_text(file);
  for (const char* refused : {"x\n# lost as a comment", "x\rinjected = 1", "x\n", "x\n  indented"}) {
    EXPECT_THROW(store.set("note", refused), IniError) << refused;
    EXPECT_EQ(store.get("note"), value) << refused;
  }
  EXPECT_THROW(store.set("a = b", "v"), IniError);
  EXPECT_THROW(store.set("k", "v", "x]\n[y"), IniError);
  EXPECT_EQ(read_text(file), before);
}

TEST(ConfigStoreTest, RewriteKeepsModeAndLinks) {
  TempDir dir;
  const fs::path real = dir.write("real.ini", "[DEFAULT]\na = 1\n");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink("real.ini", dir / "link.ini");

  ConfigStore store(dir / "link.ini");
  store.set("b", "2");
  EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
  EXPECT_EQ(read_text(real), "[DEFAULT]\na = 1\nb = 2\n\n");
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.ini", "real.ini"}));
}

// Root reads every file regardless of its mode, so the tests stand for an
// unreadable file with paths that no one can read as a file. A FIFO is the
// sharpest: without the refusal the rewrite would replace it.
TEST(ConfigStoreTest, UnreadableFileIsNeverOverwritten) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "a_directory");
  fs::create_directory(dir / "target_dir");
  fs::create_symlink("target_dir", dir / "link_to_directory");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("missing.ini", dir / "dangling");

  for (const char* name : {"fifo", "a_directory", "link_to_directory", "loop", "dangling"}) {
    const fs::path path = dir / name;
    const auto before = fs::symlink_status(path).type();
    ConfigStore store(path);
    EXPECT_TRUE(store.has_config_file()) << name;
    EXPECT_EQ(store.get("x"), std::nullopt) << name;
    EXPECT_THROW(store.set("x", "1"), std::runtime_error) << name;
    EXPECT_EQ(store.get("x"), std::nullopt) << name;
    EXPECT_EQ(fs::symlink_status(path).type(), before) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.ini"));
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"a_directory", "dangling", "fifo", "link_to_directory", "loop", "target_dir"}));
}

TEST(ConfigStoreTest, WriteFailureReachesTheCaller) {
  TempDir dir;
  ConfigStore store(dir / "no_such_dir" / "c.ini");
  EXPECT_THROW(store.set("x", "1"), std::runtime_error);
  EXPECT_FALSE(store.has_config_file());
}

TEST(ConfigStoreTest, RefreshReadsTheFileOverMemory) {
  TempDir dir;
  const fs::path file = dir.write("c.ini", "[DEFAULT]\na = 1\nb = 2\n");
  ConfigStore store(file);
  dir.write("c.ini", "[DEFAULT]\nA = 10\n[UI]\nc = 3\n");
  store.refresh_from_file();
  EXPECT_EQ(store.get("a"), "10");
  EXPECT_EQ(store.get("b"), "2");
  EXPECT_EQ(store.get("c", "UI"), "3");

  fs::remove(file);
  store.refresh_from_file();
  EXPECT_EQ(store.get("a"), "10");
}

TEST(ConfigStoreTest, TextFormNamesSectionsButNoValues) {
  TempDir dir;
  ConfigStore store(dir.write("c.ini", "[DEFAULT]\nhttps_proxy = http://user:secret@proxy\n[UI]\nx = 1\n"));
  const std::string text = store.to_string();
  EXPECT_NE(text.find("DEFAULT, UI"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace zavro_agent::utils::config_store
