#include "zavro_agent/actions/execute/execute_command_line.h"

#include <optional>

#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/utils/platform.h"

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

namespace {

// A "${name}" or "$name" at text[dollar]: the name and the position after the
// reference; nothing for a "$" that starts neither.
struct VariableReference {
  std::string_view name;
  size_t end;
};
std::optional<VariableReference> variable_reference(std::string_view text, size_t dollar) {
  size_t end = dollar + 1;
  if (end < text.size() && text[end] == '{') {
    const size_t close = text.find('}', end + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return VariableReference{text.substr(end + 1, close - end - 1), close + 1};
  }
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (end == dollar + 1) return std::nullopt;
  return VariableReference{text.substr(dollar + 1, end - dollar - 1), end};
}

}  // namespace

std::string expand_variables(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (size_t dollar; (dollar = text.find('$', i)) != std::string_view::npos;) {
    out.append(text.substr(i, dollar - i));
    const std::optional<VariableReference> ref = variable_reference(text, dollar);
    if (!ref) {
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    const std::optional<std::string> value = execute_environment::get(std::string(ref->name));
    out.append(value ? std::string_view(*value) : text.substr(dollar, ref->end - dollar));
    i = ref->end;
  }
  out.append(text.substr(i));
  return out;
}

std::string expand_windows_variables(std::string_view text) {
  const auto lookup = [](std::string_view name) { return execute_environment::get_ignoring_case(std::string(name)); };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      const size_t end = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '%') {
      const size_t close = text.find('%', i + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      const std::string_view name = text.substr(i + 1, close - i - 1);
      const std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
      out.append(value ? std::string_view(*value) : text.substr(i, close - i + 1));
      i = close + 1;
      continue;
    }
    if (c == '$') {
      const std::optional<VariableReference> ref = variable_reference(text, i);
      if (!ref) {
        out.push_back('$');
        ++i;
        continue;
      }
      const std::optional<std::string> value = ref->name.empty() ? std::nullopt : lookup(ref->name);
      out.append(value ? std::string_view(*value) : text.substr(i, ref->end - i));
      i = ref->end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string expand_platform_variables(std::string_view text) {
  return utils::platform::is_windows() ? expand_windows_variables(text) : expand_variables(text);
}

std::string join_windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out.push_back(' ');
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(2 * backslashes + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out.push_back(c);
    }
    // Backslashes before the closing quote are doubled, so they do not escape it.
    out.append(quote ? 2 * backslashes : backslashes, '\\');
    if (quote) out.push_back('"');
  }
  return out;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const auto separator = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < line.size() && separator(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !separator(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        size_t run = 0;
        while (i + run < line.size() && line[i + run] == '\\') ++run;
        i += run;
        if (i < line.size() && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

// Calls emit with every argument of the line as it stands (quotes kept, not
// yet expanded), in order, without copying anything.
template <typename Emit>
void for_each_raw_argument(std::string_view line, Emit emit) {
  size_t gap_start = 0;  // where the text after the last argument begins
  size_t pos = 0;
  const auto in_between = [&](std::string_view text) {
    if (!is_white_space(text)) emit(text);
  };
  while (pos < line.size()) {
    size_t len = piece_at(line, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < line.size() && (len = piece_at(line, pos)) > 0) pos += len;
    in_between(line.substr(gap_start, start - gap_start));
    emit(line.substr(start, pos - start));
    gap_start = pos;
  }
  in_between(line.substr(gap_start));
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view cmdline) {
  const std::string line = replace_sysnative(cmdline);
  size_t count = 0;
  for_each_raw_argument(line, [&](std::string_view) { ++count; });
  std::vector<std::string> args;
  args.reserve(count);
  const bool windows = utils::platform::is_windows();
  for_each_raw_argument(line, [&](std::string_view arg) {
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    const bool plain = arg.find('$') == std::string_view::npos && (!windows || arg.find('%') == std::string_view::npos);
    args.push_back(plain ? std::string(arg) : windows ? expand_windows_variables(arg) : expand_variables(arg));
  });
  return args;
}

ArgumentSize measure_command_line(std::string_view cmdline) {
  ArgumentSize size;
  for_each_raw_argument(cmdline, [&](std::string_view arg) {
    ++size.count;
    // Removing the enclosing quotes is the only thing that shortens an argument.
    size.bytes += (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"' ? arg.size() - 2 : arg.size()) + 1;
  });
  return size;
}

}  // namespace zavro_agent::actions::execute_command_line
