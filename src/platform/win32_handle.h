#pragma once
// Windows builds only: a kernel handle that closes itself. The handle is kept as
// void* (what HANDLE is), so this header needs no <windows.h>.

namespace tarnquill::platform {

class Win32Handle {
 public:
  Win32Handle() = default;
  explicit Win32Handle(void *handle) : handle_(valid(handle) ? handle : nullptr) {}
  ~Win32Handle() { reset(); }
  Win32Handle(Win32Handle &&other) noexcept : handle_(other.release()) {}
  Win32Handle &operator=(Win32Handle &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Win32Handle(const Win32Handle &) = delete;
  Win32Handle &operator=(const Win32Handle &) = delete;

  void *get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void *release() {
    void *handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(void *handle = nullptr);

 private:
  // INVALID_HANDLE_VALUE is (HANDLE)-1.
  static bool valid(void *handle) {
    return handle != nullptr && handle != reinterpret_cast<void *>(-1);
  }
  void *handle_ = nullptr;
};

}  // namespace tarnquill::platform
