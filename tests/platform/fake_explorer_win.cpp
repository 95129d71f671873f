// A stand-in for Windows Explorer, built as explorer.exe beside platform_win_test, where a
// program named "explorer" alone would be found first: the Logs button must never run it.
// It records the folder it was asked to show, says it has started, stays until the test
// lets it go (at most a minute) and says when it ends. The test names the events through
// TARNWICK_FAKE_EXPLORER_EVENTS and the record file through TARNWICK_FAKE_EXPLORER_RECORD.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* events = _wgetenv(L"TARNWICK_FAKE_EXPLORER_EVENTS");
  const wchar_t* record_path = _wgetenv(L"TARNWICK_FAKE_EXPLORER_RECORD");
  if (!events || !record_path) return 2;
  const std::wstring name(events);
  const std::wstring folder = argc > 1 ? argv[1] : L"";
  std::string utf8(folder.size() * 4, '\0');
  utf8.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), static_cast<int>(folder.size()),
                                                              utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr)));
  if (FILE* record = _wfopen(record_path, L"wb")) {
    std::fwrite(utf8.data(), 1, utf8.size(), record);
    std::fclose(record);
  }
  const auto event = [&](const wchar_t* suffix) {
    return ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (name + suffix).c_str());
  };
  const HANDLE started = event(L"-started");
  const HANDLE close = event(L"-close");
  const HANDLE ended = event(L"-ended");
  if (!started || !close || !ended) return 3;
  ::SetEvent(started);
  ::WaitForSingleObject(close, 60000);
  ::SetEvent(ended);
  return 1;  // as Explorer does, whatever it did
}
