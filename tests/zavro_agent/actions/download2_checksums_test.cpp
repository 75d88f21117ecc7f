#include "zavro_agent/actions/download2_checksums.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/test_support.h"
#include "zavro_agent/utils/crypto_utils.h"

namespace {

using namespace zavro_agent::actions::download2;

const std::string MD5_ABC = "900150983cd24fb0d6963f7d28e17f72";
const std::string SHA1_ABC = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA512_ABC =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
    "9ac94fa54ca49f";

TEST(ChecksumTest, KnownDigestsInTheOrderAskedUnknownNamesLeftOut) {
  zavro_test::TempDir dir;
  auto file = dir.write("abc.txt", "abc");
  auto sums = calculate_multiple_checksums(file, {"sha512", "crc32", "md5", "SHA256", "sha1", "sha256"});
  ASSERT_EQ(sums.size(), 4u);
  EXPECT_EQ(sums[0].algorithm, "sha512");
  EXPECT_EQ(sums[0].digest, SHA512_ABC);
  EXPECT_EQ(sums[1].algorithm, "md5");
  EXPECT_EQ(sums[1].digest, MD5_ABC);
  EXPECT_EQ(sums[2].algorithm, "sha1");
  EXPECT_EQ(sums[2].digest, SHA1_ABC);
  EXPECT_EQ(sums[3].algorithm, "sha256");
  EXPECT_EQ(sums[3].digest, SHA256_ABC);
}

TEST(ChecksumTest, LargeFileReadAcrossManyBlocks) {
  zavro_test::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  auto file = dir.write("big.bin", content);
  auto sums = calculate_multiple_checksums(file, {"sha256", "sha1"});
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].digest, zavro_agent::utils::crypto_utils::sha256_hex(content));
  EXPECT_EQ(sums[1].digest, zavro_agent::utils::crypto_utils::sha1_hex(content));
}

TEST(ChecksumTest, MissingFileGivesNoDigestsOtherFailuresThrow) {
  zavro_test::TempDir dir;
  auto sums = calculate_multiple_checksums(dir / "gone.bin", {"md5", "x", "sha1"});
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_FALSE(sums[0].digest);
  EXPECT_FALSE(sums[1].digest);
  EXPECT_THROW(calculate_multiple_checksums(dir.path(), {"md5"}), std::system_error);
}

TEST(ChecksumTest, SingleChecksum) {
  zavro_test::TempDir dir;
  auto file = dir.write("abc.txt", "abc");
  EXPECT_EQ(calculate_checksum(file), SHA1_ABC);
  EXPECT_EQ(calculate_checksum(file, std::nullopt), SHA1_ABC);
  EXPECT_EQ(calculate_checksum(file, "md5"), MD5_ABC);
  EXPECT_FALSE(calculate_checksum(file, "SHA256"));
  EXPECT_FALSE(calculate_checksum(dir / "gone", "md5"));
}

TEST(ChecksumTest, CompareIgnoresCaseAndSeparators) {
  struct Case {
    std::optional<std::string> a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"AB:CD", "abcd", true},
      {"ab cd-", "ABCD", true},
      {"abc", "abd", false},
      {std::nullopt, "abc", false},
      {"abc", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"", "::", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_checksums(c.a, c.b), c.equal) << c.a.value_or("<none>") << " / " << c.b.value_or("<none>");
}

}  // namespace
