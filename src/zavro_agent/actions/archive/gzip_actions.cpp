// gzip and gunzip: one file compressed into, or decompressed from, the gzip
// format (RFC 1952) with zlib, block by block.
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/archive/archive_actions.h"
#include "zavro_agent/actions/archive/archive_files.h"
#include "zavro_agent/utils/clock.h"

namespace zavro_agent::actions::archive {

namespace {

constexpr int GZIP_LEVEL = 9;
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int GZIP_MEMORY_LEVEL = 8;       // zlib's default
constexpr int GZIP_OS_UNIX = 3;

// Source and destination of one gzip or gunzip run, checked and opened.
struct Job {
  std::string source_name;  // as the action (or its restricted form) names it
  std::string destination_name;
  fs::path destination;
  utils::UniqueFd input;
};

Job prepare(const std::string& source, const std::string& destination, bool restricted) {
  Job job;
  fs::path source_path;
  if (restricted) {
    job.source_name = last_component(source);
    job.destination_name = last_component(destination);
    source_path = in_work_directory(source);
    job.destination = in_work_directory(destination);
  } else {
    job.source_name = source;
    job.destination_name = destination;
    source_path = source;
    job.destination = destination;
  }
  struct stat st {};
  const int found = restricted ? ::lstat(source_path.c_str(), &st) : ::stat(source_path.c_str(), &st);
  if (found != 0) throw ArchiveError(fmt::format("sourceFile {} does not exist", job.source_name));
  if (!S_ISREG(st.st_mode)) throw ArchiveError("sourceFile is not a file");
  job.input = open_input(source_path, restricted, job.source_name);
  struct stat opened {};
  if (::fstat(job.input.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    throw ArchiveError("sourceFile is not a file");
  // Writing the destination over the source would lose it.
  struct stat target {};
  if (::stat(job.destination.c_str(), &target) == 0 && same_file(opened, target))
    throw ArchiveError(fmt::format("destinationFile {} is the same file as sourceFile {}", job.destination_name,
                                   job.source_name));
  return job;
}

struct DeflateStream {
  z_stream zs{};
  DeflateStream() {
    if (deflateInit2(&zs, GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
      throw ArchiveError("Unable to start the compression");
  }
  ~DeflateStream() { deflateEnd(&zs); }
};

struct InflateStream {
  z_stream zs{};
  InflateStream() {
    if (inflateInit2(&zs, GZIP_WINDOW_BITS) != Z_OK) throw ArchiveError("Unable to start the decompression");
  }
  ~InflateStream() { inflateEnd(&zs); }
};

std::string zlib_text(const z_stream& zs, int code) {
  if (zs.msg != nullptr) return zs.msg;
  return code == Z_MEM_ERROR ? "out of memory" : fmt::format("zlib error {}", code);
}

}  // namespace

void gzip(const json& action_config, bool restricted) {
  const auto source = text_input(action_config, "sourceFile");
  if (!source) throw ArchiveError("sourceFile is required");
  const std::string destination = text_input(action_config, "destinationFile").value_or(*source + ".gz");
  Job job = prepare(*source, destination, restricted);
  spdlog::info("Gzipping {} to {}", job.source_name, job.destination_name);

  OutputFile out(job.destination);
  DeflateStream stream;
  // The header names the file the data came from, as gzip does.
  std::string original_name = job.destination.filename().string();
  if (original_name.ends_with(".gz")) original_name.resize(original_name.size() - 3);
  gz_header header{};
  header.time = static_cast<uLong>(
      std::chrono::duration_cast<std::chrono::seconds>(utils::clock().now().time_since_epoch()).count());
  header.os = GZIP_OS_UNIX;
  header.name = original_name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(original_name.data());
  deflateSetHeader(&stream.zs, &header);

  std::vector<char> in(IO_BLOCK_SIZE);
  std::vector<char> buffer(IO_BLOCK_SIZE);
  for (;;) {
    check_not_stopped();
    const std::size_t n = read_some(job.input.get(), in.data(), in.size(), job.source_name);
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.zs.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.zs.avail_in = static_cast<uInt>(n);
    int code = Z_OK;
    do {
      stream.zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.zs.avail_out = static_cast<uInt>(buffer.size());
      code = deflate(&stream.zs, flush);
      if (code == Z_STREAM_ERROR) throw ArchiveError("Unable to compress: " + zlib_text(stream.zs, code));
      out.write(std::string_view(buffer.data(), buffer.size() - stream.zs.avail_out));
    } while (stream.zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  out.commit();
  spdlog::info("Gzipped {} to {}", job.source_name, job.destination_name);
}

void gunzip(const json& action_config, bool restricted) {
  const auto source = text_input(action_config, "sourceFile");
  if (!source) throw ArchiveError("sourceFile is required");
  std::string destination;
  if (auto given = text_input(action_config, "destinationFile")) {
    destination = *given;
  } else if (source->ends_with(".gz")) {
    destination = source->substr(0, source->size() - 3);
  } else {
    throw ArchiveError("destinationFile is required");
  }
  Job job = prepare(*source, destination, restricted);

  OutputFile out(job.destination);
  InflateStream stream;
  std::vector<char> in(IO_BLOCK_SIZE);
  std::vector<char> buffer(IO_BLOCK_SIZE);
  bool end_of_input = false;
  bool in_member = false;
  int members = 0;
  for (;;) {
    if (stream.zs.avail_in == 0 && !end_of_input) {
      check_not_stopped();
      const std::size_t n = read_some(job.input.get(), in.data(), in.size(), job.source_name);
      end_of_input = n == 0;
      stream.zs.next_in = reinterpret_cast<Bytef*>(in.data());
      stream.zs.avail_in = static_cast<uInt>(n);
    }
    if (!in_member) {
      // Members follow one another; zero bytes after a member are padding.
      if (members > 0)
        while (stream.zs.avail_in > 0 && *stream.zs.next_in == 0) {
          ++stream.zs.next_in;
          --stream.zs.avail_in;
        }
      if (stream.zs.avail_in == 0) {
        if (end_of_input) break;
        continue;
      }
      in_member = true;
    }
    stream.zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.zs.avail_out = static_cast<uInt>(buffer.size());
    const int code = inflate(&stream.zs, Z_NO_FLUSH);
    out.write(std::string_view(buffer.data(), buffer.size() - stream.zs.avail_out));
    if (code == Z_STREAM_END) {
      ++members;
      in_member = false;
      inflateReset(&stream.zs);
    } else if (code == Z_BUF_ERROR) {
      if (end_of_input && stream.zs.avail_in == 0)
        throw ArchiveError(fmt::format("Unable to decompress {}: the file ends inside a compressed stream",
                                       job.source_name));
    } else if (code != Z_OK) {
      throw ArchiveError(fmt::format("Unable to decompress {}: {}", job.source_name, zlib_text(stream.zs, code)));
    }
  }
  out.commit();
  spdlog::info("gunzip {} to {}", job.source_name, job.destination_name);
}

}  // namespace zavro_agent::actions::archive
