/*
 * Converts text between UTF-8 and UTF-16 and looks up system error texts, behind the calling rules
 * of the Win32 functions. Both conversions take the same path: input() turns the pointer and
 * length into a string, the sim conversion changes its encoding, and copy_out() applies the
 * caller's buffer size. FormatMessageA goes its own way, through system_message(). A refused call
 * returns 0 with the last error set and leaves the text buffer untouched; a successful one does
 * not set the last error here.
 */
#include "platform/win32_text.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/sim/machine/device_tree.h"

namespace plat {
namespace {

// Nothing is appended here, so the output is terminated only when the text itself ends in a
// terminator. "abc" converted with length 3 fills 3 units and leaves the buffer unterminated; with
// length -1 it fills 4.
template <class T>
int copy_out(const std::basic_string<T>& text, T* out, int size) {
  // Size 0 asks for the count needed, so the output pointer is not looked at and may be null.
  if (size == 0) return static_cast<int>(text.size());
  // An exact fit passes: 4 units go into size 4. A negative size is below every text size and
  // fails here too, before anything is copied.
  if (!out || size < static_cast<int>(text.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), out);
  return static_cast<int>(text.size());
}

// A length of zero or more takes exactly that many units, embedded zeros included, and needs no
// terminator. Any negative length, not just -1, reads up to the terminator, which must then be
// there.
template <class T>
std::basic_string<T> input(const T* text, int length) {
  if (length >= 0) return std::basic_string<T>(text, static_cast<std::size_t>(length));
  std::basic_string<T> s(text);
  s.push_back(T{});  // -1 converts the terminator too
  return s;
}

// The system's texts of the errors the system's file and device calls give.
const char* system_message(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_SECTOR_NOT_FOUND: return "The drive cannot find the sector requested.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_NEGATIVE_SEEK:
      return "An attempt was made to move the file pointer before the beginning of the file.";
    case ERROR_ENVVAR_NOT_FOUND: return "The system could not find the environment option that was entered.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_INVALID_USER_BUFFER: return "The supplied user buffer is not valid for the requested operation.";
    case ERROR_RESOURCE_TYPE_NOT_FOUND: return "The specified resource type cannot be found in the image file.";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name of the file cannot be resolved by the system.";
    // Null lets FormatMessageA tell an unlisted code from a text and report
    // ERROR_MR_MID_NOT_FOUND.
    default: return nullptr;
  }
}

}  // namespace

// The flags are compared for equality, so adding any other flag is refused as well. The language
// and the insert arguments are ignored.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD, LPSTR buffer, DWORD size, void*) {
  if (flags != (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS) || source || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* message = system_message(message_id);
  if (!message) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::string text = std::string(message) + "\r\n";
  // The size must also cover the terminator, which the result leaves out: "Access is denied." has
  // 17 characters, 19 with the line end, so size 19 fails while size 20 succeeds and returns 19.
  if (size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// Sizes and the result count UTF-16 units, while a length of zero or more counts bytes. The flags
// are ignored, and any code page but UTF-8 is refused.
int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR text, int length, LPWSTR wide, int wide_size) {
  if (code_page != CP_UTF8 || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copy_out(sim::to_utf16(input(text, length)), wide, wide_size);
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR wide, int length, LPSTR text, int text_size, LPCSTR,
                        BOOL* used_default_char) {
  if (code_page != CP_UTF8 || !wide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Written before the size is checked, so the caller gets FALSE on a size query or a too small
  // buffer as well.
  if (used_default_char) *used_default_char = FALSE;
  return copy_out(sim::to_utf8(input(wide, length)), text, text_size);
}

}  // namespace plat
