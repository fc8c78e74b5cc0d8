// Growable UTF-16 text and lists of it, for the core.
//
// The core raises no exceptions, so these types report a failed allocation
// instead of throwing: an operation that cannot grow its storage returns
// false and leaves the object as it was. Memory comes from
// platform::AllocateMemory. The text is always terminated.
#ifndef KZ_FSUTIL_WIDE_STRING_H
#define KZ_FSUTIL_WIDE_STRING_H

#include <cstddef>
#include <cstdint>

namespace fsutil {

// Number of units before the terminator.
std::size_t TextLength(const char16_t* text);

class WideString {
 public:
  WideString() = default;
  ~WideString();
  WideString(const WideString&) = delete;
  WideString& operator=(const WideString&) = delete;
  WideString(WideString&& other) noexcept;
  WideString& operator=(WideString&& other) noexcept;

  // Terminated text; "" when empty, never null.
  const char16_t* c_str() const { return data_ != nullptr ? data_ : u""; }
  // Writable units; null while nothing has been stored.
  char16_t* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char16_t back() const { return size_ != 0 ? data_[size_ - 1] : u'\0'; }
  char16_t operator[](std::size_t i) const { return data_[i]; }

  void clear();
  // Replaces the content with length_units units of text (which need not be
  // terminated). False when memory runs out; the content is then unchanged.
  bool Assign(const char16_t* text, std::size_t length_units);
  bool Assign(const char16_t* text) { return Assign(text, TextLength(text)); }
  // Adds length_units units of text at the end, on the same terms as Assign.
  // For both, text may lie in this string's own storage.
  bool Append(const char16_t* text, std::size_t length_units);
  bool Append(const char16_t* text) { return Append(text, TextLength(text)); }
  bool Append(char16_t unit) { return Append(&unit, 1); }
  // Sets the length to length_units; new units are zero. False when memory
  // runs out; the content is then unchanged.
  bool Resize(std::size_t length_units);
  // A copy of this text, or false when memory runs out.
  bool CopyTo(WideString* out) const { return out->Assign(c_str(), size_); }

 private:
  bool Reserve(std::size_t length_units);

  char16_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // units, terminator excluded
};

// An ordered list of texts.
class WideStringList {
 public:
  WideStringList() = default;
  ~WideStringList();
  WideStringList(const WideStringList&) = delete;
  WideStringList& operator=(const WideStringList&) = delete;

  std::size_t size() const { return size_; }
  const WideString& operator[](std::size_t i) const { return items_[i]; }
  // Appends a copy of text; false when memory runs out.
  bool Append(const char16_t* text);
  void clear();

 private:
  WideString* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace fsutil

#endif
