/*
 * Turns the flasher's argument vector into an Invocation and checks what it asks for before any
 * device is involved. parseInvocation reads the leading dash options, then one command word, then
 * that command's positional arguments. Every number goes through parseNumber, so decimal and "0x"
 * hexadecimal follow one set of rules. loadImages reads the requested files, pads each one and
 * checks its bounds, then rejects any two images that reach into the same 4096-byte sector.
 * checkEraseRegion applies the matching alignment and bounds checks to erase_region. Faults in the
 * vector's grammar raise UsageError; faults in files or flash bounds raise Error.
 */
#include "espflash/invocation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/files.h"
#include "espflash/espflash.h"

namespace espflash {

namespace {

// Formats values for error messages; 24 bytes hold "0x", the up to 16 hex digits of a 64-bit value
// and the terminator.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// "010" could be meant as octal 8 or decimal 10; such a number is refused
// instead of guessed.
bool leadingZero(std::string_view text) {
  // A lone "0" passes; "00" and "0115200" are caught.
  return text.size() > 1 && text[0] == '0' && std::isdigit(static_cast<unsigned char>(text[1]));
}

const char* LEADING_ZERO_HINT =
    " (a leading zero is ambiguous: write decimal without it, or hexadecimal with \"0x\")";

int positiveInt(const std::string& option, const std::string& text) {
  auto n = parseNumber(text);
  // Zero and values above 0x7FFFFFFF are refused, so the cast to int below cannot turn negative.
  if (!n || *n == 0 || *n > 0x7FFFFFFFu) {
    throw UsageError("option " + option + ": \"" + text + "\" is not a positive number" +
                     (leadingZero(text) ? LEADING_ZERO_HINT : ""));
  }
  return static_cast<int>(*n);
}

std::uint32_t number(const char* what, const std::string& text) {
  auto n = parseNumber(text);
  if (!n) {
    throw UsageError(std::string(what) + " \"" + text + "\" is not a number" +
                     (leadingZero(text) ? LEADING_ZERO_HINT : ""));
  }
  return *n;
}

const std::string& valueOf(const std::vector<std::string>& args, std::size_t& i) {
  // Fails when the option is the last argument, as in {"-p"}. Otherwise it moves i onto the value,
  // so the caller's ++i steps past both.
  if (i + 1 >= args.size()) throw UsageError("option " + args[i] + " needs a value");
  return args[++i];
}

// A FIFO, a device such as /dev/zero or a huge file is refused before
// anything is read, with the reason.
std::vector<std::uint8_t> readFile(const std::string& path) {
  // The bytes are copied out of the FileContents into a plain byte vector.
  const base::FileContents contents = base::readRegularFile(path);
  if (!contents.data) throw Error("Could not open " + path + ": " + contents.error);
  return std::vector<std::uint8_t>(contents.data->begin(), contents.data->end());
}

}  // namespace

std::optional<std::uint32_t> parseNumber(std::string_view text) {
  int base = 10;
  // The prefix counts only when at least one character follows it. "0x" alone stays base 10 and
  // then fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten characters is the most a 32-bit value needs in decimal, and it keeps the accumulator far
  // inside 64 bits, so one range check after the loop is enough. Leading zeros are refused only in
  // base 10: "0x010" is 0x10.
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (base == 10 && leadingZero(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  // "4294967296" and "0x100000000" both pass the length check and are refused here.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Invocation parseInvocation(const std::vector<std::string>& args) {
  Invocation inv;
  std::size_t i = 0;
  // Options are read until the first argument that is empty or does not start with '-'; that
  // argument becomes the command. A repeated option overwrites the earlier value.
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const std::string& opt = args[i];
    if (opt == "--after") {
      const std::string& v = valueOf(args, i);
      if (v == "no_reset") {
        inv.stayInLoader = true;
      } else if (v == "hard_reset") {
        inv.stayInLoader = false;
      } else {
        throw UsageError("option --after: \"" + v + "\" is not one of no_reset, hard_reset");
      }
    } else if (opt == "--connect-attempts") {
      inv.connectAttempts = positiveInt(opt, valueOf(args, i));
    } else if (opt == "-b" || opt == "--baud") {
      inv.baudrate = positiveInt(opt, valueOf(args, i));
    } else if (opt == "-p" || opt == "--port") {
      inv.port = valueOf(args, i);
      if (inv.port->empty()) throw UsageError("option -p: the port name is empty");
    } else {
      throw UsageError("unrecognised option " + opt);
    }
  }
  if (i == args.size()) {
    throw UsageError("no command given (one of write_flash, read_mac, erase_region)");
  }
  const std::string& command = args[i++];
  std::vector<std::string> positional;
  // After the command, --erase-all may appear anywhere, but only for write_flash. A lone "-" has
  // size 1 and stays positional.
  for (; i < args.size(); ++i) {
    if (command == "write_flash" && args[i] == "--erase-all") {
      inv.eraseAll = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw UsageError(command + ": unrecognised option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }

  if (command == "write_flash") {
    inv.command = Invocation::Command::WriteFlash;
    // Positionals alternate offset, path, so an empty list or an odd count such as {"0x1000"} is
    // refused.
    if (positional.empty() || positional.size() % 2 != 0) {
      throw UsageError("write_flash needs offset/path pairs");
    }
    for (std::size_t k = 0; k < positional.size(); k += 2) {
      // Only the offsets are parsed here. Paths are kept as given and are read later by
      // loadImages.
      inv.images.push_back({number("Offset", positional[k]), positional[k + 1]});
    }
  } else if (command == "read_mac") {
    inv.command = Invocation::Command::ReadMac;
    if (!positional.empty()) throw UsageError("read_mac takes no arguments");
  } else if (command == "erase_region") {
    inv.command = Invocation::Command::EraseRegion;
    if (positional.size() != 2) throw UsageError("erase_region needs an offset and a length");
    inv.eraseOffset = number("Offset", positional[0]);
    inv.eraseLength = number("Length", positional[1]);
  } else {
    throw UsageError("unknown command \"" + command +
                     "\" (one of write_flash, read_mac, erase_region)");
  }
  return inv;
}

std::vector<Image> loadImages(const std::vector<ImageRequest>& requests, std::uint32_t flashSize) {
  std::vector<Image> images;
  images.reserve(requests.size());
  for (const ImageRequest& request : requests) {
    // Padding comes before the fit check, so a 4097-byte file counts as 4100 bytes.
    Image image{request.offset, request.path, readFile(request.path)};
    while (image.data.size() % 4 != 0) image.data.push_back(0xFF);
    // The sum is taken in 64 bits so that an offset near 0xFFFFFFFF cannot wrap past the check. An
    // empty image still needs an offset within the flash.
    if (static_cast<std::uint64_t>(image.offset) + image.data.size() > flashSize) {
      throw Error("Image " + image.path + " (" + std::to_string(image.data.size()) + " bytes at " +
                  hex(image.offset) + ") does not fit in the " + hex(flashSize) + "-byte flash");
    }
    images.push_back(std::move(image));
  }

  // Each image widened to whole sectors; empty images cover nothing.
  struct Span {
    std::uint64_t begin, end;
    // Points into images, which is not changed after this point, so the pointer stays valid while
    // the spans are compared.
    const Image* image;
  };
  std::vector<Span> spans;
  for (const Image& image : images) {
    if (image.empty()) continue;
    const std::uint64_t begin = image.offset / SECTOR_SIZE * SECTOR_SIZE;
    const std::uint64_t last = image.offset + image.data.size();
    // Offset 0x1000 with 28676 padded bytes ends at 0x8004, which rounds up to 0x9000.
    const std::uint64_t end = (last + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    spans.push_back({begin, end, &image});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Once the spans are sorted by begin, any overlap also appears between neighbours: a span that
  // reaches past a later start also reaches past the next one. An end equal to the next begin is
  // allowed.
  for (std::size_t k = 1; k < spans.size(); ++k) {
    const Span& a = spans[k - 1];
    const Span& b = spans[k];
    if (b.begin < a.end) {
      throw Error("Images overlap: " + a.image->path + " at " + hex(a.image->offset) + " and " +
                  b.image->path + " at " + hex(b.image->offset) + " share the flash sector at " +
                  hex(b.begin));
    }
  }
  return images;
}

void checkEraseRegion(std::uint32_t offset, std::uint32_t length, std::uint32_t flashSize) {
  // A zero length passes when the offset is aligned and lies within the flash.
  if (offset % SECTOR_SIZE != 0) throw Error("Offset to erase from must be a multiple of 4096");
  if (length % SECTOR_SIZE != 0) throw Error("Size of data to erase must be a multiple of 4096");
  // The sum is 64-bit. For example, 0x3FF000 + 0x2000 = 0x401000, which lies past a 0x400000-byte
  // flash.
  if (static_cast<std::uint64_t>(offset) + length > flashSize) {
    throw Error("Region " + hex(offset) + "+" + hex(length) + " lies beyond the end of the " +
                hex(flashSize) + "-byte flash");
  }
}

}  // namespace espflash
