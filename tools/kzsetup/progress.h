// The progress line of long packs and extractions: "packing 12.5 of 40.1 MB
// (31%)", rewritten in place on stderr at most a few times a second. It is
// shown only when stderr is a terminal and --quiet was not given; otherwise
// a Progress does nothing. Done counts may be added from several threads;
// Show and Finish are called from one; lines written with PrintLine (the
// reports of report.h) replace the progress line from any thread.
#ifndef KZ_TOOLS_KZSETUP_PROGRESS_H
#define KZ_TOOLS_KZSETUP_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kzsetup {

// True when stderr is a terminal.
bool StderrIsTerminal();

// Erases a progress line standing on the terminal, if one does.
void ClearProgressLine();

// Writes a whole line (with its newline) to stderr in place of a progress
// line standing there. Safe from any thread.
void PrintLine(const std::string& line);

class Progress {
 public:
  // verb: what is being done ("packing"); enabled: whether to show anything.
  Progress(std::string verb, std::uint64_t total_bytes, bool enabled);
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }
  void Add(std::uint64_t bytes) { done_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // Redraws the line when enough time has passed since the last drawing,
  // or at once (the count complete, before the line is erased).
  void Show(bool at_once = false);
  // Erases the line.
  void Finish();

 private:
  std::string verb_;
  std::uint64_t total_bytes_;
  bool enabled_;
  std::atomic<std::uint64_t> done_bytes_{0};
  std::chrono::steady_clock::time_point last_shown_{};
};

}  // namespace kzsetup

#endif
