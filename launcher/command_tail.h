// How a command tail is read as arguments and switches: the split that the
// module SDK's switch parser (sdk/kzmodule/src/switches_core.cpp) makes and
// the silent switch it recognises. The launcher reads the same tail by the
// same rules to decide whether its notice may be shown, so both are written
// once, here, for any 16- or 32-bit character type (char16_t in the
// launcher, wchar_t in the SDK). Header only, no allocation, no system call.
#ifndef KZ_LAUNCHER_COMMAND_TAIL_H
#define KZ_LAUNCHER_COMMAND_TAIL_H

#include <stddef.h>

namespace command_tail {

template <typename Unit>
bool IsBlank(Unit c) {
  return c == Unit(' ') || c == Unit('\t');
}

template <typename Unit>
Unit FoldAscii(Unit c) {
  return c >= Unit('A') && c <= Unit('Z') ? static_cast<Unit>(c - Unit('A') + Unit('a')) : c;
}

// "/D=" at the start of an argument, either letter case.
template <typename Unit>
bool StartsWithInstallDir(const Unit* p) {
  return p[0] == Unit('/') && FoldAscii(p[1]) == Unit('d') && p[2] == Unit('=');
}

// The arguments of the tail as CommandLineToArgvW splits those after the
// program's name, handed to out one unit at a time: out->Put(unit) for each
// unit of an argument, out->EndArgument() after each argument. With
// install_dir_rule, an argument that starts with "/D=" takes the rest of the
// tail as it stands and ends the split: out->InstallDirectory(begin, units)
// then receives the text after "/D=", blanks at its end left out.
template <typename Unit, typename Sink>
void SplitTail(const Unit* p, bool install_dir_rule, Sink* out) {
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == 0) return;
    if (install_dir_rule && StartsWithInstallDir(p)) {
      const Unit* begin = p + 3;
      const Unit* end = begin;
      while (*end != 0) ++end;
      while (end > begin && IsBlank(end[-1])) --end;
      out->InstallDirectory(begin, static_cast<size_t>(end - begin));
      return;
    }
    bool quoted = false;
    while (*p != 0 && (quoted || !IsBlank(*p))) {
      if (*p == Unit('\\')) {
        size_t backslashes = 0;
        while (*p == Unit('\\')) {
          ++backslashes;
          ++p;
        }
        if (*p != Unit('"')) {
          for (size_t i = 0; i < backslashes; ++i) out->Put(Unit('\\'));
          continue;
        }
        // Before a quote, each pair is one backslash; an odd one makes the
        // quote literal.
        for (size_t i = 0; i < backslashes / 2; ++i) out->Put(Unit('\\'));
        if (backslashes % 2 == 1) {
          out->Put(Unit('"'));
          ++p;
          continue;
        }
      }
      if (*p == Unit('"')) {
        if (!quoted) {
          quoted = true;
          ++p;
        } else if (p[1] == Unit('"')) {
          // Two quotes inside a quoted stretch: a literal quote, and the
          // stretch ends.
          out->Put(Unit('"'));
          p += 2;
          quoted = false;
        } else {
          quoted = false;
          ++p;
        }
        continue;
      }
      out->Put(*p);
      ++p;
    }
    out->EndArgument();
  }
}

// The silent switch: an argument that is "/S" in either letter case and
// nothing else ("/S=1", "--S", "/Stuff" are not).
template <typename Unit>
bool IsSilentSwitch(const Unit* argument) {
  return argument[0] == Unit('/') && FoldAscii(argument[1]) == Unit('s') && argument[2] == 0;
}

// True when the tail holds the silent switch as an argument of its own,
// split as the SDK splits it with the install-directory rule: a "/S" after
// "/D=" belongs to the directory, one inside quotes with other text is part
// of that argument.
template <typename Unit>
bool HasSilentSwitch(const Unit* tail) {
  struct Sink {
    Unit first[3] = {};
    size_t units = 0;
    bool silent = false;
    void Put(Unit c) {
      if (units < 2) first[units] = c;
      ++units;
    }
    void EndArgument() {
      if (units <= 2) {
        first[units] = 0;
        silent = silent || IsSilentSwitch(first);
      }
      units = 0;
    }
    void InstallDirectory(const Unit*, size_t) {}
  } sink;
  if (tail == nullptr) return false;
  SplitTail(tail, true, &sink);
  return sink.silent;
}

}  // namespace command_tail

#endif
