#include "zavro_agent/utils/fs_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using zavro_agent::utils::fs_utils::AtomicFileWriter;
using zavro_agent::utils::fs_utils::FileWriteError;
using zavro_agent::utils::fs_utils::write_file_atomic;
using zavro_test::read_text;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AtomicFileWriterTest : public ::testing::Test {
 protected:
  zavro_test::TempDir dir_;
};

TEST_F(AtomicFileWriterTest, TargetKeepsItsOldContentUntilCommit) {
  const fs::path target = dir_.write("out.txt", "old");
  AtomicFileWriter file(target);
  file.write("new ");
  file.write("content");
  EXPECT_EQ(read_text(target), "old");
  ASSERT_EQ(names_in(dir_.path()).size(), 2u);  // the target and the hidden temporary file beside it
  file.commit();
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.txt"});
}

TEST_F(AtomicFileWriterTest, WithoutCommitNothingIsLeftAndTheTargetIsUntouched) {
  dir_.write("kept.txt", "old");
  {
    AtomicFileWriter replaced(dir_ / "kept.txt");
    replaced.write("half");
    AtomicFileWriter fresh(dir_ / "new.txt");
    fresh.write("half");
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(read_text(dir_ / "kept.txt"), "old");
}

TEST_F(AtomicFileWriterTest, LinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path elsewhere = dir_.write("elsewhere/secret", "untouched");
  fs::create_symlink(elsewhere, dir_ / "link");
  write_file_atomic(dir_ / "link", "written");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_text(dir_ / "link"), "written");
  EXPECT_EQ(read_text(elsewhere), "untouched");
}

TEST_F(AtomicFileWriterTest, ModeIsExactOrFollowsTheUmask) {
  const mode_t previous = ::umask(027);
  write_file_atomic(dir_ / "exact", "x", 0644);
  {
    AtomicFileWriter file(dir_ / "private", {.mode = 0640, .exact_mode = true, .sync = false});
    struct stat st {};
    ASSERT_EQ(::fstat(file.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // private while it is incomplete
    file.commit();
  }
  AtomicFileWriter plain(dir_ / "plain", {.mode = 0666, .exact_mode = false, .sync = false});
  plain.commit();
  ::umask(previous);
  EXPECT_EQ(mode_of(dir_ / "exact"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "private"), 0640u);
  EXPECT_EQ(mode_of(dir_ / "plain"), 0640u);
}

TEST_F(AtomicFileWriterTest, CommitAsChoosesTheNameAtTheEnd) {
  AtomicFileWriter file(dir_ / "provisional");
  file.write("body");
  file.commit_as("report.pdf");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(read_text(dir_ / "report.pdf"), "body");
}

TEST_F(AtomicFileWriterTest, CommitAsRefusesAPathAndLeavesNothing) {
  for (const std::string name : {"", ".", "..", "../escape", "sub/name"}) {
    {
      AtomicFileWriter file(dir_ / "provisional");
      file.write("body");
      EXPECT_THROW(file.commit_as(name), FileWriteError) << name;
    }
    EXPECT_TRUE(names_in(dir_.path()).empty()) << name;
  }
}

TEST_F(AtomicFileWriterTest, ErrorsNameTheTarget) {
  fs::create_directories(dir_ / "folder");
  struct Case {
    fs::path target;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {dir_ / "folder", (dir_ / "folder").string() + " is a directory", EISDIR},
      {dir_ / "folder/", (dir_ / "folder/").string() + " is a directory", EISDIR},
      {dir_ / "missing/out", "Unable to open the folder of " + (dir_ / "missing/out").string() +
                                 ": No such file or directory",
       ENOENT},
  };
  for (const auto& c : cases) {
    try {
      AtomicFileWriter file(c.target);
      ADD_FAILURE() << c.target << " was accepted";
    } catch (const FileWriteError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code().value(), c.code);
    }
  }
  // write_file_atomic keeps its documented error type.
  EXPECT_THROW(write_file_atomic(dir_ / "folder", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(AtomicFileWriterTest, WorksInsideAnOpenFolder) {
  fs::create_directories(dir_ / "sub");
  const zavro_agent::utils::UniqueFd folder(::open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  AtomicFileWriter file(folder.get(), "member.txt", "archive/member.txt", {});
  file.write("member");
  file.commit();
  EXPECT_EQ(read_text(dir_ / "sub/member.txt"), "member");
  EXPECT_EQ(mode_of(dir_ / "sub/member.txt"), 0600u);
}

TEST_F(AtomicFileWriterTest, AFixedTemporaryNameIsCreatedAnewAndNeverThroughALink) {
  const AtomicFileWriter::Options fixed{.mode = 0644, .exact_mode = false, .sync = false,
                                        .temporary_suffix = ".partial", .readable = true};
  const fs::path victim = dir_.write("elsewhere/victim", "victim");

  // A regular file left by an interrupted writer is replaced, not continued.
  dir_.write("out.partial", "stale");
  {
    AtomicFileWriter file(dir_ / "out", fixed);
    EXPECT_EQ(file.size(), 0u);
    file.write("first try");
    EXPECT_EQ(read_text(dir_ / "out.partial"), "first try");
    file.truncate();
    file.write("again");
    EXPECT_EQ(file.size(), 5u);
    char back[5];
    ASSERT_EQ(::pread(file.fd(), back, sizeof back, 0), 5);  // readable before commit
    EXPECT_EQ(std::string(back, 5), "again");
    file.commit();
  }
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"elsewhere", "out"}));
  EXPECT_EQ(read_text(dir_ / "out"), "again");

  // A link or a folder at the fixed name: refused and left as it is.
  fs::create_symlink(victim, dir_ / "out.partial");
  try {
    AtomicFileWriter file(dir_ / "out", fixed);
    ADD_FAILURE() << "a link was accepted";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to create " + (dir_ / "out").string() + ": a link stands at out.partial and is not followed");
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "out.partial"));
  fs::remove(dir_ / "out.partial");
  fs::create_directories(dir_ / "out.partial");
  EXPECT_THROW(AtomicFileWriter(dir_ / "out", fixed), FileWriteError);
  EXPECT_TRUE(fs::is_directory(dir_ / "out.partial"));
  fs::remove(dir_ / "out.partial");

  // Replaced by a link while written: the commit refuses it, and the link goes.
  {
    AtomicFileWriter file(dir_ / "out", fixed);
    file.write("new");
    fs::remove(dir_ / "out.partial");
    fs::create_symlink(victim, dir_ / "out.partial");
    EXPECT_THROW(file.commit(), FileWriteError);
  }
  EXPECT_EQ(read_text(dir_ / "out"), "again");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out.partial")));
  EXPECT_EQ(read_text(victim), "victim");
}

TEST(FolderEntries, RemoveAndRenameActOnLinksThemselves) {
  namespace fu = zavro_agent::utils::fs_utils;
  zavro_test::TempDir dir;
  const fs::path victim = dir.write("victim", "victim");
  fs::create_directories(dir / "d/sub");
  fs::create_symlink(victim, dir / "d/link");
  fs::create_symlink(victim, dir / "d/target");
  dir.write("d/file", "file");
  const auto folder = fu::open_folder(dir / "d");

  EXPECT_TRUE(fu::remove_file_at(folder.get(), "link", "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "d/link")));
  EXPECT_FALSE(fu::remove_file_at(folder.get(), "link", "link"));
  EXPECT_THROW(fu::remove_file_at(folder.get(), "sub", "sub"), FileWriteError);  // never a folder
  EXPECT_TRUE(fs::is_directory(dir / "d/sub"));

  fu::rename_at(folder.get(), "file", "target", "file");
  EXPECT_FALSE(fs::is_symlink(dir / "d/target"));
  EXPECT_EQ(read_text(dir / "d/target"), "file");
  EXPECT_EQ(read_text(victim), "victim");
  EXPECT_THROW(fu::rename_at(folder.get(), "target", "../out", "target"), FileWriteError);
  EXPECT_THROW(fu::open_folder(dir / "d/target"), FileWriteError);
}

}  // namespace
