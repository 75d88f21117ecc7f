// The checksum functions of the download engine, also used by the file
// information command and the agent's self-update: lower-case hexadecimal
// digests of a file for the names "sha1", "md5", "sha256" and "sha512", all
// of them computed in one pass over the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavro_agent::actions::download2 {

namespace fs = std::filesystem;

struct NamedChecksum {
  std::string algorithm;
  std::optional<std::string> digest;  // none when the file does not exist
};

// True for the four names above (lower case, exact).
bool is_supported_checksum(const std::string& algorithm);

// One entry per supported name, in the order asked; other names are logged
// ("Checksum algorithm {name} not supported") and left out. The file is read
// once. A file that does not exist gives no digests; any other read failure
// throws std::system_error.
std::vector<NamedChecksum> calculate_multiple_checksums(const fs::path& file_path,
                                                        const std::vector<std::string>& checksum_algorithms = {"sha1"});

// The digest for one name (none given: "sha1"); nothing when the name is not
// supported or the file does not exist.
std::optional<std::string> calculate_checksum(const fs::path& file_path,
                                              const std::optional<std::string>& checksum_algorithm = "sha1");

// The digest for one name of a file already open for reading (read from its
// start; the descriptor's position stays); display names the file in errors.
// Nothing when the name is not supported; a read failure throws std::system_error.
std::optional<std::string> calculate_checksum_of_open_file(int fd, const std::string& checksum_algorithm,
                                                           const std::string& display);

// Equal when both are present and agree after every character that is not a
// letter or digit is removed and the rest lower-cased ("AB:CD" equals "abcd").
bool compare_checksums(const std::optional<std::string>& sum1, const std::optional<std::string>& sum2);

}  // namespace zavro_agent::actions::download2
