// UTF-16 in its three byte orders: little endian, big endian, and "UTF-16",
// whose byte order a byte-order mark at the start of the input gives (big
// endian without one) and which writes a big-endian mark first.
#ifndef UTF_16_H
#define UTF_16_H

#include "encodings/ucs_common.h"

extern "C" {
ICV_EXPORT extern const encoding_desc utf16le_desc;
ICV_EXPORT extern const encoding_desc utf16be_desc;
ICV_EXPORT extern const encoding_desc utf16_desc;
}

#endif
