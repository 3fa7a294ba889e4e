// Reads the resources of the shipped quenstral.exe as Windows does (the version calls, and the
// loader's resource calls on the file loaded as data) and holds them against the project's
// version, the names the program carries and the icon file it was built from.
//
// Environment: QUENSTRAL_PROGRAM, the program's Windows path; QUENSTRAL_ICON, the .ico file's.
// QUENSTRAL_EXPECTED_VERSION is project(VERSION ...) of CMakeLists.txt.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[MAX_PATH] = L"";
  DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

// The four numbers of a Windows version from "major[.minor[.patch[.tweak]]]", 0 for those left out.
std::array<unsigned, 4> VersionNumbers(const std::string& text) {
  std::array<unsigned, 4> numbers{};
  std::istringstream parts(text);
  std::string part;
  for (std::size_t i = 0; i < numbers.size() && std::getline(parts, part, '.'); ++i) {
    numbers[i] = static_cast<unsigned>(std::stoul(part));
  }
  return numbers;
}

std::array<unsigned, 4> VersionNumbers(DWORD most, DWORD least) {
  return {HIWORD(most), LOWORD(most), HIWORD(least), LOWORD(least)};
}

std::wstring Widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Narrowed(const std::wstring& text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow.data(), length, nullptr, nullptr);
  narrow.pop_back();
  return narrow;
}

std::string FileBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes(GetFileSize(file, nullptr), '\0');
  DWORD read = 0;
  if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
  CloseHandle(file);
  bytes.resize(read);
  return bytes;
}

std::string ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  return data ? std::string(data, SizeofResource(module, found)) : std::string();
}

template <typename T>
T Read(const std::string& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The icon file's and the icon group's directories, as the file format and the resource
// format lay them out (packed to 2 bytes). A width or height of 0 stands for 256.
#pragma pack(push, 2)
struct TIconDirectory {
  WORD Reserved, Type, Count;
};
struct TIconFileEntry {
  BYTE Width, Height, Colours, Reserved;
  WORD Planes, BitCount;
  DWORD Size, Offset;
};
struct TIconGroupEntry {
  BYTE Width, Height, Colours, Reserved;
  WORD Planes, BitCount;
  DWORD Size;
  WORD Id;
};
#pragma pack(pop)

int Pixels(BYTE size) { return size ? size : 256; }

class ProgramResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = Environment(L"QUENSTRAL_PROGRAM");
    icon_file_ = Environment(L"QUENSTRAL_ICON");
    ASSERT_FALSE(program_.empty()) << "QUENSTRAL_PROGRAM is not set";
    ASSERT_FALSE(icon_file_.empty()) << "QUENSTRAL_ICON is not set";
  }

  std::wstring program_;
  std::wstring icon_file_;
};

TEST_F(ProgramResourcesTest, TheVersionResourceCarriesTheProjectsVersionAndTheProgramsNames) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(program_.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource in " << Narrowed(program_) << ", error "
                      << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program_.c_str(), 0, size, info.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed.dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
  const auto expected = VersionNumbers(QUENSTRAL_EXPECTED_VERSION);
  EXPECT_EQ(VersionNumbers(fixed.dwFileVersionMS, fixed.dwFileVersionLS), expected);
  EXPECT_EQ(VersionNumbers(fixed.dwProductVersionMS, fixed.dwProductVersionLS), expected);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed.dwFileFlags & fixed.dwFileFlagsMask, 0u) << "flagged as debug or pre-release";

  // One translation, US English in Unicode: the block the strings are looked up in.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 2 * sizeof(WORD));
  EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0409);
  EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);

  const std::wstring version = Widened(QUENSTRAL_EXPECTED_VERSION);
  const struct {
    std::wstring Name;
    std::wstring Text;
  } strings[] = {
      {L"ProductName", L"Quenstral"},
      {L"FileDescription", L"Quenstral HTTP proxy"},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"OriginalFilename", L"quenstral.exe"},
      {L"InternalName", L"quenstral"},
      {L"CompanyName", L"Quenstral developers"},
      // The sign read back as itself shows that the script's UTF-8 was taken as UTF-8.
      {L"LegalCopyright", L"Copyright \u00a9 Quenstral developers"},
  };
  for (const auto& string : strings) {
    SCOPED_TRACE(Narrowed(string.Name));
    std::wstring path = L"\\StringFileInfo\\040904b0\\" + string.Name;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length)) {
      ADD_FAILURE() << "missing";
      continue;
    }
    EXPECT_EQ(Narrowed(static_cast<const wchar_t*>(value)), Narrowed(string.Text));
  }
}

// The manifest names every Windows version from 7 to 11 as supported, and keeps the window
// unaware of the display's scale while the system draws its text at the display's resolution.
TEST_F(ProgramResourcesTest, TheManifestNamesWindows7To11AndScalesTextWithoutDpiAwareness) {
  HMODULE program = LoadLibraryExW(program_.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << "error " << GetLastError();
  const std::string manifest =
      ResourceBytes(program, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MANIFEST));
  FreeLibrary(program);
  ASSERT_FALSE(manifest.empty());
  for (const char* id : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",     // 7
                         "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",     // 8
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",     // 8.1
                         "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {  // 10 and 11
    EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos)
        << id;
  }
  EXPECT_NE(manifest.find(">true</gdiScaling>"), std::string::npos);
  EXPECT_EQ(manifest.find("<dpiAware"), std::string::npos);  // and dpiAwareness
}

// The first icon group is the one Explorer shows for the file and the window takes its icons
// from: it must hold the icon file's images byte for byte, and the loader must make an icon
// of each of their sizes from it.
TEST_F(ProgramResourcesTest, TheFirstIconGroupHoldsTheIconFilesImagesAndLoadsAtEachSize) {
  const std::string file = FileBytes(icon_file_);
  const auto file_directory = Read<TIconDirectory>(file, 0);
  ASSERT_EQ(file_directory.Type, 1) << "not an icon file: " << Narrowed(icon_file_);

  HMODULE program = LoadLibraryExW(program_.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << "error " << GetLastError();
  std::wstring group_name;
  EnumResourceNamesW(
      program, reinterpret_cast<LPCWSTR>(RT_GROUP_ICON),
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR data) -> BOOL {
        *reinterpret_cast<std::wstring*>(data) =
            IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
                                 : std::wstring(name);
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&group_name));
  ASSERT_FALSE(group_name.empty()) << "no icon group";

  const std::string group =
      ResourceBytes(program, group_name.c_str(), reinterpret_cast<LPCWSTR>(RT_GROUP_ICON));
  const auto group_directory = Read<TIconDirectory>(group, 0);
  ASSERT_EQ(group.size(), sizeof(TIconDirectory) + group_directory.Count * sizeof(TIconGroupEntry));
  ASSERT_EQ(group_directory.Count, file_directory.Count);
  for (WORD i = 0; i < group_directory.Count; ++i) {
    const auto in_file =
        Read<TIconFileEntry>(file, sizeof(TIconDirectory) + i * sizeof(TIconFileEntry));
    const auto in_group =
        Read<TIconGroupEntry>(group, sizeof(TIconDirectory) + i * sizeof(TIconGroupEntry));
    const int size = Pixels(in_file.Width);
    SCOPED_TRACE(size);
    EXPECT_EQ(Pixels(in_group.Width), size);
    EXPECT_EQ(Pixels(in_group.Height), Pixels(in_file.Height));
    EXPECT_EQ(in_group.BitCount, in_file.BitCount);
    const std::string image =
        ResourceBytes(program, MAKEINTRESOURCEW(in_group.Id), reinterpret_cast<LPCWSTR>(RT_ICON));
    EXPECT_EQ(image.size(), in_file.Size);
    EXPECT_TRUE(image == file.substr(in_file.Offset, in_file.Size))
        << "the image differs from the icon file's";

    auto icon = static_cast<HICON>(
        LoadImageW(program, group_name.c_str(), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    if (!icon) {
      ADD_FAILURE() << "the loader made no icon, error " << GetLastError();
      continue;
    }
    ICONINFO parts{};
    ASSERT_TRUE(GetIconInfo(icon, &parts));
    BITMAP bitmap{};
    GetObjectW(parts.hbmColor ? parts.hbmColor : parts.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    if (parts.hbmColor) DeleteObject(parts.hbmColor);
    DeleteObject(parts.hbmMask);
    DestroyIcon(icon);
  }
  FreeLibrary(program);
}

}  // namespace
