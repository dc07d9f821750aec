// The reference counting and interface lookup that every COM object of the
// machine shares. An object starts with one reference, owned by whoever made it.
#pragma once

#include <atomic>

#include "platform/win32_com.h"

namespace sim {

template <typename Interface, const plat::IID& kInterfaceId>
class ComObject : public Interface {
 public:
  plat::HRESULT QueryInterface(plat::REFIID iid, void** object) override {
    if (!object) return plat::E_POINTER;
    if (iid == plat::IID_IUnknown || iid == kInterfaceId) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return plat::S_OK;
    }
    *object = nullptr;
    return plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return ++references_; }
  plat::ULONG Release() override {
    const plat::ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<plat::ULONG> references_{1};
};

}  // namespace sim
