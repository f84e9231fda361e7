// icvconv: converts files between encodings with the iconv conversion
// modules, in the manner of the POSIX iconv utility.
//
//   icvconv -f FROM -t TO [-c] [-s] [-o FILE] [FILE...]
//
// Input is streamed through fixed buffers.  The module is handed what it can
// read: an incomplete character at the end of a read (half a UTF-16 unit, a
// high surrogate, the start of a UTF-8 sequence) is kept back and put in
// front of the next read, so that a call boundary never splits a character.
// The tool finds such a tail itself rather than learning of it from the
// module's EINVAL: a call that ends there would already have written a
// letter it holds, which the next character might have composed with.
// Each call gets output room for its worst case, so that no call ends for
// lack of room in the middle of a chunk.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "host/icvhost.h"

#ifndef ICVCONV_VERSION
#define ICVCONV_VERSION "0"
#endif

namespace {

constexpr int exit_ok = 0;
constexpr int exit_conversion = 1;
constexpr int exit_usage = 2;

constexpr size_t default_buffer = 64 * 1024;
// The longest tail kept back: a UTF-16 high surrogate and half a unit, or 3
// bytes of a UTF-8 sequence.
constexpr size_t max_kept = 3;

// An input byte can become 6 characters of hex text, 12 bytes in UTF-16; a
// 2-byte character 8 code points of transliteration (16 bytes in UTF-16) or
// a letter and a mark; held characters and a byte-order mark add at most 16.
constexpr size_t output_room(size_t input) { return 12 * input + 16; }

const char *program = "icvconv";

[[noreturn]] void usage_error(const std::string &message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(), program);
    exit(exit_usage);
}

void print_help()
{
    printf("Usage: %s -f FROM -t TO [OPTION]... [FILE]...\n"
           "Convert the text of each FILE (standard input when none or -) from encoding\n"
           "FROM to encoding TO and write it to standard output.\n"
           "\n"
           "  -f, --from-code=NAME      encoding of the input\n"
           "  -t, --to-code=NAME        encoding of the output\n"
           "  -l, --list                list the conversions available\n"
           "  -c                        omit characters that cannot be converted\n"
           "  -s, --silent              no warnings\n"
           "  -o, --output=FILE         write to FILE (replaced only when conversion succeeds)\n"
           "      --module-dir=DIR      where to find conversion modules\n"
           "      --illegal=POLICY      illegal input: fail (default), discard, replace (\"?\"), hex\n"
           "      --unmappable=POLICY   characters without counterpart: replace (\"?\", default),\n"
           "                            discard, hex, transliterate\n"
           "      --restore-illegal-hex       turn \"IL--XX\" text in the input back into bytes\n"
           "      --restore-unmappable-hex    turn \"NI--XX\" text in the input back into bytes\n"
           "      --lossless            hex text for what cannot be converted, and hex text in\n"
           "                            the input restored: converting back gives the input\n"
           "      --buffer-size=BYTES   size of the read buffer (default 65536)\n"
           "      --help                show this help\n"
           "      --version             show the version\n"
           "\n"
           "Exit status: 0 on success, 1 when conversion failed, 2 for a usage error.\n",
           program);
}

struct options {
    std::string from, to, output, module_dir;
    bool have_module_dir = false;
    bool list = false;
    bool omit = false; // -c
    bool silent = false;
    std::string illegal, unmappable;
    bool restore_illegal = false, restore_unmappable = false;
    bool lossless = false;
    size_t buffer = default_buffer;
    std::vector<std::string> files;
};

// The module directory of a tool run from its build tree is the one the
// module was built into; an installed tool uses the installed default.
std::string default_module_dir()
{
#if defined(ICVCONV_BUILD_PATH) && defined(ICVCONV_BUILD_MODULE_DIR)
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        if (strcmp(self, ICVCONV_BUILD_PATH) == 0)
            return ICVCONV_BUILD_MODULE_DIR;
    }
#endif
    return icvhost_default_module_dir();
}

uint32_t behaviour_flags(const options &o)
{
    uint32_t flags = 0;
    if (o.omit)
        flags |= BEHAV_ILLEGAL_DISCARD | BEHAV_NON_ID_DISCARD;
    if (o.illegal == "discard")
        flags |= BEHAV_ILLEGAL_DISCARD;
    else if (o.illegal == "replace")
        flags |= BEHAV_ILLEGAL_REPLACE_CHAR;
    else if (o.illegal == "hex")
        flags |= BEHAV_ILLEGAL_REPLACE_HEX;
    if (o.unmappable == "discard")
        flags |= BEHAV_NON_ID_DISCARD;
    else if (o.unmappable == "hex")
        flags |= BEHAV_NON_ID_REPLACE_HEX;
    else if (o.unmappable == "transliterate")
        flags |= BEHAV_NON_ID_TRANSLITERATE;
    if (o.restore_illegal)
        flags |= BEHAV_ILLEGAL_RESTORE_HEX;
    if (o.restore_unmappable)
        flags |= BEHAV_NON_ID_RESTORE_HEX;
    if (o.lossless)
        flags |= BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_REPLACE_HEX | BEHAV_ILLEGAL_RESTORE_HEX |
                 BEHAV_NON_ID_RESTORE_HEX;
    return flags;
}

void set_once(std::string &slot, const char *value, const char *what)
{
    if (!slot.empty() && slot != value)
        usage_error(std::string(what) + " given twice");
    slot = value;
}

options parse(int argc, char **argv)
{
    enum { opt_module_dir = 256, opt_illegal, opt_unmappable, opt_restore_il, opt_restore_ni, opt_lossless,
           opt_buffer, opt_help, opt_version };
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
        {"buffer-size", required_argument, nullptr, opt_buffer},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":f:t:lcso:", longs, nullptr)) != -1) {
        switch (c) {
        case 'f': set_once(o.from, optarg, "-f"); break;
        case 't': set_once(o.to, optarg, "-t"); break;
        case 'l': o.list = true; break;
        case 'c': o.omit = true; break;
        case 's': o.silent = true; break;
        case 'o': set_once(o.output, optarg, "-o"); break;
        case opt_module_dir:
            o.module_dir = optarg;
            o.have_module_dir = true;
            break;
        case opt_illegal:
            set_once(o.illegal, optarg, "--illegal");
            if (o.illegal != "fail" && o.illegal != "discard" && o.illegal != "replace" && o.illegal != "hex")
                usage_error(std::string("unknown policy for --illegal: '") + optarg + "'");
            break;
        case opt_unmappable:
            set_once(o.unmappable, optarg, "--unmappable");
            if (o.unmappable != "replace" && o.unmappable != "discard" && o.unmappable != "hex" &&
                o.unmappable != "transliterate")
                usage_error(std::string("unknown policy for --unmappable: '") + optarg + "'");
            break;
        case opt_restore_il: o.restore_illegal = true; break;
        case opt_restore_ni: o.restore_unmappable = true; break;
        case opt_lossless: o.lossless = true; break;
        case opt_buffer: {
            char *end = nullptr;
            errno = 0;
            const unsigned long long n = strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || n == 0 || n > (1u << 30))
                usage_error(std::string("invalid buffer size '") + optarg + "'");
            o.buffer = static_cast<size_t>(n);
            break;
        }
        case opt_help: print_help(); exit(exit_ok);
        case opt_version: printf("%s %s\n", program, ICVCONV_VERSION); exit(exit_ok);
        case ':': usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default: usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (o.omit && ((!o.illegal.empty() && o.illegal != "discard") ||
                   (!o.unmappable.empty() && o.unmappable != "discard")))
        usage_error("-c conflicts with another policy");
    if (o.lossless && (o.omit || (!o.illegal.empty() && o.illegal != "hex") ||
                       (!o.unmappable.empty() && o.unmappable != "hex")))
        usage_error("--lossless conflicts with another policy");
    if (o.list)
        return o;
    if (o.from.empty() || o.to.empty())
        usage_error("both -f and -t are needed");
    char canonical[ICVHOST_NAME_MAX + 1];
    for (const std::string *name : {&o.from, &o.to})
        if (icvhost_canonical_name(name->c_str(), canonical, sizeof canonical) != 0)
            usage_error("invalid encoding name '" + *name + "'");
    return o;
}

void print_pair(const char *from, const char *to, void *) { printf("%s -> %s\n", from, to); }

// Where converted bytes go: standard output, or a new file beside the
// target that replaces it only when everything succeeded.
class sink {
public:
    explicit sink(const std::string &path) : path_(path)
    {
        if (path.empty()) {
            fd_ = STDOUT_FILENO;
            return;
        }
        temp_ = path + ".XXXXXX";
        fd_ = mkstemp(temp_.data());
        if (fd_ < 0) {
            fprintf(stderr, "%s: %s: cannot create output: %s\n", program, path.c_str(), strerror(errno));
            exit(exit_conversion);
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    bool write(const char *p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "%s: cannot write output: %s\n", program, strerror(errno));
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // Makes the output final; false when that failed.
    bool commit()
    {
        if (path_.empty())
            return true;
        if (fsync(fd_) != 0 || close(fd_) != 0 || rename(temp_.c_str(), path_.c_str()) != 0) {
            fprintf(stderr, "%s: %s: cannot write output: %s\n", program, path_.c_str(), strerror(errno));
            unlink(temp_.c_str());
            return false;
        }
        return true;
    }
    void discard()
    {
        if (!path_.empty()) {
            close(fd_);
            unlink(temp_.c_str());
        }
    }

private:
    std::string path_, temp_;
    int fd_ = -1;
};

// The source forms whose characters can be cut by the end of a read, and
// how long the incomplete character at the end of some input is.
class source_form {
public:
    explicit source_form(const std::string &name)
    {
        char canonical[ICVHOST_NAME_MAX + 1] = "";
        icvhost_canonical_name(name.c_str(), canonical, sizeof canonical);
        const std::string c = canonical;
        kind_ = c == "UTF-8"                                             ? kind::utf8
                : c == "UCS-2LE"                                         ? kind::ucs2
                : c == "UTF-16LE" || c == "UTF-16BE" || c == "UTF-16"    ? kind::utf16
                : c == "BIG5-HKSCS2008"                                  ? kind::big5
                                                                         : kind::bytes;
        little_ = c == "UTF-16LE";
        order_from_mark_ = c == "UTF-16";
    }

    // The bytes at the end of `p[0..n)` that begin a character which the
    // input ends in.  Called with the text in order, all files one text:
    // the first two bytes of the first call with two settle the byte order
    // of "UTF-16", as they do for the module.
    size_t incomplete_tail(const unsigned char *p, size_t n)
    {
        switch (kind_) {
        case kind::bytes: return 0;
        case kind::ucs2: return n % 2;
        case kind::utf16: {
            if (order_from_mark_ && n >= 2) {
                little_ = p[0] == 0xFF && p[1] == 0xFE;
                order_from_mark_ = false;
            }
            const size_t whole = n - n % 2;
            if (whole >= 2) {
                const unsigned char *u = p + whole - 2;
                const unsigned hi = little_ ? u[1] : u[0];
                if (hi >= 0xD8 && hi <= 0xDB)
                    return n - whole + 2; // a high surrogate waits for its low one
            }
            return n - whole;
        }
        case kind::utf8:
            for (size_t i = n > 3 ? n - 3 : 0; i < n; ++i)
                if (p[i] >= 0x80 && utf8::lead(p[i]).len > n - i && utf8::well_formed_prefix(p + i, n - i) == n - i)
                    return n - i;
            return 0;
        case kind::big5: {
            // A lead byte is the first of two unless an ASCII byte that is no
            // trail byte follows it; the input starts at a character.
            size_t i = 0;
            while (i + 1 < n)
                i += big5hk::is_lead(p[i]) && (p[i + 1] >= 0x80 || big5hk::is_trail(p[i + 1])) ? 2 : 1;
            return i + 1 == n && big5hk::is_lead(p[i]) ? 1 : 0;
        }
        }
        return 0;
    }

private:
    enum class kind { bytes, ucs2, utf16, utf8, big5 } kind_;
    bool little_ = false;
    bool order_from_mark_ = false;
};

class converter {
public:
    // Reads of `buffer` bytes, after at most `max_kept` bytes kept back.
    converter(icvhost *h, const std::string &from, size_t buffer, sink &out)
        : h_(h), form_(from), in_(buffer + max_kept), out_(output_room(buffer + max_kept)), sink_(out)
    {
    }

    // Converts one input file; false after an error, which has been reported.
    bool convert_file(const std::string &name)
    {
        const bool is_stdin = name == "-";
        const char *label = is_stdin ? "(standard input)" : name.c_str();
        const int fd = is_stdin ? STDIN_FILENO : open(name.c_str(), O_RDONLY);
        if (fd < 0) {
            fprintf(stderr, "%s: %s: cannot open: %s\n", program, label, strerror(errno));
            return false;
        }
        bool ok = true;
        size_t kept = 0;          // an incomplete character kept back from the previous read
        unsigned long long base = 0; // offset in the file of in_[0]
        for (;;) {
            const ssize_t r = read(fd, in_.data() + kept, in_.size() - max_kept);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "%s: %s: cannot read: %s\n", program, label, strerror(errno));
                ok = false;
                break;
            }
            if (r == 0)
                break;
            const size_t have = kept + static_cast<size_t>(r);
            const auto *bytes = reinterpret_cast<const unsigned char *>(in_.data());
            const size_t whole = have - form_.incomplete_tail(bytes, have);
            if (!convert(in_.data(), whole, label, base)) {
                ok = false;
                break;
            }
            kept = have - whole;
            memmove(in_.data(), in_.data() + whole, kept);
            base += whole;
        }
        if (ok && kept)
            ok = convert(in_.data(), kept, label, base); // reports the incomplete character
        if (!is_stdin)
            close(fd);
        return ok;
    }

    bool flush()
    {
        char *op = out_.data();
        size_t ol = out_.size();
        if (icvhost_iconv(h_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) {
            fprintf(stderr, "%s: cannot write what the conversion still holds: %s\n", program, strerror(errno));
            return false;
        }
        return sink_.write(out_.data(), out_.size() - ol);
    }

    unsigned long long unmappable() const { return unmappable_; }

private:
    bool convert(char *data, size_t len, const char *label, unsigned long long base)
    {
        char *ip = data;
        size_t il = len;
        while (il > 0) {
            char *op = out_.data();
            size_t ol = out_.size();
            const size_t r = icvhost_iconv(h_, &ip, &il, &op, &ol);
            const int err = errno;
            if (!sink_.write(out_.data(), out_.size() - ol))
                return false;
            if (r != static_cast<size_t>(-1)) {
                unmappable_ += r;
                continue;
            }
            const unsigned long long at = base + static_cast<unsigned long long>(ip - data);
            if (err == E2BIG)
                continue; // written what fitted; go on with the rest
            if (err == EILSEQ)
                fprintf(stderr, "%s: %s: cannot convert: illegal input at byte offset %llu\n", program, label, at);
            else if (err == EINVAL)
                fprintf(stderr, "%s: %s: cannot convert: incomplete character at end of input at byte offset %llu\n",
                        program, label, at);
            else
                fprintf(stderr, "%s: %s: cannot convert at byte offset %llu: %s\n", program, label, at, strerror(err));
            return false;
        }
        return true;
    }

    icvhost *h_;
    source_form form_;
    std::vector<char> in_, out_;
    sink &sink_;
    unsigned long long unmappable_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    const std::string module_dir = o.have_module_dir ? o.module_dir : default_module_dir();
    if (o.list) {
        if (icvhost_list(module_dir.c_str(), print_pair, nullptr) < 0) {
            fprintf(stderr, "%s: %s: cannot list conversions: %s\n", program, module_dir.c_str(), strerror(errno));
            return exit_conversion;
        }
        return exit_ok;
    }
    char err[512] = "";
    const int flags = static_cast<int>(behaviour_flags(o));
    icvhost *h = icvhost_open(o.from.c_str(), o.to.c_str(), module_dir.c_str(), &flags, err, sizeof err);
    if (h == nullptr) {
        fprintf(stderr, "%s: %s\n", program, err);
        return exit_conversion;
    }
    if (o.files.empty())
        o.files.push_back("-");
    sink out(o.output);
    converter conv(h, o.from, o.buffer, out);
    bool ok = true;
    for (const auto &f : o.files)
        if (!(ok = conv.convert_file(f)))
            break;
    ok = ok && conv.flush();
    ok = ok && out.commit();
    if (!ok)
        out.discard();
    if (ok && !o.silent && conv.unmappable() > 0)
        fprintf(stderr, "%s: %llu character%s had no counterpart in %s\n", program, conv.unmappable(),
                conv.unmappable() == 1 ? "" : "s", o.to.c_str());
    icvhost_close(h);
    return ok ? exit_ok : exit_conversion;
}
