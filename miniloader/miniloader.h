// The autopilot bootloader library: the bootloader's serial stream, frame
// builder and receiver, the firmware writer (fw_write) and the standalone
// flasher. Thread rules: see each header; nothing here is shared between
// threads.
#pragma once

#include "miniloader/bootloader_protocol.h"
#include "miniloader/firmware_writer.h"
#include "miniloader/flasher.h"
#include "miniloader/parser.h"
#include "miniloader/serial_stream.h"
