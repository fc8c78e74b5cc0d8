#include "platform/host/terminal.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

namespace platform::host {

namespace {

HANDLE StandardHandle(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::kInput    ? STD_INPUT_HANDLE
                        : stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                            : STD_ERROR_HANDLE);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool StreamIsTerminal(StandardStream stream) { return IsConsole(StandardHandle(stream)); }

void PrepareStandardText() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The progress line redraws itself with "\r\033[K". Consoles that do not
  // know the flag (before Windows 10) refuse it and show the line as before.
  const HANDLE error = StandardHandle(StandardStream::kError);
  DWORD mode = 0;
  if (IsConsole(error) && ::GetConsoleMode(error, &mode) != 0) {
    ::SetConsoleMode(error, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

void WriteText(StandardStream stream, const char* text, std::size_t size_bytes) {
  std::FILE* file = stream == StandardStream::kOutput ? stdout : stderr;
  const HANDLE handle = StandardHandle(stream);
  if (!IsConsole(handle)) {
    std::fwrite(text, 1, size_bytes, file);
    std::fflush(file);
    return;
  }
  std::fflush(file);
  // The tool hands over whole lines, so no character is split between calls.
  // A console takes a limited amount per call: the text goes in pieces.
  constexpr std::size_t kPieceBytes = 16384;
  std::vector<wchar_t> wide;
  std::size_t at = 0;
  while (at < size_bytes) {
    std::size_t piece = size_bytes - at < kPieceBytes ? size_bytes - at : kPieceBytes;
    // A piece ends before a continuation byte, at the start of a character.
    while (piece < size_bytes - at && piece > 0 &&
           (static_cast<unsigned char>(text[at + piece]) & 0xC0) == 0x80) {
      --piece;
    }
    if (piece == 0) piece = size_bytes - at < kPieceBytes ? size_bytes - at : kPieceBytes;
    const int units =
        ::MultiByteToWideChar(CP_UTF8, 0, text + at, static_cast<int>(piece), nullptr, 0);
    if (units > 0) {
      wide.resize(static_cast<std::size_t>(units));
      ::MultiByteToWideChar(CP_UTF8, 0, text + at, static_cast<int>(piece), wide.data(), units);
      DWORD written = 0;
      std::size_t done = 0;
      while (done < wide.size() &&
             ::WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                             &written, nullptr) != 0 &&
             written > 0) {
        done += written;
      }
    }
    at += piece;
  }
}

}  // namespace platform::host
