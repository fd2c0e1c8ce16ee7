// Both executables carry what Windows reads from a program file: the version
// information (Explorer's properties, Task Manager's description), the icon
// and the application manifest, read here through the system's own calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/unicode.h"

namespace {

namespace platform = tarnquill::platform;

struct Program {
  const char *file;
  const char *description;
};

const Program PROGRAMS[] = {
    {"tarnquill.exe", "Tarnquill 동영상 변환기 (콘솔)"},
    {"tarnquill-app.exe", "Tarnquill 동영상 변환기"},
};

std::wstring path_of(const char *file) {
  return platform::widen(std::string(TQ_BUILD_DIR) + "\\" + file);
}

std::string version_string(const std::vector<char> &info, const wchar_t *name) {
  std::wstring key = std::wstring(L"\\StringFileInfo\\041204B0\\") + name;
  void *value = nullptr;
  UINT size = 0;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &size) || size == 0) return "<none>";
  return platform::narrow(static_cast<const wchar_t *>(value));
}

TEST(WindowsResources, VersionInformation) {
  for (const auto &p : PROGRAMS) {
    SCOPED_TRACE(p.file);
    const auto path = path_of(p.file);
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    EXPECT_EQ(version_string(info, L"ProductName"), "Tarnquill");
    EXPECT_EQ(version_string(info, L"FileDescription"), p.description);
    EXPECT_EQ(version_string(info, L"OriginalFilename"), p.file);
    EXPECT_EQ(version_string(info, L"ProductVersion"), TQ_VERSION);
    EXPECT_EQ(version_string(info, L"LegalCopyright"), "Copyright © 2026 Quorvane");
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed),
                                 &fixed_size));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  }
}

TEST(WindowsResources, IconAndManifest) {
  for (const auto &p : PROGRAMS) {
    SCOPED_TRACE(p.file);
    HMODULE module = ::LoadLibraryExW(path_of(p.file).c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // The icon Explorer shows: the group, with an image at the small and the
    // large sizes, up to the 256 px of its large views.
    EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
    HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    // The group's directory: three WORDs, then 14 bytes per image, whose
    // first byte is its width (0 for 256).
    const auto *dir = static_cast<const unsigned char *>(::LockResource(::LoadResource(module, group)));
    const int count = dir[4] | (dir[5] << 8);
    std::vector<int> widths;
    for (int i = 0; i < count; ++i) widths.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48, 256}));
    for (int size : {16, 32, 48, 256}) {
      HICON icon = static_cast<HICON>(
          ::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
      EXPECT_NE(icon, nullptr) << size;
      if (icon) ::DestroyIcon(icon);
    }
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const char *data = static_cast<const char *>(::LockResource(::LoadResource(module, found)));
    const std::string manifest(data, ::SizeofResource(module, found));
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">true</longPathAware>"),
              std::string::npos);
    // Windows 10 and 11.
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    ::FreeLibrary(module);
  }
}

}  // namespace
