// Parameter files (".properties") as text, and how a file's pairs compare
// with a board's parameter list (or with another file).
//
// Reading: every "name=value" match in the text, left to right: name = one
// or more word characters (Unicode letters and digits, "_"), optional
// whitespace, "=", optional whitespace, value = optional "-", ASCII digits,
// optional "." and digits, optional "e", optional sign and digits; or the
// writer's "nan", "inf" or "-inf" as a whole word. Values are read as the C
// locale reads them, whatever the program's locale. Other text after "="
// (a word) gives no pair; text that starts like a number the reader does
// not take (".5", "+0.5", "-.5", a minus sign other than "-") is an error,
// and so is a value that goes on with a word character or with "." or ","
// and a digit ("12abc", "0,5", "0.75.5"): the reader never takes a value
// for another.
//
// Comparing: a name given more than once in the file counts once, with its
// last value (the later line wins, as in a write). A name the board lists
// twice is compared where the board lists it first (where a write reads it
// back). Values are compared as the board stores them (boardHolds): the
// file's value rounded to a 32-bit float must equal the board's float
// exactly.
//
// Thread rules: plain functions on the caller's data; no shared state (the
// C locale object used for reading numbers is made once, thread-safely).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov {

// Ordered (name, value) pairs; order and duplicates as read.
using ParameterPairs = std::vector<std::pair<std::string, double>>;
// A parameter list: index -> (name, value), as the Hub holds it.
using ParameterIndex = std::map<int, std::pair<std::string, double>>;

// Letters and digits of any script (Unicode letters and numbers) and "_".
bool isWordChar(char32_t c);
// "+", "-" and the characters that look like them (hyphens and dashes,
// the minus sign, the small, full-width, superscript, subscript and heavy
// plus and minus): a value the reader takes has no sign but "-".
bool isSignChar(char32_t c);

// A parameter file's text, read and checked for what the board could not
// take as written.
struct ParameterText {
  ParameterPairs parameters;  // every match, in order ("nan", "inf", "-inf" too)
  std::vector<int> lines;     // the line (from 1) of each match's name
  // "line N: ..." for each value that would not reach the board as
  // written: a number that is not finite as a 32-bit float ("1e999"); one
  // that goes on directly with a word character the pattern did not take
  // ("0x10", "12abc", "1.5E3") or with "." or "," and a digit ("0,5",
  // "0.75.5"); text after "=" that starts like a number the pattern does
  // not take (".5", "+0.5", "-.5", "\u22120.5", "+inf"; no pair for it).
  std::vector<std::string> errors;
  // A name given more than once ("... given twice, on lines 1 and 4: the
  // later line wins"); lines that hold no pair (their count and the first
  // one's number).
  std::vector<std::string> warnings;
};
// `text` is UTF-8; none when it is not valid UTF-8.
std::optional<ParameterText> checkParameters(std::string_view text);
// Every match, in order; none when `text` is not valid UTF-8.
std::optional<ParameterPairs> parseParameters(std::string_view text);

// A parameter file read as a restore takes it: a regular file of at most
// 16 MiB, UTF-8 text, every value one the board can take as written, at
// least one name=value pair.
struct ParameterFileRead {
  // The pairs; none when the file cannot be used, and then `error` says why:
  // "Could not read parameters from "PATH": REASON", ""PATH" holds a value
  // the board cannot take: line N: ..." (with "(and K more)"), or "no
  // name=value lines in PATH".
  std::optional<ParameterPairs> parameters;
  std::string error;
  std::vector<std::string> warnings;  // as checkParameters gives them
  std::vector<std::string> errors;    // every value the board cannot take
  // Of the bytes read (whether or not they could be used): their number and
  // MD5 (lower-case hexadecimal; empty when nothing could be read).
  std::uint64_t size = 0;
  std::string md5;
};
ParameterFileRead readParameterFile(const std::string& path);

// The 32-bit float the board stores for `value` (round to nearest), or
// none when that is not finite although `value` is (too large).
std::optional<float> boardFloat(double value);
// True when a board value (a 32-bit float widened to a double) is exactly
// what the board stores for `requested`: equal as 32-bit floats, NaN equal
// to NaN, -0.0 equal to 0.0.
bool boardHolds(double held, double requested);

// True when the reader reads "name=1" back as the one pair with this name:
// the name is valid UTF-8 made of word characters only.
bool parameterNameReadable(std::string_view name);

struct ParameterDifference {
  std::string name;
  double board = 0;  // the value the board holds
  double file = 0;   // the value the file asks for
};

struct ParameterComparison {
  std::size_t inFile = 0;                   // distinct names in the file
  std::vector<ParameterDifference> differ;  // in the order of the file's first lines
  std::vector<std::string> unchanged;       // names the board holds as the file says
  std::vector<std::string> missing;         // names in the file the board does not list
  // Distinct names the board lists and the file does not give: told, but
  // no difference (a file may hold only some of the parameters).
  std::size_t onlyOnBoard = 0;

  // "N in file, C differ, U unchanged, M not on the board, B only on the
  // board"
  std::string summary() const;
  // True when nothing differs and every name is on the board.
  bool agrees() const { return differ.empty() && missing.empty(); }
};

// Compares the file's pairs with the board's list.
ParameterComparison compareParameters(const ParameterPairs& file, const ParameterIndex& board);

// The list a board would hold after a write of `pairs` over names it has:
// each distinct name once, in the order of its first line, with its last
// value (the other side of a comparison of two files).
ParameterIndex asParameterList(const ParameterPairs& pairs);

// One row of a printed comparison: "NAME: board B, file F", values as the
// shortest text that reads back to the same 32-bit float.
std::string differenceLine(const ParameterDifference& difference);

}  // namespace trov
