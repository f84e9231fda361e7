// icvconv: converts files between encodings with the iconv conversion
// modules, in the manner of the POSIX iconv utility.
//
//   icvconv -f FROM -t TO[//TRANSLIT][//IGNORE] [-c] [-s] [-o FILE] [FILE...]
//
// Strict by default, as iconv(1) is: a character without counterpart in the
// target ends the conversion with an error, unless an option says what to do
// with it instead.
//
// Input is streamed through fixed buffers, by iconv(3)'s protocol: the module
// is handed all that was read, and what it did not consume because the read
// ended inside a character (EINVAL) is put in front of the next read; the
// module keeps whatever it holds across the cut, so the result never depends
// on where reads end.  At the end of each file, what remains is illegal
// input.  Each file is a text of its own, as it is for iconv(1): the module
// is flushed after it.  Output room is about the size of a read; a call
// that fills it ends between characters and the next goes on.
#include <errno.h>
#include <stdio.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <new>
#include <string>

#include "host/icvhost.h"
#include "icvconv/converter.h"
#include "icvconv/options.h"
#include "icvconv/output_sink.h"
#include "icvconv/tool.h"

#ifndef ICONV_TRANSLIT_PATH
#define ICONV_TRANSLIT_PATH "/usr/lib/iconv/64/cjkv_translit.so.1"
#endif

namespace {

using namespace icvconv;

void print_pair(const char *from, const char *to, void *) { printf("%s -> %s\n", from, to); }

int run(int argc, char **argv)
{
    // Installed so, the tool would open files, load modules and write with
    // rights that its caller lacks.  The kernel says so (AT_SECURE) for file
    // capabilities too, whose ids are the caller's.
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid()) {
        fprintf(stderr,
                "%s: not meant to be installed set-user-ID or set-group-ID (or with file capabilities): refusing to "
                "run\n",
                program);
        return exit_usage;
    }
    options o = parse(argc, argv);
    const std::string module_dir = o.have_module_dir ? o.module_dir : default_module_dir();
    if (o.list) {
        if (icvhost_list(module_dir.c_str(), print_pair, nullptr) < 0) {
            fprintf(stderr, "%s: %s: cannot list conversions: %s\n", program, shown(module_dir).c_str(),
                    strerror(errno));
            return exit_conversion;
        }
        return finish_stdout();
    }
    const policy pol = policy_of(o);
    if (pol.unmappable == unmappable_policy::transliterate && !o.silent && access(ICONV_TRANSLIT_PATH, R_OK) != 0)
        fprintf(stderr, "%s: the transliteration library %s is not installed: characters without counterpart "
                        "become \"?\"\n",
                program, ICONV_TRANSLIT_PATH);
    char err[512] = "";
    const int flags = static_cast<int>(pol.flags);
    icvhost *h = icvhost_open(o.from.c_str(), o.to.c_str(), module_dir.c_str(), &flags, err, sizeof err);
    if (h == nullptr) {
        const int open_errno = errno;
        fprintf(stderr, "%s: %s\n", program, shown(err).c_str());
        if (open_errno == ENOENT)
            fprintf(stderr, "%s: 'icvconv -l' lists the conversions available\n", program);
        return exit_conversion;
    }
    if (o.files.empty())
        o.files.push_back("-");
    bool ok = true;
    {
        sink out(o);
        converter conv(h, o, pol, out);
        for (const auto &f : o.files)
            if (!(ok = conv.convert_file(f)))
                break;
        ok = ok && out.commit();
        if (!o.silent && conv.unmappable() > 0) {
            const unsigned long long n = conv.unmappable();
            std::string what;
            if (pol.unmappable == unmappable_policy::transliterate)
                what = ": " + std::to_string(n - conv.replaced() - conv.omitted()) + " transliterated, " +
                       (pol.omit_unmappable_after_translit ? std::to_string(conv.omitted()) + " omitted"
                                                           : std::to_string(conv.replaced()) + " written as \"?\"");
            fprintf(stderr, "%s: %llu character%s had no counterpart in %s%s\n", program, n, n == 1 ? "" : "s",
                    shown(o.to).c_str(), what.c_str());
        }
    }
    icvhost_close(h);
    return ok ? exit_ok : exit_conversion;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: out of memory\n", program);
        return exit_conversion;
    }
}
