#include "zavro_agent/actions/execute_command_line.h"

#include <optional>

#include "zavro_agent/actions/execute_environment.h"

namespace zavro_agent::actions::execute_command_line {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the piece that starts at pos: one ordinary character, or a
// complete quoted text; 0 when no piece starts there.
size_t piece_at(std::string_view line, size_t pos) {
  const char c = line[pos];
  if (c == ' ') return 0;
  if (c == '"' || c == '\'') {
    const size_t close = line.find(c, pos + 1);
    return close == std::string_view::npos ? 0 : close - pos + 1;
  }
  return 1;
}

void add_in_between(std::vector<std::string>& args, std::string_view text) {
  if (!is_white_space(text)) args.emplace_back(text);
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string replace_sysnative(std::string_view cmdline) {
  return replace_all(cmdline, "\\sysnative\\", "\\system32\\");
}

bool is_white_space(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' && !(c >= '\x1c' && c <= '\x1f'))
      return false;
  return true;
}

std::string expand_variables(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (size_t dollar; (dollar = text.find('$', i)) != std::string_view::npos;) {
    out.append(text.substr(i, dollar - i));
    std::optional<std::string_view> name;
    size_t end = dollar + 1;
    if (end < text.size() && text[end] == '{') {
      const size_t close = text.find('}', end + 1);
      if (close != std::string_view::npos) {
        name = text.substr(end + 1, close - end - 1);
        end = close + 1;
      }
    } else {
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (end > dollar + 1) name = text.substr(dollar + 1, end - dollar - 1);
    }
    if (!name) {
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    const std::optional<std::string> value = execute_environment::get(std::string(*name));
    out.append(value ? std::string_view(*value) : text.substr(dollar, end - dollar));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::vector<std::string> split_command_line(std::string_view cmdline) {
  const std::string line = replace_sysnative(cmdline);
  std::vector<std::string> args;
  size_t gap_start = 0;  // where the text after the last argument begins
  size_t pos = 0;
  while (pos < line.size()) {
    size_t len = piece_at(line, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < line.size() && (len = piece_at(line, pos)) > 0) pos += len;
    add_in_between(args, std::string_view(line).substr(gap_start, start - gap_start));
    args.push_back(line.substr(start, pos - start));
    gap_start = pos;
  }
  add_in_between(args, std::string_view(line).substr(gap_start));

  for (std::string& arg : args) {
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    arg = expand_variables(arg);
  }
  return args;
}

}  // namespace zavro_agent::actions::execute_command_line
