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
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "host/icvhost.h"

#ifndef ICVCONV_VERSION
#define ICVCONV_VERSION "0"
#endif
#ifndef ICONV_TRANSLIT_PATH
#define ICONV_TRANSLIT_PATH "/usr/lib/iconv/64/cjkv_translit.so.1"
#endif

namespace {

constexpr int exit_ok = 0;
constexpr int exit_conversion = 1;
constexpr int exit_usage = 2;

constexpr size_t default_buffer = 64 * 1024;
constexpr size_t max_buffer = 16 * 1024 * 1024;
// The longest tail that a module leaves unconsumed with EINVAL: one
// incomplete character, at most 3 bytes here; more would be the module's
// fault.
constexpr size_t max_kept = 16;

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

constexpr uint32_t restore_bits = BEHAV_ILLEGAL_RESTORE_HEX | BEHAV_NON_ID_RESTORE_HEX;

const char *program = "icvconv";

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

[[noreturn]] void usage_error(const std::string &message)
{
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(), program);
    exit(exit_usage);
}

// Standard output written by -l, --help and --version reached its file.
int finish_stdout()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: (standard output): cannot write: %s\n", program, strerror(errno));
        return exit_conversion;
    }
    return exit_ok;
}

void print_help()
{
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

// The module directory of a tool run from its build tree is the one the
// modules were built into; an installed tool uses the installed default.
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

// What becomes of a character without counterpart.
enum class unmappable_policy { fail, replace, discard, hex, transliterate };

struct policy {
    uint32_t flags = 0;
    unmappable_policy unmappable = unmappable_policy::fail;
    bool omit_unmappable_after_translit = false; // //TRANSLIT//IGNORE
};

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
    case unmappable_policy::fail: flags |= BEHAV_NON_ID_FAIL; break;
    case unmappable_policy::replace: break;
    case unmappable_policy::discard: flags |= BEHAV_NON_ID_DISCARD; break;
    case unmappable_policy::hex: flags |= BEHAV_NON_ID_REPLACE_HEX; break;
    // A character that the library does not transliterate stops the call,
    // so that the tool can count it apart and write "?" or omit it.
    case unmappable_policy::transliterate: flags |= BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_FAIL; break;
    }
    return p;
}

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
    const char *prev = optind > 1 ? argv[optind - 1] : nullptr;
    if (prev != nullptr && prev[0] == '-' && prev[1] != '-' && prev[strlen(prev) - 1] == c)
        return prev;
    if (optind < argc)
        return argv[optind];
    return prev != nullptr ? prev : "";
}

// "NAME//TRANSLIT//IGNORE": the name, and the suffixes as flags.
void split_suffixes(options &o)
{
    for (;;) {
        const size_t at = o.to.rfind("//");
        if (at == std::string::npos)
            return;
        std::string suffix = o.to.substr(at + 2);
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

options parse(int argc, char **argv)
{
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
    opterr = 0;
    int c;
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
            o.have_module_dir = true;
            break;
        case opt_illegal:
            set_once(o.illegal, have_illegal, optarg, "--illegal");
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
            errno = 0;
            const unsigned long long n = strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || n == 0 || n > max_buffer)
                usage_error("invalid buffer size '" + shown(optarg) + "' (1 to " + std::to_string(max_buffer) + ")");
            o.buffer = static_cast<size_t>(n);
            break;
        }
        case 'h':
        case opt_help: print_help(); exit(finish_stdout());
        case 'V':
        case opt_version: printf("%s %s\n", program, ICVCONV_VERSION); exit(finish_stdout());
        case ':':
            usage_error("option '" + shown(optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                       : std::string(argv[optind - 1])) +
                        "' needs an argument");
        default: {
            if (optopt == 0)
                usage_error("unknown option '" + shown(argv[optind - 1]) + "'");
            const std::string arg = current_argument(argc, argv, optopt);
            std::string message = "unknown option '-" + shown(std::string(1, static_cast<char>(optopt))) + "'";
            if (arg.size() > 2)
                message += " in '" + shown(arg) + "'";
            if (arg.find_first_of("./") != std::string::npos)
                message += " (a file name that begins with '-' needs './' before it)";
            usage_error(message);
        }
        }
    }
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    if (o.omit && ((!o.illegal.empty() && o.illegal != "discard") ||
                   (!o.unmappable.empty() && o.unmappable != "discard" && o.unmappable != "transliterate")))
        usage_error("-c conflicts with another policy");
    if (o.lossless && (o.omit || (!o.illegal.empty() && o.illegal != "hex") ||
                       (!o.unmappable.empty() && o.unmappable != "hex")))
        usage_error("--lossless conflicts with another policy");
    if (o.list)
        return o;
    if (o.from.empty() || o.to.empty())
        usage_error("both -f and -t are needed");
    split_suffixes(o);
    char canonical[ICVHOST_NAME_MAX + 1];
    for (const std::string *name : {&o.from, &o.to})
        if (icvhost_canonical_name(name->c_str(), canonical, sizeof canonical) != 0)
            usage_error("invalid encoding name '" + shown(*name) + "'");
    return o;
}

void print_pair(const char *from, const char *to, void *) { printf("%s -> %s\n", from, to); }

// ---------------------------------------------------------------------------
// Where converted bytes go.
//
// Standard output, a FIFO or a device is written as a stream.  A file named
// by -o (a symbolic link is resolved once, at the start) is opened when the
// tool starts, and every later step goes through that descriptor or its
// directory's, never through the name again.  The file changes only when
// the whole conversion has succeeded:
//  - replaced whole where it can be: a regular file with one link, in a
//    directory the tool can write, whose owner, group, mode and extended
//    attributes a new file can be given.  The output collects in an unnamed
//    file in that directory, which gets them, is synced and then renamed over
//    the file: the file is old or new, whole, at every instant, a kill
//    included.  A file not there yet is made the same way.
//  - otherwise rewritten in place: the output collects in an unnamed file on
//    the file's own file system where it can (else in TMPDIR), room is
//    reserved (where the file system cannot reserve it, free space is
//    checked: a file the output may not fit is left as it was), and the
//    output is copied in with SIGINT, SIGTERM, SIGHUP and SIGQUIT held back
//    until the copy is over: old or new, whole, unless the process is killed
//    outright.

// For its lifetime, the signals that would end the tool wait: while the
// file changes, they take effect only once it is old or new, whole.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &before_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t before_;
};

class sink {
public:
    explicit sink(const options &o)
    {
        const std::string path = o.have_output && o.output != "-" ? o.output : "";
        if (path.empty()) {
            out_ = STDOUT_FILENO;
            label_ = "(standard output)";
            return;
        }
        label_ = shown(path);
        // A limit on file size is an error to report, not a signal.
        signal(SIGXFSZ, SIG_IGN);
        open_target(path);
    }
    sink(const sink &) = delete;
    sink &operator=(const sink &) = delete;

    bool write(const char *p, size_t n)
    {
        if (!write_all(out_, p, n)) {
            if (kind_ == kind::file && !same_fs_)
                fprintf(stderr, "%s: %s: cannot collect the output in %s: %s; the file is left as it was\n", program,
                        label_.c_str(), shown(tmpdir()).c_str(), strerror(errno));
            else
                fprintf(stderr, "%s: %s: cannot write output: %s%s\n", program, label_.c_str(), strerror(errno),
                        kind_ == kind::file ? "; the file is left as it was" : "");
            return false;
        }
        return true;
    }

    // Makes the output final; false, reported, when that failed.
    bool commit()
    {
        if (kind_ != kind::file)
            return true;
        std::string error;
        if (!install(error)) {
            fprintf(stderr, "%s: %s: %s\n", program, label_.c_str(), error.c_str());
            return false;
        }
        return true;
    }

    ~sink()
    {
        for (int fd : {kind_ == kind::stdout ? -1 : out_, target_, dir_})
            if (fd >= 0)
                close(fd);
    }

private:
    enum class kind { stdout, stream, file };

    [[noreturn]] void fail_now(const std::string &message)
    {
        fprintf(stderr, "%s: %s: %s\n", program, label_.c_str(), message.c_str());
        exit(exit_conversion);
    }

    static std::string tmpdir()
    {
        const char *env = secure_getenv("TMPDIR");
        return env != nullptr && *env != '\0' ? env : "/tmp";
    }

    void open_target(const std::string &path)
    {
        // The name resolved once; a file not there yet, in its directory.
        std::string resolved;
        if (char *r = realpath(path.c_str(), nullptr)) {
            resolved = r;
            free(r);
        } else {
            if (errno != ENOENT)
                fail_now(std::string("cannot open output: ") + strerror(errno));
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            char *d = realpath(dir.c_str(), nullptr);
            if (d == nullptr)
                fail_now(std::string("cannot create output: ") + strerror(errno));
            resolved = std::string(d) + "/" + path.substr(slash + 1);
            free(d);
        }
        const size_t slash = resolved.rfind('/');
        base_ = resolved.substr(slash + 1);
        dir_ = open(slash == 0 ? "/" : resolved.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0)
            fail_now(std::string("cannot open output: ") + strerror(errno));
        // Not blocking: a FIFO without a reader is waited for below, as a
        // stream, not here.
        target_ = openat(dir_, base_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (target_ < 0 && errno == ENXIO)
            target_ = openat(dir_, base_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (target_ < 0 && errno != ENOENT)
            fail_now(std::string("cannot open output: ") + strerror(errno));
        struct stat st;
        if (target_ >= 0 && fstat(target_, &st) != 0)
            fail_now(std::string("cannot open output: ") + strerror(errno));
        if (target_ >= 0 && !S_ISREG(st.st_mode)) {
            kind_ = kind::stream;
            out_ = target_;
            target_ = -1;
            fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) & ~O_NONBLOCK);
            return;
        }
        kind_ = kind::file;
        mode_ = static_cast<mode_t>(0666 & ~current_umask());
        // The output collects beside the file where it can.
        out_ = openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        same_fs_ = out_ >= 0;
        // (A file system without unnamed files says EOPNOTSUPP or EISDIR.)
        if (out_ < 0 && target_ < 0 && errno != EOPNOTSUPP && errno != EISDIR)
            fail_now(std::string("cannot create output: ") + strerror(errno));
        if (out_ < 0)
            out_ = unnamed_temporary();
        if (out_ < 0)
            fail_now("cannot create a temporary file for the output in " + shown(tmpdir()) + ": " + strerror(errno));
    }

    static mode_t current_umask()
    {
        const mode_t m = umask(0);
        umask(m);
        return m;
    }

    // All of it, at the file position, or at offset `at` when that is not
    // negative.
    static bool write_all(int fd, const char *p, size_t n, off_t at = -1)
    {
        while (n > 0) {
            const ssize_t w = at < 0 ? ::write(fd, p, n) : pwrite(fd, p, n, at);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
            if (at >= 0)
                at += w;
        }
        return true;
    }

    // A file with no name from the start where the system allows it, or
    // one whose name is gone as soon as it is open.
    static int unnamed_temporary()
    {
        const std::string dir = tmpdir();
        const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        std::string name = dir + "/icvconv.XXXXXX";
        const int t = mkostemp(name.data(), O_CLOEXEC);
        if (t >= 0)
            unlink(name.c_str());
        return t;
    }

    bool install(std::string &error)
    {
        const off_t size = lseek(out_, 0, SEEK_END);
        if (size < 0) {
            error = std::string("cannot write output: ") + strerror(errno) + "; the file is left as it was";
            return false;
        }
        if (same_fs_ && (target_ < 0 || given_the_file_s_attributes()) && replace_whole(error))
            return true;
        if (!error.empty())
            return false;
        if (target_ < 0) {
            // Collected elsewhere: a new file, then the output copied in.
            target_ = openat(dir_, base_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
            if (target_ < 0) {
                error = std::string("cannot create output: ") + strerror(errno);
                return false;
            }
        }
        return copy_in_place(size, error);
    }

    // The collected output gets the file's owner, group, mode and extended
    // attributes (ACLs among them); false when one of them cannot be given.
    bool given_the_file_s_attributes()
    {
        struct stat st;
        if (fstat(target_, &st) != 0 || st.st_nlink != 1)
            return false;
        if (fchown(out_, st.st_uid, st.st_gid) != 0 || fchmod(out_, st.st_mode & 07777) != 0)
            return false;
        const ssize_t n = flistxattr(target_, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP;
        std::vector<char> names(static_cast<size_t>(n));
        if (flistxattr(target_, names.data(), names.size()) != n)
            return false;
        for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
            const char *name = &names[at];
            const ssize_t len = fgetxattr(target_, name, nullptr, 0);
            std::vector<char> value(len > 0 ? static_cast<size_t>(len) : 0);
            if (len < 0 || fgetxattr(target_, name, value.data(), value.size()) != len ||
                fsetxattr(out_, name, value.data(), value.size(), 0) != 0)
                return false;
        }
        return true;
    }

    // The collected output takes the file's name: linked in under a name of
    // its own, then renamed over the file (a new file: linked in under the
    // file's name, which nothing may have taken meanwhile).  False with no
    // error when this cannot be done here, so that the output goes in place.
    bool replace_whole(std::string &error)
    {
        if (target_ < 0 && fchmod(out_, mode_) != 0)
            return false;
        if (fsync(out_) != 0) {
            error = std::string("cannot write output: ") + strerror(errno) + "; the file is left as it was";
            return false;
        }
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", out_);
        if (target_ < 0) {
            if (linkat(AT_FDCWD, self, dir_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                fsync(dir_);
                return true;
            }
            if (errno == EEXIST)
                error = "cannot create output: a file of that name appeared during the conversion; left as it is";
            return false;
        }
        // Under its own name only for the moment before the rename; only
        // SIGKILL there can leave it behind.
        const signals_held held;
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char name[64];
            snprintf(name, sizeof name, ".%.32s.icvconv-%08x", base_.c_str(), random());
            if (linkat(AT_FDCWD, self, dir_, name, AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST)
                    continue;
                return false;
            }
            if (renameat(dir_, name, dir_, base_.c_str()) != 0) {
                unlinkat(dir_, name, 0);
                return false;
            }
            fsync(dir_);
            return true;
        }
        return false;
    }

    // The output copied into the file itself, room reserved first, the
    // signals that would end the tool held back until it is done.
    bool copy_in_place(off_t size, std::string &error)
    {
        struct stat st;
        if (fstat(target_, &st) != 0) {
            error = std::string("cannot write output: ") + strerror(errno);
            return false;
        }
        if (size > 0 && fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
            if (errno != EOPNOTSUPP && errno != ENOSYS) {
                error = std::string("cannot write output: ") + strerror(errno) + "; the file is left as it was";
                return false;
            }
            // No reservation here: the output must fit the free space.
            struct statvfs fs;
            const unsigned long long have = static_cast<unsigned long long>(st.st_blocks) * 512;
            const auto need = static_cast<unsigned long long>(size);
            if (fstatvfs(target_, &fs) != 0 ||
                (need > have && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < need - have)) {
                error = "the output may not fit the free space of the file system; the file is left as it was";
                return false;
            }
        }
        const signals_held held;
        bool ok = lseek(out_, 0, SEEK_SET) == 0;
        std::vector<char> buf(ok ? 1 << 16 : 0);
        for (off_t done = 0; ok && done < size;) {
            const ssize_t r = read(out_, buf.data(), buf.size());
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                ok = false;
                break;
            }
            ok = write_all(target_, buf.data(), static_cast<size_t>(r), done);
            done += r;
        }
        ok = ok && ftruncate(target_, size) == 0 && fsync(target_) == 0;
        if (!ok)
            error = std::string("cannot write output: ") + strerror(errno);
        return ok;
    }

    std::string label_, base_;
    kind kind_ = kind::stdout;
    int out_ = -1;    // where the output goes: standard output, the stream, or where it collects
    int target_ = -1; // the file named by -o, open from the start (none yet: -1)
    int dir_ = -1;    // its directory
    bool same_fs_ = false;
    mode_t mode_ = 0666;
};

// ---------------------------------------------------------------------------
// The source forms whose characters the tool must know where a conversion
// stopped: how long the character there is, what it is, and how ASCII text
// is spelt in the form.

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
        little_ = c == "UTF-16LE" || c == "UCS-2LE";
        order_from_mark_ = c == "UTF-16";
    }

    bool known() const { return kind_ != kind::bytes; }

    // Called with each file's text in order: its first two bytes settle the
    // byte order of "UTF-16", as they do for the module.
    void see_start(const unsigned char *p, size_t n)
    {
        if (order_from_mark_ && n >= 2) {
            little_ = p[0] == 0xFF && p[1] == 0xFE;
            order_from_mark_ = false;
        }
    }

    // The character at p (complete, n > 0): its length, and its code point
    // when it is a Unicode scalar value, else -1 (or, for Big5, its code).
    struct character {
        size_t len;
        long value;
        bool unicode;
    };
    character at(const unsigned char *p, size_t n) const
    {
        switch (kind_) {
        case kind::utf8: {
            const size_t len = utf8::lead(p[0]).len;
            if (p[0] < 0x80)
                return {1, p[0], true};
            if (len == 0 || utf8::well_formed_prefix(p, n) < len)
                return {utf8::well_formed_prefix(p, n), -1, true};
            long cp = p[0] & (0x7F >> len);
            for (size_t i = 1; i < len; ++i)
                cp = cp << 6 | (p[i] & 0x3F);
            return {len, cp, true};
        }
        case kind::ucs2:
        case kind::utf16: {
            if (n < 2)
                return {n, -1, true};
            const uint32_t u = unit(p);
            if (kind_ == kind::utf16 && ucs::is_high_surrogate(u) && n >= 4 && ucs::is_low_surrogate(unit(p + 2)))
                return {4, 0x10000 + ((long{u} - 0xD800) << 10) + (unit(p + 2) - 0xDC00), true};
            return {2, (u >= 0xD800 && u <= 0xDFFF) ? -1 : long{u}, true};
        }
        case kind::big5: {
            const size_t len = big5_length(p, n);
            return {len, len == 2 ? p[0] * 256L + p[1] : p[0], false};
        }
        case kind::bytes: break;
        }
        return {1, -1, false};
    }

    // ASCII text as this form spells it.
    std::string spell(const std::string &ascii) const
    {
        if (kind_ != kind::ucs2 && kind_ != kind::utf16)
            return ascii;
        std::string out;
        for (char ch : ascii) {
            out += little_ ? ch : '\0';
            out += little_ ? '\0' : ch;
        }
        return out;
    }

private:
    uint32_t unit(const unsigned char *p) const { return ucs::unit_at(p, little_); }
    // A lead byte is the first of two unless an ASCII byte that is no trail
    // byte follows it.  (Whether two bytes make a code with a character is
    // the module's to say: see without_counterpart.)
    static size_t big5_length(const unsigned char *p, size_t n)
    {
        return n >= 2 && big5hk::is_lead(p[0]) && (p[1] >= 0x80 || big5hk::is_trail(p[1])) ? 2 : 1;
    }

    enum class kind { bytes, ucs2, utf16, utf8, big5 } kind_;
    bool little_ = false;
    bool order_from_mark_ = false;
};

// ---------------------------------------------------------------------------
// The conversion.

class converter {
public:
    // Reads of `buffer` bytes, after at most `max_kept` bytes kept back.
    converter(icvhost *h, const options &o, const policy &p, sink &out)
        : h_(h), opts_(o), policy_(p), form_(o.from), in_(o.buffer + max_kept), out_(output_room(o.buffer + max_kept)),
          sink_(out)
    {
    }

    // Converts one input file, a text of its own; false after an error,
    // which has been reported.
    bool convert_file(const std::string &name)
    {
        const bool is_stdin = name == "-";
        const std::string label = is_stdin ? "(standard input)" : shown(name);
        const int fd = is_stdin ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "%s: %s: cannot open: %s\n", program, label.c_str(), strerror(errno));
            return false;
        }
        form_ = source_form(opts_.from);
        bool ok = true;
        bool started = false;
        size_t kept = 0;             // what the module left unconsumed at the end of the previous read
        unsigned long long base = 0; // offset in the file of in_[0]
        for (;;) {
            const ssize_t r = read(fd, in_.data() + kept, in_.size() - max_kept);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "%s: %s: cannot read: %s\n", program, label.c_str(), strerror(errno));
                ok = false;
                break;
            }
            if (r == 0)
                break;
            const size_t have = kept + static_cast<size_t>(r);
            if (!started) {
                form_.see_start(reinterpret_cast<const unsigned char *>(in_.data()), have);
                started = have >= 2;
            }
            if (!convert(in_.data(), have, label, base, kept)) {
                ok = false;
                break;
            }
            memmove(in_.data(), in_.data() + have - kept, kept);
            base += have - kept;
        }
        if (ok && kept)
            ok = incomplete_at_end(in_.data(), kept, label, base);
        if (!is_stdin)
            close(fd);
        return ok && flush();
    }

    // What the module still holds goes out, and both encodings start afresh.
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
    unsigned long long replaced() const { return replaced_; }
    unsigned long long omitted() const { return omitted_; }

private:
    // Converts with the module; a character without counterpart that the
    // module leaves to the tool is dealt with here.  `left` is what the
    // module did not consume because the input ends inside a character.
    bool convert(char *data, size_t len, const std::string &label, unsigned long long base, size_t &left)
    {
        char *ip = data;
        size_t il = len;
        left = 0;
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
            // What the call converted before it stopped.
            const size_t counted = icvhost_last_count(h_);
            const unsigned long long done = counted != static_cast<size_t>(-1) ? counted : 0;
            const unsigned long long at = base + static_cast<unsigned long long>(ip - data);
            if (err == E2BIG) {
                unmappable_ += done;
                continue; // written what fitted; go on with the rest
            }
            if (err == EINVAL && il <= max_kept) {
                unmappable_ += done;
                left = il; // the rest comes with the next read
                return true;
            }
            if (err == EILSEQ) {
                const auto *p = reinterpret_cast<const unsigned char *>(ip);
                const source_form::character ch = form_.at(p, il);
                unmappable_ += done;
                if (!without_counterpart(ch, p, il)) {
                    fprintf(stderr, "%s: %s: cannot convert: illegal input at byte offset %llu\n", program,
                            label.c_str(), at);
                    return false;
                }
                if (policy_.unmappable == unmappable_policy::fail) {
                    fprintf(stderr, "%s: %s: cannot convert %s (no counterpart in %s) at byte offset %llu\n", program,
                            label.c_str(), describe(ch).c_str(), shown(opts_.to).c_str(), at);
                    return false;
                }
                // Transliteration had nothing for it.
                ++unmappable_;
                if (policy_.omit_unmappable_after_translit) {
                    ++omitted_;
                } else {
                    ++replaced_;
                    if (!convert_with(policy_.flags & ~(BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_FAIL), ip, ch.len))
                        return false;
                }
                ip += ch.len;
                il -= ch.len;
                continue;
            }
            if (err == EPROTO)
                fprintf(stderr, "%s: %s: the module made no progress at byte offset %llu (a fault of the module)\n",
                        program, label.c_str(), at);
            else
                fprintf(stderr, "%s: %s: cannot convert at byte offset %llu: %s\n", program, label.c_str(), at,
                        strerror(err));
            return false;
        }
        return true;
    }

    // Whether the module stopped at a character without counterpart rather
    // than at illegal input.  A Unicode character is one when it is a scalar
    // value that the form holds; a Big5 character is asked of the module
    // alone, in a one-shot conversion without policies.
    bool without_counterpart(const source_form::character &ch, const unsigned char *p, size_t n) const
    {
        if (!(policy_.flags & BEHAV_NON_ID_FAIL) || ch.value < 0)
            return false;
        if (ch.unicode)
            return ch.value != 0xFFFE && ch.value != 0xFFFF;
        char out[64];
        size_t il = std::min(n, ch.len), ol = sizeof out;
        const size_t r = icvhost_iconvstr(h_, reinterpret_cast<const char *>(p), &il, out, &ol, 0);
        return r != static_cast<size_t>(-1) && r > 0;
    }

    static std::string describe(const source_form::character &ch)
    {
        char text[32];
        if (ch.unicode)
            snprintf(text, sizeof text, "U+%04lX", static_cast<unsigned long>(ch.value));
        else
            snprintf(text, sizeof text, ch.len == 2 ? "the character %04lX" : "the byte %02lX",
                     static_cast<unsigned long>(ch.value));
        return text;
    }

    // One stretch of input converted with other flags, then the usual ones.
    bool convert_with(uint32_t flags, const char *data, size_t len)
    {
        int arg = static_cast<int>(flags);
        icvhost_ctl(h_, CTL_SET_BEHAVIOR, &arg);
        char *ip = const_cast<char *>(data);
        size_t il = len;
        char *op = out_.data();
        size_t ol = out_.size();
        const size_t r = icvhost_iconv(h_, &ip, &il, &op, &ol);
        const int err = errno;
        arg = static_cast<int>(policy_.flags);
        icvhost_ctl(h_, CTL_SET_BEHAVIOR, &arg);
        if (!sink_.write(out_.data(), out_.size() - ol))
            return false;
        if (r == static_cast<size_t>(-1) || il != 0) {
            fprintf(stderr, "%s: cannot convert: %s\n", program, strerror(err));
            return false;
        }
        return true;
    }

    // An incomplete character at the end of the input is illegal input, and
    // follows the illegal-input policy as the one-shot string conversion
    // does: dropped, "?", or hex text for each of its bytes; with no policy
    // it is an error.
    bool incomplete_at_end(const char *data, size_t len, const std::string &label, unsigned long long base)
    {
        const uint32_t flags = policy_.flags;
        std::string text;
        if (!form_.known() || !(flags & (BEHAV_ILLEGAL_DISCARD | BEHAV_ILLEGAL_REPLACE_CHAR | BEHAV_ILLEGAL_REPLACE_HEX))) {
            fprintf(stderr, "%s: %s: cannot convert: incomplete character at end of input at byte offset %llu\n",
                    program, label.c_str(), base);
            return false;
        }
        if (flags & BEHAV_ILLEGAL_DISCARD) {
            return true;
        } else if (flags & BEHAV_ILLEGAL_REPLACE_CHAR) {
            text = "?";
        } else {
            for (size_t i = 0; i < len; ++i) {
                char group[8];
                snprintf(group, sizeof group, "IL--%02X", static_cast<unsigned char>(data[i]));
                text += group;
            }
        }
        // The replacement goes through the module as text of the source
        // form, so that it comes out in the target's encoding; hex text is
        // not restored there.
        const std::string spelt = form_.spell(text);
        return convert_with(flags & ~(restore_bits | BEHAV_NON_ID_FAIL), spelt.data(), spelt.size());
    }

    icvhost *h_;
    const options &opts_;
    const policy &policy_;
    source_form form_;
    buffer in_, out_;
    sink &sink_;
    unsigned long long unmappable_ = 0, replaced_ = 0, omitted_ = 0;
};

int run(int argc, char **argv)
{
    // Installed so, the tool would open files, load modules and write with
    // rights that its caller lacks.
    if (getuid() != geteuid() || getgid() != getegid()) {
        fprintf(stderr, "%s: not meant to be installed set-user-ID or set-group-ID: refusing to run\n", program);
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
