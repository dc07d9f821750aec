// Linked into every program of the race stage's tree (make test-tsan): leaves
// out a data race only when each of its racing accesses was made by one of the
// libraries the system built without ThreadSanitizer (gRPC, abseil, protobuf,
// GoogleTest). Their own atomics are invisible to it, so two of their
// accesses that those order look unordered; an access of ours, even one made
// under a library's frames (a handler run on a gRPC thread), is always
// reported. A suppression pattern cannot say this: it matches any frame of any
// of a report's stacks.
//
// Who made an access is read from its stack, innermost frame first. Frames
// that stand for their caller are passed over: the sanitizer's runtime (its
// interceptors, such as malloc and memcpy), other uninstrumented modules, and
// code compiled into our programs from headers that touch only what their
// caller hands them (the C++ library, protobuf, GoogleTest) or that protoc
// generated for our schema. The first other frame decides: a library's module
// or gRPC's and abseil's own templates (its calls and queues, compiled into
// our programs) are the library; our own source is ours. So gRPC's template
// that fills a call's operations is the library's, and a generated setter
// that our handler calls is ours. Compiled without the sanitizer: it runs
// inside the runtime's report.
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" {
int __tsan_get_report_data(void *report, const char **description, int *count, int *stack_count,
                           int *mop_count, int *loc_count, int *mutex_count, int *thread_count,
                           int *unique_tid_count, void **sleep_trace, uintptr_t trace_size);
int __tsan_get_report_mop(void *report, uintptr_t idx, int *tid, void **addr, int *size, int *write,
                          int *atomic, void **trace, uintptr_t trace_size);
void __sanitizer_symbolize_pc(void *pc, const char *format, char *out, size_t out_size);
}

namespace __tsan {
struct ReportDesc;
bool OnReport(const ReportDesc *report, bool suppressed);
}  // namespace __tsan

namespace {

enum class Maker { kPassedOver, kLibrary, kOurs };

constexpr std::array<std::string_view, 8> kLibraryModules = {
    "libgrpc", "libgpr", "libupb", "libaddress_sorting", "libabsl_", "libprotobuf", "libgtest",
    "libgmock"};

bool StartsWithAny(std::string_view text, const auto &prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kLibraryHeaders = {
    "/usr/include/grpcpp/", "/usr/include/grpc/", "/usr/include/grpc++/", "/usr/include/absl/"};

// The maker of one frame of our module. gRPC's and abseil's templates are
// their own code, the calls and queues they run. A source that stands for its
// caller: unknown (uninstrumented code linked in, such as GoogleTest's
// archive), any other header (the C++ library; protobuf's and GoogleTest's,
// which touch what their caller hands them and lock nothing), or protoc's
// output for our schema.
Maker SourceMaker(std::string_view file) {
  if (StartsWithAny(file, kLibraryHeaders)) return Maker::kLibrary;
  if (file == "<null>" || file.starts_with("/usr/include/") || file.ends_with(".pb.cc") ||
      file.ends_with(".pb.h")) {
    return Maker::kPassedOver;
  }
  return Maker::kOurs;
}

// Our module's frames at one address, the inlined ones first.
Maker AddressMaker(void *pc) {
  std::array<char, 4096> files{};
  __sanitizer_symbolize_pc(pc, "%s", files.data(), files.size() - 1);
  for (const char *file = files.data(); *file != '\0'; file += std::strlen(file) + 1) {
    Maker maker = SourceMaker(file);
    if (maker != Maker::kPassedOver) return maker;
  }
  return Maker::kPassedOver;
}

Maker FrameMaker(void *pc, const void *runtime_base) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return Maker::kOurs;
  if (info.dli_fbase == runtime_base) return Maker::kPassedOver;
  const char *slash = std::strrchr(info.dli_fname, '/');
  if (StartsWithAny(slash != nullptr ? slash + 1 : info.dli_fname, kLibraryModules)) {
    return Maker::kLibrary;
  }
  return AddressMaker(pc);
}

bool AccessMadeByLibrary(void *report, int mop, const void *runtime_base) {
  std::array<void *, 64> trace{};
  int tid = 0, size = 0, write = 0, atomic = 0;
  void *addr = nullptr;
  if (__tsan_get_report_mop(report, mop, &tid, &addr, &size, &write, &atomic, trace.data(),
                            trace.size()) == 0) {
    return false;
  }
  for (size_t frame = 0; frame < trace.size() && trace[frame] != nullptr; ++frame) {
    // Below the first frame each is a return address: the call lies before it.
    void *pc = static_cast<char *>(trace[frame]) - (frame == 0 ? 0 : 1);
    Maker maker = FrameMaker(pc, runtime_base);
    if (maker != Maker::kPassedOver) return maker == Maker::kLibrary;
  }
  return false;
}

bool RaceBetweenLibraries(void *report) {
  const char *description = nullptr;
  int count = 0, stacks = 0, mops = 0, locations = 0, mutexes = 0, threads = 0, tids = 0;
  void *sleep_trace = nullptr;
  if (__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locations, &mutexes,
                             &threads, &tids, &sleep_trace, 1) == 0 ||
      description == nullptr || !std::string_view(description).starts_with("data-race") ||
      mops == 0) {
    return false;
  }
  Dl_info runtime{};
  if (dladdr(reinterpret_cast<void *>(&__tsan_get_report_mop), &runtime) == 0) return false;
  for (int mop = 0; mop < mops; ++mop) {
    if (!AccessMadeByLibrary(report, mop, runtime.dli_fbase)) return false;
  }
  return true;
}

}  // namespace

bool __tsan::OnReport(const ReportDesc *report, bool suppressed) {
  return suppressed || RaceBetweenLibraries(const_cast<ReportDesc *>(report));
}
