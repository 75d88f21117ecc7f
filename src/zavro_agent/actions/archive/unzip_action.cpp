// unzip: the members of a zip archive, read with libarchive and written by
// the agent itself below the destination folder's descriptor.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/archive/archive_actions.h"
#include "zavro_agent/actions/archive/archive_files.h"
#include "zavro_agent/actions/archive/member_names.h"

namespace zavro_agent::actions::archive {

namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;

std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// Opens (creating it when missing) the folder `name` inside parent, never through a link.
utils::UniqueFd enter_folder(int parent, const std::string& name, const std::string& member) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
    throw ArchiveError(errno_text(fmt::format("Unable to create the folder {} of member {}", name, member), errno));
  utils::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw ArchiveError(fmt::format("Unable to extract member {}: {} is a link, which is not followed", member,
                                       name));
      throw ArchiveError(fmt::format("Unable to extract member {}: {} is not a folder", member, name));
    }
    throw ArchiveError(errno_text(fmt::format("Unable to open the folder {} of member {}", name, member), errno));
  }
  return fd;
}

// The folder of components[0 .. count) below the destination, created as needed.
utils::UniqueFd folder_of(int destination, const std::vector<std::string>& components, std::size_t count,
                          const std::string& member) {
  utils::UniqueFd current(::fcntl(destination, F_DUPFD_CLOEXEC, 0));
  if (!current) throw ArchiveError(errno_text("Unable to open the destination folder", errno));
  for (std::size_t i = 0; i < count; ++i) current = enter_folder(current.get(), components[i], member);
  return current;
}

std::optional<std::string> member_name(struct archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  return std::nullopt;
}

void extract_members(const std::string& source_file, int destination, const std::optional<std::string>& password) {
  ScopedUtf8Names utf8_names;
  Reader reader(archive_read_new());
  if (!reader) throw ArchiveError("Unable to start reading the archive");
  struct archive* a = reader.get();
  archive_read_support_format_zip(a);
  if (password) archive_read_add_passphrase(a, password->c_str());
  if (archive_read_open_filename(a, source_file.c_str(), IO_BLOCK_SIZE) != ARCHIVE_OK)
    throw ArchiveError(fmt::format("Unable to read {}: {}", source_file, archive_text(a)));

  std::vector<char> buffer(IO_BLOCK_SIZE);
  struct archive_entry* entry = nullptr;
  for (;;) {
    check_not_stopped();
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status == ARCHIVE_WARN) spdlog::warn("{}: {}", source_file, archive_text(a));
    else if (status != ARCHIVE_OK) throw ArchiveError(fmt::format("Unable to read {}: {}", source_file, archive_text(a)));

    const auto read_name = member_name(entry);
    if (!read_name)
      throw ArchiveError(fmt::format("Unable to read the name of a member of {}: {}", source_file, archive_text(a)));
    const std::string& name = *read_name;
    const std::vector<std::string> components = member_components(name);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      folder_of(destination, components, components.size(), name);
      continue;
    }
    if (components.empty()) {
      spdlog::warn("member {} names no file below the destination; skipped", name);
      continue;
    }
    if (type != AE_IFREG && type != AE_IFLNK) {
      spdlog::warn("member {} is not a file or folder; skipped", name);
      continue;
    }
    utils::UniqueFd folder = folder_of(destination, components, components.size() - 1, name);
    OutputFile out(folder.get(), components.back(), name);
    if (type == AE_IFLNK) {
      // Links are never created: the member becomes a file holding the link's text.
      const char* target = archive_entry_symlink_utf8(entry);
      if (target == nullptr) target = archive_entry_symlink(entry);
      spdlog::warn("member {} is a link; written as a file holding its text", name);
      out.write(target != nullptr ? target : "");
    } else {
      for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) throw ArchiveError(fmt::format("Unable to extract member {}: {}", name, archive_text(a)));
        out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        check_not_stopped();
      }
    }
    out.commit();
  }
}

}  // namespace

void unzip(const json& action_config) {
  std::optional<std::string> destination = text_input(action_config, "destinationDirectory");
  if (!destination) {
    spdlog::info("destinationDirectory is not set, using current working directory");
    destination = fs::current_path().string();
  }
  const auto source = text_input(action_config, "sourceFile");
  if (!source) throw ArchiveError("sourceFile is required");
  std::error_code ec;
  if (!fs::exists(*source, ec)) throw ArchiveError("sourceFile does not exist");
  if (!fs::exists(*destination, ec)) {
    spdlog::info("destinationDirectory {} does not exist, creating it", *destination);
    fs::create_directories(*destination, ec);
    if (ec) throw ArchiveError(fmt::format("Unable to create destinationDirectory {}: {}", *destination, ec.message()));
  }
  if (!fs::is_regular_file(*source, ec)) throw ArchiveError("sourceFile is not a file");
  if (!fs::is_directory(*destination, ec)) throw ArchiveError("destinationDirectory is not a directory");
  spdlog::info("Unzipping {} to {}", *source, *destination);
  if (!source->ends_with(".zip")) throw ArchiveError("sourceFile is not a zip file");
  if (::access(destination->c_str(), W_OK) != 0) throw ArchiveError("destinationDirectory is not writable");

  utils::UniqueFd folder(::open(destination->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw ArchiveError(errno_text("Unable to open destinationDirectory " + *destination, errno));
  extract_members(*source, folder.get(), text_input(action_config, "password"));
  spdlog::info("Unzipped {} to {}", *source, *destination);
}

}  // namespace zavro_agent::actions::archive
