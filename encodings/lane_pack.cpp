/*
 * Defines the three packing tables the header declares, computed at compile time.
 */
#include "encodings/lane_pack.h"

#if defined(__SSE2__)
namespace lanes {

constexpr pair_packing_table pair_packing{};
constexpr offsets_table offsets{};
constexpr word_packing_table word_packing{};

} // namespace lanes
#endif
