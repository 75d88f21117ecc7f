// The archive commands zip, unzip, gzip and gunzip, through their handlers in
// the job's work directory.
#include "zavro_agent/actions/archive/archive_actions.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/recording_reporter.h"
#include "support/test_support.h"
#include "zavro_agent/actions/archive/member_names.h"
#include "zavro_agent/actions/wait_reporting.h"
#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::actions::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using zavro_test::read_text;

// ---- archives for the tests, made and read with libarchive ----

struct Member {
  std::string name;
  std::string content;  // a link's target for a link
  enum Kind { kFile, kFolder, kLink } kind = kFile;
};

void make_zip(const fs::path& path, const std::vector<Member>& members, const char* options = nullptr,
              const char* passphrase = nullptr) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (options) {
    ASSERT_EQ(archive_write_set_options(a, options), ARCHIVE_OK) << archive_error_string(a);
  }
  if (passphrase) archive_write_set_passphrase(a, passphrase);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    if (m.kind == Member::kFolder) {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (m.kind == Member::kLink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.content.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.kind == Member::kFile) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// name -> content of every entry (folders end in "/").
std::map<std::string, std::string> zip_entries(const fs::path& path) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK) << path;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buffer[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, content] : entries) names.push_back(name);
  return names;
}

// Every regular file below the folder, relative, with content.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), folder).string()] = read_text(e.path());
  return out;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using zavro_test::RecordingReporter;

class ArchiveActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    in_work_.emplace(work());  // the action child's current directory
  }
  void TearDown() override {
    in_work_.reset();
  }

  fs::path work() const { return root_.path() / "work" / "77"; }
  fs::path outside() const { return root_.path() / "outside"; }
  static json action(const std::string& command, const json& keys) {
    json a = {{"jobId", 9}, {"jobTaskHardwareId", 77}, {"actor", "service"}, {"command", command}};
    for (const auto& [k, v] : keys.items()) a[k] = v;
    return a;
  }
  fs::path write(const fs::path& path, const std::string& content) {
    const fs::path full = path.is_absolute() ? path : work() / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

  SuccessMessage run(const std::string& command, const json& keys, bool restricted = false) {
    json a = action(command, keys);
    const json before = a;
    SuccessMessage r;
    if (command == "zip") r = process_zip(api_, a, root_.path(), restricted);
    else if (command == "unzip") r = process_unzip(api_, a, root_.path());
    else if (command == "gzip") r = process_gzip(api_, a, root_.path(), restricted);
    else r = process_gunzip(api_, a, root_.path(), restricted);
    // The status reporter ran around the work with the whole action, also on failures.
    EXPECT_EQ(reporter_.stops, reporter_.starts);
    EXPECT_EQ(reporter_.job_data, before);
    EXPECT_EQ(a, before) << "the handler leaves the result keys to the dispatcher";
    if (r.ok) {
      EXPECT_EQ(r.msg, std::nullopt);
    }
    return r;
  }
  void expect_failure(const std::string& command, const json& keys, const std::string& message,
                      bool restricted = false) {
    const SuccessMessage r = run(command, keys, restricted);
    EXPECT_FALSE(r.ok) << command << " " << keys.dump();
    EXPECT_EQ(r.msg, message) << command << " " << keys.dump();
  }

  zavro_test::TempDir root_;
  ZavroApiService api_{root_.path(), json{{"serverHost", "http://127.0.0.1:1"}}};
  RecordingReporter reporter_;
  std::optional<zavro_test::ScopedCurrentDirectory> in_work_;
};

// ---- member names ----

TEST(MemberNamesTest, NamesAreMappedBelowTheDestination) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a/b.txt", {"a", "b.txt"}},
      {"../evil", {"evil"}},
      {"../../etc/cron.d/x", {"etc", "cron.d", "x"}},
      {"/abs", {"abs"}},
      {"C:\\x", {"x"}},
      {"c:x", {"x"}},
      {"a\\..\\..\\b", {"a", "b"}},
      {"\\\\server\\share\\dir\\f", {"dir", "f"}},
      {"//server/share/f", {"f"}},
      {"./a//./b/", {"a", "b"}},
      {"..", {}},
      {"/", {}},
      {"1:x", {"1:x"}},  // only a letter makes a drive
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(member_components(name), expected) << name;
}

TEST(MemberNamesTest, EntryNamesStartBelowTheWildcardFreePrefix) {
  const fs::path cur = "/w/job";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // source, match, entry name
      {"/var/log/*.log", "/var/log/a.log", "a.log"},
      {"/data/reports", "/data/reports", "reports"},
      {"/data/*/x.csv", "/data/a/x.csv", "a/x.csv"},
      {"/data/a*/sub/*.csv", "/data/ab/sub/y.csv", "ab/sub/y.csv"},
      {"dir/**/*.txt", "dir/s/t/z.txt", "s/t/z.txt"},
      {"*.txt", "n.txt", "n.txt"},
      {"/*/x", "/etc/x", "etc/x"},
      {"/x", "/x", "x"},
      {"..", "..", "w"},
      {"sub/..", "sub/..", "job"},
      {"../other/f", "../other/f", "f"},
  };
  for (const auto& [source, match, expected] : cases)
    EXPECT_EQ(match_entry_name(match, source_base(source), cur), expected) << source;
}

// ---- gzip and gunzip ----

TEST_F(ArchiveActionsTest, RoundTripsOfALargeFileKeepMemoryFlat) {
  // 48 MiB of text and random blocks, written block by block.
  constexpr size_t BLOCK = 1 << 20;
  std::mt19937_64 random(7);
  {
    std::ofstream out(work() / "big.bin", std::ios::binary);
    std::string block(BLOCK, '\0');
    for (int i = 0; i < 48; ++i) {
      if (i % 2 == 0) {
        for (size_t j = 0; j < BLOCK; j += 8) {
          const uint64_t v = random();
          std::memcpy(&block[j], &v, 8);
        }
      } else {
        for (size_t j = 0; j < BLOCK; ++j) block[j] = "line of log text, number 0123456789\n"[(j + i) % 36];
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const long before = peak_rss_kib();
  ASSERT_TRUE(run("gzip", {{"sourceFile", "big.bin"}}).ok);
  ASSERT_TRUE(run("gunzip", {{"sourceFile", "big.bin.gz"}, {"destinationFile", "copy.bin"}}).ok);
  ASSERT_TRUE(run("zip", {{"zipFile", "big.zip"}, {"sources", {"big.bin"}}}).ok);
  ASSERT_TRUE(run("unzip", {{"sourceFile", "big.zip"}, {"destinationDirectory", "x"}}).ok);
  const long grown_kib = peak_rss_kib() - before;
  EXPECT_LT(grown_kib, 16 * 1024) << "memory grew with the size of the file";

  EXPECT_TRUE(fs::exists(work() / "big.bin"));
  EXPECT_LT(fs::file_size(work() / "big.bin.gz"), fs::file_size(work() / "big.bin"));
  EXPECT_LT(fs::file_size(work() / "big.zip"), fs::file_size(work() / "big.bin"));
  for (const char* copy : {"copy.bin", "x/big.bin"}) {
    std::ifstream a(work() / "big.bin", std::ios::binary), b(work() / copy, std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {})) << copy;
  }
  // Only the outputs are left: no temporary files.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(work()))
    names.push_back(fs::relative(e.path(), work()).string());
  EXPECT_THAT(names, UnorderedElementsAre("big.bin", "big.bin.gz", "copy.bin", "big.zip", "x", "x/big.bin"));
}

TEST_F(ArchiveActionsTest, GzipWritesTheGzipFormatWithTheDefaultName) {
  write("notes.txt", std::string(5000, 'z'));
  ASSERT_TRUE(run("gzip", {{"sourceFile", "notes.txt"}}).ok);
  const std::string gz = read_text(work() / "notes.txt.gz");
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  // Any gzip reader takes it.
  gzFile f = gzopen((work() / "notes.txt.gz").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string back(6000, '\0');
  back.resize(static_cast<size_t>(gzread(f, back.data(), static_cast<unsigned>(back.size()))));
  gzclose(f);
  EXPECT_EQ(back, std::string(5000, 'z'));
}

TEST_F(ArchiveActionsTest, GunzipReadsEveryMemberAndPaddingAfterThem) {
  auto gz = [](const std::string& text) {
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  write("two.gz", gz("first member\n") + gz("second member\n") + std::string(16, '\0'));
  ASSERT_TRUE(run("gunzip", {{"sourceFile", "two.gz"}}).ok);
  EXPECT_EQ(read_text(work() / "two"), "first member\nsecond member\n");
  EXPECT_TRUE(fs::exists(work() / "two.gz"));

  // An empty file has no members: the output is empty.
  write("empty.gz", "");
  ASSERT_TRUE(run("gunzip", {{"sourceFile", "empty.gz"}}).ok);
  EXPECT_EQ(read_text(work() / "empty"), "");

  // A cut stream or bytes that are no gzip data fail and leave an existing destination as it was.
  const std::string whole = gz(std::string(100000, 'q') + "end");
  write("cut.gz", whole.substr(0, whole.size() / 2));
  write("cut", "kept");
  auto r = run("gunzip", {{"sourceFile", "cut.gz"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("ends inside a compressed stream"));
  EXPECT_EQ(read_text(work() / "cut"), "kept");
  write("junk.gz", "this is not compressed");
  r = run("gunzip", {{"sourceFile", "junk.gz"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("Unable to decompress junk.gz"));
  EXPECT_FALSE(fs::exists(work() / "junk"));
  write("trailing.gz", gz("ok") + "garbage");
  EXPECT_FALSE(run("gunzip", {{"sourceFile", "trailing.gz"}}).ok);
}

TEST_F(ArchiveActionsTest, GzipAndGunzipInputErrors) {
  fs::create_directories(work() / "folder");
  write("data.tgz", "x");
  expect_failure("gzip", json::object(), "sourceFile is required");
  expect_failure("gzip", {{"sourceFile", ""}}, "sourceFile is required");
  expect_failure("gzip", {{"sourceFile", 5}}, "sourceFile must be a text");
  expect_failure("gzip", {{"sourceFile", "missing.txt"}}, "sourceFile missing.txt does not exist");
  expect_failure("gzip", {{"sourceFile", "folder"}}, "sourceFile is not a file");
  expect_failure("gunzip", json::object(), "sourceFile is required");
  expect_failure("gunzip", {{"sourceFile", "data.tgz"}}, "destinationFile is required");
  expect_failure("gunzip", {{"sourceFile", "data.GZ"}}, "destinationFile is required");
  expect_failure("gunzip", {{"sourceFile", "nothing.gz"}}, "sourceFile nothing.gz does not exist");
  // A folder at the destination is not replaced.
  write("plain.txt", "p");
  fs::create_directories(work() / "plain.txt.gz");
  expect_failure("gzip", {{"sourceFile", "plain.txt"}}, "plain.txt.gz is a directory");
}

TEST_F(ArchiveActionsTest, SourceAndDestinationThatAreOneFileAreRefusedAndTheSourceKept) {
  const std::string content(70000, 'k');
  write("same.txt", content);
  fs::create_hard_link(work() / "same.txt", work() / "hardlink.txt");
  fs::create_symlink(work() / "same.txt", work() / "symlink.txt");
  for (const char* command : {"gzip", "gunzip"}) {
    for (const char* destination : {"same.txt", "./same.txt", "hardlink.txt", "symlink.txt"}) {
      const auto r = run(command, {{"sourceFile", "same.txt"}, {"destinationFile", destination}});
      EXPECT_FALSE(r.ok) << command << " " << destination;
      EXPECT_THAT(r.msg.value_or(""), HasSubstr("is the same file as sourceFile")) << command << " " << destination;
      EXPECT_EQ(read_text(work() / "same.txt"), content) << command << " " << destination;
    }
  }
}

TEST_F(ArchiveActionsTest, OutputsReplaceAnExistingFileAndALinkWithoutFollowingIt) {
  write("in.txt", "new content");
  write("in.txt.gz", "old");
  ASSERT_TRUE(run("gzip", {{"sourceFile", "in.txt"}}).ok);
  ASSERT_TRUE(run("gunzip", {{"sourceFile", "in.txt.gz"}, {"destinationFile", "out.txt"}}).ok);
  EXPECT_EQ(read_text(work() / "out.txt"), "new content");

  const fs::path victim = write(outside() / "victim.txt", "untouched");
  fs::create_symlink(victim, work() / "linked.txt");
  ASSERT_TRUE(run("gunzip", {{"sourceFile", "in.txt.gz"}, {"destinationFile", "linked.txt"}}).ok);
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(work() / "linked.txt"));
  EXPECT_EQ(read_text(work() / "linked.txt"), "new content");
}

TEST_F(ArchiveActionsTest, RestrictedGzipStaysInTheWorkDirectory) {
  // /etc/hosts becomes "hosts" in the work directory.
  expect_failure("gzip", {{"sourceFile", "/etc/hosts"}}, "sourceFile hosts does not exist", true);
  const fs::path outside_file = write(outside() / "hosts", "outside");
  write("hosts", "inside");
  ASSERT_TRUE(run("gzip", {{"sourceFile", outside_file.string()}, {"destinationFile", (outside() / "h.gz").string()}},
                  true)
                  .ok);
  EXPECT_FALSE(fs::exists(outside() / "h.gz"));
  ASSERT_TRUE(fs::exists(work() / "h.gz"));
  // The default destination is formed before the reduction.
  ASSERT_TRUE(run("gzip", {{"sourceFile", outside_file.string()}}, true).ok);
  ASSERT_TRUE(fs::exists(work() / "hosts.gz"));
  EXPECT_FALSE(fs::exists(outside() / "hosts.gz"));
  ASSERT_TRUE(run("gunzip", {{"sourceFile", "/somewhere/h.gz"}, {"destinationFile", "/tmp/back.txt"}}, true).ok);
  EXPECT_EQ(read_text(work() / "back.txt"), "inside");

  // A link in the work directory is not followed out of it.
  fs::create_symlink(outside_file, work() / "link.txt");
  expect_failure("gzip", {{"sourceFile", "link.txt"}}, "sourceFile is not a file", true);
  EXPECT_TRUE(run("gzip", {{"sourceFile", "link.txt"}}, false).ok) << "the full form follows it";
}

TEST_F(ArchiveActionsTest, AServerStopEndsTheWorkAndRemovesThePartialOutput) {
  using utils::generic_status_update::GenericStatusUpdate;
  std::vector<int> signals;
  GenericStatusUpdate::set_signal_sender([&](int signal) { signals.push_back(signal); });
  GenericStatusUpdate::fresh().process_kill();
  write("in.txt", std::string(1 << 20, 'a'));
  write("in.txt.gz", "earlier");
  const auto r = run("gzip", {{"sourceFile", "in.txt"}});
  write("d/f", "f");
  const auto z = run("zip", {{"zipFile", "d.zip"}, {"sources", {"d"}}});
  GenericStatusUpdate::current().shutdown();
  GenericStatusUpdate::fresh();
  GenericStatusUpdate::set_signal_sender(nullptr);

  for (const auto& result : {r, z}) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.msg, "stopped: the server asked to end the action");
  }
  EXPECT_EQ(read_text(work() / "in.txt.gz"), "earlier");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work())) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, UnorderedElementsAre("in.txt", "in.txt.gz", "d"));
  EXPECT_THAT(signals, IsEmpty());
}

// ---- zip ----

TEST_F(ArchiveActionsTest, ZipNamesEntriesBelowTheSourcesFolder) {
  write(outside() / "log" / "a.log", "A");
  write(outside() / "log" / "b.log", "B");
  write(outside() / "log" / "c.txt", "C");
  write(outside() / "log" / ".hidden.log", "H");
  write(outside() / "reports" / "2024" / "x.csv", "X");
  write(outside() / "reports" / ".dot" / "y.csv", "Y");
  fs::create_directories(outside() / "reports" / "empty");
  fs::create_symlink(outside() / "log", outside() / "reports" / "link-to-log");
  write(outside() / "data" / "a" / "x.csv", "ax");
  write(outside() / "data" / "b" / "x.csv", "bx");
  write("local.txt", "L");

  const json sources = {(outside() / "log" / "*.log").string(), (outside() / "reports").string(),
                        (outside() / "data" / "*" / "x.csv").string(), "local.txt", "nothing-*.txt"};
  ASSERT_TRUE(run("zip", {{"zipFile", "out.zip"}, {"sources", sources}}).ok);
  const auto entries = zip_entries(work() / "out.zip");
  EXPECT_THAT(names_of(entries), ElementsAre("a.log", "a/x.csv", "b.log", "b/x.csv", "local.txt",
                                             "reports/.dot/y.csv", "reports/2024/x.csv"));
  EXPECT_EQ(entries.at("reports/2024/x.csv"), "X");
  EXPECT_EQ(entries.at("a/x.csv"), "ax");
}

TEST_F(ArchiveActionsTest, ZipOverwriteAndEmptyArchives) {
  write("f.txt", "f");
  ASSERT_TRUE(run("zip", {{"zipFile", "o.zip"}, {"sources", {"f.txt"}}}).ok);
  expect_failure("zip", {{"zipFile", "o.zip"}, {"sources", {"f.txt"}}, {"overwrite", false}},
                 "zipFile o.zip already exists");
  // Replaced when overwrite is absent; a source without files leaves an archive without entries.
  ASSERT_TRUE(run("zip", {{"zipFile", "o.zip"}, {"sources", {"none*"}}}).ok);
  EXPECT_THAT(zip_entries(work() / "o.zip"), IsEmpty());
  ASSERT_TRUE(run("zip", {{"zipFile", "o.zip"}, {"sources", {"f.txt"}}, {"overwrite", true}}).ok);
  EXPECT_THAT(names_of(zip_entries(work() / "o.zip")), ElementsAre("f.txt"));

  expect_failure("zip", {{"sources", {"f.txt"}}}, "zipFile is required");
  expect_failure("zip", {{"zipFile", "p.zip"}}, "sources is required");
  expect_failure("zip", {{"zipFile", "p.zip"}, {"sources", json::array()}}, "sources is required");
  expect_failure("zip", {{"zipFile", "p.zip"}, {"sources", "f.txt"}}, "sources must be a list of texts");
  EXPECT_FALSE(fs::exists(work() / "p.zip"));
}

TEST_F(ArchiveActionsTest, ZipNeverHoldsItself) {
  write("one.txt", "1");
  write("two.txt", "2");
  ASSERT_TRUE(run("zip", {{"zipFile", "all.zip"}, {"sources", {"*"}}}).ok);
  ASSERT_TRUE(run("zip", {{"zipFile", "all.zip"}, {"sources", {"*", "."}}}).ok);
  EXPECT_THAT(names_of(zip_entries(work() / "all.zip")), ElementsAre("77/one.txt", "77/two.txt", "one.txt", "two.txt"));
}

TEST_F(ArchiveActionsTest, RestrictedZipReadsAndWritesOnlyTheWorkDirectory) {
  const fs::path out_zip = outside() / "out.zip";
  fs::create_directories(outside());
  ASSERT_TRUE(run("zip", {{"zipFile", out_zip.string()}, {"sources", {"/etc/hosts"}}}, true).ok);
  EXPECT_FALSE(fs::exists(out_zip));
  EXPECT_THAT(zip_entries(work() / "out.zip"), IsEmpty());

  write("hosts", "work hosts");
  fs::create_symlink("/etc/passwd", work() / "passwd");
  write("sub/inner.txt", "i");
  ASSERT_TRUE(run("zip", {{"zipFile", out_zip.string()}, {"sources", {"/etc/hosts", "/etc/passwd", "sub", "*"}}},
                  true)
                  .ok);
  const auto entries = zip_entries(work() / "out.zip");
  EXPECT_THAT(names_of(entries), ElementsAre("hosts"));
  EXPECT_EQ(entries.at("hosts"), "work hosts");
}

// ---- unzip ----

TEST_F(ArchiveActionsTest, NamesTravelAsUtf8) {
  const std::string cafe = "caf\xc3\xa9.txt";
  const std::string latin = "lat\xe9.txt";  // not UTF-8
  write("names/" + cafe, "c");
  write("names/" + latin, "l");
  ASSERT_TRUE(run("zip", {{"zipFile", "n.zip"}, {"sources", {"names"}}}).ok);
  // Stored with the UTF-8 flag (bit 11 of the general purpose flags of every header).
  const std::string bytes = read_text(work() / "n.zip");
  size_t headers = 0;
  for (size_t at = bytes.find("PK\3\4"); at != std::string::npos; at = bytes.find("PK\3\4", at + 4), ++headers)
    EXPECT_TRUE(static_cast<unsigned char>(bytes[at + 7]) & 0x08) << "header at " << at;
  EXPECT_EQ(headers, 2u);

  ASSERT_TRUE(run("unzip", {{"sourceFile", "n.zip"}, {"destinationDirectory", "out"}}).ok);
  EXPECT_EQ(read_text(work() / "out" / "names" / cafe), "c");
  EXPECT_EQ(read_text(work() / "out" / "names" / "lat\xef\xbf\xbd.txt"), "l");
}

TEST_F(ArchiveActionsTest, UnzipExtractsWhatZipBuilt) {
  write("src/a.txt", "alpha");
  write("src/deep/b.bin", std::string("\0\1\2\3", 4));
  write("src/.hidden", "h");
  ASSERT_TRUE(run("zip", {{"zipFile", "t.zip"}, {"sources", {"src"}}}).ok);
  // The destination is created with its parents; an existing file is replaced.
  write("dest/x/src/a.txt", "old");
  ASSERT_TRUE(run("unzip", {{"sourceFile", "t.zip"}, {"destinationDirectory", "dest/x"}}).ok);
  EXPECT_EQ(read_text(work() / "dest/x/src/a.txt"), "alpha");
  EXPECT_EQ(read_text(work() / "dest/x/src/deep/b.bin"), std::string("\0\1\2\3", 4));
  EXPECT_EQ(read_text(work() / "dest/x/src/.hidden"), "h");

  // Without a destination the current directory receives the members.
  fs::create_directories(work() / "here");
  fs::copy_file(work() / "t.zip", work() / "here" / "t.zip");
  {
    zavro_test::ScopedCurrentDirectory in_here(work() / "here");
    ASSERT_TRUE(run("unzip", {{"sourceFile", "t.zip"}}).ok);
  }
  EXPECT_EQ(read_text(work() / "here/src/deep/b.bin"), std::string("\0\1\2\3", 4));
}

TEST_F(ArchiveActionsTest, HostileMemberNamesStayBelowTheDestination) {
  fs::create_directories(outside());
  make_zip(work() / "evil.zip", {{"../evil", "1"},
                                 {(outside() / "abs").string(), "2"},
                                 {"C:\\x", "3"},
                                 {"a\\..\\..\\b", "4"},
                                 {"../../etc/cron.d/x", "5"},
                                 {"folder/", "", Member::kFolder},
                                 {"link", outside().string(), Member::kLink},
                                 {"link/through.txt", "6"}});
  const auto r = run("unzip", {{"sourceFile", "evil.zip"}, {"destinationDirectory", "d"}});
  // The file through the link cannot be written: "link" is a plain file, never a link.
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("link/through.txt"));
  const fs::path d = work() / "d";
  std::map<std::string, std::string> expected = {{"evil", "1"}, {"x", "3"}, {"a/b", "4"}, {"etc/cron.d/x", "5"},
                                                 {"link", outside().string()}};
  expected[(outside() / "abs").relative_path().string()] = "2";
  EXPECT_EQ(tree(d), expected);
  EXPECT_TRUE(fs::is_directory(d / "folder"));
  EXPECT_FALSE(fs::is_symlink(d / "link"));
  EXPECT_TRUE(fs::is_empty(outside()));
  EXPECT_FALSE(fs::exists(work() / "evil"));
}

TEST_F(ArchiveActionsTest, UnzipNeverWritesThroughALinkInTheDestination) {
  fs::create_directories(outside());
  const fs::path victim = write(outside() / "victim.txt", "untouched");
  fs::create_directories(work() / "d");
  fs::create_symlink(outside(), work() / "d" / "sub");
  fs::create_symlink(victim, work() / "d" / "file.txt");
  make_zip(work() / "a.zip", {{"file.txt", "replaced"}});
  ASSERT_TRUE(run("unzip", {{"sourceFile", "a.zip"}, {"destinationDirectory", "d"}}).ok);
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(work() / "d" / "file.txt"));
  EXPECT_EQ(read_text(work() / "d" / "file.txt"), "replaced");

  make_zip(work() / "b.zip", {{"sub/new.txt", "n"}});
  const auto r = run("unzip", {{"sourceFile", "b.zip"}, {"destinationDirectory", "d"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("sub is a link"));
  EXPECT_THAT(tree(outside()), ElementsAre(std::pair<const std::string, std::string>("victim.txt", "untouched")));
}

TEST_F(ArchiveActionsTest, UnzipReadsEveryCompressionMethodAndTraditionalEncryption) {
  for (const char* fixture : {"methods_bzip2.zip", "methods_lzma.zip"}) {
    write(fixture, zavro_test::fixture_text(fs::path("archive") / fixture));
    ASSERT_TRUE(run("unzip", {{"sourceFile", fixture}, {"destinationDirectory", "m"}}).ok) << fixture;
    std::string fox;
    for (int i = 0; i < 200; ++i) fox += "The quick brown fox jumps over the lazy dog.\n";
    EXPECT_EQ(read_text(work() / "m/docs/fox.txt"), fox) << fixture;
    EXPECT_EQ(read_text(work() / "m/stored.txt"), "kept as it is\n") << fixture;
    EXPECT_EQ(read_text(work() / "m/deflated.txt"), fox.substr(0, 450)) << fixture;
    fs::remove_all(work() / "m");
  }

  make_zip(work() / "secret.zip", {{"s.txt", "secret text"}}, "zip:encryption=zipcrypt", "pa55");
  auto r = run("unzip", {{"sourceFile", "secret.zip"}, {"destinationDirectory", "e"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("s.txt"));
  EXPECT_FALSE(fs::exists(work() / "e" / "s.txt"));
  r = run("unzip", {{"sourceFile", "secret.zip"}, {"destinationDirectory", "e"}, {"password", "wrong"}});
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(run("unzip", {{"sourceFile", "secret.zip"}, {"destinationDirectory", "e"}, {"password", "pa55"}}).ok);
  EXPECT_EQ(read_text(work() / "e" / "s.txt"), "secret text");
}

TEST_F(ArchiveActionsTest, UnzipInputErrors) {
  make_zip(work() / "archive.ZIP", {{"a", "a"}});
  expect_failure("unzip", {{"sourceFile", "archive.ZIP"}, {"destinationDirectory", "new/dir"}},
                 "sourceFile is not a zip file");
  EXPECT_TRUE(fs::is_directory(work() / "new" / "dir")) << "created before the later checks";
  EXPECT_TRUE(fs::is_empty(work() / "new" / "dir"));

  expect_failure("unzip", json::object(), "sourceFile is required");
  expect_failure("unzip", {{"sourceFile", "missing.zip"}}, "sourceFile does not exist");
  fs::create_directories(work() / "folder.zip");
  expect_failure("unzip", {{"sourceFile", "folder.zip"}}, "sourceFile is not a file");
  make_zip(work() / "ok.zip", {{"a", "a"}});
  write("plain", "p");
  expect_failure("unzip", {{"sourceFile", "ok.zip"}, {"destinationDirectory", "plain"}},
                 "destinationDirectory is not a directory");
  write("broken.zip", "PK\3\4 this is no archive at all");
  const auto r = run("unzip", {{"sourceFile", "broken.zip"}, {"destinationDirectory", "b"}});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.msg.value_or(""), HasSubstr("broken.zip"));
}

}  // namespace
}  // namespace zavro_agent::actions::archive
