/*
 * Keeps each installed service as a YAML file of its own and returns 0 or a negative errno value.
 * Lookups parse the file into a ServiceRecord; adding and updating write a record out whole.
 * Nothing is cached, so each call works on the file's present state.
 */
#include "platform/sim/services/service_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "platform/sim/services/state_files.h"
#include "platform/sim/wide_text.h"

namespace sim {
namespace {

// Lower-casing makes names match without regard to case: "MySvc" and "MYSVC" both lead to
// mysvc.yaml.
std::filesystem::path record_file(std::string_view name) {
  return state_dir("scm") / (ascii_lower(name) + ".yaml");
}

// The keys must stay the same as those from_yaml reads.
std::string to_yaml(const ServiceRecord& r) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << r.name << YAML::Key
      << "display_name" << YAML::Value << r.display_name << YAML::Key << "service_type"
      << YAML::Value << r.service_type << YAML::Key << "start_type" << YAML::Value << r.start_type
      << YAML::Key << "error_control" << YAML::Value << r.error_control << YAML::Key
      << "binary_path" << YAML::Value << r.binary_path << YAML::Key << "start_name" << YAML::Value
      << r.start_name << YAML::Key << "preshutdown_timeout_ms" << YAML::Value
      << r.preshutdown_timeout_ms << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// A missing key takes the fallback instead of failing. The timeout's 180000 ms, three minutes,
// repeats the default in ServiceRecord.
ServiceRecord from_yaml(const YAML::Node& n) {
  ServiceRecord r;
  r.name = n["name"].as<std::string>("");
  r.display_name = n["display_name"].as<std::string>("");
  r.service_type = n["service_type"].as<plat::DWORD>(0);
  r.start_type = n["start_type"].as<plat::DWORD>(0);
  r.error_control = n["error_control"].as<plat::DWORD>(0);
  r.binary_path = n["binary_path"].as<std::string>("");
  r.start_name = n["start_name"].as<std::string>("");
  r.preshutdown_timeout_ms = n["preshutdown_timeout_ms"].as<plat::DWORD>(180000);
  return r;
}

}  // namespace

int find_service(std::string_view name, ServiceRecord& record) {
  std::string text;
  if (const int rc = read_file(record_file(name), text); rc < 0) return rc;
  // The record is assigned only after parsing succeeds, so a failure leaves the caller's
  // unchanged. -EIO tells a damaged file from an absent one.
  try {
    record = from_yaml(YAML::Load(text));
  } catch (const YAML::Exception&) {
    return -EIO;
  }
  return 0;
}

int add_service(const ServiceRecord& record) {
  // The exclusive create decides between two installers racing for one name.
  const std::filesystem::path file = record_file(record.name);
  // Claims the name with an empty file, which is then replaced by the full record.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  ::close(fd);
  return replace_file(file, to_yaml(record));
}

int update_service(const ServiceRecord& record) {
  const std::filesystem::path file = record_file(record.name);
  // Without a file the service has been removed, and the caller learns that instead of writing.
  if (!std::filesystem::exists(file)) return -ENOENT;
  return replace_file(file, to_yaml(record));
}

int remove_service(std::string_view name) {
  return ::unlink(record_file(name).c_str()) == 0 ? 0 : -errno;
}

}  // namespace sim
