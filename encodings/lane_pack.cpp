#include "encodings/lane_pack.h"

#if defined(__SSE2__)
namespace lanes {

constexpr pair_packing_table pair_packing{};
constexpr offsets_table offsets{};
constexpr lane_pack_table<4, 4, 3> word_packing{};

} // namespace lanes
#endif
