#include "fsutil/wide_string.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/memory.h"

namespace fsutil {

std::size_t TextLength(const char16_t* text) {
  std::size_t n = 0;
  if (text != nullptr) {
    while (text[n] != u'\0') ++n;
  }
  return n;
}

WideString::~WideString() { platform::FreeMemory(data_); }

WideString::WideString(WideString&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

WideString& WideString::operator=(WideString&& other) noexcept {
  if (this != &other) {
    platform::FreeMemory(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

void WideString::clear() {
  size_ = 0;
  if (data_ != nullptr) data_[0] = u'\0';
}

bool WideString::Reserve(std::size_t length_units) {
  if (length_units <= capacity_ && data_ != nullptr) return true;
  if (length_units > (SIZE_MAX / sizeof(char16_t)) / 2 - 1) return false;
  std::size_t grown = capacity_ * 2;
  std::size_t capacity = length_units > grown ? length_units : grown;
  if (capacity < 15) capacity = 15;
  void* block = platform::ReallocateMemory(data_, (capacity + 1) * sizeof(char16_t));
  if (block == nullptr) return false;
  data_ = static_cast<char16_t*>(block);
  if (size_ == 0) data_[0] = u'\0';
  capacity_ = capacity;
  return true;
}

bool WideString::Assign(const char16_t* text, std::size_t length_units) {
  if (!Reserve(length_units)) return false;
  if (length_units != 0) std::memmove(data_, text, length_units * sizeof(char16_t));
  size_ = length_units;
  data_[size_] = u'\0';
  return true;
}

bool WideString::Append(const char16_t* text, std::size_t length_units) {
  if (length_units > SIZE_MAX / 4 - size_) return false;
  // Growing may move the storage: text that lies in it is found again by
  // its offset. Compared as addresses, since text may point anywhere.
  const auto text_address = reinterpret_cast<std::uintptr_t>(text);
  const auto own_address = reinterpret_cast<std::uintptr_t>(data_);
  const bool own_text = data_ != nullptr && text_address >= own_address &&
                        text_address < own_address + (size_ + 1) * sizeof(char16_t);
  const std::size_t own_offset = own_text ? (text_address - own_address) / sizeof(char16_t) : 0;
  if (!Reserve(size_ + length_units)) return false;
  if (own_text) text = data_ + own_offset;
  if (length_units != 0) {
    std::memmove(data_ + size_, text, length_units * sizeof(char16_t));
  }
  size_ += length_units;
  data_[size_] = u'\0';
  return true;
}

bool WideString::Resize(std::size_t length_units) {
  if (!Reserve(length_units)) return false;
  for (std::size_t i = size_; i < length_units; ++i) data_[i] = u'\0';
  size_ = length_units;
  data_[size_] = u'\0';
  return true;
}

WideStringList::~WideStringList() { clear(); }

void WideStringList::clear() {
  for (std::size_t i = 0; i < size_; ++i) items_[i].~WideString();
  platform::FreeMemory(items_);
  items_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool WideStringList::Append(const char16_t* text) {
  WideString copy;
  if (!copy.Assign(text)) return false;
  if (size_ == capacity_) {
    std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    if (capacity > SIZE_MAX / sizeof(WideString)) return false;
    // WideString is moved by hand: the block is fresh, old items are
    // move-constructed into it and their shells destroyed.
    void* block = platform::AllocateMemory(capacity * sizeof(WideString));
    if (block == nullptr) return false;
    WideString* items = static_cast<WideString*>(block);
    for (std::size_t i = 0; i < size_; ++i) {
      new (&items[i]) WideString(std::move(items_[i]));
      items_[i].~WideString();
    }
    platform::FreeMemory(items_);
    items_ = items;
    capacity_ = capacity;
  }
  new (&items_[size_]) WideString(std::move(copy));
  ++size_;
  return true;
}

}  // namespace fsutil
