// One byte per read over a stream whose reads return blocks (the serial
// stream returns every byte that has arrived). For code written against
// one-byte reads: a reply wait that stops at the byte that ends a frame and
// leaves what follows for the next wait.
//
// read() hands out the next byte of its buffer; when the buffer is empty it
// refills it with one read of the stream underneath, so it waits as that
// read waits (up to 0.01 s on a serial port) and returns nothing when that
// read brought nothing. Bytes come out in the order they arrived; none is
// dropped between refills. A failing read of the stream reaches the caller.
// write() goes straight to the stream.
//
// Thread rules: read() is called by one thread, which owns the buffer;
// write() may be called as the stream underneath allows. The stream must
// outlive the reader.
#pragma once

#include <cstddef>

#include "proto/transport/byte_stream.h"

namespace trov {

class OneByteReader : public ByteStream {
 public:
  explicit OneByteReader(ByteStream& stream) : stream_(stream) {}

  // The next byte that arrived, or nothing when none came within the
  // stream's read time-out.
  Bytes read() override {
    if (next_ == buffer_.size()) {
      buffer_ = stream_.read();
      next_ = 0;
      if (buffer_.empty()) return {};
    }
    return Bytes{buffer_[next_++]};
  }

  void write(const Bytes& data) override { stream_.write(data); }

  // Bytes read from the stream and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - next_; }

 private:
  ByteStream& stream_;
  Bytes buffer_;
  std::size_t next_ = 0;
};

}  // namespace trov
