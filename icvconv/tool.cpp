#include "icvconv/tool.h"

#include <stdio.h>

namespace icvconv {

// A name or message fit for a terminal: control characters as \xNN, the C1
// ones too, raw (9B) or spelt in UTF-8 (C2 9B).
std::string shown(const std::string &s)
{
    std::string out;
    const auto escape = [&](unsigned char c) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02X", c);
        out += esc;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            escape(c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(c);
            escape(next);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace icvconv
