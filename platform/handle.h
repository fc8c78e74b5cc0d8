// Native handles, the errors of the calls that open them, and the owner that
// releases them.
//
// Each kind of handle the platform layer hands out (a file, a file mapping,
// a view, a directory hold, a directory enumeration, a module) has an owner
// type of its own, an instance of UniqueHandle with the kind's traits: the
// value the system uses for "none" (a file's INVALID_HANDLE_VALUE, a
// mapping's NULL, a posix descriptor's -1) and the call that releases it.
// An owner is move-only and releases what it holds when it is reset or
// destroyed; a handle of one kind cannot be given where another is wanted.
#ifndef KZ_PLATFORM_HANDLE_H
#define KZ_PLATFORM_HANDLE_H

#include <cstdint>

namespace platform {

// A Win32 HANDLE in the win32 backend, a file descriptor (or a pointer) in
// the posix backend, kept as an integer wide enough for either.
using NativeHandle = std::intptr_t;

// The system's error of a failed call, read at the call: GetLastError's
// value in the win32 backend, errno in the posix backend. 0 for none.
using OsError = std::uint32_t;

// Traits: using Value; static constexpr Value Invalid(); static bool
// IsValid(const Value&); static void Close(const Value&) (called only with
// a valid value).
template <typename Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() = default;
  explicit UniqueHandle(Value value) : value_(value) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.Take()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }

  bool IsValid() const { return Traits::IsValid(value_); }
  const Value& Get() const { return value_; }

  // Releases what is held, if anything, and holds value instead.
  void Reset(Value value = Traits::Invalid()) {
    if (Traits::IsValid(value_)) Traits::Close(value_);
    value_ = value;
  }

  // Gives up ownership without releasing.
  Value Take() {
    const Value value = value_;
    value_ = Traits::Invalid();
    return value;
  }

 private:
  Value value_ = Traits::Invalid();
};

// Traits for a kind whose handle is a NativeHandle with one invalid value.
template <NativeHandle kInvalid, void (*kClose)(NativeHandle)>
struct NativeHandleTraits {
  using Value = NativeHandle;
  static constexpr Value Invalid() { return kInvalid; }
  static bool IsValid(Value value) { return value != kInvalid; }
  static void Close(Value value) { kClose(value); }
};

// Stores error in *error when error is not null.
inline void SetError(OsError* error, OsError value) {
  if (error != nullptr) *error = value;
}

}  // namespace platform

#endif
