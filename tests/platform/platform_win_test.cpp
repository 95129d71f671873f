// Windows: the installed version read back from the real registry, and the Logs button's
// file manager, the system's own, started without being waited for.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/installed_version.h"
#include "platform/open_folder.h"
#include "platform/win_text.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using Kind = RegistryValue::Kind;
constexpr const wchar_t* kKey = L"SOFTWARE\\tarnwick";

// The key "SOFTWARE\tarnwick" in both hives, made by the test and removed after it. A
// machine where an installer wrote it already is left alone: the test is skipped there.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      HKEY key = nullptr;
      if (::RegOpenKeyExW(root, kKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        ::RegCloseKey(key);
        GTEST_SKIP() << "an installed version is recorded on this machine";
      }
    }
  }
  void TearDown() override {
    for (const HKEY root : made_) ::RegDeleteTreeW(root, kKey);
  }

  void set(HKEY root, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    made_.push_back(root);
    ASSERT_EQ(::RegSetValueExW(key, L"DisplayVersion", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  void set_text(HKEY root, DWORD type, const std::wstring& text) {
    set(root, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  void remove(HKEY root) { ::RegDeleteTreeW(root, kKey); }

 private:
  std::vector<HKEY> made_;
};

TEST_F(Registry, EachKindOfValueIsReadAsStored) {
  const DWORD zero = 0;
  const DWORD five = 5;
  const std::uint64_t big = 7;
  const wchar_t empty_list[] = L"\0";
  const wchar_t list[] = L"v1\0v2\0";
  const BYTE bytes[] = {1, 2};
  struct Case {
    const char* name;
    DWORD type;
    const void* data;
    DWORD size;
    RegistryValue expected;
  };
  const std::wstring version = L"v16122026";
  const std::wstring dotted = L"22.11.2025";
  const std::wstring expandable = L"%APPDATA%";
  const Case cases[] = {
      {"text", REG_SZ, version.c_str(), DWORD((version.size() + 1) * 2), {Kind::text, "v16122026"}},
      {"dotted text", REG_SZ, dotted.c_str(), DWORD((dotted.size() + 1) * 2), {Kind::text, "22.11.2025"}},
      {"not expanded", REG_EXPAND_SZ, expandable.c_str(), DWORD((expandable.size() + 1) * 2),
       {Kind::text, "%APPDATA%"}},
      {"empty text", REG_SZ, L"", 2, {Kind::empty, ""}},
      {"zero", REG_DWORD, &zero, sizeof zero, {Kind::empty, ""}},
      {"number", REG_DWORD, &five, sizeof five, {Kind::unsupported, "DisplayVersion holds a value of type REG_DWORD"}},
      {"big number", REG_QWORD, &big, sizeof big, {Kind::unsupported, "DisplayVersion holds a value of type REG_QWORD"}},
      {"empty list", REG_MULTI_SZ, empty_list, sizeof empty_list, {Kind::empty, ""}},
      {"list", REG_MULTI_SZ, list, sizeof list, {Kind::unsupported, "DisplayVersion holds a value of type REG_MULTI_SZ"}},
      {"bytes", REG_BINARY, bytes, sizeof bytes, {Kind::unsupported, "DisplayVersion holds a value of type REG_BINARY"}},
  };
  for (const Case& c : cases) {
    set(HKEY_CURRENT_USER, c.type, c.data, c.size);
    const RegistryValue read = read_display_version(RegistryHive::current_user);
    EXPECT_EQ(read.kind, c.expected.kind) << c.name;
    EXPECT_EQ(read.text, c.expected.text) << c.name;
  }
  remove(HKEY_CURRENT_USER);
  EXPECT_EQ(read_display_version(RegistryHive::current_user).kind, Kind::missing);
}

TEST_F(Registry, TheCurrentUsersVersionComesFirstAndTheMachinesAfterIt) {
  EXPECT_EQ(installed_version(), std::nullopt);
  set_text(HKEY_LOCAL_MACHINE, REG_SZ, L"v01012025");
  EXPECT_EQ(installed_version(), "v01012025");
  set_text(HKEY_CURRENT_USER, REG_SZ, L"");
  EXPECT_EQ(installed_version(), "v01012025");
  set_text(HKEY_CURRENT_USER, REG_SZ, L"v16122026");
  EXPECT_EQ(installed_version(), "v16122026");
}

// The ids of the processes this one started that are still running.
std::set<DWORD> children() {
  std::set<DWORD> found;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) found.insert(entry.th32ProcessID);
  ::CloseHandle(snapshot);
  return found;
}

// A process's program, as a full path; empty when it cannot be asked.
std::wstring image_of(HANDLE process) {
  wchar_t image[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(image));
  return ::QueryFullProcessImageNameW(process, 0, image, &size) ? std::wstring(image, size) : L"";
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// A stand-in explorer.exe lies beside this program (fake_explorer_win.cpp), where a program
// named "explorer" alone would be looked for first: it must never run. The system's own is
// started on the folder and not waited for (it is still running when open_folder returns).
TEST(LogsFolder, TheSystemsExplorerIsStartedByItsPathAndNotWaitedFor) {
  tarnwick::testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "Tarnwick logs";
  std::filesystem::create_directories(folder);
  const std::filesystem::path record = dir.path() / "explorer.txt";
  const std::wstring base = L"tarnwick-fake-explorer-" + std::to_wstring(::GetCurrentProcessId());
  tarnwick::testing::ScopedEnv events("TARNWICK_FAKE_EXPLORER_EVENTS", win::narrow(base));
  tarnwick::testing::ScopedEnv record_env("TARNWICK_FAKE_EXPLORER_RECORD", record.string());
  const auto event = [&](const wchar_t* suffix) { return ::CreateEventW(nullptr, TRUE, FALSE, (base + suffix).c_str()); };
  const HANDLE started = event(L"-started");
  const HANDLE close = event(L"-close");
  const HANDLE ended = event(L"-ended");
  ASSERT_TRUE(started && close && ended);
  wchar_t own[MAX_PATH * 4];
  const DWORD own_length = ::GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
  ASSERT_GT(own_length, 0u);
  const std::wstring stand_in = (std::filesystem::path(std::wstring(own, own_length)).parent_path() / L"explorer.exe").wstring();
  ASSERT_TRUE(std::filesystem::exists(stand_in));

  // Under Wine the desktop is a process of its own, started for the first program that asks for
  // it, as that program's child: it is there before the processes started here are counted.
  ::GetDesktopWindow();
  const std::set<DWORD> before = children();
  const Status opened = open_folder(folder.generic_string());
  std::vector<std::wstring> explorers;
  for (const DWORD id : children()) {
    if (before.contains(id)) continue;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process) continue;
    const std::wstring image = image_of(process);
    if (same_path(std::filesystem::path(image).filename().wstring(), L"explorer.exe") && !same_path(image, stand_in)) {
      explorers.push_back(image);
      ::TerminateProcess(process, 0);  // its window is of no use here
      ::WaitForSingleObject(process, 10000);
    }
    ::CloseHandle(process);
  }
  EXPECT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(explorers.size(), 1u) << "the system's Explorer was not started, or was waited for";
  EXPECT_EQ(::WaitForSingleObject(started, 1000), WAIT_TIMEOUT) << "the explorer.exe beside the program ran";
  EXPECT_FALSE(std::filesystem::exists(record));
  ::SetEvent(close);  // should the stand-in have run after all
  for (const HANDLE h : {started, close, ended}) ::CloseHandle(h);
}

}  // namespace
}  // namespace tarnwick::platform
