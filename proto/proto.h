// The Trovlink library: include this for everything.
#pragma once

#include "proto/byte_stream.h"
#include "proto/diagnostics.h"
#include "proto/errors.h"
#include "proto/message.h"
#include "proto/parser.h"
#include "proto/protocol.h"
#include "proto/result.h"
#include "proto/strings.h"
#include "proto/value.h"
