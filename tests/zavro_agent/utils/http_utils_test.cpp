#include "zavro_agent/utils/http_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"
#include "zavro_agent/utils/platform.h"

namespace hu = zavro_agent::utils::http_utils;
using namespace zavro_test;

namespace {
struct SessionCase {
  const char* name;
  const char* file;  // content of https_config.ini, nullptr: no file
  std::optional<bool> ignore_certificate;
  bool verify;
  hu::Trust trust;
  const char* proxy;
};

const SessionCase kSessionCases[] = {
    {"no file", nullptr, {}, true, hu::Trust::AgentCaFile, ""},
    {"certifi and True", "[DEFAULT]\ncert_store = certifi\nverify = True\n", {}, true, hu::Trust::AgentCaFile, ""},
    {"system store", "[DEFAULT]\ncert_store = system\n", {}, true, hu::Trust::SystemStore, ""},
    {"empty store is certifi", "[DEFAULT]\ncert_store =\n", {}, true, hu::Trust::AgentCaFile, ""},
    {"unknown store trusts own CA file", "[DEFAULT]\ncert_store = other\n", {}, true, hu::Trust::AgentCaFile, ""},
    {"verify False", "[DEFAULT]\nverify = False\n", {}, false, hu::Trust::AgentCaFile, ""},
    {"verify lower-case false", "[DEFAULT]\nverify = false\ncert_store = system\n", {}, false, hu::Trust::SystemStore,
     ""},
    {"verify lower-case true stays on", "[DEFAULT]\nverify = true\n", {}, true, hu::Trust::AgentCaFile, ""},
    {"verify nonsense stays on", "[DEFAULT]\nverify = maybe\n", {}, true, hu::Trust::AgentCaFile, ""},
    {"ignoreCertificate false beats file", "[DEFAULT]\nverify = False\n", false, true, hu::Trust::AgentCaFile, ""},
    {"ignoreCertificate true beats file", "[DEFAULT]\nverify = True\ncert_store = certifi\n", true, false,
     hu::Trust::AgentCaFile, ""},
    {"https proxy only", "[DEFAULT]\nhttps_proxy = http://proxy:3128\nhttp_proxy = http://other:80\n", {}, true,
     hu::Trust::AgentCaFile, "http://proxy:3128"},
    {"unreadable file falls back to defaults", "verify = False\n", {}, true, hu::Trust::AgentCaFile, ""},
};
}  // namespace

TEST(HttpUtils, SessionOptionsFromSettings) {
  for (const auto& c : kSessionCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.file) root.write("https_config.ini", c.file);
    auto options = hu::get_configured_session(root.path(), nullptr, c.ignore_certificate);
    EXPECT_EQ(options.verify, c.verify);
    EXPECT_EQ(options.trust, c.trust);
    EXPECT_EQ(options.https_proxy, c.proxy);
    EXPECT_EQ(options.ca_file, hu::agent_ca_file(root.path()));
  }
}

TEST(HttpUtils, SessionUsesTheStoreItWasGivenNotTheFile) {
  TempDir root;
  root.write("https_config.ini", "[DEFAULT]\ncert_store = system\n");
  hu::HttpsConfigStore store(root.path());
  root.write("https_config.ini", "[DEFAULT]\ncert_store = certifi\nverify = False\n");
  auto options = hu::get_configured_session(root.path(), &store);
  EXPECT_EQ(options.trust, hu::Trust::SystemStore);
  EXPECT_TRUE(options.verify);
}

TEST(HttpUtils, ChangeCertStoreTogglesAndCreatesTheFile) {
  TempDir root;
  EXPECT_EQ(hu::change_cert_store(root.path()), std::make_pair(std::string("certifi"), std::string("system")));
  EXPECT_TRUE(std::filesystem::exists(root / "https_config.ini"));
  EXPECT_EQ(hu::change_cert_store(root.path()), std::make_pair(std::string("system"), std::string("certifi")));
  EXPECT_EQ(hu::change_cert_store(root.path(), std::string("weird")),
            std::make_pair(std::string("certifi"), std::string("weird")));
  EXPECT_EQ(hu::change_cert_store(root.path()), std::make_pair(std::string("weird"), std::string("system")));
  // Other keys survive the rewrite.
  root.write("https_config.ini", "[DEFAULT]\ncert_store =\nhttps_proxy = http://p:1\n");
  EXPECT_EQ(hu::change_cert_store(root.path()), std::make_pair(std::string("certifi"), std::string("system")));
  hu::HttpsConfigStore store(root.path());
  EXPECT_EQ(store.get("https_proxy"), "http://p:1");
  EXPECT_EQ(store.get("cert_store"), "system");
}

TEST(HttpUtils, ChangeCertStoreIfNoValueSetOnlyCreates) {
  TempDir root;
  EXPECT_TRUE(hu::change_cert_store_if_no_value_set(root.path()));
  EXPECT_EQ(hu::HttpsConfigStore(root.path()).get("cert_store"), "certifi");
  hu::change_cert_store(root.path());
  EXPECT_FALSE(hu::change_cert_store_if_no_value_set(root.path()));
  EXPECT_EQ(hu::HttpsConfigStore(root.path()).get("cert_store"), "system");
}

TEST(HttpUtils, GetAllOverlaysDefaults) {
  TempDir root;
  root.write("https_config.ini", "[DEFAULT]\nverify = False\n");
  auto all = hu::HttpsConfigStore(root.path()).get_all();
  EXPECT_EQ(all["DEFAULT"]["verify"], "False");
  EXPECT_EQ(all["DEFAULT"]["cert_store"], "certifi");
  EXPECT_TRUE(all["DEFAULT"]["https_proxy"].is_null());
}

// The Windows refresh runs certutil; a stand-in script on PATH plays it here.
TEST(HttpUtils, ForceCertStoreUpdateOnWindowsRunsCertutilThenUsesSystemStore) {
  TempDir root, bin;
  auto script = bin.write("certutil", "#!/bin/sh\necho \"$@\" >> \"" + (bin / "calls").string() +
                                          "\"\n[ \"$1\" = -verifyctl ] && echo '  ThisUpdate: 2026-12-01'\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  RecordingClock clock;
  ScopedClock scoped(clock);
  zavro_agent::utils::platform::set_system_name_for_tests("Windows");
  hu::force_cert_store_update(root.path());
  zavro_agent::utils::platform::set_system_name_for_tests("");
  ::setenv("PATH", old_path.c_str(), 1);

  auto calls = read_text(bin / "calls");
  EXPECT_NE(calls.find("-syncWithWU /"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-verifyctl AuthRoot"), std::string::npos) << calls;
  EXPECT_EQ(clock.sleeps(), std::vector<double>{120});
  EXPECT_EQ(hu::HttpsConfigStore(root.path()).get("cert_store"), "system");
}

TEST(HttpUtils, ForceCertStoreUpdateFailureKeepsTheSetting) {
  TempDir root;
  hu::change_cert_store(root.path(), std::string("certifi"));
  zavro_agent::utils::platform::set_system_name_for_tests("Windows");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_THROW(hu::force_cert_store_update(root.path()), std::runtime_error);
  ::setenv("PATH", old_path.c_str(), 1);
  zavro_agent::utils::platform::set_system_name_for_tests("");
  EXPECT_EQ(hu::HttpsConfigStore(root.path()).get("cert_store"), "certifi");
}

TEST(HttpUtils, ForceCertStoreUpdateElsewhereChangesNothing) {
  TempDir root;
  zavro_agent::utils::platform::set_system_name_for_tests("Linux");
  hu::force_cert_store_update(root.path());
  zavro_agent::utils::platform::set_system_name_for_tests("");
  EXPECT_FALSE(std::filesystem::exists(root / "https_config.ini"));
}
