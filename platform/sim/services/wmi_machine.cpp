/*
 * Keeps a table of three identity classes with their properties and faults, and answers lookups on
 * it under one mutex. The table is filled from the machine file: the fixed keys of the system
 * section go in first, then wmi_properties, which can override them. Setters edit an entry in
 * place and silently ignore a class outside the table; a reset throws the edits away by rebuilding
 * from the file. Step failures are kept apart in failures_, which is used here without taking the
 * mutex.
 */
#include "platform/sim/services/wmi_machine.h"

#include <yaml-cpp/yaml.h>

#include "platform/sim/machine_file.h"
#include "platform/win32_wmi.h"
#include "platform/sim/wide_text.h"

namespace sim {
namespace {

constexpr const char* kIdentityClasses[] = {"Win32_ComputerSystem", "Win32_ComputerSystemProduct",
                                            "Win32_BIOS"};

struct IdentityKey {
  const char* key;  // in the machine file's system section
  const char* class_name;
  const char* property;
};
constexpr IdentityKey kIdentityKeys[] = {
    {"manufacturer", "Win32_ComputerSystem", "Manufacturer"},
    {"model", "Win32_ComputerSystem", "Model"},
    {"product", "Win32_ComputerSystemProduct", "Name"},
    {"product_version", "Win32_ComputerSystemProduct", "Version"},
    {"bios_version", "Win32_BIOS", "SMBIOSBIOSVersion"},
};

// Matches names without regard to case and overwrites in place, so the property keeps its position
// and first spelling. A wmi_properties entry "model" thus replaces the value of "Model" instead of
// adding a second property.
void put(WmiProperties& properties, std::string_view name, std::string value) {
  for (auto& [n, v] : properties) {
    if (equal_ignoring_case(n, name)) {
      v = std::move(value);
      return;
    }
  }
  properties.emplace_back(std::string(name), std::move(value));
}

// Failure codes have the top bit set, so a value such as 0x80041010 is read as unsigned and then
// cast to the negative HRESULT. Text that is neither no_instance nor a number makes yaml-cpp
// throw.
WmiClassFault parse_fault(const YAML::Node& node) {
  WmiClassFault fault;
  if (node.as<std::string>("") == "no_instance") fault.no_instance = true;
  else fault.query_error = static_cast<plat::HRESULT>(node.as<std::uint32_t>());
  return fault;
}

}  // namespace

Wmi& Wmi::instance() {
  static Wmi wmi;
  return wmi;
}

// Runs without the mutex: no other thread can reach the object until the static in instance() is
// fully built.
Wmi::Wmi() { load_machine_file(); }

void Wmi::load_machine_file() {
  classes_.clear();
  for (const char* name : kIdentityClasses) classes_.push_back({name, {}, {}});
  const YAML::Node system = machine_file()["system"];
  // The result of find is used unchecked because the classes named in kIdentityKeys are all in
  // kIdentityClasses, added just above. A key for a further class needs that class listed there
  // too.
  for (const IdentityKey& k : kIdentityKeys)
    if (system[k.key]) put(find(k.class_name)->properties, k.property, system[k.key].as<std::string>());
  for (const auto& cls : system["wmi_properties"])
    if (IdentityClass* c = find(cls.first.as<std::string>()))
      for (const auto& p : cls.second) put(c->properties, p.first.as<std::string>(), p.second.as<std::string>());
  for (const auto& cls : system["wmi_faults"])
    if (IdentityClass* c = find(cls.first.as<std::string>())) c->fault = parse_fault(cls.second);
}

Wmi::IdentityClass* Wmi::find(std::string_view class_name) {
  for (IdentityClass& c : classes_)
    if (equal_ignoring_case(c.name, class_name)) return &c;
  return nullptr;
}

const Wmi::IdentityClass* Wmi::find(std::string_view class_name) const {
  return const_cast<Wmi*>(this)->find(class_name);
}

void Wmi::fail(WmiStep step, plat::HRESULT hr) { failures_.set(step, hr); }

plat::HRESULT Wmi::failure(WmiStep step) const { return failures_.get(step); }

void Wmi::set_property(std::string_view class_name, std::string_view property, std::string value) {
  AnnotatedLock lock(mutex_);
  if (IdentityClass* c = find(class_name)) put(c->properties, property, std::move(value));
}

void Wmi::set_class_fault(std::string_view class_name, WmiClassFault fault) {
  AnnotatedLock lock(mutex_);
  if (IdentityClass* c = find(class_name)) c->fault = fault;
}

void Wmi::reset() {
  failures_.clear();
  AnnotatedLock lock(mutex_);
  load_machine_file();
}

// The checks run in order: unknown class, query error, then no_instance, so a query error wins
// when both faults are set. On failure the caller's vector is left as it was. Properties are
// copied out, so the result stays valid after the lock is released.
plat::HRESULT Wmi::identity_instances(std::string_view class_name,
                                      std::vector<WmiProperties>& instances) const {
  AnnotatedLock lock(mutex_);
  const IdentityClass* c = find(class_name);
  if (!c) return plat::WBEM_E_INVALID_CLASS;
  if (c->fault.query_error) return c->fault.query_error;
  instances.clear();
  if (!c->fault.no_instance) instances.push_back(c->properties);
  return plat::S_OK;
}

// Ignores the class's faults: the definition of a class can still be read while queries for its
// instances fail or return nothing.
bool Wmi::identity_class(std::string_view class_name, std::vector<std::string>& properties) const {
  AnnotatedLock lock(mutex_);
  const IdentityClass* c = find(class_name);
  if (!c) return false;
  properties.clear();
  for (const auto& [name, value] : c->properties) properties.push_back(name);
  return true;
}

}  // namespace sim
