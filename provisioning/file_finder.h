// The provisioning tool's recursive file finder: the files under a folder
// whose names match a shell wildcard, as the platform's file system
// compares names (without regard to case on Windows), with a time limit on
// the walk.
//
// Thread rules: everything runs on the caller's thread and keeps no shared
// state; `found` is called on that thread. Several threads may walk at once
// (find_files_recursive_cwd reads the working directory, which is the
// process's).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zalt {

// The walk stops between directories once this much time has passed.
inline constexpr double FIND_RECURSIVE_TIMEOUT_CUTOFF_SECONDS = 2.0;

// Walks `start` top-down (a directory's files before its subdirectories,
// subdirectories depth-first in listing order, links to directories not
// entered, unlistable directories skipped) and hands `found` the absolute
// path (directory resolved) of every non-directory whose name matches
// `pattern` as a shell wildcard ("*", "?", "[...]", "[!...]") or equals it.
// On Windows names match without regard to case, as the file system finds
// them, and paths are in Windows syntax ("C:\\work\\esp32.bin").
// After each directory's files, stops when more than the cut-off has passed
// since `start_time`. Never reports an error.
void _find_files_recursive_iter(
    std::string_view pattern, const std::function<void(const std::string&)>& found,
    const std::filesystem::path& start = ".",
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now());

// Every match under the current working directory, in the order found.
std::vector<std::string> find_files_recursive_cwd(std::string_view pattern);

}  // namespace zalt
