// The window's saved settings: the values of its variables, kept in a JSON
// file in the working directory between runs.
//
// Written form: one object, the opening brace alone on the first line, one
// member a line indented by four spaces with ": " between key and value, a
// "," after every member but the last, the closing brace on a line of its
// own with no line break after it; texts as JSON strings in plain ASCII
// (every character outside ASCII as \u escapes of its UTF-16 code units),
// whole numbers in decimal, true and false. The file is written beside its
// place under a temporary name of its own (created exclusively, so that no
// other writer's file and no link planted there is ever opened), synced,
// and then renamed over it: a failed write leaves the earlier file as it
// was, and a crash never leaves a short file in its place.
//
// Read form: any JSON document, nested to any depth. Only the members of a
// top-level object whose values are texts, whole numbers or true/false are
// kept; a missing file, content that is not JSON, or a document that is not
// an object gives no settings at all, and so does a file that is not a
// regular file or is larger than 16 MiB (never read; the console says why).
//
// Thread rules: the functions keep no shared state but the temporary
// names' counter (atomic); any thread may call them, and several may save
// to one path at once (the last rename wins). The window calls them on its
// own thread only.
#pragma once

#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zalt::gui {

// One saved value: text, whole number or truth value.
using SettingValue = std::variant<std::string, long long, bool>;
// Saved values by key.
using Settings = std::map<std::string, SettingValue>;

// The settings in `path` (see the read form above). Never fails; a file
// that is there but refused is reported on `console` with the reason.
Settings load_settings(const std::string& path, std::ostream& console = std::cerr);

// The settings in a file's contents (see the read form above). Never fails.
Settings parse_settings(std::string_view content);

// The written form of `values`, in their order.
std::string settings_text(const std::vector<std::pair<std::string, SettingValue>>& values);

// Writes settings_text(values) to `path` with base::writeFileDurably (a
// temporary file of its own beside it, synced, then renamed over it).
// Throws std::runtime_error saying what failed; the temporary file is
// removed then.
void save_settings(const std::string& path,
                   const std::vector<std::pair<std::string, SettingValue>>& values);

}  // namespace zalt::gui
