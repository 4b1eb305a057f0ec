// trov: the files it writes on this computer — a read-file's output, and
// the probe that tells whether the description cache can be written.
//
// Thread rules: no shared state; any thread.
#pragma once

#include <string>
#include <system_error>

#include "proto/proto.h"

namespace trov::cli {

// Writes the whole file and closes it; a short write or a failing close
// (a full disk) throws Failed, with the system's reason.
void writeOutput(const std::string& path, const Bytes& data);

// Makes the folder when it is missing and creates and removes a file of
// this process's in it; the reason when either failed.
std::error_code tryWritingInto(const std::string& dir);

}  // namespace trov::cli
