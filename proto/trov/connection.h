// trov: the CONNECTION argument (serial:DEV[:BAUD], tcp:HOST:PORT[:MODEM_ADDR:
// MODEM_PORT], udp:HOST:PORT) and the stream it opens.
//
// Thread rules: no shared state; the stream returned belongs to the caller.
#pragma once

#include <memory>
#include <string>

#include "proto/proto.h"

namespace trov::cli {

// The longest a TCP connect waits for the peer's answer: the attempts of one
// request, but no longer than this.
inline constexpr double MAX_CONNECT_TIME = 30.0;

// An opened stream and the name of its port or address, for messages.
struct Link {
  std::shared_ptr<ByteStream> stream;
  std::string where;
};

// Opens the connection; a TCP connect waits `connectTimeout` seconds at
// most. A connection that does not parse throws Usage.
Link openStream(const std::string& connection, double connectTimeout);

}  // namespace trov::cli
