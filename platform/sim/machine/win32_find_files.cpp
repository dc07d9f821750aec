// FindFirstFileA, FindNextFileA and FindClose: folder listings of host files.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/sim/machine/handles.h"
#include "platform/sim/machine/host_files.h"
#include "platform/win32_files.h"

namespace plat {
namespace {

// Lists a host folder from a snapshot of its names: FindFirstFileA() collects and sorts them,
// fills in the first and stores the search behind a handle, and FindNextFileA() steps through the
// rest. Entries added later are not seen. Attributes and sizes are read only when an entry is
// returned, so they may be newer than the list of names.
struct FolderSearch final : sim::HandleObject {
  std::filesystem::path folder;
  std::vector<std::string> names;
  // Index of the entry the next FindNextFileA() returns; equal to names.size() at the end.
  std::size_t next = 0;
};

std::string lower(std::string text) {
  // tolower() is undefined for negative values other than EOF, which non-ASCII bytes become where
  // char is signed; hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The machine's fixed order: names without regard to case, ties by their bytes.
bool listing_order(const std::string& a, const std::string& b) {
  // "b", "a" and "A" come out as "A", "a", "b": the first two tie in lower case and 'A' is the
  // smaller byte. The tie-break keeps the result independent of the host's directory order.
  const std::string la = lower(a), lb = lower(b);
  return la != lb ? la < lb : a < b;
}

void fill(const FolderSearch& search, const std::string& name, WIN32_FIND_DATAA* data) {
  std::memset(data, 0, sizeof *data);
  DWORD error = 0;
  const DWORD attributes =
      name == "." || name == ".." ? FILE_ATTRIBUTE_DIRECTORY
                                  : sim::file_attributes(search.folder / name, &error);
  data->dwFileAttributes = attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes;
  std::error_code ec;
  // If the lookup failed, `attributes` has all bits set, the directory bit included, so an entry
  // that has vanished skips this and keeps size 0.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    const std::uintmax_t size = std::filesystem::file_size(search.folder / name, ec);
    if (!ec) {
      // A size of 5 GiB, 0x140000000, is split into high 1 and low 0x40000000.
      data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
      data->nFileSizeLow = static_cast<DWORD>(size);
    }
  }
  // Longer names are cut; the memset above supplies the terminating zero that strncpy() then
  // leaves out.
  std::strncpy(data->cFileName, name.c_str(), MAX_PATH - 1);
}

}  // namespace

// Only the whole-folder pattern "<folder>\*" is known; another is ERROR_INVALID_PARAMETER.
HANDLE FindFirstFileA(LPCSTR file_name, WIN32_FIND_DATAA* find_data) {
  std::string pattern = file_name ? file_name : "";
  if (!find_data || pattern.size() < 2 || pattern.back() != '*' ||
      (pattern[pattern.size() - 2] != '\\' && pattern[pattern.size() - 2] != '/')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  pattern.resize(pattern.size() - 2);
  auto search = std::make_shared<FolderSearch>();
  search->folder = host_path(pattern);
  std::error_code ec;
  if (!std::filesystem::is_directory(search->folder, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // directory_iterator leaves these two out. They also guarantee that names[0] exists for an empty
  // folder, but are sorted with the rest, so "!a" comes before them.
  search->names = {".", ".."};
  for (const auto& entry : std::filesystem::directory_iterator(search->folder, ec))
    search->names.push_back(entry.path().filename().string());
  std::sort(search->names.begin(), search->names.end(), listing_order);
  fill(*search, search->names[0], find_data);
  search->next = 1;
  return sim::add_handle(std::move(search));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* find_data) {
  auto search = sim::find_handle_as<FolderSearch>(find);
  if (!search || !find_data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (search->next >= search->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  fill(*search, search->names[search->next++], find_data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type is checked before closing, so a file or event handle passed by mistake stays open.
  if (!sim::find_handle_as<FolderSearch>(find) || !sim::close_handle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
