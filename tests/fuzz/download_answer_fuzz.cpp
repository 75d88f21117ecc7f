// What a download server sends, which no signature covers. The first input
// byte picks what the rest is:
//   0: a Content-Disposition value: the file name that both download
//      commands take from it is one plain name (no path separator, no
//      control character, not "." or "..") or none;
//   1: a Content-Range value of a resumed answer;
//   2: a checksum file, whose first line gives the expected checksum;
//   3: the URL that redirects ended at (its last segment may name the file)
//      and its loggable form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "zavro_agent/actions/download/download_names.h"
#include "zavro_agent/actions/download/download_transfer.h"
#include "zavro_agent/actions/download2_checksums.h"
#include "zavro_agent/actions/download_legacy/legacy_download.h"

namespace download2 = zavro_agent::actions::download2;
namespace download_legacy = zavro_agent::actions::download_legacy;

namespace {

void check_file_name(const std::optional<std::string>& name) {
  if (!name) return;
  if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos)
    zavro_fuzz::fail("file name that is no plain name: " + *name);
  for (const char c : *name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) zavro_fuzz::fail("file name with a control character");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (const auto offered = download2::content_disposition_file_name(rest))
        check_file_name(download2::safe_file_name(*offered));
      std::string why;
      check_file_name(download_legacy::filename_from_content_disposition(rest, &why));
      break;
    }
    case 1:
      download2::content_range_start(rest);
      break;
    case 2: {
      const std::string checksum = download2::checksum_from_first_line(rest);
      download2::compare_checksums(checksum, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
      break;
    }
    default:
      if (const auto offered = download2::url_file_name(rest)) check_file_name(download2::safe_file_name(*offered));
      download2::loggable_header_value("Location", rest);
  }
  return 0;
}
