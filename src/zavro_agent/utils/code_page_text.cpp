#include "zavro_agent/utils/code_page_text.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "zavro_agent/platform/console.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::utils::code_page_text {

using platform::CodePage;

std::string console_output(std::string_view bytes) {
  if (const auto pages = platform::code_pages().find())
    return utf8::to_valid_utf8(pages->to_utf8(CodePage::kConsole, bytes));
  return utf8::to_valid_utf8(bytes);
}

std::string windows_text_file(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
    crlf += text[i];
  }
  const auto pages = platform::code_pages().find();
  if (!pages) {
    spdlog::warn("the code page of the locale is not known: the file is written as UTF-8");
    return crlf;
  }
  std::optional<std::string> encoded = pages->from_utf8(CodePage::kLocale, crlf);
  if (!encoded)
    throw std::runtime_error("the text holds characters that code page " + pages->name(CodePage::kLocale) +
                             " of the locale cannot write");
  return std::move(*encoded);
}

}  // namespace zavro_agent::utils::code_page_text
