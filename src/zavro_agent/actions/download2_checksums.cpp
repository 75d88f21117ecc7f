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

std::vector<NamedChecksum> calculate_multiple_checksums(const fs::path& file_path,
                                                        const std::vector<std::string>& checksum_algorithms) {
  std::vector<NamedChecksum> results;
  std::vector<utils::openssl::MdCtxPtr> contexts;
  for (const auto& algorithm : checksum_algorithms) {
    const EVP_MD* md = digest_of(algorithm);
    if (!md) {
      spdlog::warn("Checksum algorithm {} not supported", algorithm);
      continue;
    }
    utils::openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest set-up failed");
    contexts.push_back(std::move(ctx));
    results.push_back({algorithm, std::nullopt});
  }

  utils::UniqueFd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      std::cout << "The file " << file_path.string() << " does not exist." << std::endl;
      return results;
    }
    throw std::system_error(errno, std::generic_category(), "cannot open " + file_path.string());
  }
  unsigned char block[READ_BLOCK_SIZE];
  for (;;) {
    ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + file_path.string());
    }
    if (n == 0) break;
    for (auto& ctx : contexts)
      if (EVP_DigestUpdate(ctx.get(), block, static_cast<size_t>(n)) != 1) throw std::runtime_error("digest failed");
  }
  for (size_t i = 0; i < contexts.size(); ++i) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(contexts[i].get(), out, &size) != 1) throw std::runtime_error("digest failed");
    results[i].digest = utils::crypto_utils::hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
  }
  return results;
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
