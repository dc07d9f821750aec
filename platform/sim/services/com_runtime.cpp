// COM on the machine: per-thread initialisation, the process security, object
// creation, and the BSTR, VARIANT and SAFEARRAY helpers.
#include <cstdlib>
#include <cstring>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/wmi_locator.h"
#include "platform/sim/services/wmi_machine.h"
#include "platform/win32_wmi.h"

namespace plat {
namespace {

// COM's state in the process: how many threads are initialised, and whether
// the security was set since COM was first initialised.
struct ComState {
  AnnotatedMutex mutex;
  // Counts threads with a nonzero t_init_depth, not calls, so nested initialisation on one thread
  // adds 1 in total.
  int initialised_threads DRAVO_GUARDED_BY(mutex) = 0;
  bool security_set DRAVO_GUARDED_BY(mutex) = false;
};

ComState& com_state() {
  static ComState state;
  return state;
}

thread_local int t_init_depth = 0;  // successful CoInitializeEx calls not yet undone

sim::Wmi& wmi() { return sim::Wmi::instance(); }

constexpr USHORT kFeatureBstr = 0x0100;  // FADF_BSTR: elements are owned texts

// A size of 0 marks an element type the arrays don't support, which SafeArrayCreateVector turns
// into a null result.
ULONG element_size(VARTYPE type) {
  switch (type) {
    case VT_UI1: return 1;
    case VT_I4: return 4;
    case VT_BSTR: return sizeof(BSTR);
    default: return 0;
  }
}

// The element's address, or null for an index outside the array.
BYTE* element(SAFEARRAY* array, const LONG* indices) {
  if (!array || !indices) return nullptr;
  const LONG offset = *indices - array->rgsabound[0].lLbound;
  // The sign is tested before the unsigned cast. With lower bound 1 and 3 elements, index 3 gives
  // offset 2 and passes, while index 4 gives offset 3 and is refused.
  if (offset < 0 || static_cast<ULONG>(offset) >= array->rgsabound[0].cElements) return nullptr;
  return static_cast<BYTE*>(array->pvData) + static_cast<std::size_t>(offset) * array->cbElements;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID /*reserved*/, DWORD /*co_init*/) {
  // An injected failure leaves the depth as it was, so a failed call must not be paired with
  // CoUninitialize.
  if (const HRESULT hr = wmi().failure(sim::WmiStep::Initialize)) return hr;
  // A nested call still raises the depth and needs its own CoUninitialize, though it reports
  // S_FALSE.
  if (t_init_depth++ > 0) return S_FALSE;
  AnnotatedLock lock(com_state().mutex);
  ++com_state().initialised_threads;
  return S_OK;
}

void CoUninitialize() {
  // An unmatched call is ignored. After two initialisations the first undo takes the depth from 2
  // to 1 and stops here; the second goes on to the process count.
  if (t_init_depth == 0 || --t_init_depth > 0) return;
  AnnotatedLock lock(com_state().mutex);
  // Once the last thread leaves, the security may be set again after the next initialisation.
  if (--com_state().initialised_threads == 0) com_state().security_set = false;
}

HRESULT CoInitializeSecurity(LPVOID, LONG, LPVOID, LPVOID, DWORD, DWORD, LPVOID, DWORD, LPVOID) {
  if (const HRESULT hr = wmi().failure(sim::WmiStep::Security)) return hr;
  AnnotatedLock lock(com_state().mutex);
  // This tests the process-wide count, not the calling thread's depth, so one initialised thread
  // is enough for any caller.
  if (com_state().initialised_threads == 0) return CO_E_NOTINITIALIZED;
  if (com_state().security_set) return RPC_E_TOO_LATE;
  com_state().security_set = true;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD cls_context, REFIID iid,
                         LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (t_init_depth == 0) return CO_E_NOTINITIALIZED;
  if (outer || !(cls_context & CLSCTX_INPROC_SERVER) || !(clsid == CLSID_WbemLocator))
    return REGDB_E_CLASSNOTREG;
  if (const HRESULT hr = wmi().failure(sim::WmiStep::CreateLocator)) return hr;
  // The new locator's one reference belongs to this function. QueryInterface adds the caller's on
  // success, and the Release then leaves the caller as sole owner; if the interface is refused,
  // the same Release destroys the object.
  IWbemLocator* locator = sim::new_wbem_locator();
  const HRESULT hr = locator->QueryInterface(iid, object);
  locator->Release();
  return hr;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, LPWSTR, DWORD, DWORD, LPVOID, DWORD) {
  if (!proxy) return E_INVALIDARG;
  return wmi().failure(sim::WmiStep::ProxyBlanket);
}

// The block is a 4-byte length in bytes, the characters, then a terminator, and the returned
// pointer addresses the characters. Three characters take 4 + 4 * sizeof(WCHAR) bytes, with 3 *
// sizeof(WCHAR) in the prefix.
BSTR SysAllocString(LPCWSTR text) {
  if (!text) return nullptr;
  const std::size_t length = std::char_traits<WCHAR>::length(text);
  auto* block = static_cast<BYTE*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(WCHAR)));
  if (!block) return nullptr;
  const auto bytes = static_cast<std::uint32_t>(length * sizeof(WCHAR));
  std::memcpy(block, &bytes, sizeof bytes);
  auto* chars = reinterpret_cast<WCHAR*>(block + sizeof bytes);
  std::memcpy(chars, text, (length + 1) * sizeof(WCHAR));
  return chars;
}

void SysFreeString(BSTR text) {
  // The allocation starts at the length prefix, so the pointer steps back over it; the text must
  // therefore come from SysAllocString.
  if (text) std::free(reinterpret_cast<BYTE*>(text) - sizeof(std::uint32_t));
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<BYTE*>(text) - sizeof bytes, sizeof bytes);
  return bytes / sizeof(WCHAR);
}

void VariantInit(VARIANT* value) {
  if (!value) return;
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  // A plain text is matched by equality because VT_ARRAY is a flag combined with the element type:
  // an array of texts fails the first test and is destroyed as an array.
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  else if (value->vt & VT_ARRAY) SafeArrayDestroy(value->parray);
  // Resetting to VT_EMPTY drops the freed pointer, so clearing the same value again frees nothing.
  VariantInit(value);
  return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lower_bound, ULONG elements) {
  const ULONG size = element_size(type);
  if (size == 0) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!array) return nullptr;
  // An empty array still gets one element of storage, since calloc of zero bytes may return null
  // and look like a failure. Zeroed slots also make unset texts null, which SysFreeString accepts.
  array->pvData = std::calloc(elements ? elements : 1, size);
  if (!array->pvData) {
    std::free(array);
    return nullptr;
  }
  array->cDims = 1;
  array->fFeatures = type == VT_BSTR ? kFeatureBstr : 0;
  array->cbElements = size;
  array->rgsabound[0] = {elements, lower_bound};
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  // The array owns its texts, so they go before the storage holding their pointers.
  if (array->fFeatures & kFeatureBstr)
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i)
      SysFreeString(static_cast<BSTR*>(array->pvData)[i]);
  std::free(array->pvData);
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array || array->cLocks == 0) return E_INVALIDARG;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  // The upper bound is inclusive: lower bound 0 with 3 elements gives 2, and an empty array gives
  // -1.
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound + static_cast<LONG>(array->rgsabound[0].cElements) - 1;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  BYTE* slot = element(array, indices);
  if (!slot || !value) return slot ? E_INVALIDARG : DISP_E_BADINDEX;
  // For texts, `value` is the BSTR itself; for other types it points to the element. The slot's
  // old text is freed and a copy stored, so the caller keeps its own.
  if (array->fFeatures & kFeatureBstr) {
    BSTR* text = reinterpret_cast<BSTR*>(slot);
    SysFreeString(*text);
    *text = SysAllocString(static_cast<BSTR>(value));
  } else {
    std::memcpy(slot, value, array->cbElements);
  }
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  BYTE* slot = element(array, indices);
  if (!slot || !value) return slot ? E_INVALIDARG : DISP_E_BADINDEX;
  // Here `value` points to a BSTR variable, unlike in SafeArrayPutElement. It receives a copy that
  // the caller must free.
  if (array->fFeatures & kFeatureBstr)
    *static_cast<BSTR*>(value) = SysAllocString(*reinterpret_cast<BSTR*>(slot));
  else
    std::memcpy(value, slot, array->cbElements);
  return S_OK;
}

}  // namespace plat
