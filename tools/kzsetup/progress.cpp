#include "tools/kzsetup/progress.h"

#include <cstdio>
#include <mutex>

#include "platform/host/terminal.h"
#include "tools/kzsetup/output.h"

namespace kzsetup {

namespace {

// Whether a progress line is standing on the terminal now. Workers report
// while the main thread draws, so both go through the one lock.
std::mutex terminal_mutex;
bool line_shown = false;

void ClearLocked() {
  if (!line_shown) return;
  WriteError("\r\033[K");
  line_shown = false;
}

}  // namespace

bool StderrIsTerminal() { return platform::host::StreamIsTerminal(platform::host::StandardStream::kError); }

void ClearProgressLine() {
  std::lock_guard<std::mutex> lock(terminal_mutex);
  ClearLocked();
}

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(terminal_mutex);
  ClearLocked();
  WriteError(line);
}

Progress::Progress(std::string verb, std::uint64_t total_bytes, bool enabled)
    : verb_(std::move(verb)), total_bytes_(total_bytes), enabled_(enabled) {}

void Progress::Show(bool at_once) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(terminal_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!at_once && line_shown && now - last_shown_ < std::chrono::milliseconds(200)) return;
  last_shown_ = now;
  const std::uint64_t done = done_bytes_.load(std::memory_order_relaxed);
  const unsigned percent =
      total_bytes_ == 0 ? 100u : static_cast<unsigned>(done * 100 / total_bytes_);
  WriteError(KZSETUP_FORMAT("\r\033[K%s %.1f of %.1f MB (%u%%)", verb_.c_str(), done / 1e6,
                            total_bytes_ / 1e6, percent));
  line_shown = true;
}

void Progress::Finish() {
  if (enabled_) ClearProgressLine();
}

}  // namespace kzsetup
