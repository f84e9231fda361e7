// The host's encoding-name canonicalisation on random strings: what it
// accepts is a plain file-name part, and canonical names are fixed points.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "host/icvhost.h"

[[noreturn]] static void finding(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The string may hold NUL bytes, but c_str() lets the callee see only what precedes the first.
    const std::string name(reinterpret_cast<const char *>(data), size);
    char out[ICVHOST_NAME_MAX + 1];
    // Lengths divisible by 3 get the full buffer; the others get from 1 byte up to the full size,
    // so that short buffers are tried too.
    const size_t out_size = size % 3 == 0 ? sizeof out : 1 + size % sizeof out;
    // Rejecting a name is a valid outcome; the checks below apply only to accepted ones.
    if (icvhost_canonical_name(name.c_str(), out, out_size) != 0)
        return 0;
    const size_t len = strlen(out);
    // The terminator must fit as well, hence len must stay below out_size.
    if (len == 0 || len >= out_size || len > ICVHOST_NAME_MAX)
        finding("length");
    if (strstr(out, "..") != nullptr || strchr(out, '/') != nullptr || strchr(out, '%') != nullptr)
        finding("a path-like name was accepted");
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':'))
            finding("a character outside the name set");
    }
    // The second pass gets a full-size buffer, so a small out_size cannot make it fail.
    char again[ICVHOST_NAME_MAX + 1];
    if (icvhost_canonical_name(out, again, sizeof again) != 0 || strcmp(again, out) != 0)
        finding("canonical name is not a fixed point");
    return 0;
}
