// What the parts of icvconv share: exit statuses, buffer sizes, and how
// names are shown in messages.
#ifndef ICVCONV_TOOL_H
#define ICVCONV_TOOL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "generic_iconv/generic_iconv.h"

namespace icvconv {

inline constexpr int exit_ok = 0;
inline constexpr int exit_conversion = 1;
inline constexpr int exit_usage = 2;

inline constexpr size_t default_buffer = 64 * 1024;
inline constexpr size_t max_buffer = 16 * 1024 * 1024;
// The longest tail that a module leaves unconsumed with EINVAL: one
// incomplete character, at most 3 bytes here; more would be the module's
// fault.
inline constexpr size_t max_kept = 16;

// Output room: as much as a read, and room for the output of any one
// character or flush beside.  A call that fills it ends with E2BIG between
// characters, and the next call goes on from there.
constexpr size_t output_room(size_t input) { return input + 64 * 1024; }

// A buffer whose pages are touched only as they are used.
class buffer {
public:
    explicit buffer(size_t n) : data_(new char[n]), size_(n) {}
    char *data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_;
};

inline constexpr uint32_t restore_bits = BEHAV_ILLEGAL_RESTORE_HEX | BEHAV_NON_ID_RESTORE_HEX;

inline constexpr const char *program = "icvconv";

// A name or message fit for a terminal: control characters as \xNN, the C1
// ones too, raw (9B) or spelt in UTF-8 (C2 9B).
std::string shown(const std::string &s);

} // namespace icvconv

#endif
