// Wire constants of the autopilot bootloader's framed protocol, shared by the
// host side (the firmware writer, miniloader.h) and the virtual board's
// bootloader model (sim/). Header-only and dependency-free so that both sides
// can include it without linking each other.
//
// Frame: 0x7E, length L (= 2 + n), number, address, command, n data bytes,
// CRC-8/MAXIM-DOW over number..data (the start and length bytes are not
// covered). In a reply `command` is the status; 0 is success.
//
// Thread rules: constants and pure functions only; any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/digest.h"

namespace miniloader {

inline constexpr std::uint8_t FRAME_START = 0x7E;
// Every request the host sends carries number 0 and address 1.
inline constexpr std::uint8_t REQUEST_NUMBER = 0;
inline constexpr std::uint8_t REQUEST_ADDRESS = 1;
// Largest `data` a frame can carry (the length byte holds 2 + n).
inline constexpr std::size_t MAX_DATA = 253;

// Command codes.
inline constexpr std::uint8_t COMMAND_SYSTEM =
    3;  // erase (0x00 0x08 + guard), restart (0x02 0x00 0x01)
inline constexpr std::uint8_t COMMAND_WRITE = 8;  // 0x00, offset (u32 LE), chunk bytes

// First two data bytes of the erase request; the four-byte erase guard
// follows them.
inline constexpr std::uint8_t ERASE_SUBCOMMAND_0 = 0x00;
inline constexpr std::uint8_t ERASE_SUBCOMMAND_1 = 0x08;
// The restart request's data.
inline constexpr std::array<std::uint8_t, 3> RESTART_DATA{0x02, 0x00, 0x01};
// First data byte of every write request (restart, chunk, finalize).
inline constexpr std::uint8_t WRITE_SUBCOMMAND = 0x00;

// The erase guard: data bytes 2..5 of every erase request. The bootloader
// erases only when they match. The firmware writer's default
// (WriterSettings::eraseGuard) is this value; the bootloader model matches
// the same constant.
inline constexpr std::array<std::uint8_t, 4> ERASE_GUARD{0x5A, 0xE7, 0x1C, 0xB3};

// Reply status values.
inline constexpr std::uint8_t STATUS_OK = 0;

// Payload bytes per write-chunk request.
inline constexpr std::size_t CHUNK_SIZE = 48;

// Reply waits, in seconds.
inline constexpr double ERASE_TIMEOUT = 15.0;
inline constexpr double REPLY_TIMEOUT = 0.1;

// The frames' check byte: CRC-8/MAXIM-DOW (base/digest.h).
using base::crc8;

}  // namespace miniloader
