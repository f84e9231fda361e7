// icvconv's command line.
#include "icvconv/options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/icvhost.h"

namespace icvconv {
namespace {

// Turns the command line into an options value, and that value into the flag word and policy the
// converter works by. run calls parse first, then policy_of, which relies on the suffix flags that
// split_suffixes set and on parse having refused the combinations it checks. Faults in the
// arguments leave through usage_error, which ends the process, so callers of parse get no error to
// handle. finish_stdout and default_module_dir serve run directly.
[[noreturn]] void usage_error(const std::string &message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(), program);
    exit(exit_usage);
}

void print_help()
{
    // The text is itself a printf format, so a literal percent sign added here must be doubled.
    // Nothing is flushed: the caller passes finish_stdout() to exit to learn whether the help was
    // really written.
    printf("Usage: %s -f FROM -t TO [OPTION]... [FILE]...\n"
           "Convert the text of each FILE (standard input when none or -) from encoding\n"
           "FROM to encoding TO and write it to standard output.  A character that TO\n"
           "cannot hold is an error unless an option says what to do with it.\n"
           "\n"
           "  -f, --from-code=NAME      encoding of the input\n"
           "  -t, --to-code=NAME        encoding of the output; NAME//TRANSLIT transliterates\n"
           "                            (else \"?\"), NAME//IGNORE omits what cannot be converted\n"
           "  -l, --list                list the conversions available\n"
           "  -c                        omit what cannot be converted (both kinds)\n"
           "  -s, --silent              no warnings\n"
           "  -o, --output=FILE         write to FILE, changed only when the conversion succeeds\n"
           "      --module-dir=DIR      where to find conversion modules\n"
           "      --illegal=POLICY      illegal input: fail (default), discard, replace (\"?\"), hex\n"
           "      --unmappable=POLICY   characters without counterpart: fail (default), replace\n"
           "                            (\"?\"), discard, hex, transliterate (else \"?\")\n"
           "      --restore-illegal-hex       turn \"IL--XX\" text in the input back into bytes\n"
           "      --restore-unmappable-hex    turn \"NI--XX\" text in the input back into bytes\n"
           "      --lossless            hex text for what cannot be converted, and hex text in\n"
           "                            the input restored: converting back gives the input\n"
           "      --legacy-pua          read the private-use code points that older HKSCS\n"
           "                            mappings gave HKSCS characters as those characters\n"
           "      --buffer-size=BYTES   size of the read buffer (default 65536, at most 16 MiB)\n"
           "  -h, --help                show this help\n"
           "  -V, --version             show the version\n"
           "\n"
           "Exit status: 0 on success, 1 when conversion failed, 2 for a usage error.\n",
           program);
}

// Repeating an option with the same value is accepted, a different one ends the run. The
// comparison is by exact spelling, before names are canonicalised: "-f UTF-8 -f UTF-8" passes, "-f
// UTF-8 -f utf-8" does not. The separate given flag lets an empty first value count as given.
void set_once(std::string &slot, bool &given, const char *value, const char *what)
{
    if (given && slot != value)
        usage_error(std::string(what) + " given twice");
    slot = value;
    given = true;
}

// The argument that getopt was working on when it met option character c:
// the current cluster, or the one it has just finished.
std::string current_argument(int argc, char **argv, int c)
{
    // getopt moves optind past a cluster once its last character is read. For "-sx" with x
    // unknown, optind is already one further, and the argument before it ends in x. The test for a
    // leading '-' also keeps strlen(prev) - 1 from wrapping on an empty argument.
    const char *prev = optind > 1 ? argv[optind - 1] : nullptr;
    if (prev != nullptr && prev[0] == '-' && prev[1] != '-' && prev[strlen(prev) - 1] == c)
        return prev;
    // In the middle of a cluster optind has not moved yet: for "-xl" with x unknown it still
    // points at "-xl".
    if (optind < argc)
        return argv[optind];
    return prev != nullptr ? prev : "";
}

// "NAME//TRANSLIT//IGNORE": the name, and the suffixes as flags.
void split_suffixes(options &o)
{
    // Suffixes come off from the right, so their order does not matter: "UTF-8//TRANSLIT//IGNORE"
    // loses IGNORE, then TRANSLIT, and "UTF-8" ends the loop. Each pass shortens o.to, so the loop
    // terminates. An empty suffix, as in "UTF-8//", is dropped without effect.
    for (;;) {
        const size_t at = o.to.rfind("//");
        if (at == std::string::npos)
            return;
        std::string suffix = o.to.substr(at + 2);
        // toupper is undefined for negative values other than EOF, which a plain char above 0x7F
        // may be; hence the cast to unsigned char.
        for (char &ch : suffix)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (suffix == "TRANSLIT")
            o.translit_suffix = true;
        else if (suffix == "IGNORE")
            o.ignore_suffix = true;
        else if (!suffix.empty())
            usage_error("unknown suffix '//" + shown(suffix) + "' of '" + shown(o.to) + "'");
        o.to.erase(at);
    }
}

} // namespace

int finish_stdout()
{
    // Output to stdout is buffered, so a full disk may show only at the flush; ferror also catches
    // a write that failed earlier, when the last flush itself succeeds.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: (standard output): cannot write: %s\n", program, strerror(errno));
        return exit_conversion;
    }
    return exit_ok;
}

// The module directory of a tool run from its build tree is the one the
// modules were built into; an installed tool uses the installed default.
std::string default_module_dir()
{
#if defined(ICVCONV_BUILD_PATH) && defined(ICVCONV_BUILD_MODULE_DIR)
    char self[4096];
    // readlink writes no terminating NUL, so one byte is held back for it. When the link cannot be
    // read, the installed default is used.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        if (strcmp(self, ICVCONV_BUILD_PATH) == 0)
            return ICVCONV_BUILD_MODULE_DIR;
    }
#endif
    return icvhost_default_module_dir();
}

// Illegal input and characters without counterpart are settled separately. For example, --lossless
// sets hex replacement and hex restoring for both kinds, while -c alone sets both discard flags.
policy policy_of(const options &o)
{
    policy p;
    uint32_t &flags = p.flags;
    if (o.omit || o.ignore_suffix)
        flags |= BEHAV_ILLEGAL_DISCARD;
    if (o.illegal == "discard")
        flags |= BEHAV_ILLEGAL_DISCARD;
    else if (o.illegal == "replace")
        flags |= BEHAV_ILLEGAL_REPLACE_CHAR;
    else if (o.illegal == "hex" || o.lossless)
        flags |= BEHAV_ILLEGAL_REPLACE_HEX;
    if (o.restore_illegal || o.lossless)
        flags |= BEHAV_ILLEGAL_RESTORE_HEX;
    if (o.restore_unmappable || o.lossless)
        flags |= BEHAV_NON_ID_RESTORE_HEX;
    if (o.legacy_pua)
        flags |= BEHAV_LEGACY_PUA;

    // Transliteration is tested before discarding, because the two may be combined: with
    // "//TRANSLIT//IGNORE", or -c and --unmappable=transliterate, discarding becomes only the
    // fallback for what could not be transliterated. Tested the other way round, such characters
    // would be dropped without a try.
    if (o.unmappable == "transliterate" || o.translit_suffix) {
        p.unmappable = unmappable_policy::transliterate;
        p.omit_unmappable_after_translit = o.ignore_suffix || o.omit;
    } else if (o.unmappable == "discard" || o.omit || o.ignore_suffix) {
        p.unmappable = unmappable_policy::discard;
    } else if (o.unmappable == "hex" || o.lossless) {
        p.unmappable = unmappable_policy::hex;
    } else if (o.unmappable == "replace") {
        p.unmappable = unmappable_policy::replace;
    }
    switch (p.unmappable) {
    // The converter also looks at this bit: without it, an EILSEQ stop is reported as illegal
    // input, not as a missing counterpart.
    case unmappable_policy::fail: flags |= BEHAV_NON_ID_FAIL; break;
    // No flag is needed, since the module writes "?" when no non-identical bit is set.
    case unmappable_policy::replace: break;
    case unmappable_policy::discard: flags |= BEHAV_NON_ID_DISCARD; break;
    case unmappable_policy::hex: flags |= BEHAV_NON_ID_REPLACE_HEX; break;
    // A character that the library does not transliterate stops the call,
    // so that the tool can count it apart and write "?" or omit it.
    case unmappable_policy::transliterate: flags |= BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_FAIL; break;
    }
    return p;
}

options parse(int argc, char **argv)
{
    // Numbering from 256 keeps the long-only options apart from every character a short option can
    // return.
    enum { opt_module_dir = 256, opt_illegal, opt_unmappable, opt_restore_il, opt_restore_ni, opt_lossless,
           opt_legacy_pua, opt_buffer, opt_help, opt_version };
    static const option longs[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"list", no_argument, nullptr, 'l'},
        {"silent", no_argument, nullptr, 's'},
        {"output", required_argument, nullptr, 'o'},
        {"module-dir", required_argument, nullptr, opt_module_dir},
        {"illegal", required_argument, nullptr, opt_illegal},
        {"unmappable", required_argument, nullptr, opt_unmappable},
        {"restore-illegal-hex", no_argument, nullptr, opt_restore_il},
        {"restore-unmappable-hex", no_argument, nullptr, opt_restore_ni},
        {"lossless", no_argument, nullptr, opt_lossless},
        {"legacy-pua", no_argument, nullptr, opt_legacy_pua},
        {"buffer-size", required_argument, nullptr, opt_buffer},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    bool have_from = false, have_to = false, have_illegal = false, have_unmappable = false;
    // getopt's own messages are turned off; the ':' and default cases below word them instead.
    opterr = 0;
    int c;
    // The leading ':' makes a missing argument come back as ':', distinct from the '?' of an
    // unknown option.
    while ((c = getopt_long(argc, argv, ":f:t:lcso:hV", longs, nullptr)) != -1) {
        switch (c) {
        case 'f': set_once(o.from, have_from, optarg, "-f"); break;
        case 't': set_once(o.to, have_to, optarg, "-t"); break;
        case 'l': o.list = true; break;
        case 'c': o.omit = true; break;
        case 's': o.silent = true; break;
        case 'o':
            set_once(o.output, o.have_output, optarg, "-o");
            if (o.output.empty())
                usage_error("-o needs a file name ('-' for standard output)");
            break;
        case opt_module_dir:
            o.module_dir = optarg;
            // Kept apart from the value, so that an empty --module-dir reaches the host library,
            // which refuses it, and is not taken for the default. Unlike the options that go
            // through set_once, the last one given wins.
            o.have_module_dir = true;
            break;
        case opt_illegal:
            set_once(o.illegal, have_illegal, optarg, "--illegal");
            // An empty value is refused here too, so later checks can read an empty o.illegal as
            // "not given".
            if (o.illegal != "fail" && o.illegal != "discard" && o.illegal != "replace" && o.illegal != "hex")
                usage_error("unknown policy for --illegal: '" + shown(optarg) + "'");
            break;
        case opt_unmappable:
            set_once(o.unmappable, have_unmappable, optarg, "--unmappable");
            if (o.unmappable != "fail" && o.unmappable != "replace" && o.unmappable != "discard" &&
                o.unmappable != "hex" && o.unmappable != "transliterate")
                usage_error("unknown policy for --unmappable: '" + shown(optarg) + "'");
            break;
        case opt_restore_il: o.restore_illegal = true; break;
        case opt_restore_ni: o.restore_unmappable = true; break;
        case opt_lossless: o.lossless = true; break;
        case opt_legacy_pua: o.legacy_pua = true; break;
        case opt_buffer: {
            char *end = nullptr;
            // strtoull reports overflow only through errno and does not clear it on success, so an
            // older value would look like a failure.
            errno = 0;
            const unsigned long long n = strtoull(optarg, &end, 10);
            // *end rejects trailing text such as "64k". The '-' test is needed because strtoull
            // negates in unsigned arithmetic: "-18446744073709551615" would read as 1 and pass the
            // range check.
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || n == 0 || n > max_buffer)
                usage_error("invalid buffer size '" + shown(optarg) + "' (1 to " + std::to_string(max_buffer) + ")");
            o.buffer = static_cast<size_t>(n);
            break;
        }
        case 'h':
        // Exits at once, so arguments after it are not looked at; a failed write of the text still
        // gives a failing status.
        case opt_help: print_help(); exit(finish_stdout());
        case 'V':
        case opt_version: printf("%s %s\n", program, ICVCONV_VERSION); exit(finish_stdout());
        case ':':
            usage_error("option '" + shown(optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                       : std::string(argv[optind - 1])) +
                        "' needs an argument");
        default: {
            // An unknown long option has no option character, and getopt has already stepped past
            // it, hence optind - 1.
            if (optopt == 0)
                usage_error("unknown option '" + shown(argv[optind - 1]) + "'");
            const std::string arg = current_argument(argc, argv, optopt);
            std::string message = "unknown option '-" + shown(std::string(1, static_cast<char>(optopt))) + "'";
            // For "-notes.txt" getopt stops at 'n'. The argument is longer than a plain "-n", so
            // it is shown whole, and its '.' brings the hint about file names.
            if (arg.size() > 2)
                message += " in '" + shown(arg) + "'";
            if (arg.find_first_of("./") != std::string::npos)
                message += " (a file name that begins with '-' needs './' before it)";
            usage_error(message);
        }
        }
    }
    // getopt_long normally moves operands behind the options, so files named before an option are
    // found here too. With none, run reads standard input.
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    // Checked after the loop, because the options may come in either order.
    if (o.omit && ((!o.illegal.empty() && o.illegal != "discard") ||
                   (!o.unmappable.empty() && o.unmappable != "discard" && o.unmappable != "transliterate")))
        usage_error("-c conflicts with another policy");
    if (o.lossless && (o.omit || (!o.illegal.empty() && o.illegal != "hex") ||
                       (!o.unmappable.empty() && o.unmappable != "hex")))
        usage_error("--lossless conflicts with another policy");
    // Listing needs no encodings, so it returns before the names are required or checked.
    if (o.list)
        return o;
    if (o.from.empty() || o.to.empty())
        usage_error("both -f and -t are needed");
    // Must precede the name check, which rejects '/'. "-t //TRANSLIT" leaves an empty name, which
    // that check refuses.
    split_suffixes(o);
    char canonical[ICVHOST_NAME_MAX + 1];
    // Only validity matters here: the canonical form is discarded, and o.from and o.to stay as
    // typed for messages and for opening.
    for (const std::string *name : {&o.from, &o.to})
        if (icvhost_canonical_name(name->c_str(), canonical, sizeof canonical) != 0)
            usage_error("invalid encoding name '" + shown(*name) + "'");
    return o;
}

} // namespace icvconv
