#include "zavro_agent/actions/download2_checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/openssl_ptr.h"
#include "zavro_agent/utils/unique_fd.h"

namespace zavro_agent::actions::download2 {

namespace {

constexpr size_t READ_BLOCK_SIZE = 8192;

const EVP_MD* digest_of(const std::string& algorithm) {
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "md5") return EVP_md5();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

bool is_supported_checksum(const std::string& algorithm) { return digest_of(algorithm) != nullptr; }

namespace {

// One digest context per supported name, with the names in the same order.
struct Digests {
  std::vector<NamedChecksum> results;
  std::vector<utils::openssl::MdCtxPtr> contexts;
};

Digests start_digests(const std::vector<std::string>& checksum_algorithms) {
  Digests d;
  for (const auto& algorithm : checksum_algorithms) {
    const EVP_MD* md = digest_of(algorithm);
    if (!md) {
      spdlog::warn("Checksum algorithm {} not supported", algorithm);
      continue;
    }
    utils::openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest set-up failed");
    d.contexts.push_back(std::move(ctx));
    d.results.push_back({algorithm, std::nullopt});
  }
  return d;
}

// Feeds the whole file, read from its start with pread (the descriptor's
// position stays), to every digest.
std::vector<NamedChecksum> digest_file(int fd, Digests d, const std::string& display) {
  unsigned char block[READ_BLOCK_SIZE];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block, sizeof block, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + display);
    }
    if (n == 0) break;
    offset += n;
    for (auto& ctx : d.contexts)
      if (EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(n)) != 1) throw std::runtime_error("digest failed");
  }
  for (size_t i = 0; i < d.contexts.size(); ++i) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(d.contexts[i].get(), out, &size) != 1) throw std::runtime_error("digest failed");
    d.results[i].digest = utils::crypto_utils::hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
  }
  return std::move(d.results);
}

}  // namespace

std::vector<NamedChecksum> calculate_multiple_checksums(const fs::path& file_path,
                                                        const std::vector<std::string>& checksum_algorithms) {
  Digests digests = start_digests(checksum_algorithms);
  utils::UniqueFd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      std::cout << "The file " << file_path.string() << " does not exist." << std::endl;
      return std::move(digests.results);
    }
    throw std::system_error(errno, std::generic_category(), "cannot open " + file_path.string());
  }
  return digest_file(file.get(), std::move(digests), file_path.string());
}

std::optional<std::string> calculate_checksum_of_open_file(int fd, const std::string& checksum_algorithm,
                                                           const std::string& display) {
  auto results = digest_file(fd, start_digests({checksum_algorithm}), display);
  if (results.empty()) return std::nullopt;
  return results.front().digest;
}

std::optional<std::string> calculate_checksum(const fs::path& file_path,
                                              const std::optional<std::string>& checksum_algorithm) {
  auto results = calculate_multiple_checksums(file_path, {checksum_algorithm.value_or("sha1")});
  if (results.empty()) return std::nullopt;
  return results.front().digest;
}

bool compare_checksums(const std::optional<std::string>& sum1, const std::optional<std::string>& sum2) {
  if (!sum1 || !sum2) return false;
  auto normal = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c >= 'A' && c <= 'Z')
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        out.push_back(c);
    }
    return out;
  };
  return normal(*sum1) == normal(*sum2);
}

}  // namespace zavro_agent::actions::download2
