/*
 * Dissolves a stripe-cache pair in memory, clearing both VDs' pointers and both map entries
 * together.
 */
#include "server/core/stripe_cache_pairs.h"

#include "server/core/stripe_cache_key.h"
#include "server/drive/virtual_drive.h"

void unpair_stripe_cache(DravoVirtualDrive& user,
                         std::map<int, DravoVirtualDrive*>& stripe_cache_users,
                         std::map<int, DravoVirtualDrive*>& stripe_caches) {
  DravoVirtualDrive* cache = user.attached_cache();
  user.set_attached_cache(nullptr);
  // Each map is keyed by the opposite side: stripe_caches by the user, stripe_cache_users by the
  // cache.
  stripe_caches.erase(stripe_cache_key(user.dg_id(), user.vd_id()));
  cache->set_cached_vd(nullptr);
  stripe_cache_users.erase(stripe_cache_key(cache->dg_id(), cache->vd_id()));
}
