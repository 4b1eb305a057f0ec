// trov: its commands, in one table (commands.cpp): each command's name, its
// argument count, its lines in --help and the function that runs it. A new
// command is a function and a row there.
//
// Thread rules: the table is constant; the commands run on the main thread
// (a callback of watch prints from the Messenger's thread, taking turns with
// itself).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trov::cli {

class Client;

// The help's COMMAND section: each command's synopsis and description.
std::string commandSynopses();

// Checks the command and its arguments before any port is opened; throws
// Usage.
void checkCommand(const std::string& command, const std::vector<std::string>& args);

// Runs a command that checkCommand took; returns the exit status.
int runCommand(Client& client, const std::string& command, const std::vector<std::string>& args);

// The system command that `text` names: its code (0 to 255), or its name
// in the catalogue in any letter case, with '-' or '_' for the blanks
// ("restart-to-bootloader").
std::optional<int> systemCommand(const std::string& text);

// trov diff A B: A stands where a board would (each name once, with its
// last value). 0 they agree, 1 they differ, 2 trouble.
int diffFiles(const std::string& a, const std::string& b);

}  // namespace trov::cli
