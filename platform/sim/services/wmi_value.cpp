/*
 * Converts between WmiValue and VARIANT, guided by the CIM type of the property. Outgoing values
 * get the VARIANT form that belongs to the type, with strings and arrays newly allocated for the
 * caller. Incoming ones are checked against the type, with integers widened to 64 bits first and
 * then tested for range. Null is handled before the type is looked at, so it passes for every
 * type.
 */
#include "platform/sim/services/wmi_value.h"

#include <cstring>
#include <limits>
#include <optional>

namespace sim {
namespace {

constexpr plat::CIMTYPE kByteArray = plat::CIM_UINT8 | plat::CIM_FLAG_ARRAY;

std::optional<std::int64_t> integer_of(const plat::VARIANT& v) {
  switch (v.vt) {
    case plat::VT_UI1: return v.bVal;
    case plat::VT_I2: return v.iVal;
    case plat::VT_UI2: return v.uiVal;
    case plat::VT_I4: return v.lVal;
    case plat::VT_UI4: return v.ulVal;
    case plat::VT_I8: return v.llVal;
    default: return std::nullopt;
  }
}

// Compares in 64 bits, so nothing wraps: -1 from a VT_I4 is refused for CIM_UINT32, and 300 for
// CIM_UINT8. Types outside the three cases are refused whatever the number.
bool fits(std::int64_t n, plat::CIMTYPE type) {
  switch (type) {
    case plat::CIM_UINT8: return n >= 0 && n <= 0xFF;
    case plat::CIM_UINT32: return n >= 0 && n <= std::numeric_limits<std::uint32_t>::max();
    case plat::CIM_SINT32:
      return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    default: return false;
  }
}

}  // namespace

// The braces follow the field order of WmiValue, with the leading false marking the value as not
// null. Reordering the fields means changing these three lines.
WmiValue WmiValue::of_number(std::int64_t n) { return {false, n, {}, {}}; }
WmiValue WmiValue::of_text(std::u16string t) { return {false, 0, std::move(t), {}}; }
WmiValue WmiValue::of_bytes(std::vector<std::uint8_t> b) { return {false, 0, {}, std::move(b)}; }

// VariantInit frees nothing, so out must not own a string or array on entry.
plat::HRESULT to_variant(const WmiValue& value, plat::CIMTYPE type, plat::VARIANT* out) {
  plat::VariantInit(out);
  if (value.null) {
    out->vt = plat::VT_NULL;
    return plat::S_OK;
  }
  switch (type) {
    case plat::CIM_STRING:
      out->vt = plat::VT_BSTR;
      out->bstrVal = plat::SysAllocString(value.text.c_str());
      return out->bstrVal ? plat::S_OK : plat::WBEM_E_OUT_OF_MEMORY;
    case plat::CIM_UINT8:
      out->vt = plat::VT_UI1;
      out->bVal = static_cast<plat::BYTE>(value.number);
      return plat::S_OK;
    case plat::CIM_UINT32:
    case plat::CIM_SINT32:  // WMI hands both out as a 32-bit signed VARIANT
      out->vt = plat::VT_I4;
      // An unsigned 4294967295 comes out as -1.
      out->lVal = static_cast<plat::LONG>(value.number);
      return plat::S_OK;
    case kByteArray: {
      plat::SAFEARRAY* array =
          plat::SafeArrayCreateVector(plat::VT_UI1, 0, static_cast<plat::ULONG>(value.bytes.size()));
      if (!array) return plat::WBEM_E_OUT_OF_MEMORY;
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!value.bytes.empty()) std::memcpy(array->pvData, value.bytes.data(), value.bytes.size());
      out->vt = plat::VT_ARRAY | plat::VT_UI1;
      out->parray = array;
      return plat::S_OK;
    }
    default: return plat::WBEM_E_TYPE_MISMATCH;
  }
}

// On a type mismatch, value keeps what it held before.
plat::HRESULT from_variant(const plat::VARIANT* in, plat::CIMTYPE type, WmiValue& value) {
  if (!in || in->vt == plat::VT_NULL || in->vt == plat::VT_EMPTY) {
    value = WmiValue{};
    return plat::S_OK;
  }
  if (type == plat::CIM_STRING) {
    if (in->vt != plat::VT_BSTR) return plat::WBEM_E_TYPE_MISMATCH;
    // By COM convention a null BSTR means the empty string, not a null value.
    value = WmiValue::of_text(in->bstrVal ? in->bstrVal : u"");
    return plat::S_OK;
  }
  if (type == kByteArray) {
    // One dimension is required because the length is taken from rgsabound[0] alone.
    if (in->vt != (plat::VT_ARRAY | plat::VT_UI1) || !in->parray || in->parray->cDims != 1)
      return plat::WBEM_E_TYPE_MISMATCH;
    const auto* data = static_cast<const std::uint8_t*>(in->parray->pvData);
    value = WmiValue::of_bytes({data, data + in->parray->rgsabound[0].cElements});
    return plat::S_OK;
  }
  const std::optional<std::int64_t> n = integer_of(*in);
  if (!n || !fits(*n, type)) return plat::WBEM_E_TYPE_MISMATCH;
  value = WmiValue::of_number(*n);
  return plat::S_OK;
}

}  // namespace sim
