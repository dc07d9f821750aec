// A VD's key in the service's stripe-cache maps: (DG id << 16) | VD id.
#pragma once

inline constexpr int stripe_cache_key(int dg_id, int vd_id) { return (dg_id << 16) | vd_id; }
