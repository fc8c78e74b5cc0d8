#include "fsutil/path_text.h"

namespace fsutil {

namespace {

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool IsAsciiLetter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
}

// Removes the spaces (U+0020 only) at both ends of a terminated text, in
// place. Tabs and other white space, and spaces between names, stay. This is
// what the launcher relies on of the shell's PathRemoveBlanksW; it is written
// here so that both builds give the same result.
void RemoveEdgeSpaces(char16_t* text) {
  std::size_t start = 0;
  while (text[start] == u' ') ++start;
  std::size_t end = start;
  while (text[end] != u'\0') ++end;
  while (end > start && text[end - 1] == u' ') --end;
  std::size_t length = end - start;
  for (std::size_t i = 0; i < length; ++i) text[i] = text[start + i];
  text[length] = u'\0';
}

// A root keeps its backslash: without it, "X:\" would become "X:", which
// names the current directory of drive X, and "\" would become the empty
// text. Only these two forms count as roots. A UNC text such as
// "\\server\share\" loses its trailing backslash and still names the same
// share, so it needs no exception; "\\" alone is not a root either and
// comes back as a lone backslash, like any text ending in two backslashes.
bool IsRoot(const char16_t* text) {
  if (text[0] == u'\\' && text[1] == u'\0') return true;
  return IsAsciiLetter(text[0]) && text[1] == u':' && text[2] == u'\\' && text[3] == u'\0';
}

// Removes one backslash at the end of a terminated text, in place, unless
// the text is a root (what the launcher relies on of PathRemoveBackslashW).
// Of several trailing backslashes only the last one goes.
void RemoveTrailingBackslash(char16_t* text) {
  if (IsRoot(text)) return;
  std::size_t end = 0;
  while (text[end] != u'\0') ++end;
  if (end != 0 && text[end - 1] == u'\\') text[end - 1] = u'\0';
}

}  // namespace

bool NormalizePath(WideString* text) {
  // The buffer holds kPathBufferUnits - 1 units and the terminator. A text
  // that does not fit, or that holds a zero unit the buffer would end it at,
  // is refused rather than cut.
  if (text->size() >= kPathBufferUnits) return false;
  if (TextLength(text->c_str()) != text->size()) return false;

  char16_t buffer[kPathBufferUnits] = {};
  for (std::size_t i = 0; i < text->size(); ++i) buffer[i] = (*text)[i];

  // The order matters: spaces go first, so that a separator standing before
  // trailing spaces is still removed; slashes are turned before the trailing
  // backslash goes, so that a trailing slash is removed the same way.
  RemoveEdgeSpaces(buffer);
  for (char16_t* unit = buffer; *unit != u'\0'; ++unit) {
    if (*unit == u'/') *unit = u'\\';
  }
  RemoveTrailingBackslash(buffer);

  return text->Assign(buffer);
}

bool JoinPath(WideString* directory, const char16_t* name, std::size_t name_units) {
  if (directory->empty()) return directory->Assign(name, name_units);
  if (name_units == 0) return true;

  const std::size_t original_units = directory->size();
  if (!IsSeparator(directory->back()) && !directory->Append(u'\\')) return false;
  if (IsSeparator(name[0])) {
    ++name;
    --name_units;
  }
  if (!directory->Append(name, name_units)) {
    // Shrinking never needs memory, so this restores the text as it was.
    static_cast<void>(directory->Resize(original_units));
    return false;
  }
  return true;
}

}  // namespace fsutil
