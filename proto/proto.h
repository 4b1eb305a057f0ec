// The Trovlink client library: including this header gives every public part
// of it, layer by layer. A program that needs only one layer may include that
// layer's headers instead.
#pragma once

// wire: frames, values, messages, results.
#include "proto/wire/bytes.h"
#include "proto/wire/diagnostics.h"
#include "proto/wire/errors.h"
#include "proto/wire/json_writer.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/wire/protocol.h"
#include "proto/wire/result.h"
#include "proto/wire/value.h"

// transport: byte streams over serial, TCP and UDP.
#include "proto/transport/byte_stream.h"
#include "proto/transport/link_error.h"
#include "proto/transport/port_list.h"
#include "proto/transport/serial_port.h"
#include "proto/transport/streams.h"

// link: the stream handler and the messenger.
#include "proto/link/messenger.h"
#include "proto/link/stream_handler.h"
#include "proto/link/sync.h"

// device: the hub, components, fields and files.
#include "proto/device/component.h"
#include "proto/device/field.h"
#include "proto/device/request.h"
#include "proto/device/file_transfer.h"
#include "proto/device/hub.h"
#include "proto/device/parameter_file.h"
