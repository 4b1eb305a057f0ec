// The comparison of a parameter file with a board's parameter list (or with
// another file): which names would change, which already hold the file's
// value, and which the board does not have. Nothing here talks to a board.
//
// A name given more than once in the file counts once, with its last value
// (the later line wins, as in a write). A name the board lists twice is
// compared where the board lists it first (where a write reads it back).
// Values are compared as the board stores them (trov::boardHolds): the file's
// value rounded to a 32-bit float must equal the board's float exactly.
//
// The comparison itself is trov::compareParameters, and a row of the printed
// table trov::differenceLine ("NAME: board B, file F", values as the
// shortest text that reads back to the same 32-bit float); this adds the
// provisioning tool's names for their types and the choice of rows to
// write.
//
// Thread rules: plain functions on the caller's data; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "proto/device/parameter_file.h"
#include "provisioning/parameter_files.h"

namespace zalt {

// name, board (the value the board holds), file (the value the file asks
// for).
using ParameterDifference = trov::ParameterDifference;
// inFile: distinct names in the file; differ (in the order of the file's
// first lines), unchanged, missing (names the board does not list);
// onlyOnBoard: distinct names the board lists and the file does not give
// (no difference); summary() "N in file, C differ, U unchanged, M not on
// the board, B only on the board";
// agrees(): nothing differs and every name is on the board.
using ParameterReview = trov::ParameterComparison;

// The pairs of the file to write for the rows chosen out of review.differ
// (by name), in the file's order: exactly what a write of the whole file
// would change, limited to those names.
ParameterSet chosen_parameters(const ParameterSet& file, const std::vector<std::string>& names);

}  // namespace zalt
