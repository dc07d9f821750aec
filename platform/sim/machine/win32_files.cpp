// CreateFile, ReadFile, WriteFile, SetFilePointer, FlushFileBuffers, MoveFileEx,
// DeleteFile, GetFileType, GetFileSizeEx, DeviceIoControl, GetOverlappedResult,
// events and CloseHandle. FILE_FLAG_OPEN_REPARSE_POINT opens with O_NOFOLLOW, so
// a final symbolic link is refused rather than followed.
#include "platform/win32_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/annotated_mutex.h"
#include "platform/paths.h"
#include "platform/sim/machine/device_tree.h"
#include "platform/sim/machine/host_files.h"
#include "platform/sim/machine/io_handles.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/power_cut.h"
#include "platform/sim/machine/security_descriptor.h"
#include "platform/sim/wide_text.h"

namespace plat {
namespace {

// Carries out file, event and wait calls on handles that stand for shared objects in the
// simulator's handle table, reporting failures through SetLastError. An open asks the machine for
// a device first and falls back to a host file; reads, writes and flushes look up the handle's
// IoHandle and consult the fault knobs before doing the work. A device request may stay pending:
// OverlappedCompletion then fills the caller's OVERLAPPED from the device's side, while
// GetOverlappedResult() watches its Internal field. Truncations, deletions and renames are told to
// PowerCut once the host call has succeeded.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

std::size_t wide_length(LPCWSTR text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Access without GENERIC_READ or GENERIC_WRITE, such as a query for attributes, still opens for
// reading, as POSIX has no open without access. For example, GENERIC_WRITE with CREATE_ALWAYS
// gives O_CLOEXEC | O_WRONLY | O_CREAT | O_TRUNC; OPEN_EXISTING adds nothing and takes the default
// case.
int open_flags(DWORD access, DWORD disposition) {
  int flags = O_CLOEXEC;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) flags |= O_RDWR;
  else if (access & GENERIC_WRITE) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: return flags | O_CREAT | O_EXCL;
    case CREATE_ALWAYS: return flags | O_CREAT | O_TRUNC;
    case OPEN_ALWAYS: return flags | O_CREAT;
    case TRUNCATE_EXISTING: return flags | O_TRUNC;
    default: return flags;
  }
}

HANDLE open_host_file(LPCSTR name, DWORD access, const SECURITY_ATTRIBUTES* security,
                      DWORD disposition, DWORD flags_and_attributes) {
  // The dispositions are the consecutive values 1 to 5, so two comparisons refuse 0 and 6 alike,
  // before the host's files are looked at.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return fail_handle(ERROR_INVALID_PARAMETER);
  const std::filesystem::path host = host_path(name);
  DWORD error = ERROR_SUCCESS;
  const DWORD existing = sim::file_attributes(host, &error);
  const bool exists = existing != INVALID_FILE_ATTRIBUTES;
  // A folder opens only when the caller names FILE_FLAG_BACKUP_SEMANTICS. Its descriptor is
  // read-only whatever access was asked for, because open() refuses a directory for writing.
  if (exists && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS)) return fail_handle(ERROR_ACCESS_DENIED);
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_handle(sim::win32_error_of(errno));
    return sim::add_handle(std::make_shared<sim::FdHandle>(fd, false, false));
  }
  // open() gives ENOENT for a missing folder and a missing file alike, so the difference is taken
  // from the attribute lookup. A file missing from an existing folder goes on, since the
  // disposition may create it.
  if (!exists && error == ERROR_PATH_NOT_FOUND) return fail_handle(ERROR_PATH_NOT_FOUND);
  const bool replaces = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  // Replacing a hidden or system file without naming those attributes is refused, as on the platform.
  const DWORD guarded = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  // Example: replacing a hidden file (0x2) while passing only FILE_ATTRIBUTE_NORMAL (0x80) leaves
  // 0x2 after the mask and is refused; passing 0x2 as well leaves 0. For a missing file `existing`
  // has all bits set, so `replaces` has to be tested first.
  if (replaces && (guarded & ~flags_and_attributes)) return fail_handle(ERROR_ACCESS_DENIED);
  if (exists && (existing & FILE_ATTRIBUTE_READONLY) && (access & GENERIC_WRITE))
    return fail_handle(ERROR_ACCESS_DENIED);
  // The descriptor counts only for a file this call creates, as on the platform.
  const mode_t mode = sim::administrators_only(security) ? 0600 : 0644;
  // Opening the link itself is not modelled: a final link is refused instead of followed.
  const int nofollow = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0;
  // A FIFO's open waits for its other end; here, as on the platform, the open
  // returns at once, so the caller's file-type check sees the pipe.
  const int fd = ::open(host.c_str(), open_flags(access, disposition) | nofollow | O_NONBLOCK, mode);
  if (fd < 0) return fail_handle(sim::win32_error_of(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (replaces) sim::PowerCut::get().dropped(host);  // a truncation survives, what it cut goes
  // The low 16 bits hold the file attributes and the FILE_FLAG_ bits lie above them, so the mask
  // keeps flags such as FILE_FLAG_OVERLAPPED out. A file opened without being replaced keeps the
  // attributes it had.
  if (!exists || replaces) sim::set_file_attributes(host, flags_and_attributes & 0xFFFF);
  const HANDLE h = sim::add_handle(
      std::make_shared<sim::FdHandle>(fd, false, (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0));
  // An existing file that the call opened anyway is reported, as the platform does.
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return h;
}

// No OVERLAPPED means no explicit offset, which is different from offset 0. The high half is
// widened before the shift, as shifting a 32-bit value by 32 is undefined: OffsetHigh 1 with
// Offset 0x10 gives 0x100000010.
std::optional<std::uint64_t> overlapped_offset(const OVERLAPPED* ov) {
  if (!ov) return std::nullopt;
  return std::uint64_t{ov->Offset} | (std::uint64_t{ov->OffsetHigh} << 32);
}

// The release store pairs with the acquire load in load_internal(): a thread that sees the final
// value here also sees the InternalHigh written before it. InternalHigh must therefore be set
// first.
void store_internal(OVERLAPPED* ov, ULONG_PTR value) {
  std::atomic_ref<ULONG_PTR>(ov->Internal).store(value, std::memory_order_release);
}
ULONG_PTR load_internal(OVERLAPPED* ov) {
  return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

// A null handle or one that is no event is passed over, because a request need not have an event.
void signal(HANDLE event) {
  if (auto e = sim::find_handle_as<sim::EventObject>(event)) e->set();
}

// Finishes an overlapped request: the OVERLAPPED tells its result, its event
// is signalled, and waiters without an event are woken.
class OverlappedCompletion final : public sim::PendingIo {
 public:
  // `ov` is null for a request its issuer waits for through wait(). Otherwise it belongs to the
  // caller and must outlive complete(), which writes to it and then reads its event.
  explicit OverlappedCompletion(OVERLAPPED* ov) : ov_(ov) {}

  // The result and done_ change under the mutex, so a thread in wait() cannot miss the wake-up
  // between testing done_ and going to sleep. The event is signalled only after Internal holds the
  // result; signalled earlier, a woken thread could still read STATUS_PENDING.
  void complete(sim::IoResult result) override {
    {
      AnnotatedLock lock(mutex_);
      result_ = result;
      done_ = true;
      if (ov_) {
        ov_->InternalHigh = result.bytes;
        store_internal(ov_, result.error);
      }
    }
    if (ov_) signal(ov_->hEvent);
    finished_.notify_all();
  }

  // Returns at once when complete() has already run. The loop is needed because a condition
  // variable can wake without a notification.
  sim::IoResult wait() {
    AnnotatedLock lock(mutex_);
    while (!done_) lock.wait(finished_);
    return result_;
  }

 private:
  OVERLAPPED* const ov_;
  AnnotatedMutex mutex_;
  std::condition_variable finished_;
  bool done_ DRAVO_GUARDED_BY(mutex_) = false;
  sim::IoResult result_ DRAVO_GUARDED_BY(mutex_);
};

// The machine's knob for a read, write or flush of a host file ("file:ReadFile",
// "file:WriteFile", "file:ShortWrite", "file:FlushFileBuffers"); pipes and
// devices have knobs of their own.
DWORD host_file_fault(const std::shared_ptr<sim::IoHandle>& io, std::string_view call) {
  // A handle that is not a plain host file yields ERROR_SUCCESS, which is 0, so the callers' `if`
  // tests treat it as no fault and the knob is not consulted.
  auto file = std::dynamic_pointer_cast<sim::FdHandle>(io);
  if (!file || file->pipe()) return ERROR_SUCCESS;
  return sim::Machine::get().faults().hit(call);
}

// Fsyncs the folder that holds `host`, so that a rename in it is on the disk.
DWORD sync_parent_folder(const std::filesystem::path& host) {
  // A bare file name has no parent path; its folder is the current one.
  const std::filesystem::path folder = host.has_parent_path() ? host.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sim::win32_error_of(errno);
  const int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  return rc == 0 ? ERROR_SUCCESS : sim::win32_error_of(saved);
}

// Finishes a request that completed at once, the way an overlapped one would.
BOOL finish(sim::IoResult r, LPDWORD bytes, OVERLAPPED* ov) {
  // The byte count is handed over even when the request failed, and the event is signalled then
  // too, so a waiter is not left hanging. Internal comes after InternalHigh, in the order
  // store_internal() relies on.
  if (bytes) *bytes = r.bytes;
  if (ov) {
    ov->InternalHigh = r.bytes;
    store_internal(ov, r.error);
    signal(ov->hEvent);
  }
  return r.error == ERROR_SUCCESS ? TRUE : fail(r.error);
}

}  // namespace

// The share mode and the template handle are ignored.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
  if (!name || !*name) return fail_handle(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  // There are three outcomes: a device, an error that ends the call, or neither, in which case the
  // name is tried as a host file.
  auto device = sim::Machine::get().open_device(name, access, &error);
  if (device)
    return sim::add_handle(std::make_shared<sim::DeviceHandle>(
        std::move(device), (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0));
  if (error != ERROR_SUCCESS) return fail_handle(error);
  return open_host_file(name, access, security, disposition, flags_and_attributes);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file) {
  if (!name) return fail_handle(ERROR_PATH_NOT_FOUND);
  // Converted to UTF-8 and passed on, so both variants share one set of rules. The null test comes
  // first because wide_length() reads the text.
  const std::string narrow = sim::to_utf8(std::u16string_view(name, wide_length(name)));
  return CreateFileA(narrow.c_str(), access, share, security, disposition, flags_and_attributes,
                     template_file);
}

BOOL CloseHandle(HANDLE handle) { return sim::close_handle(handle) ? TRUE : fail(ERROR_INVALID_HANDLE); }

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD bytes_read, OVERLAPPED* ov) {
  auto io = sim::find_handle_as<sim::IoHandle>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  if (bytes_read) *bytes_read = 0;
  // An injected fault returns before finish(): the count stays 0, and the OVERLAPPED and its event
  // are left untouched.
  if (const DWORD e = host_file_fault(io, "file:ReadFile")) return fail(e);
  return finish(io->read(overlapped_offset(ov), buffer, length), bytes_read, ov);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD bytes_written, OVERLAPPED* ov) {
  auto io = sim::find_handle_as<sim::IoHandle>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  if (bytes_written) *bytes_written = 0;
  // This knob is asked first, so a failing write never reaches the length cut. With a short-write
  // value of 512, a write of 4096 bytes passes on 512 and one of 100 stays 100; callers notice
  // only by comparing the count.
  if (const DWORD e = host_file_fault(io, "file:WriteFile")) return fail(e);
  // "file:ShortWrite" succeeds having written no more bytes than its value.
  if (const DWORD most = host_file_fault(io, "file:ShortWrite")) length = std::min(length, most);
  return finish(io->write(overlapped_offset(ov), buffer, length), bytes_written, ov);
}

DWORD SetFilePointer(HANDLE file, LONG distance_low, LONG* distance_high, DWORD method) {
  // Without a high part the low one is signed, so -10 moves back ten bytes. With one, both halves
  // are taken as unsigned first, or a negative low half would spill ones into the high half: high
  // -1 and low 0xFFFFFFF6 together make -10.
  const std::int64_t distance =
      distance_high ? static_cast<std::int64_t>((std::uint64_t(std::uint32_t(*distance_high)) << 32) |
                                                std::uint32_t(distance_low))
                    : distance_low;
  LARGE_INTEGER move, now;
  move.QuadPart = distance;
  if (!SetFilePointerEx(file, move, &now, method)) return INVALID_SET_FILE_POINTER;
  if (distance_high) *distance_high = now.HighPart;
  // A valid position can have the low half 0xFFFFFFFF, which equals INVALID_SET_FILE_POINTER.
  // Callers tell the two apart by the last error, so success has to clear it.
  SetLastError(ERROR_SUCCESS);
  return now.LowPart;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  auto io = sim::find_handle_as<sim::IoHandle>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  // FILE_BEGIN, FILE_CURRENT and FILE_END are 0, 1 and 2, and `method` is unsigned, so one
  // comparison covers the range.
  if (method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
  std::uint64_t at = 0;
  if (const DWORD e = io->seek(distance.QuadPart, method, &at)) return fail(e);
  if (new_position) new_position->QuadPart = static_cast<LONGLONG>(at);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto io = sim::find_handle_as<sim::IoHandle>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  if (const DWORD e = host_file_fault(io, "file:FlushFileBuffers")) return fail(e);
  const DWORD e = io->flush();
  return e == ERROR_SUCCESS ? TRUE : fail(e);
}

DWORD GetFileAttributesA(LPCSTR name) {
  DWORD error = ERROR_SUCCESS;
  const DWORD attributes = sim::file_attributes(host_path(name ? name : ""), &error);
  if (attributes == INVALID_FILE_ATTRIBUTES) SetLastError(error);
  return attributes;
}

DWORD GetFileType(HANDLE file) {
  auto io = sim::find_handle_as<sim::IoHandle>(file);
  if (!io) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  auto host_file = std::dynamic_pointer_cast<sim::FdHandle>(io);
  if (!host_file) return FILE_TYPE_DISK;  // a device of the machine
  struct stat st {};
  if (::fstat(host_file->fd(), &st) != 0) {
    SetLastError(sim::win32_error_of(errno));
    return FILE_TYPE_UNKNOWN;
  }
  // FILE_TYPE_UNKNOWN is both the failure value and a possible answer; a cleared last error marks
  // it as an answer.
  SetLastError(ERROR_SUCCESS);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  // Only handles backed by a host descriptor have a size here; a device handle gets
  // ERROR_INVALID_HANDLE.
  auto host_file = sim::find_handle_as<sim::FdHandle>(file);
  if (!host_file || !size) return fail(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (::fstat(host_file->fd(), &st) != 0) return fail(sim::win32_error_of(errno));
  size->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (!name) return fail(ERROR_PATH_NOT_FOUND);
  const std::filesystem::path host = host_path(sim::to_utf8(sim::wide_view(name)));
  struct stat st {};
  // lstat() looks at a link itself, so a dangling link can be deleted and a link to a folder does
  // not count as a folder. unlink() likewise removes the link and not its target.
  if (::lstat(host.c_str(), &st) != 0) return fail(sim::win32_error_of(errno));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (::unlink(host.c_str()) != 0) return fail(sim::win32_error_of(errno));
  sim::PowerCut::get().dropped(host);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing_name, LPCWSTR new_name, DWORD flags) {
  // Moving by copy and delete is not offered, so the flag is refused up front and the move is
  // always a single rename().
  if (!existing_name || !new_name || (flags & MOVEFILE_COPY_ALLOWED)) return fail(ERROR_INVALID_PARAMETER);
  if (const DWORD e = sim::Machine::get().faults().hit("MoveFileEx")) return fail(e);
  const std::filesystem::path from = host_path(sim::to_utf8(sim::wide_view(existing_name)));
  const std::filesystem::path to = host_path(sim::to_utf8(sim::wide_view(new_name)));
  DWORD error = ERROR_SUCCESS;
  if (sim::file_attributes(from, &error) == INVALID_FILE_ATTRIBUTES) return fail(error);
  const DWORD target = sim::file_attributes(to, &error);
  if (target != INVALID_FILE_ATTRIBUTES) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
    // Even MOVEFILE_REPLACE_EXISTING does not let a folder or a read-only file be overwritten.
    if (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return fail(ERROR_ACCESS_DENIED);
  } else if (error == ERROR_PATH_NOT_FOUND) {
    // A target that does not exist yet is fine, but the folder it goes into must be there.
    return fail(ERROR_PATH_NOT_FOUND);
  }
  // Not written through, the name change may be lost at a power cut, `to`
  // coming back as it was: what it holds is kept for that.
  const bool write_through = (flags & MOVEFILE_WRITE_THROUGH) != 0;
  const bool replaced = target != INVALID_FILE_ATTRIBUTES;
  std::string replaced_bytes;
  // The old content must be read before rename() makes it unreachable under this name. The whole
  // file goes into memory, so this is done only while a power cut is armed.
  if (!write_through && replaced && sim::PowerCut::get().armed()) {
    std::ifstream in(to, std::ios::binary);
    replaced_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sim::win32_error_of(errno));
  if (!write_through) {
    sim::PowerCut::get().renamed_unsynced(from, to, replaced, replaced_bytes);
    return TRUE;
  }
  sim::PowerCut::get().renamed(from, to);
  // When this sync fails the call returns FALSE although the rename has already happened, and
  // PowerCut is not told that the folder was synced.
  if (const DWORD e = sync_parent_folder(to)) return fail(e);
  sim::PowerCut::get().folder_synced(to.has_parent_path() ? to.parent_path() : ".");
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD bytes_returned, OVERLAPPED* ov) {
  auto io = sim::find_handle_as<sim::IoHandle>(device);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  const bool asynchronous = ov && io->overlapped();
  // Must come before ioctl(): the request may complete on another thread before ioctl() returns,
  // and a later store would overwrite its result with STATUS_PENDING, leaving
  // GetOverlappedResult() waiting.
  if (asynchronous) store_internal(ov, STATUS_PENDING);
  auto pending = std::make_shared<OverlappedCompletion>(asynchronous ? ov : nullptr);
  sim::IoResult r = io->ioctl({code, in, in_size, out, out_size}, pending);
  if (r.error == ERROR_IO_PENDING) {
    // FALSE with ERROR_IO_PENDING means the request was started. `bytes_returned` is not written;
    // the count comes later from GetOverlappedResult().
    if (asynchronous) return fail(ERROR_IO_PENDING);
    // A handle opened without FILE_FLAG_OVERLAPPED blocks here even if an OVERLAPPED was passed,
    // and finish() then fills that in.
    r = pending->wait();
  }
  return finish(r, bytes_returned, ov);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* ov, LPDWORD bytes, BOOL wait) {
  if (!sim::find_handle(file) || !ov) return fail(ERROR_INVALID_HANDLE);
  // Internal decides, not the event: one that was already signalled for another reason only causes
  // another round. A request that is already finished needs no event at all, while waiting for a
  // pending one without an event is refused.
  while (load_internal(ov) == STATUS_PENDING) {
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    auto event = sim::find_handle_as<sim::EventObject>(ov->hEvent);
    if (!event) return fail(ERROR_INVALID_HANDLE);
    event->wait(INFINITE);
  }
  if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
  // Internal holds the error code just as finish() or complete() stored it, so it can become the
  // last error without translation.
  const auto error = static_cast<DWORD>(load_internal(ov));
  return error == ERROR_SUCCESS ? TRUE : fail(error);
}

// The name is ignored, so two calls with one name give two separate events. Failure is null here,
// not INVALID_HANDLE_VALUE as for files.
HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  if (const DWORD e = sim::Machine::get().faults().hit("CreateEvent")) {
    SetLastError(e);
    return nullptr;
  }
  return sim::add_handle(std::make_shared<sim::EventObject>(manual_reset, initial_state));
}

BOOL SetEvent(HANDLE event) {
  auto e = sim::find_handle_as<sim::EventObject>(event);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = sim::find_handle_as<sim::EventObject>(event);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  bool ended = false;
  // Process handles are tried first; wait_process() returning true means it dealt with the handle,
  // and `ended` gives the outcome. Otherwise only events can be waited for, and any other handle
  // gives WAIT_FAILED.
  if (sim::wait_process(handle, milliseconds, &ended)) return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  auto e = sim::find_handle_as<sim::EventObject>(handle);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return e->wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node_number) {
  auto io = sim::find_handle_as<sim::IoHandle>(file);
  if (!io) return fail(ERROR_INVALID_HANDLE);
  *node_number = static_cast<USHORT>(io->numa_node());
  return TRUE;
}

}  // namespace plat
