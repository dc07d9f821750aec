// The service's stripe-cache pairs as the VD operations dissolve them: both
// VDs and both maps (keyed by stripe_cache_key) forget the pair.
#pragma once

#include <map>

#include "server/base/service_lock.h"

class DravoVirtualDrive;

// `user` has an attached cache; afterwards neither VD names the other.
void unpair_stripe_cache(DravoVirtualDrive& user,
                         std::map<int, DravoVirtualDrive*>& stripe_cache_users,
                         std::map<int, DravoVirtualDrive*>& stripe_caches)
    DRAVO_REQUIRES(service_lock);
