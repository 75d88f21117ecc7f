#include "zavro_agent/actions/upload/file_scan.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "zavro_agent/utils/openssl_ptr.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::upload {

namespace {

constexpr size_t BLOCK_SIZE = 256 * 1024;

struct DetectorFree {
  void operator()(uchardet_t d) const { uchardet_delete(d); }
};
using Detector = std::unique_ptr<std::remove_pointer_t<uchardet_t>, DetectorFree>;

class CharsetDetector {
 public:
  CharsetDetector() : detector_(uchardet_new()) {
    if (!detector_) throw std::runtime_error("the character-set detector could not be created");
  }
  void feed(std::string_view data) {
    if (!data.empty() && uchardet_handle_data(detector_.get(), data.data(), data.size()) != 0)
      throw std::runtime_error("the character-set detector ran out of memory");
  }
  std::optional<std::string> finish() {
    uchardet_data_end(detector_.get());
    const char* name = uchardet_get_charset(detector_.get());
    if (!name || !*name) return std::nullopt;
    return utils::string_utils::to_lower(name);
  }

 private:
  Detector detector_;
};

}  // namespace

FileScan scan_file(const fs::path& path, bool detect_charset) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "unable to open " + path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "unable to read " + path.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string() + " is not a regular file");

  FileScan scan;
  utils::openssl::MdCtxPtr sha1(EVP_MD_CTX_new());
  if (!sha1 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("unable to start SHA-1");
  std::unique_ptr<CharsetDetector> detector;
  if (detect_charset) {
    try {
      detector = std::make_unique<CharsetDetector>();
    } catch (const std::exception& e) {
      scan.charset_error = e.what();
    }
  }
  std::vector<char> block(BLOCK_SIZE);
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "unable to read " + path.string());
    }
    if (got == 0) break;
    const std::string_view piece(block.data(), static_cast<size_t>(got));
    scan.size += piece.size();
    EVP_DigestUpdate(sha1.get(), piece.data(), piece.size());
    if (detector) {
      try {
        detector->feed(piece);
      } catch (const std::exception& e) {
        scan.charset_error = e.what();
        detector.reset();
      }
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha1.get(), digest, &len) != 1) throw std::runtime_error("unable to end SHA-1");
  scan.sha1.assign(reinterpret_cast<char*>(digest), len);
  if (detector) scan.charset = detector->finish();
  return scan;
}

std::optional<std::string> detect_charset(std::string_view data) {
  CharsetDetector detector;
  detector.feed(data);
  return detector.finish();
}

}  // namespace zavro_agent::actions::upload
