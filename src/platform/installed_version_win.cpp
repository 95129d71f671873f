/*
 * Reads one registry value from the chosen hive and sorts it into empty, text or unsupported. The
 * value is asked for twice, first for its size and then for its bytes, and the stored type decides
 * how those bytes are judged. When either read fails, the result is a default RegistryValue.
 * installed_version() without arguments hands this reader to the overload that takes one.
 */
#include <windows.h>

#include <vector>

#include "platform/installed_version.h"
#include "platform/win_text.h"

namespace tarnwick::platform {

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\tarnwick";
constexpr const wchar_t* kValue = L"DisplayVersion";

RegistryValue unsupported(const std::string& type) {
  return {RegistryValue::Kind::unsupported, "DisplayVersion holds a value of type " + type};
}

}  // namespace

RegistryValue read_display_version(RegistryHive hive) {
  const HKEY root = hive == RegistryHive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  DWORD type = 0;
  DWORD size = 0;
  // RRF_NOEXPAND: the value is read as stored, whatever its type.
  if (RegGetValueW(root, kKey, kValue, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS)
    return {};
  // The spare zeros end a text stored without its terminator: 6 stored bytes get a buffer of 10.
  std::vector<BYTE> data(size + sizeof(wchar_t) * 2, 0);
  // Here size still holds the first call's count, so a value that has outgrown it since then fails
  // and gives the default result.
  if (RegGetValueW(root, kKey, kValue, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size) !=
      ERROR_SUCCESS)
    return {};
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // The text stops at the first null character, so a value that begins with one counts as
      // empty.
      std::wstring text(reinterpret_cast<const wchar_t*>(data.data()));
      if (text.empty()) return {RegistryValue::Kind::empty, {}};
      return {RegistryValue::Kind::text, win::narrow(text)};
    }
    case REG_DWORD:
      return *reinterpret_cast<const DWORD*>(data.data()) == 0 ? RegistryValue{RegistryValue::Kind::empty, {}}
                                                               : unsupported("REG_DWORD");
    case REG_QWORD:
      return *reinterpret_cast<const ULONGLONG*>(data.data()) == 0
                 ? RegistryValue{RegistryValue::Kind::empty, {}}
                 : unsupported("REG_QWORD");
    case REG_MULTI_SZ:
      // A list whose first text is empty is the empty list.
      return *reinterpret_cast<const wchar_t*>(data.data()) == L'\0'
                 ? RegistryValue{RegistryValue::Kind::empty, {}}
                 : unsupported("REG_MULTI_SZ");
    default:
      return size == 0 ? RegistryValue{RegistryValue::Kind::empty, {}} : unsupported(type == REG_BINARY ? std::string("REG_BINARY") : std::to_string(type));
  }
}

std::optional<std::string> installed_version() { return installed_version(read_display_version); }

}  // namespace tarnwick::platform
