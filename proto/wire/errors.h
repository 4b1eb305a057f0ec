// The two plain error kinds of the Trovlink wire level. Neither carries a
// result code; outcomes reported by the autopilot are CommandErrors
// (result.h).
//
//  - ProtocolError: a programming fault on the sending side: a payload too
//    long for one frame, a record that lacks a field its encoder reads, a
//    number that does not fit its wire form, an unknown type code or message
//    id asked for by name. Nothing is sent.
//  - DecodeError: a received payload that cannot be turned into a message
//    record (too short for its layout, a field description without a usable
//    min/max, an unknown type code in a field description, a text that is not
//    UTF-8). The receiver drops that message and goes on.
//
// Thread rules: plain values; no shared state.
#pragma once

#include <stdexcept>

namespace trov {

class ProtocolError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trov
