#include "zavro_agent/inventory/kestrup_xml_generator.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "support/test_support.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::inventory::kestrup_xml_generator {
namespace {

// Local noon of 5 March 2024, whatever the test machine's time zone.
class FixedDayClock : public utils::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  }
};

class KestrupXmlTest : public ::testing::Test {
 protected:
  FixedDayClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  void TearDown() override { utils::platform::set_system_name_for_tests(""); }
};

const std::string HEAD =
    R"(<kestrup runtime_seconds="9" runtime="0d 00:00:09"><system-info><kestrup-version>Kestrup Version UNIX</kestrup-version>)"
    R"(<windows><version>UNIX</version><service-pack>No Service Pack installed!</service-pack><ubr>9999</ubr>)"
    R"(<windows-update-agent><major-version>8</major-version><minor-version>0</minor-version></windows-update-agent>)"
    R"(<domain>UNIX</domain><username>root</username><computername>UNIX</computername></windows>)"
    R"(<processor-architecture>x86</processor-architecture><WOW64>true</WOW64></system-info><wsus />)"
    R"(<parameters>/search /third_party_progress _zBRz_ /extended_error /UseUpdateService MicrosoftUpdate )"
    R"(/query_history /maxruntime 60 /xmlout kestrup_1678719202.xml /logfile kestrup_1678719202.log</parameters>)"
    R"(<IsElevated>true</IsElevated>)";
const std::string TAIL =
    R"(<result><search_result>Succeeded</search_result><return_code>0</return_code><return_text />)"
    R"(<reboot_required>false</reboot_required></result></kestrup>)";

// The defaults of one update after its title and description, for an identity.
std::string update_defaults(const std::string& hex) {
  return R"(<download_priority>Normal</download_priority><eula_accepted>true</eula_accepted>)"
         "<identity>id_" + hex + "</identity>"
         R"(<is_beta>false</is_beta><is_downloaded>false</is_downloaded><is_hidden>false</is_hidden>)"
         R"(<is_installed>false</is_installed><is_mandatory>false</is_mandatory><is_present>true</is_present>)"
         R"(<is_uninstallable>false</is_uninstallable>)"
         "<kb_article_ids><kb_article_id>" + hex.substr(hex.size() - 6) + "</kb_article_id></kb_article_ids>"
         R"(<last_deployment_change_time>2024-03-05</last_deployment_change_time>)";
}
std::string categories(const std::string& product = "Linux") {
  return R"(<categories><category><id>0fa1201d-4330-4fa8-8ae9-b877473b6441</id><description />)"
         R"(<name>Security Updates</name><order>-1</order><type>UpdateClassification</type></category>)"
         "<category><id /><description /><name>" + product + "</name><order>0</order><type>Product</type>"
         R"(<parent><category><id>6964aab4-c5b5-43bd-a17d-ffb4346a8e1d</id><description>Windows</description>)"
         R"(<name>Windows</name><order>2</order><type>ProductFamily</type><parent><category>)"
         R"(<id>56309036-4c77-4dd9-951a-99ee9c246a94</id><description>Microsoft</description><name>Microsoft</name>)"
         R"(<order>1</order><type>Company</type></category></parent></category></parent></category></categories>)";
}
const std::string UPDATE_END =
    R"(<cves /><SupersededUpdateIDs /><SecurityBulletinIDs /><download_result_code>NotStarted</download_result_code>)"
    R"(<download_hresult /><download_hresult_text /><installation_result_code>NotStarted</installation_result_code>)"
    R"(<installation_hresult /><installation_hresult_text /><reboot_required>false</reboot_required></update>)";

TEST_F(KestrupXmlTest, NoUpdatesAtAll) {
  EXPECT_EQ(create_kestrupxml(), HEAD + R"(<updates count="0" /><updatehistory count="0" />)" + TAIL);
}

// Mapped elements come first and take the place of the defaults of the same
// name; a null value gives an empty element in the mapped place; texts are escaped.
TEST_F(KestrupXmlTest, MissingUpdatesWithMappingByteForByte) {
  const PropertyMapping mapping = {
      {"title", [](const json& u) -> std::optional<std::string> { return u["package"].get<std::string>() + " 5.1"; }},
      {"msrc_severity", [](const json&) -> std::optional<std::string> { return std::nullopt; }},
      {"support_url", [](const json& u) -> std::optional<std::string> { return u.value("Homepage", ""); }},
  };
  const std::vector<json> updates = {
      {{"package", "bash"}, {"package_version", "bash=5.1-6ubuntu1.1"}, {"Homepage", "http://a.example/?x=1&y=2"}},
      {{"package", "a<b&c"}, {"package_version", "a<b&c=1>2"}},
  };
  const std::string expected =
      HEAD + R"(<updates count="2"><update><title>bash 5.1</title><msrc_severity />)" +
      R"(<support_url>http://a.example/?x=1&amp;y=2</support_url><description />)" +
      update_defaults("63852e1f531a37c4d79ae79d4f9d2ffd") +
      R"(<max_download_size /><min_download_size>0</min_download_size><recommended_cpu_speed>0</recommended_cpu_speed>)"
      R"(<recommended_hard_disk_space>0</recommended_hard_disk_space><recommended_memory>0</recommended_memory>)"
      R"(<update_type>Software</update_type>)" +
      categories() + UPDATE_END + R"(<update><title>a&lt;b&amp;c 5.1</title><msrc_severity /><support_url />)" +
      R"(<description />)" + update_defaults("9e4bf5db843a98ab10423a172c01bbe5") +
      R"(<max_download_size /><min_download_size>0</min_download_size><recommended_cpu_speed>0</recommended_cpu_speed>)"
      R"(<recommended_hard_disk_space>0</recommended_hard_disk_space><recommended_memory>0</recommended_memory>)"
      R"(<update_type>Software</update_type>)" +
      categories() + UPDATE_END + R"(</updates><updatehistory count="0" />)" + TAIL;
  EXPECT_EQ(create_kestrupxml(updates, mapping), expected);
}

TEST_F(KestrupXmlTest, InstalledUpdatesOnMacOS) {
  utils::platform::set_system_name_for_tests("Darwin");
  const PropertyMapping mapping = {
      {"Title", [](const json& u) -> std::optional<std::string> { return u["name"].get<std::string>(); }}};
  const std::vector<json> missing = {{{"package_id", "com.example.tool-1.0"}}};
  const std::vector<json> installed = {{{"name", "Tool \"1.0\""}, {"package_id", "com.example.tool-1.0"}}};
  const std::string xml = create_kestrupxml(missing, {}, installed, mapping);
  const std::string history =
      R"(<updatehistory count="1"><updatehistoryentry><Title>Tool "1.0"</Title>)"
      R"(<ClientApplicationID>MacOS</ClientApplicationID><Date>2024-03-05</Date><Description /><HResult>0x0</HResult>)"
      R"(<ResultCode>Succeeded</ResultCode><ServerSelection>Others</ServerSelection><ServiceID /><SupportUrl />)"
      R"(<UninstallationNotes /><UpdateId>id_681af094929d7fb96d591aa33f82db99</UpdateId><RevisionNumber />)"
      R"(<categories><category><id /><description /><name>MacOS</name><order>0</order><type>Product</type>)"
      R"(</category></categories></updatehistoryentry></updatehistory>)";
  EXPECT_NE(xml.find(history + TAIL), std::string::npos) << xml;
  EXPECT_NE(xml.find("<name>MacOS</name><order>0</order><type>Product</type><parent>"), std::string::npos);
  EXPECT_EQ(xml.find("Linux"), std::string::npos);
  EXPECT_NE(xml.find(R"(<updates count="1"><update><title /><description />)"), std::string::npos);
}

TEST_F(KestrupXmlTest, UpdateIdentity) {
  EXPECT_EQ(get_update_identity({{"package_version", "bash=5.1-6ubuntu1.1"}}), "id_63852e1f531a37c4d79ae79d4f9d2ffd");
  // Same package version, same identity; package_version wins over package_id.
  EXPECT_EQ(get_update_identity({{"package_id", "x"}, {"package_version", "bash=5.1-6ubuntu1.1"}, {"arch", "i386"}}),
            "id_63852e1f531a37c4d79ae79d4f9d2ffd");
  EXPECT_EQ(get_update_identity({{"package_id", "com.example.tool-1.0"}}), "id_681af094929d7fb96d591aa33f82db99");
  EXPECT_THROW(get_update_identity({{"package", "bash"}}), std::invalid_argument);
  EXPECT_THROW(get_update_identity({{"package_version", 5}}), std::invalid_argument);
}

// A mapping may supply its own container; the defaults then go into it.
TEST_F(KestrupXmlTest, MappedContainerReceivesDefaults) {
  const PropertyMapping mapping = {
      {"kb_article_ids", [](const json&) -> std::optional<std::string> { return std::nullopt; }}};
  const std::string xml = create_kestrupxml({{{"package_version", "bash=5.1-6ubuntu1.1"}}}, mapping);
  EXPECT_NE(xml.find("<update><kb_article_ids><kb_article_id>9d2ffd</kb_article_id></kb_article_ids><title />"),
            std::string::npos);
}

TEST(XmlElementTest, SubElementsAndEscaping) {
  XmlElement root{"r", {{"a", "x\"<&>\n\t"}}, "", {}};
  XmlElement& first = create_sub_element(root, "c", "one");
  EXPECT_EQ(&create_sub_element(root, "c", "two"), &first);  // the existing child, unchanged
  create_sub_element(root, "c", "", {}, true);
  create_sub_element(root, "t", std::string("a\x01") + "b \"q\" \xff");
  EXPECT_EQ(serialize(root),
            "<r a=\"x&quot;&lt;&amp;&gt;&#10;&#09;\"><c>one</c><c /><t>ab \"q\" \xEF\xBF\xBD</t></r>");
}

}  // namespace
}  // namespace zavro_agent::inventory::kestrup_xml_generator
