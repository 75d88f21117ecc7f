// Names inside zip archives: where an extracted member lands below the
// destination, and which name a zipped file gets.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zavro_agent::actions::archive {

namespace fs = std::filesystem;

// The path components below the destination folder for a member name: "/"
// and "\" separate components; a drive letter ("C:") or network-share prefix
// ("//server/share", "\\server\share") is dropped, and so is every empty, "."
// or ".." component. No result can leave the destination; an empty list
// names the destination itself.
std::vector<std::string> member_components(const std::string& name);

// The folder against which the files a zip source matches are named: the
// source's text before its last "/" (the current folder when there is none,
// "/" for a file at the root), cut back before its first component that
// holds a wildcard.
std::string source_base(const std::string& source);

// The entry name of a match (a file or a folder that is walked) of a source
// with the given base; both are taken against current. The name is the
// match's path relative to the base, lexically; a match that does not lie
// below the base (a source such as "..") is named by its own last component.
// The result never begins with "/" or "..".
std::string match_entry_name(const std::string& match, const std::string& base, const fs::path& current);

}  // namespace zavro_agent::actions::archive
