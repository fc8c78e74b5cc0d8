// Native handles and their owner.
//
// A NativeHandle is the operating system's handle for an open file, a file
// mapping or a directory: a Win32 HANDLE in the win32 backend, a file
// descriptor in the posix backend. Every backend function that opens one
// returns kInvalidHandle on failure, whatever the system's own failure value
// is (CreateFileW gives INVALID_HANDLE_VALUE, CreateFileMappingW gives NULL):
// the backend translates, so the core tests one value only.
#ifndef KZ_PLATFORM_HANDLE_H
#define KZ_PLATFORM_HANDLE_H

#include <cstdint>

namespace platform {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;

// Closes an open handle. Passing kInvalidHandle does nothing.
void CloseNativeHandle(NativeHandle handle);

// Owns one NativeHandle; closes it when released or destroyed and leaves
// kInvalidHandle behind. Move-only.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(NativeHandle handle) : handle_(handle) {}
  ~ScopedHandle() { Release(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Take()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = other.Take();
    }
    return *this;
  }

  bool IsValid() const { return handle_ != kInvalidHandle; }
  NativeHandle Get() const { return handle_; }

  // Closes the handle if one is held.
  void Release() {
    if (handle_ != kInvalidHandle) {
      CloseNativeHandle(handle_);
      handle_ = kInvalidHandle;
    }
  }

  // Gives up ownership without closing.
  NativeHandle Take() {
    NativeHandle h = handle_;
    handle_ = kInvalidHandle;
    return h;
  }

 private:
  NativeHandle handle_ = kInvalidHandle;
};

}  // namespace platform

#endif
