// The service control manager's platform calls: the service database through
// SC_HANDLEs, and the dispatcher side through ServiceControlManager.
#include <cerrno>
#include <optional>
#include <string>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/handle_table.h"
#include "platform/sim/services/last_error.h"
#include "platform/sim/services/service_control_manager.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/services/service_status_file.h"
#include "platform/sim/wide_text.h"
#include "platform/win32_service.h"

namespace plat {
namespace {

// What one SC_HANDLE stands for. A service is held by name, not by record, so each call on it goes
// to the database again and notices a removal made after the handle was opened.
struct ScObject {
  bool manager;
  DWORD access;
  std::string service_name;  // services only
};

// Every SC_HANDLE handed out and not yet closed.
struct ScHandles {
  AnnotatedMutex mutex;
  sim::HandleTable<ScObject> open DRAVO_GUARDED_BY(mutex){0x5C0010};
};

ScHandles& handles() {
  static ScHandles h;
  return h;
}

SC_HANDLE make_handle(ScObject object) {
  AnnotatedLock lock(handles().mutex);
  return handles().open.add<SC_HANDLE>(std::move(object));
}

// The object of an open handle of the wanted kind (ERROR_INVALID_HANDLE otherwise).
std::optional<ScObject> lookup(SC_HANDLE handle, bool manager) {
  AnnotatedLock lock(handles().mutex);
  const ScObject* o = handles().open.find(handle);
  // A manager handle given where a service is wanted counts as invalid, and the other way round.
  if (!o || o->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // Returns a copy, because once the lock is released another thread may close the handle and
  // remove the table's object.
  return *o;
}

bool has_access(const ScObject& o, DWORD needed) {
  // Every needed bit must be present, not just one: with access 0x5, needed 0x4 passes (0x5 & 0x4
  // is 0x4), while needed 0x6 fails (0x5 & 0x6 is 0x4).
  if ((o.access & needed) == needed) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

sim::ServiceControlManager& scm() { return sim::ServiceControlManager::instance(); }

// The database's errno-style result as the error of a call on an open service.
DWORD service_error(int rc) {
  // The service existed when its handle was opened, so a missing record means it was deleted
  // since. With two handles on one service, DeleteService succeeds through the first; through the
  // second it gets -ENOENT, reported as ERROR_SERVICE_MARKED_FOR_DELETE.
  return rc == -ENOENT ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_GEN_FAILURE;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access) {
  // An injected error wins over the argument checks below.
  if (const DWORD error = scm().injected_failure(sim::ScmCall::OpenManager))
    return sim::fail_with<SC_HANDLE>(error, nullptr);
  if (machine_name && *machine_name) return sim::fail_with<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  if (database_name && !sim::equal_ignoring_case(sim::to_utf8(database_name), "ServicesActive"))
    return sim::fail_with<SC_HANDLE>(ERROR_DATABASE_DOES_NOT_EXIST, nullptr);
  return make_handle({true, desired_access, {}});
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) {
  if (!lookup(manager, true)) return nullptr;
  if (!service_name || !*service_name) return sim::fail_with<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  sim::ServiceRecord record;
  // Any lookup failure is reported as a service that does not exist, including the -EIO of a
  // record that cannot be parsed.
  if (sim::find_service(sim::to_utf8(service_name), record) < 0)
    return sim::fail_with<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  // Keeps the name from the record, as installed, rather than the caller's spelling.
  return make_handle({false, desired_access, record.name});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR service_name, LPCWSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCWSTR binary_path_name, LPCWSTR /*load_order_group*/,
                         DWORD* tag_id, LPCWSTR /*dependencies*/, LPCWSTR service_start_name,
                         LPCWSTR /*password*/) {
  const std::optional<ScObject> m = lookup(manager, true);
  if (!m || !has_access(*m, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!service_name || !*service_name) return sim::fail_with<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  // Equality rather than a bit test, so a type combined with further flags is refused as well.
  const bool known_type =
      service_type == SERVICE_WIN32_OWN_PROCESS || service_type == SERVICE_WIN32_SHARE_PROCESS;
  // DWORD is unsigned, so the upper bound alone limits start_type to 0 through SERVICE_DISABLED. A
  // tag_id pointer is refused, as no tag is assigned here.
  if (!known_type || start_type > SERVICE_DISABLED || !binary_path_name || !*binary_path_name ||
      tag_id)
    return sim::fail_with<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  sim::ServiceRecord record;
  record.name = sim::to_utf8(service_name);
  record.display_name = display_name ? sim::to_utf8(display_name) : record.name;
  record.service_type = service_type;
  record.start_type = start_type;
  record.error_control = error_control;
  record.binary_path = sim::to_utf8(binary_path_name);
  record.start_name = sim::to_utf8(sim::wide_view(service_start_name));
  // No lookup comes first: add_service itself decides whether the name is free, so two callers
  // creating the same service cannot both succeed.
  const int rc = sim::add_service(record);
  if (rc == -EEXIST) return sim::fail_with<SC_HANDLE>(ERROR_SERVICE_EXISTS, nullptr);
  if (rc < 0) return sim::fail_with<SC_HANDLE>(ERROR_GEN_FAILURE, nullptr);
  return make_handle({false, desired_access, record.name});
}

BOOL DeleteService(SC_HANDLE service) {
  const std::optional<ScObject> s = lookup(service, false);
  if (!s || !has_access(*s, DELETE)) return FALSE;
  // Removes the record at once. Handles to the service stay in the table, and their next use of
  // the database fails through service_error.
  const int rc = sim::remove_service(s->service_name);
  return sim::result_of(rc < 0 ? service_error(rc) : NO_ERROR);
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  if (const DWORD error = scm().injected_failure(sim::ScmCall::ChangeConfig))
    return sim::fail_with<BOOL>(error, FALSE);
  const std::optional<ScObject> s = lookup(service, false);
  if (!s || !has_access(*s, SERVICE_CHANGE_CONFIG)) return FALSE;
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO) return sim::fail_with<BOOL>(ERROR_INVALID_LEVEL, FALSE);
  if (!info) return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  sim::ServiceRecord record;
  // update_service writes the whole record, so it is read first and the other fields go back
  // unchanged.
  if (const int rc = sim::find_service(s->service_name, record); rc < 0)
    return sim::fail_with<BOOL>(service_error(rc), FALSE);
  record.preshutdown_timeout_ms = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
  const int rc = sim::update_service(record);
  return sim::result_of(rc < 0 ? service_error(rc) : NO_ERROR);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  const std::optional<ScObject> s = lookup(service, false);
  if (!s || !has_access(*s, SERVICE_QUERY_STATUS)) return FALSE;
  if (!status) return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  // The service type comes from the database and the state from the status file that set_status
  // writes. The remaining five fields are returned as 0, so accepted controls and exit codes
  // cannot be learned here.
  sim::ServiceRecord record;
  if (const int rc = sim::find_service(s->service_name, record); rc < 0)
    return sim::fail_with<BOOL>(service_error(rc), FALSE);
  *status = SERVICE_STATUS{record.service_type, sim::read_service_state(record.name), 0, 0, 0, 0, 0};
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  AnnotatedLock lock(handles().mutex);
  // Manager and service handles share one table, so the kind is not checked.
  return sim::result_of(handles().open.remove(handle) ? NO_ERROR : ERROR_INVALID_HANDLE);
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* service_table) {
  // Once the service has been started, blocks the calling thread until its main function has
  // returned.
  return sim::result_of(scm().run_dispatcher(service_table));
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  SERVICE_STATUS_HANDLE handle = nullptr;
  const DWORD error = scm().register_handler(sim::wide_view(service_name), handler, context, &handle);
  return error ? sim::fail_with<SERVICE_STATUS_HANDLE>(error, nullptr) : handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, SERVICE_STATUS* status) {
  // Checked here because set_status takes a reference.
  if (!status) return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  return sim::result_of(scm().set_status(status_handle, *status));
}

}  // namespace plat
