// The byte-stream interface of a Trovlink link: serial, TCP and UDP streams
// implement it (streams.h), and tests use in-memory fakes of it.
//
// Thread rules: read() is called by one thread (the stream handler's receive
// thread); write() may be called by several threads at once and at the same
// time as read(); implementations serialise concurrent writes so that the
// bytes of one call are never mixed with another's.
#pragma once

#include "proto/wire/bytes.h"

namespace trov {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The bytes that arrived, possibly none. Waits a short, fixed time when
  // nothing is pending; never blocks for long. May throw when the link fails.
  virtual Bytes read() = 0;
  // Sends all given bytes; throws when they cannot be sent.
  virtual void write(const Bytes& data) = 0;
  // The line's rate in bits per second, where the stream has one (a serial
  // port); 0 where bytes take no line time to speak of (TCP, UDP, fakes).
  virtual int baudrate() const { return 0; }
};

}  // namespace trov
