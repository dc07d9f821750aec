// Files of the machine's drives, child processes, version resources, CPUID,
// text conversion and PCI configuration space.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "machine_fixture.h"
#include "platform/cpu.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sim/machine/host_files.h"
#include "platform/sim/wide_text.h"
#include "platform/win32_environment.h"
#include "platform/win32_perf_counter.h"
#include "platform/win32_shell.h"
#include "platform/win32_sleep.h"
#include "platform/win32_text.h"
#include "platform/win32_version.h"
#include "platform/win32_crypt.h"
#include "platform/win32_files.h"
#include "platform/win32_security.h"

namespace sim::testing {
namespace {

using namespace plat;

// Calls the platform functions as a Windows program would and checks the results from the other
// side: files through host streams under root_, PCI registers against the controllers'
// configuration, commands through the machine's log. Failures are provoked either by real
// conditions, such as a missing folder, or by arming a named fault for the nth call. GetLastError
// is read before another call can change it. Some tests change process-wide state, such as
// environment variables or standard handles, and set it again before they end.
class SystemCalls : public MachineTest {
 protected:
  // Opens for writing with no sharing; the caller closes the handle.
  HANDLE create(const std::string& path, DWORD disposition, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, attributes, nullptr);
  }
};

TEST_F(SystemCalls, FilesLiveUnderTheRootFolder) {
  char folder[MAX_PATH] = "";
  // The folder comes back as a Windows path. Its drive letter becomes the first folder under
  // root_, so C:\Program Files is root_/C/Program Files on the host.
  SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE);
  const std::string path = std::string(folder) + "\\Ostrevo\\conf\\dravo.conf";
  EXPECT_EQ(create(path, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);  // no folder is created
  std::filesystem::create_directories(root_ / "C" / "Program Files" / "Ostrevo" / "conf");
  HANDLE h = create(path, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &done, nullptr));
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  // Reads the file back through the host's own stream, which shows that the bytes reached the
  // mapped place and not just the simulated handle.
  std::ifstream in(root_ / "C" / "Program Files" / "Ostrevo" / "conf" / "dravo.conf");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(GetFileAttributesA(path.c_str()), FILE_ATTRIBUTE_NORMAL);
  // The two errors tell apart what is missing: here the parent folder does not exist, while in the
  // next query it does and only the last name is absent.
  EXPECT_EQ(GetFileAttributesA("C:\\nothing\\here"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A descriptor for Administrators and SYSTEM alone makes a created file 0600;
// any other account in it, or no descriptor, leaves 0644.
TEST_F(SystemCalls, AnAdministratorsOnlyDescriptorMakesAPrivateFile) {
  // A null sddl means the file is created with no security attributes at all.
  struct Case {
    const char16_t* sddl;
    std::filesystem::perms mode;
  };
  using std::filesystem::perms;
  const perms owner = perms::owner_read | perms::owner_write;
  const perms shared = owner | perms::group_read | perms::others_read;
  // BA is the Administrators group, SY is SYSTEM and WD is everyone. The third descriptor gives
  // everyone read access only (FR), and that is already enough for the shared mode.
  const Case cases[] = {
      {u"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", owner},
      {u"D:(A;;FA;;;SY)", owner},
      {u"D:P(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)", shared},
      {nullptr, shared},
  };
  std::filesystem::create_directories(root_ / "C");
  int n = 0;
  for (const Case& c : cases) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    if (c.sddl) {
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
          c.sddl, SDDL_REVISION_1, &security.lpSecurityDescriptor, nullptr));
    }
    // Each case needs a fresh name, because CREATE_NEW refuses a file that exists.
    const std::string path = "C:\\file" + std::to_string(n++);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, c.sddl ? &security : nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The conversion allocates the descriptor and the caller frees it. In the last case the
    // pointer is still null, which LocalFree accepts.
    LocalFree(security.lpSecurityDescriptor);
    EXPECT_EQ(std::filesystem::status(host_path(path)).permissions() & perms::all, c.mode)
        << path;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Refused in turn: a descriptor with an owner part, one with a deny entry, and one whose last
  // entry is not closed.
  for (const char16_t* bad : {u"O:BAD:(A;;FA;;;BA)", u"D:(D;;FA;;;WD)", u"D:(A;;FA;;;BA"})
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
}

TEST_F(SystemCalls, ReplacingAHiddenFileNeedsItsAttributes) {
  std::filesystem::create_directories(root_ / "C");
  const std::string path = "C:\\hidden.txt";
  CloseHandle(create(path, CREATE_ALWAYS));
  // Sets the attribute on the host file directly, so the later calls meet a file that is already
  // hidden.
  set_file_attributes(host_path(path), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(create(path, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Passing the file's present attributes satisfies the check. CREATE_ALWAYS then succeeds and
  // still sets ERROR_ALREADY_EXISTS to say that it replaced something.
  HANDLE h = create(path, CREATE_ALWAYS, GetFileAttributesA(path.c_str()));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(SystemCalls, FilePointerAndReadsOfAFile) {
  std::filesystem::create_directories(root_ / "C");
  HANDLE h = CreateFileA("C:\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  LONG high = 0;
  // Moving the pointer past the end is allowed; the one-byte write at 8192 then makes the file
  // 8193 bytes long.
  EXPECT_EQ(SetFilePointer(h, 8192, &high, FILE_BEGIN), 8192u);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "x", 1, &done, nullptr));
  EXPECT_EQ(std::filesystem::file_size(root_ / "C" / "f.bin"), 8193u);
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char buf[16384];
  // Asks for 16384 bytes and gets the 8193 there are: a short read is a success.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 8193u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));  // end of file: nothing, no error
  EXPECT_EQ(done, 0u);
  CloseHandle(h);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Reads a whole file as raw bytes, past the simulated calls; a file that cannot be opened gives an
// empty string.
std::string host_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(SystemCalls, MoveFileReplacesInOneStep) {
  std::filesystem::create_directories(root_ / "C" / "d");
  // An ASSERT in here leaves only the lambda, not the test.
  const auto write = [&](const char* path, const char* text) {
    HANDLE h = create(path, CREATE_ALWAYS);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &done, nullptr));
    CloseHandle(h);
  };
  write("C:\\d\\a.tmp", "new");
  write("C:\\d\\a", "old");
  const std::u16string from = to_utf16("C:\\d\\a.tmp"), to = to_utf16("C:\\d\\a");
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error, and both files stay for the
  // next attempts.
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A replacement that fails must leave the old target whole, which the host's view confirms
  // before the real move.
  machine().faults().fail_nth("MoveFileEx", 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(host_text(root_ / "C" / "d" / "a"), "old");
  ASSERT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(host_text(root_ / "C" / "d" / "a"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ / "C" / "d" / "a.tmp"));
  // The source went away with the successful move, so repeating it finds nothing to move.
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SystemCalls, HostFileKnobsFailReadsAndWritesOnly) {
  std::filesystem::create_directories(root_ / "C");
  HANDLE h = CreateFileA("C:\\k.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Armed only after the file is open. Each fault hits the first call of its kind and lets the
  // second through.
  machine().faults().fail_nth("file:WriteFile", 1, ERROR_IO_DEVICE);
  machine().faults().fail_nth("file:ReadFile", 1, ERROR_CRC);
  // Starts at a value other than 0, so the check below proves that the failed write cleared it.
  DWORD done = 7;
  EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_EQ(done, 0u);
  // The failed write must not move the file pointer: this one has to land at offset 0, where the
  // read below expects 'x'.
  EXPECT_TRUE(WriteFile(h, "x", 1, &done, nullptr));
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char c = 0;
  EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CRC);
  EXPECT_TRUE(ReadFile(h, &c, 1, &done, nullptr));
  EXPECT_EQ(c, 'x');
  CloseHandle(h);
}

TEST_F(SystemCalls, PerformanceCounterRunsAndCanFail) {
  LARGE_INTEGER frequency{}, first{}, second{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // Ten million ticks a second makes one tick 100 nanoseconds.
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  // Equality is allowed, as both readings can fall within one tick.
  EXPECT_LE(first.QuadPart, second.QuadPart);
  machine().faults().fail_nth("QueryPerformanceFrequency", 1, ERROR_NOT_SUPPORTED);
  machine().faults().fail_nth("QueryPerformanceCounter", 1, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(QueryPerformanceCounter(&first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The tests' machines (FreshRoot) hold every sleep to none; a machine without
// the limit sleeps the time asked.
TEST_F(SystemCalls, SleepLastsItsTimeOrTheMachinesLongest) {
  using Clock = std::chrono::steady_clock;
  ::setenv("DRAVO_SIM_LONGEST_SLEEP_MS", "20", 1);
  auto start = Clock::now();
  Sleep(60'000);
  const auto held = Clock::now() - start;
  // A minute was asked for and the limit is 20 ms. The wide upper bound leaves room for a slow
  // host yet still fails if the full minute is slept.
  EXPECT_GE(held, std::chrono::milliseconds(20));
  EXPECT_LT(held, std::chrono::seconds(30));
  ::unsetenv("DRAVO_SIM_LONGEST_SLEEP_MS");
  // With the variable unset the whole 50 ms must pass. The limit goes back to 0 afterwards,
  // because the environment outlives this test.
  start = Clock::now();
  Sleep(50);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  ::setenv("DRAVO_SIM_LONGEST_SLEEP_MS", "0", 1);
}

// Runs a command line and returns whether it started, with everything it wrote to standard output.
// The output is empty when it did not start.
std::pair<BOOL, std::string> run(const char* command_line) {
  // TRUE makes the pipe handles inheritable, which the child needs in order to write to its end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd, wr;
  EXPECT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  // CreateProcessA takes a writable command line, so the constant text is copied first.
  std::string line = command_line;
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // This process must give up its write end before reading; while it stayed open, the pipe would
  // not report its end and the read loop would hang.
  CloseHandle(wr);
  std::string out;
  char buf[65];
  DWORD n = 0;
  while (started && ReadFile(rd, buf, 64, &n, nullptr)) out.append(buf, n);
  if (started) {
    // The loop ends when the last writer is gone, reported as a broken pipe. Waiting for the child
    // comes only after the reading, since a child with more output than the pipe holds would block
    // and not exit.
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(rd);
  return {started, out};
}

TEST_F(SystemCalls, ChildProcessesWriteIntoAPipe) {
  // The quotes group two words into one argument and are removed; echo joins its arguments with a
  // single space.
  EXPECT_EQ(run("echo \"two words\" three"), (std::pair<BOOL, std::string>{TRUE, "two words three\n"}));
  EXPECT_EQ(run("true"), (std::pair<BOOL, std::string>{TRUE, ""}));
  const auto big = run("head -c 100000 /dev/zero");
  EXPECT_EQ(big.second.size(), 100000u);  // more than the pipe holds
  EXPECT_FALSE(run("no-such-program-here").first);
  // run closes both pipe ends after the failed start, so this also relies on a successful
  // CloseHandle leaving the last error alone.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SystemCalls, CommandInterpreterKnowsTheSystemTools) {
  EXPECT_EQ(plat::system("diskperf.exe -N >nul 2>&1"), 0);
  EXPECT_EQ(plat::system("taskkill /F /IM taskmgr* >nul 2>&1"), 0);
  // 9009 is the command interpreter's code for a command it does not know. The attempt is logged
  // all the same, hence three entries.
  EXPECT_EQ(plat::system("format c:"), 9009);
  const auto log = machine().command_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "diskperf.exe -N >nul 2>&1");
}

TEST_F(SystemCalls, Kernel32CarriesTheMachinesBuild) {
  const char16_t* kernel32 = u"C:\\Windows\\System32\\kernel32.dll";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(kernel32, &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(kernel32, handle, size, block.data()));
  // VerQueryValueW points info into block rather than filling a copy, so block must outlive its
  // use.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length));
  EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
  // The low half of the version packs the build into the upper 16 bits and the revision into the
  // lower: 26100.7 is 0x65F40007.
  EXPECT_EQ(info->dwProductVersionLS >> 16, 26100u);
  EXPECT_EQ(info->dwProductVersionLS & 0xFFFF, 7u);
  // Another file name has no version resource, which shows as a size of 0.
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Windows\\notepad.exe", &handle), 0u);
}

TEST_F(SystemCalls, CpuidBrandString) {
  char brand[49] = {};
  int regs[4];
  // Leaf 0x80000000 returns the highest extended leaf in EAX; the brand string needs those up to
  // 0x80000004.
  __cpuid(regs, static_cast<int>(0x80000000));
  ASSERT_GE(static_cast<unsigned>(regs[0]), 0x80000004u);
  // Each of the three leaves gives 16 characters in its four registers, so leaf 0x80000003 fills
  // bytes 16 to 31. The 49th byte of brand keeps the terminator.
  for (int i = 0; i < 3; ++i) {
    __cpuid(regs, static_cast<int>(0x80000002 + i));
    std::memcpy(brand + 16 * i, regs, 16);
  }
  EXPECT_STREQ(brand, "Test CPU Xeon(R) Gold 6348 @ 2.60GHz");
}

TEST_F(SystemCalls, TextConversionsRoundTrip) {
  const char* text = "Dr\xC3\xA4vo \xF0\x9F\x92\xBE";
  const int wide_len = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  ASSERT_EQ(wide_len, 9);  // 6 + a surrogate pair + the terminator
  std::u16string wide(wide_len, u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), wide_len), wide_len);
  // A source length of -1 includes the terminator in the count: 11 bytes of text plus the zero
  // make 12. That is why the comparison below uses c_str() rather than the whole string.
  std::string back(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, back.data(), static_cast<int>(back.size()), nullptr, nullptr);
  EXPECT_STREQ(back.c_str(), text);
}

TEST_F(SystemCalls, SystemTextsOfErrorNumbers) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char text[256];
  // The count leaves out the terminator: 17 characters and the line break make 19.
  ASSERT_EQ(FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, text, sizeof text, nullptr), 19u);
  EXPECT_STREQ(text, "Access is denied.\r\n");
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, 0x7777, 0, text, sizeof text, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // Nineteen bytes hold the text but not its terminating zero, so the call fails rather than
  // cutting it short.
  EXPECT_EQ(FormatMessageA(kFlags, nullptr, ERROR_ACCESS_DENIED, 0, text, 19, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Walks a standard capability list the way a driver does.
std::uint32_t find_capability(PciBus& bus, std::uint64_t loc, std::uint8_t id) {
  // Bit 4 of the status register says whether the function has a capability list at all.
  if (!(bus.read(loc, 0x06, 2) & 0x10)) return 0xFFFFFFFF;
  // The list starts at the pointer in 0x34, and each entry has its id in byte 0 and the next
  // offset in byte 1. The two low bits are reserved and masked off; an offset of 0 ends the walk.
  for (std::uint32_t at = bus.read(loc, 0x34, 1) & ~3u; at > 3; at = bus.read(loc, at + 1, 1) & ~3u)
    if (bus.read(loc, at, 1) == id) return at;
  return 0xFFFFFFFF;
}

std::uint32_t find_ext_capability(PciBus& bus, std::uint64_t loc, std::uint16_t id) {
  // Extended capabilities begin at 0x100. The low 16 bits of a header are the id and the top 12
  // the next offset: 0x14810001 is id 1 with the next entry at 0x148. A next offset of 0 ends the
  // loop.
  for (std::uint32_t at = 0x100; at >= 0x100;) {
    const std::uint32_t header = bus.read(loc, at, 4);
    if (header == 0 || header == 0xFFFFFFFF) break;
    if ((header & 0xFFFF) == id) return at;
    at = (header >> 20) & ~3u;
  }
  return 0xFFFFFFFF;
}

TEST_F(SystemCalls, PciConfigurationOfControllersAndTheirSlots) {
  PciBus& bus = machine().pci();
  const NvmeControllerConfig& with_npem = machine().controller("nvme0")->config();
  const NvmeControllerConfig& without = machine().controller("nvme1")->config();
  const std::uint64_t ctrl = with_npem.pci.packed();
  EXPECT_EQ(bus.read(ctrl, 0, 2), with_npem.vendor_id);
  // The class code occupies bytes 0x09 to 0x0B, so the fourth byte read is masked off. 0x010802 is
  // mass storage, non-volatile memory, NVMe.
  EXPECT_EQ(bus.read(ctrl, 0x09, 4) & 0xFFFFFF, 0x010802u);
  // A 64-bit BAR spans two registers; the low four bits of the first are flags, not address.
  const std::uint64_t bar = (bus.read(ctrl, 0x10, 4) & ~0xFu) | (std::uint64_t{bus.read(ctrl, 0x14, 4)} << 32);
  EXPECT_EQ(bar, machine().controller("nvme0")->bar0());
  EXPECT_NE(find_capability(bus, ctrl, pci::kCapExpress), 0xFFFFFFFFu);

  const std::uint64_t port = with_npem.port.packed();
  const std::uint32_t express = find_capability(bus, port, pci::kCapExpress);
  ASSERT_NE(express, 0xFFFFFFFFu);
  EXPECT_EQ(bus.read(port, express + 0x14, 4) >> 19, with_npem.slot);  // physical slot number
  // The attention indicator is the two-bit field at bits 7:6 of Slot Control, where 01 means on,
  // hence 0x40.
  ASSERT_TRUE(bus.write(port, express + 0x18, 1, 0x40));  // attention indicator on
  EXPECT_EQ(bus.read(port, express + 0x18, 1), 0x40u);
  const std::uint32_t npem = find_ext_capability(bus, port, pci::kExtCapNpem);
  ASSERT_NE(npem, 0xFFFFFFFFu);
  // Bit 0 of the capability register at offset 4 is NPEM Capable; the control register follows at
  // offset 8.
  EXPECT_EQ(bus.read(port, npem + 4, 1) & 1, 1u);
  ASSERT_TRUE(bus.write(port, npem + 8, 1, 0x05));
  EXPECT_EQ(bus.read(port, npem + 8, 1), 0x05u);
  EXPECT_EQ(find_ext_capability(bus, without.port.packed(), pci::kExtCapNpem), 0xFFFFFFFFu);
  EXPECT_EQ(without.port.text(), "0001:30:00.0");

  // Reads that nothing answers give all ones at the width asked for: 0xFFFFFFFF for four bytes,
  // 0xFF for one.
  EXPECT_EQ(bus.read(PciLocation{0, 0x99, 0, 0}.packed(), 0, 4), 0xFFFFFFFFu);  // nothing there
  EXPECT_EQ(bus.read(PciLocation{0, 0xFF, 0x1E, 3}.packed(), 0x94, 1), 0xFFu);  // no die register
  EXPECT_FALSE(bus.write(PciLocation{0, 0x99, 0, 0}.packed(), 0, 4, 0));
}

TEST_F(SystemCalls, FolderListingInCaseBlindNameOrder) {
  const std::filesystem::path folder = host_path(R"(C:\list)");
  std::filesystem::create_directories(folder / "beta");
  // Each stream is a temporary, closed at the end of the statement, so the files are complete
  // before the listing begins.
  for (const char* name : {"Gamma.yaml", "alpha.yaml", "Beta.yaml"}) std::ofstream(folder / name) << "x";
  WIN32_FIND_DATAA entry;
  const HANDLE find = FindFirstFileA(R"(C:\list\*)", &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  std::vector<bool> folders;
  // FindFirstFileA has already filled the first entry, so it is stored before the next is asked
  // for.
  do {
    names.emplace_back(entry.cFileName);
    folders.push_back(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  } while (FindNextFileA(find, &entry));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  // Plain byte order would put Beta.yaml and Gamma.yaml ahead of alpha.yaml. With case ignored,
  // beta comes before Beta.yaml as the shorter of two names that begin alike.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "alpha.yaml", "beta", "Beta.yaml", "Gamma.yaml"}));
  EXPECT_EQ(folders, (std::vector<bool>{true, true, false, true, false, false}));
  EXPECT_EQ(FindFirstFileA(R"(C:\nowhere\*)", &entry), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Three files end in .yaml, yet this pattern is refused; the listing above used a bare star.
  EXPECT_EQ(FindFirstFileA(R"(C:\list\*.yaml)", &entry), INVALID_HANDLE_VALUE);
}

TEST_F(SystemCalls, SlotPortsWithoutNpemOrIndicators) {
  std::string error;
  // Replaces the whole machine, so the bus and the controllers are fetched only after this
  // succeeds.
  ASSERT_EQ(Machine::reset(R"(
nvme:
  defaults: {size: 64MiB, io_queues: 8, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: a, pci: "0000:21:00.0", slot: 7, serial: "A", npem_capable: false}
    - {id: b, pci: "0000:23:00.0", slot: 8, serial: "B", npem: false, indicators: false}
    - {id: c, pci: "10000:41:00.0", slot: 9, serial: "C"}
)", &error), 0) << error;
  PciBus& bus = machine().pci();
  const std::uint64_t a = machine().controller("a")->config().port.packed();
  const std::uint64_t b = machine().controller("b")->config().port.packed();
  const std::uint64_t c = machine().controller("c")->config().port.packed();
  const std::uint32_t npem = find_ext_capability(bus, a, pci::kExtCapNpem);
  ASSERT_NE(npem, 0xFFFFFFFFu);
  // Controller a still has the capability structure, with its capability register all zero;
  // finding the structure does not mean NPEM can be used.
  EXPECT_EQ(bus.read(a, npem + 4, 4), 0u);  // present, not Capable
  const std::uint32_t express = find_capability(bus, b, pci::kCapExpress);
  // Bits 3 and 4 of Slot Capabilities say that an attention and a power indicator are present.
  EXPECT_EQ(bus.read(b, express + 0x14, 4) & 0x18, 0u);  // no indicators
  // The port sits on the bus just below the controller's, 40 for 41, and the five-digit domain
  // must survive in the text.
  EXPECT_EQ(machine().controller("c")->config().port.text(), "10000:40:00.0");
  const pci::SlotLeds leds = pci::read_slot_leds(bus, c);
  EXPECT_EQ(leds.slot_number, 9u);
  EXPECT_STREQ(leds.power, "off");
  // A control register that reads 0 differs from having none: c holds a value of 0, while b,
  // configured without NPEM, holds no value.
  EXPECT_EQ(leds.npem_control, std::optional<std::uint8_t>(0));
  EXPECT_FALSE(pci::read_slot_leds(bus, b).npem_control);
}

TEST_F(SystemCalls, EnvironmentVariablesAndTheProgramFolderDefault) {
  char value[32] = "";
  ::unsetenv("ProgramFiles");
  // With the variable unset the default is given. The result is the length without the zero, 16
  // for this path.
  EXPECT_EQ(GetEnvironmentVariableA("ProgramFiles", value, sizeof value), 16u);
  EXPECT_STREQ(value, "C:\\Program Files");
  ::setenv("ProgramFiles", "D:\\Apps", 1);
  EXPECT_EQ(GetEnvironmentVariableA("ProgramFiles", value, sizeof value), 7u);
  EXPECT_STREQ(value, "D:\\Apps");
  // When the buffer is too small the result is the size needed with the zero, 8 for seven
  // characters, and the buffer keeps its earlier text.
  EXPECT_EQ(GetEnvironmentVariableA("ProgramFiles", value, 7), 8u);  // no room for the zero
  EXPECT_STREQ(value, "D:\\Apps");
  ::unsetenv("ProgramFiles");
  ::unsetenv("DRAVO_UNSET_VARIABLE");
  // Clears the last error, so the code checked below must come from this lookup.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetEnvironmentVariableA("DRAVO_UNSET_VARIABLE", value, sizeof value), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
TEST_F(SystemCalls, StandardHandlesAreRecordedPerSelector) {
  const HANDLE file = reinterpret_cast<HANDLE>(0x40);  // only recorded, never used
  // Saved so that the last step can put it back; the made-up handle must not stay behind as
  // standard output.
  const HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, file));
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), file);
  // Setting the output handle leaves the error handle as it was. Null means none is recorded,
  // whereas an unknown selector such as 7 gives INVALID_HANDLE_VALUE.
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), nullptr);
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetStdHandle(7, file));
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, before));
}

}  // namespace sim::testing
