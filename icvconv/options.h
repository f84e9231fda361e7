// icvconv's command line: the options as given, and the policy word they
// make for the module.
#ifndef ICVCONV_OPTIONS_H
#define ICVCONV_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "icvconv/tool.h"

namespace icvconv {

struct options {
    std::string from, to, output, module_dir;
    bool have_output = false;
    bool have_module_dir = false;
    bool list = false;
    bool omit = false; // -c
    bool silent = false;
    std::string illegal, unmappable;
    bool translit_suffix = false, ignore_suffix = false; // //TRANSLIT, //IGNORE
    bool restore_illegal = false, restore_unmappable = false;
    bool lossless = false;
    bool legacy_pua = false;
    size_t buffer = default_buffer;
    std::vector<std::string> files;
};

// What becomes of a character without counterpart.
enum class unmappable_policy { fail, replace, discard, hex, transliterate };

struct policy {
    uint32_t flags = 0;
    unmappable_policy unmappable = unmappable_policy::fail;
    bool omit_unmappable_after_translit = false; // //TRANSLIT//IGNORE
};

// The policy word and what it means, from the options.
policy policy_of(const options &o);

// The options of the command line; a usage error ends the tool.
options parse(int argc, char **argv);

// The module directory when none is given.
std::string default_module_dir();

// Standard output written by -l, --help and --version reached its file:
// the exit status.
int finish_stdout();

} // namespace icvconv

#endif
