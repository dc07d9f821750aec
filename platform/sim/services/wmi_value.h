// A WMI property value as the machine keeps it, and its conversions to and from
// the VARIANT a caller passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_wmi.h"

namespace sim {

struct WmiValue {
  bool null = true;
  std::int64_t number = 0;          // CIM_UINT8, CIM_UINT32, CIM_SINT32
  std::u16string text;              // CIM_STRING
  std::vector<std::uint8_t> bytes;  // CIM_UINT8 | CIM_FLAG_ARRAY

  static WmiValue of_number(std::int64_t n);
  static WmiValue of_text(std::u16string t);
  static WmiValue of_bytes(std::vector<std::uint8_t> b);
};

// Fills `out` (which the caller clears with VariantClear) with a value of `type`.
plat::HRESULT to_variant(const WmiValue& value, plat::CIMTYPE type, plat::VARIANT* out);
// Converts what a caller puts into a property of `type`: integers of any width
// that fit, texts, byte arrays; WBEM_E_TYPE_MISMATCH otherwise. VT_NULL or a
// null `in` is the null value.
plat::HRESULT from_variant(const plat::VARIANT* in, plat::CIMTYPE type, WmiValue& value);

}  // namespace sim
