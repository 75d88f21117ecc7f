// zip: an archive of files and folders, written with libarchive (deflate,
// level 6) into an output file that replaces the target once complete.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/archive/archive_actions.h"
#include "zavro_agent/actions/archive/archive_files.h"
#include "zavro_agent/actions/archive/member_names.h"
#include "zavro_agent/utils/glob_utils.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::actions::archive {

namespace {

constexpr const char* ZIP_OPTIONS = "zip:compression=deflate,zip:compression-level=6";

struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

class ZipBuilder {
 public:
  ZipBuilder(OutputFile& out, const std::string& zip_file, bool restricted)
      : zip_file_(zip_file), restricted_(restricted), writer_(archive_write_new()), buffer_(IO_BLOCK_SIZE) {
    struct archive* a = writer_.get();
    if (a == nullptr) throw ArchiveError("Unable to start writing the archive");
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_set_options(a, ZIP_OPTIONS) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, static_cast<int>(IO_BLOCK_SIZE)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, out.fd()) != ARCHIVE_OK)
      throw failure();
    // The archive never holds itself: neither the file being written nor the one it replaces.
    struct stat st {};
    if (::fstat(out.fd(), &st) == 0) excluded_.push_back(st);
    if (::stat(zip_file.c_str(), &st) == 0) excluded_.push_back(st);
  }

  void add_source(const std::string& source) {
    bool added = false;
    if (restricted_) {
      const std::string name = last_component(source);
      const fs::path path = in_work_directory(source);
      struct stat st {};
      if (!name.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        added = add_file(path, name, st);
      } else {
        spdlog::warn("source {} is not a file", path.string());
        return;
      }
    } else {
      const fs::path current = fs::current_path();
      const std::string base = source_base(source);
      const auto matches =
          utils::glob_utils::glob(source, current, std::numeric_limits<std::size_t>::max()).matches;
      for (const std::string& match : matches) {
        const fs::path path = match.starts_with('/') ? fs::path(match) : current / match;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        const std::string entry = match_entry_name(match, base, current);
        if (S_ISREG(st.st_mode)) added = add_file(path, entry, st) || added;
        else if (S_ISDIR(st.st_mode)) added = add_folder(path, entry) || added;
      }
    }
    if (!added) spdlog::warn("source {} does not contain files", source);
  }

  void finish() {
    if (archive_write_close(writer_.get()) != ARCHIVE_OK) throw failure();
  }

 private:
  ArchiveError failure() { return ArchiveError(fmt::format("Unable to write {}: {}", zip_file_, archive_text(writer_.get()))); }

  // Every file below the folder, to all depths; links to folders are not followed.
  bool add_folder(const fs::path& folder, const std::string& entry_prefix) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    } else {
      spdlog::warn("{}", errno_text("Unable to read the folder " + folder.string(), errno));
      return false;
    }
    std::sort(names.begin(), names.end());
    bool added = false;
    for (const std::string& name : names) {
      const fs::path path = folder / name;
      const std::string entry = entry_prefix.empty() ? name : entry_prefix + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        added = add_folder(path, entry) || added;
        continue;
      }
      if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
      if (S_ISREG(st.st_mode)) added = add_file(path, entry, st) || added;
      else spdlog::warn("{} is not a file; not added", path.string());
    }
    return added;
  }

  bool add_file(const fs::path& path, const std::string& entry_name, const struct stat& listed) {
    for (const struct stat& other : excluded_)
      if (same_file(listed, other)) return false;
    if (entry_name.empty()) return false;
    // Names are stored as UTF-8; a name that is not is stored with its invalid bytes replaced.
    std::string name = utils::utf8::to_valid_utf8(entry_name);
    if (name != entry_name) spdlog::warn("the name of {} is not UTF-8; stored as {}", path.string(), name);
    if (!entry_names_.insert(name).second) {
      spdlog::warn("{} is in the archive already as {}; added once", path.string(), name);
      return false;
    }
    check_not_stopped();
    utils::UniqueFd input = open_input(path, restricted_, path.string());
    struct stat st {};
    if (::fstat(input.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw ArchiveError(path.string() + " is not a file");

    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    struct archive* a = writer_.get();
    if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) throw failure();
    // The entry holds the size it was given: a file that grows meanwhile is cut there.
    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      const std::size_t n = read_some(input.get(), buffer_.data(), std::min<std::uint64_t>(left, buffer_.size()),
                                      path.string());
      if (n == 0) break;
      if (archive_write_data(a, buffer_.data(), n) < 0) throw failure();
      left -= n;
      check_not_stopped();
    }
    if (left > 0) throw ArchiveError(fmt::format("{} became shorter while it was read", path.string()));
    if (archive_write_finish_entry(a) < ARCHIVE_WARN) throw failure();
    return true;
  }

  const std::string zip_file_;
  const bool restricted_;
  Writer writer_;
  std::vector<char> buffer_;
  std::vector<struct stat> excluded_;
  std::set<std::string> entry_names_;
};

std::vector<std::string> source_list(const json& action_config) {
  const auto it = action_config.find("sources");
  if (it == action_config.end() || it->is_null() || (it->is_array() && it->empty()))
    throw ArchiveError("sources is required");
  if (!it->is_array()) throw ArchiveError("sources must be a list of texts");
  std::vector<std::string> sources;
  for (const json& source : *it) {
    if (!source.is_string()) throw ArchiveError("sources must be a list of texts");
    sources.push_back(source.get<std::string>());
  }
  return sources;
}

}  // namespace

void zip(const json& action_config, bool restricted) {
  auto zip_file = text_input(action_config, "zipFile");
  if (!zip_file) throw ArchiveError("zipFile is required");
  const std::vector<std::string> sources = source_list(action_config);
  const fs::path target = restricted ? in_work_directory(*zip_file) : fs::path(*zip_file);
  if (restricted) zip_file = last_component(*zip_file);
  const auto overwrite = action_config.find("overwrite");
  const bool may_replace = overwrite == action_config.end() || overwrite->is_null() || utils::json_access::truthy(*overwrite);
  struct stat st {};
  if (!may_replace && ::lstat(target.c_str(), &st) == 0)
    throw ArchiveError(fmt::format("zipFile {} already exists", *zip_file));

  spdlog::info("Zipping {} to {}", json(sources).dump(), *zip_file);
  OutputFile out(target);
  ScopedUtf8Names utf8_names;
  ZipBuilder builder(out, target.string(), restricted);
  for (const std::string& source : sources) builder.add_source(source);
  builder.finish();
  out.commit();
}

}  // namespace zavro_agent::actions::archive
