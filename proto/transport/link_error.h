// The one type every link failure derives from, whatever the transport:
// SerialError (a serial port cannot be opened, read or written), NetworkError
// (a TCP or UDP stream cannot be set up, or a socket write fails). A caller
// that only needs to know that the link is gone catches LinkError.
//
// Thread rules: exception values; nothing shared.
#pragma once

#include <stdexcept>

namespace trov {

class LinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trov
