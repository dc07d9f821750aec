/*
 * Reports versions and request counters. `version` asks the server over gRPC when it is running
 * and otherwise runs the server program itself, so it has an answer either way; `test` always
 * needs a connection. Both gather their values in a plain result struct, which OutputCommandResult
 * gets together with a print function, while to_json gives the JSON form.
 */
#include "client/internal/subcmd/version/version.h"

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/version/server_program.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/host_paths.h"

#ifndef DRAVOCTL_VERSION_TEXT
#error "DRAVOCTL_VERSION_TEXT: the build's version text"
#endif

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// The kernel driver version stays empty when the server is not running, since only the server's
// reply fills it.
struct VersionResult {
  std::string DravoCtlVersion, DravoServerVersion, DravoKernelDriverVersion;
};

void to_json(ordered_json& j, const VersionResult& r) {
  j = ordered_json{{"DravoCtlVersion", r.DravoCtlVersion},
                   {"DravoServerVersion", r.DravoServerVersion},
                   {"DravoKernelDriverVersion", r.DravoKernelDriverVersion}};
}

// The server program's "-v" output (kept whole in JSON) brings its own last line end.
void PrintVersionResult(cli::Command&, const VersionResult& r) {
  // Line ends are cut from a copy, so that the table gets no blank line while the result keeps the
  // text as it came.
  std::string server = r.DravoServerVersion;
  while (!server.empty() && (server.back() == '\n' || server.back() == '\r')) server.pop_back();
  // Labels are padded to 30 columns: "dravoctl version:" has 17 characters, so 13 spaces follow
  // and the values line up.
  std::printf("%-30s%s\n", "dravoctl version:", r.DravoCtlVersion.c_str());
  std::printf("%-30s%s\n", "dravo_server version:", server.c_str());
  std::printf("%-30s%s\n", "dravo kernel driver version:", r.DravoKernelDriverVersion.c_str());
}

// From the running server: Version, then ExtendedVersion.
MaybeError AskServer(cli::Command& cmd, VersionResult& r) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  // One deadline is taken for both calls, so the second has only the time the first left over.
  const api::Deadline deadline = api::CallDeadline();
  dvapi::VersionReply version;
  grpc::Status status =
      client.value->Version(api::CallContext(deadline).get(), dvapi::VersionRequest(), &version);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  dvapi::ExtendedVersionReply extended;
  status = client.value->ExtendedVersion(api::CallContext(deadline).get(),
                                         dvapi::ExtendedVersionRequest(), &extended);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  // The result is filled only after both calls have succeeded, so a failure in the second leaves
  // no half-filled answer.
  r.DravoServerVersion = version.product_line() + " " + version.server_version();
  r.DravoKernelDriverVersion = extended.kmod_version();
  return std::nullopt;
}

MaybeError RunVersion(cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  VersionResult r{DRAVOCTL_VERSION_TEXT, "", ""};
  // The two sources differ in form: the server's reply is joined from product line and version,
  // while the program's output is taken over as it stands, line ends included.
  if (dvutils::CheckDravoServer()) {
    if (MaybeError err = AskServer(cmd, r)) return err;
  } else {
    const Result<std::string> report = RunServerVersion(common::DravoServerBin());
    if (!report.ok()) return dvoutput::OutputFailure(cmd, *report.error);
    r.DravoServerVersion = report.value;
  }
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintVersionResult);
  return std::nullopt;
}

// All four fields have the same type, so the compiler will not notice a changed order; RunTest
// fills them by position.
struct TestResult {
  std::int32_t TotalGpuSubCnt = 0, InflightGpuSubCnt = 0, TotalCpuSubCnt = 0, InflightCpuSubCnt = 0;
};

void to_json(ordered_json& j, const TestResult& r) {
  j = ordered_json{{"TotalGpuSubCnt", r.TotalGpuSubCnt},
                   {"InflightGpuSubCnt", r.InflightGpuSubCnt},
                   {"TotalCpuSubCnt", r.TotalCpuSubCnt},
                   {"InflightCpuSubCnt", r.InflightCpuSubCnt}};
}

// Prints the totals first and then the requests in flight, whereas the JSON form groups by GPU and
// CPU.
void PrintTestResult(cli::Command&, const TestResult& r) {
  std::printf("%-30s%d\n", "total gpu request:", r.TotalGpuSubCnt);
  std::printf("%-30s%d\n", "total cpu request:", r.TotalCpuSubCnt);
  std::printf("%-30s%d\n", "inflight gpu request:", r.InflightGpuSubCnt);
  std::printf("%-30s%d\n", "inflight cpu request:", r.InflightCpuSubCnt);
}

MaybeError RunTest(cli::Command& cmd, const cli::Args&) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::TestReply reply;
  const grpc::Status status =
      client.value->Test(api::CallContext(api::CallDeadline()).get(), dvapi::TestRequest(), &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  const TestResult r{reply.total_gpu_request(), reply.inflight_gpu_request(),
                     reply.total_cpu_request(), reply.inflight_cpu_request()};
  dvoutput::OutputCommandResult(cmd, std::nullopt, r, PrintTestResult);
  return std::nullopt;
}

}  // namespace

void AddVersionCommand(cli::Command& root) {
  auto version = std::make_unique<cli::Command>("version");
  version->short_help = "Display the version information of the Ostrevo™";
  version->long_help = version->short_help;
  // No pre-run check is set here, unlike for `test`: RunVersion looks for the server itself and
  // copes with its absence.
  version->run = RunVersion;
  root.AddCommand(std::move(version));
}

void AddTestCommand(cli::Command& root) {
  auto test = std::make_unique<cli::Command>("test");
  test->short_help = "Print the test information";
  test->long_help = test->short_help;
  // Marked hidden, though it is added to the root like any other verb.
  test->hidden = true;
  test->persistent_pre_run = dvutils::CommonCheck;
  test->run = RunTest;
  root.AddCommand(std::move(test));
}

}  // namespace dravoctl::subcmd
