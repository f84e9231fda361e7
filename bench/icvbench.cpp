// Side-by-side benchmark of every direction of the modules (each loaded as a
// .so) against the C library's iconv, ICU, CPython's codecs and Node's
// iconv-lite and TextDecoder, on the same corpora in each direction's input
// form, with direct-table loops run interleaved with ours as a yardstick
// that the machine's load moves alike.  Every output is compared with ours
// byte for byte, and every character on which a converter differs is
// listed.  Then short strings (the one-shot conversion and the host), and
// the tool's peak memory for 1 MB and 1 GB of input in every direction.
//
// Usage: icvbench MODULE.so MODULE_WITH_TRANSLIT.so ICVCONV MODULE_DIR CORPUS_DIR|- [SECONDS [TRANSLIT_LIBRARY]]
// (CORPUS_DIR "-": the short strings alone).  Node's peers run when
// ICVBENCH_NODE_PATH names the node_modules that holds iconv-lite.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/icvhost.h"

namespace {

using bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

double min_seconds = 0.4;

bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

// Best time of repeated runs, at least min_seconds in all.
double best_time(const std::function<void()> &run)
{
    double best = 1e30, total = 0;
    int n = 0;
    while (total < min_seconds || n < 3) {
        const auto t0 = clock_type::now();
        run();
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        best = std::min(best, s);
        total += s;
        ++n;
    }
    return best;
}

// The best times of several runs measured in turns, one run of each a
// round, so that a swing of the machine's load falls on all of them alike;
// each round in an order of its own, so that none always follows the same
// (a run finds the caches as the one before it left them: rotating a fixed
// order kept every run after the same one, and one call over ASCII, always
// after a converter that had filled the caches with other data, measured
// at half its speed).
std::vector<double> best_times_interleaved(const std::vector<std::function<void()>> &runs)
{
    std::vector<double> best(runs.size(), 1e30);
    std::vector<size_t> order(runs.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::mt19937 rng(1375); // the same orders in every run of the benchmark
    double total = 0;
    for (size_t round = 0; total < min_seconds * static_cast<double>(runs.size()) || round < 5; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        for (const size_t k : order) {
            const auto t0 = clock_type::now();
            runs[k]();
            const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
            best[k] = std::min(best[k], s);
            total += s;
        }
    }
    return best;
}

struct module_api {
    void *handle = nullptr;
    void *(*open)(const void *) = nullptr;
    void *(*open_attr)(int, void *) = nullptr;
    size_t (*iconv)(void *, char **, size_t *, char **, size_t *) = nullptr;
    void (*close)(void *) = nullptr;
    size_t (*iconvstr)(const char *, size_t *, char *, size_t *, int) = nullptr;

    explicit module_api(const char *path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
            exit(1);
        }
        open = reinterpret_cast<decltype(open)>(dlsym(handle, "_icv_open"));
        open_attr = reinterpret_cast<decltype(open_attr)>(dlsym(handle, "_icv_open_attr"));
        iconv = reinterpret_cast<decltype(iconv)>(dlsym(handle, "_icv_iconv"));
        close = reinterpret_cast<decltype(close)>(dlsym(handle, "_icv_close"));
        iconvstr = reinterpret_cast<decltype(iconvstr)>(dlsym(handle, "_icv_iconvstr"));
    }
};

// Output buffers are allocated once, outside the timed runs: room for the
// worst case of every converter (8 bytes per input byte).
bytes &scratch(size_t in_size)
{
    static bytes buf;
    if (buf.size() < in_size * 8 + 64)
        buf.resize(in_size * 8 + 64);
    return buf;
}

// Converted bytes: the start of the scratch buffer.
struct view {
    const unsigned char *p;
    size_t n;
    bytes copy() const { return bytes(p, p + n); }
};

// Ours over the whole buffer in one call, or streamed in chunks.
view ours_with(const module_api &m, int flags, const bytes &in, size_t chunk)
{
    bytes &out = scratch(in.size());
    void *cd = m.open_attr(flags, nullptr);
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    for (size_t at = 0; at < in.size();) {
        const size_t n = std::min(chunk, in.size() - at);
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data() + at));
        size_t il = n;
        m.iconv(cd, &ip, &il, &op, &ol);
        at += n - il;
        if (il == n)
            break;
    }
    m.iconv(cd, nullptr, nullptr, &op, &ol);
    m.close(cd);
    return {out.data(), out.size() - ol};
}


// ---------------------------------------------------------------------------
// The directions and their peers.

enum class form { ucs2le, utf8, big5 };

struct direction {
    const char *name;
    const char *module;            // file in the module directory
    const char *ext;               // corpus file extension of the input form
    form source;
    const char *from, *to;         // the C library's names, and icvconv's
    const char *tool_from, *tool_to;
    const char *icu_from, *icu_to; // ICU's names
    int flags;                     // ours: illegal input becomes "?" when decoding
    const char *py_from, *py_to;   // CPython's names
    const char *node_from, *node_to; // iconv-lite's names (and Buffer's for the target)
    bool wide_out;                 // the target is UTF-16LE
};

const direction directions[] = {
    {"UCS-2LE → Big5-HKSCS2008", "UCS-2LE%BIG5-HKSCS2008.so", "ucs2le", form::ucs2le, "UCS-2LE", "BIG5-HKSCS",
     "UCS-2LE", "BIG5-HKSCS2008", "UTF-16LE", "ibm-1375_P100-2008", 0, "utf-16-le", "big5hkscs", "utf16le",
     "big5hkscs", false},
    {"UTF-16LE → Big5-HKSCS2008", "UTF-16LE%BIG5-HKSCS2008.so", "ucs2le", form::ucs2le, "UTF-16LE", "BIG5-HKSCS",
     "UTF-16LE", "BIG5-HKSCS2008", "UTF-16LE", "ibm-1375_P100-2008", 0, "utf-16-le", "big5hkscs", "utf16le",
     "big5hkscs", false},
    {"UTF-8 → Big5-HKSCS2008", "UTF-8%BIG5-HKSCS2008.so", "utf8", form::utf8, "UTF-8", "BIG5-HKSCS", "UTF-8",
     "BIG5-HKSCS2008", "UTF-8", "ibm-1375_P100-2008", 0, "utf-8", "big5hkscs", "utf8", "big5hkscs", false},
    {"Big5-HKSCS2008 → UTF-16LE", "BIG5-HKSCS2008%UTF-16LE.so", "big5", form::big5, "BIG5-HKSCS", "UTF-16LE",
     "BIG5-HKSCS2008", "UTF-16LE", "ibm-1375_P100-2008", "UTF-16LE", 0x0002, "big5hkscs", "utf-16-le", "big5hkscs",
     "utf16le", true},
    {"Big5-HKSCS2008 → UTF-8", "BIG5-HKSCS2008%UTF-8.so", "big5", form::big5, "BIG5-HKSCS", "UTF-8",
     "BIG5-HKSCS2008", "UTF-8", "ibm-1375_P100-2008", "UTF-8", 0x0002, "big5hkscs", "utf-8", "big5hkscs", "utf8",
     false},
};

const char *const corpus_names[] = {"mixed", "cjk", "ascii", "repertoire", "simplified"};

// The length of the character at p in a form (an ill-formed byte alone).
size_t char_length(form f, const unsigned char *p, size_t left)
{
    size_t n = 1;
    if (f == form::ucs2le)
        n = 2;
    else if (f == form::utf8)
        n = p[0] < 0xC2 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : p[0] < 0xF5 ? 4 : 1;
    else if (p[0] >= 0x81 && p[0] <= 0xFE)
        n = 2;
    return std::min(n, left);
}

// The C library, with "?" for what it cannot convert.
view glibc_with(const direction &d, const bytes &in)
{
    bytes &out = scratch(in.size());
    iconv_t cd = iconv_open(d.to, d.from);
    char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    while (il > 0) {
        if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) || errno != EILSEQ)
            break;
        *op++ = '?';
        --ol;
        if (d.wide_out) {
            *op++ = 0;
            --ol;
        }
        const size_t skip = char_length(d.source, reinterpret_cast<unsigned char *>(ip), il);
        ip += skip;
        il -= skip;
    }
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    return {out.data(), out.size() - ol};
}

// ICU's convertEx from the source's converter through UTF-16 to the target's.
view icu_convert_ex(UConverter *to, UConverter *from, const bytes &in)
{
    bytes &out = scratch(in.size());
    ucnv_resetFromUnicode(to);
    ucnv_resetToUnicode(from);
    const char *src = reinterpret_cast<const char *>(in.data());
    char *dst = reinterpret_cast<char *>(out.data());
    UErrorCode err = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &dst, dst + out.size(), &src, src + in.size(), nullptr, nullptr, nullptr, nullptr, true,
                   true, &err);
    return {out.data(), static_cast<size_t>(dst - reinterpret_cast<char *>(out.data()))};
}

// ICU's direct route where UTF-16 is one end: fromUnicode out of UTF-16LE
// text, toUnicode into it.
view icu_direct(UConverter *big5, const direction &d, const bytes &in)
{
    bytes &out = scratch(in.size());
    char *dst = reinterpret_cast<char *>(out.data());
    UErrorCode err = U_ZERO_ERROR;
    if (d.source == form::ucs2le) {
        ucnv_resetFromUnicode(big5);
        const auto *src = reinterpret_cast<const UChar *>(in.data());
        ucnv_fromUnicode(big5, &dst, dst + out.size(), &src, src + in.size() / 2, nullptr, true, &err);
        return {out.data(), static_cast<size_t>(dst - reinterpret_cast<char *>(out.data()))};
    }
    ucnv_resetToUnicode(big5);
    const char *src = reinterpret_cast<const char *>(in.data());
    auto *udst = reinterpret_cast<UChar *>(out.data());
    ucnv_toUnicode(big5, &udst, udst + out.size() / 2, &src, src + in.size(), nullptr, true, &err);
    return {out.data(), static_cast<size_t>(reinterpret_cast<unsigned char *>(udst) - out.data())};
}

bool icu_has_direct(const direction &d) { return d.source == form::ucs2le || d.wide_out; }

// A peer in a process of its own: the best time of the whole conversion
// and its output; 0 when it could not run.
double in_process_of_its_own(const std::string &cmd, const std::string &out_path, bytes &out)
{
    FILE *p = popen(cmd.c_str(), "r");
    double best = 0;
    if (p == nullptr || fscanf(p, "%lf", &best) != 1)
        best = 0;
    if (p)
        pclose(p);
    out = read_file(out_path);
    unlink(out_path.c_str());
    return best;
}

double cpython_direction(const direction &d, const std::string &corpus, bytes &out)
{
    const std::string out_path = corpus + ".py.out";
    const std::string cmd = std::string("python3 -c \"import sys,time\n"
                                        "b=open(sys.argv[1],'rb').read()\n"
                                        "best=1e9;tot=0;n=0\n"
                                        "while tot<") +
                            std::to_string(min_seconds) +
                            " or n<3:\n"
                            "  s=time.perf_counter();o=b.decode('" + d.py_from + "','replace').encode('" + d.py_to +
                            "','replace');t=time.perf_counter()-s;best=min(best,t);tot+=t;n+=1\n"
                            "open(sys.argv[2],'wb').write(o);print(best)\" '" + corpus + "' '" + out_path + "'";
    return in_process_of_its_own(cmd, out_path, out);
}

// Node: `convert` is the expression that turns the Buffer b into the output
// Buffer o.
double node_direction(const std::string &setup, const std::string &convert, const std::string &corpus,
                      const std::string &suffix, bytes &out)
{
    const char *node_path = getenv("ICVBENCH_NODE_PATH");
    if (node_path == nullptr)
        return 0;
    const std::string out_path = corpus + suffix;
    const std::string cmd = std::string("NODE_PATH='") + node_path + "' node -e \"" + setup +
                            "const fs=require('fs');const b=fs.readFileSync(process.argv[1]);let best=1e9,tot=0,n=0,o;"
                            "while(tot<" + std::to_string(min_seconds) +
                            "||n<3){const s=process.hrtime.bigint();o=" + convert +
                            ";const t=Number(process.hrtime.bigint()-s)/1e9;best=Math.min(best,t);tot+=t;n++;}"
                            "fs.writeFileSync(process.argv[2],o);console.log(best)\" '" + corpus + "' '" + out_path + "'";
    return in_process_of_its_own(cmd, out_path, out);
}

// iconv-lite from its encoding `from` to `to`.
double iconv_lite(const char *from, const char *to, const std::string &corpus, bytes &out)
{
    return node_direction("const i=require('iconv-lite');",
                          std::string("i.encode(i.decode(b,'") + from + "'),'" + to + "')", corpus, ".iconv-lite.out",
                          out);
}

double iconv_lite_direction(const direction &d, const std::string &corpus, bytes &out)
{
    return iconv_lite(d.node_from, d.node_to, corpus, out);
}

// Node's TextDecoder (WHATWG big5, which holds the HKSCS characters), for
// the decoding directions; its replacement character is U+FFFD.
double text_decoder_direction(const direction &d, const std::string &corpus, bytes &out)
{
    if (d.source != form::big5)
        return 0;
    return node_direction("const dec=new TextDecoder('big5');",
                          std::string("Buffer.from(dec.decode(b),'") + d.node_to + "')", corpus, ".textdecoder.out",
                          out);
}

// ---------------------------------------------------------------------------
// Direct-table loops: what a converter that is nothing but a table lookup
// per character does on this machine, as a yardstick.  The tables hold what
// our module writes for each unit (or byte pair) converted alone.  Each loop
// starts a 64-byte line of instructions (the build aligns loops), as a
// loop that straddles one runs a third slower.

// Encoding, by 16-bit unit: the bytes in memory order and their number.
struct unit_entry {
    unsigned char b[2];
    uint8_t len;
};

// Decoding, by byte pair (ASCII is the first byte alone): the output bytes
// in memory order, their number, and the input bytes taken.
struct pair_entry {
    unsigned char b[4];
    uint8_t len;
    uint8_t in_len;
};

std::vector<unit_entry> unit_table(const module_api &m, int flags)
{
    std::vector<unit_entry> tab(0x10000, unit_entry{{'?', 0}, 1});
    for (unsigned u = 1; u < 0x10000; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        const bytes one = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)};
        const bytes out = ours_with(m, flags, one, one.size()).copy();
        if (!out.empty() && out.size() <= 2)
            tab[u] = unit_entry{{out[0], out.size() > 1 ? out[1] : uint8_t{0}}, static_cast<uint8_t>(out.size())};
    }
    return tab;
}

std::vector<pair_entry> pair_table(const module_api &m, int flags, bool wide_out)
{
    std::vector<pair_entry> tab(0x10000);
    for (unsigned code = 0; code < 0x10000; ++code) {
        const unsigned lead = code >> 8;
        bytes out;
        if (lead < 0x80)
            out = wide_out ? bytes{static_cast<unsigned char>(lead), 0} : bytes{static_cast<unsigned char>(lead)};
        else
            out = ours_with(m, flags, {static_cast<unsigned char>(lead), static_cast<unsigned char>(code)}, 2).copy();
        pair_entry e{{0, 0, 0, 0}, static_cast<uint8_t>(std::min<size_t>(out.size(), 4)), uint8_t(lead < 0x80 ? 1 : 2)};
        std::copy_n(out.begin(), e.len, e.b);
        tab[code] = e;
    }
    return tab;
}

__attribute__((noinline)) size_t units_branchless(const unit_entry *tab, const unsigned char *in, size_t n,
                                                  unsigned char *out)
{
    unsigned char *o = out;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const unit_entry &e = tab[in[i] | in[i + 1] << 8];
        memcpy(o, e.b, 2);
        o += e.len;
    }
    return static_cast<size_t>(o - out);
}

__attribute__((noinline)) size_t units_branching(const unit_entry *tab, const unsigned char *in, size_t n,
                                                 unsigned char *out)
{
    unsigned char *o = out;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const unit_entry &e = tab[in[i] | in[i + 1] << 8];
        if (e.len == 1) {
            *o++ = e.b[0];
        } else {
            memcpy(o, e.b, 2);
            o += 2;
        }
    }
    return static_cast<size_t>(o - out);
}

// The input ends in a padding byte, so that the pair at its last byte can
// be read.
__attribute__((noinline)) size_t pairs_branchless(const pair_entry *tab, const unsigned char *in, size_t n,
                                                  unsigned char *out)
{
    unsigned char *o = out;
    for (size_t i = 0; i < n;) {
        const pair_entry &e = tab[in[i] << 8 | in[i + 1]];
        memcpy(o, e.b, 4);
        o += e.len;
        i += e.in_len;
    }
    return static_cast<size_t>(o - out);
}

__attribute__((noinline)) size_t pairs_branching(const pair_entry *tab, const unsigned char *in, size_t n,
                                                 unsigned char *out, bool wide_out)
{
    unsigned char *o = out;
    for (size_t i = 0; i < n;) {
        if (in[i] < 0x80) {
            o[0] = in[i++];
            if (wide_out)
                o[1] = 0;
            o += wide_out ? 2 : 1;
        } else {
            const pair_entry &e = tab[in[i] << 8 | in[i + 1]];
            memcpy(o, e.b, 4);
            o += e.len;
            i += 2;
        }
    }
    return static_cast<size_t>(o - out);
}

// The two direct-table loops over `in` (n bytes and the padding byte),
// added to `runs`: by unit where there is a unit table, else by byte pair.
void add_table_loops(std::vector<std::function<void()>> &runs, const std::vector<unit_entry> &units,
                     const std::vector<pair_entry> &pairs, const bytes &in, size_t n, bool wide_out)
{
    if (!units.empty()) {
        runs.push_back([&units, &in, n] { units_branchless(units.data(), in.data(), n, scratch(n).data()); });
        runs.push_back([&units, &in, n] { units_branching(units.data(), in.data(), n, scratch(n).data()); });
    } else if (!pairs.empty()) {
        runs.push_back([&pairs, &in, n] { pairs_branchless(pairs.data(), in.data(), n, scratch(n).data()); });
        runs.push_back(
            [&pairs, &in, n, wide_out] { pairs_branching(pairs.data(), in.data(), n, scratch(n).data(), wide_out); });
    }
}

// ---------------------------------------------------------------------------
// Outputs compared character by character.

// A character of an input form, as the report names it.
std::string name_of(form f, const bytes &c)
{
    char buf[32];
    if (f == form::ucs2le) {
        snprintf(buf, sizeof buf, "U+%04X", c[0] | c[1] << 8);
    } else if (f == form::utf8 && c.size() > 1) {
        unsigned cp = c[0] & (0x7F >> c.size());
        for (size_t i = 1; i < c.size(); ++i)
            cp = cp << 6 | (c[i] & 0x3F);
        snprintf(buf, sizeof buf, "U+%04X", cp);
    } else if (c.size() == 2) {
        snprintf(buf, sizeof buf, "0x%02X%02X", c[0], c[1]);
    } else {
        snprintf(buf, sizeof buf, f == form::utf8 ? "U+%04X" : "0x%02X", c[0]);
    }
    return buf;
}

// Every distinct character of a corpus, and the text of them all, each
// followed by a newline: converted by each converter and cut at its
// newlines, it tells the output of each character alone.
struct characters {
    std::vector<bytes> each;
    bytes lines;
    bytes newline_in; // the newline in the input form

    characters(form f, const bytes &in)
    {
        std::set<bytes> seen;
        for (size_t i = 0; i < in.size();) {
            const size_t n = char_length(f, in.data() + i, in.size() - i);
            seen.emplace(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + n));
            i += n;
        }
        newline_in = f == form::ucs2le ? bytes{'\n', 0} : bytes{'\n'};
        seen.erase(newline_in);
        each.assign(seen.begin(), seen.end());
        for (const bytes &c : each) {
            lines.insert(lines.end(), c.begin(), c.end());
            lines.insert(lines.end(), newline_in.begin(), newline_in.end());
        }
    }
};

// An output of the lines cut at its newlines (in the target form); empty
// when it does not have one piece per character.
std::vector<bytes> cut(const bytes &out, bool wide_out, size_t expected)
{
    std::vector<bytes> pieces;
    const size_t step = wide_out ? 2 : 1;
    size_t from = 0;
    for (size_t i = 0; i + step <= out.size(); i += step)
        if (out[i] == '\n' && (!wide_out || out[i + 1] == 0)) {
            pieces.emplace_back(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(i));
            from = i + step;
        }
    if (pieces.size() != expected)
        pieces.clear();
    return pieces;
}

std::string differences(const direction &d, const characters &chars, const bytes &ours_lines,
                        const bytes &theirs_lines)
{
    const auto a = cut(ours_lines, d.wide_out, chars.each.size());
    const auto b = cut(theirs_lines, d.wide_out, chars.each.size());
    if (a.empty() || b.empty())
        return "(not comparable character by character)";
    std::vector<std::string> diff;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            diff.push_back(name_of(d.source, chars.each[k]));
    if (diff.empty())
        return "no character";
    std::sort(diff.begin(), diff.end(), [](const std::string &x, const std::string &y) {
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    std::string s;
    for (size_t k = 0; k < diff.size(); ++k)
        s += (k ? " " : "") + diff[k];
    return std::to_string(diff.size()) + (diff.size() == 1 ? " character: " : " characters: ") + s;
}

std::string how_outputs_differ(const bytes &ours, const bytes &theirs)
{
    const auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
    return "differs from byte " + std::to_string(at.first - ours.begin()) + " on (" + std::to_string(ours.size()) +
           " bytes, theirs " + std::to_string(theirs.size()) + ")";
}

std::string rate(double mb, double t) { return t > 0 ? std::to_string(static_cast<long>(mb / t)) : "-"; }

void write_file(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void every_direction(const std::string &module_dir, const std::string &corpus_dir)
{
    std::ostringstream peers, loops, report;
    peers << "| direction | corpus | MB | ours (1 call) | ours (64 KiB) | speed, 64 KiB ÷ 1 call | C library | ICU convertEx | "
             "ICU direct | CPython | iconv-lite | TextDecoder | best peer | ours ÷ best |\n"
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    loops << "| direction | corpus | ours | table loop | branching table loop | ours ÷ faster loop | ours ÷ branching loop |\n"
             "|---|---|---|---|---|---|---|\n";
    for (const direction &d : directions) {
        const module_api m((module_dir + "/" + d.module).c_str());
        UErrorCode err = U_ZERO_ERROR;
        UConverter *from = ucnv_open(d.icu_from, &err);
        UConverter *to = ucnv_open(d.icu_to, &err);
        UConverter *big5 = ucnv_open("ibm-1375_P100-2008", &err);
        if (U_FAILURE(err)) {
            fprintf(stderr, "ICU: %s\n", u_errorName(err));
            exit(1);
        }
        err = U_ZERO_ERROR;
        ucnv_setSubstChars(to, d.wide_out ? "?\0" : "?", d.wide_out ? 2 : 1, &err);
        ucnv_setSubstChars(big5, "?", 1, &err);
        const std::vector<unit_entry> units = d.source == form::ucs2le ? unit_table(m, d.flags) : std::vector<unit_entry>{};
        const std::vector<pair_entry> pairs = d.source == form::big5 ? pair_table(m, d.flags, d.wide_out) : std::vector<pair_entry>{};
        for (const char *name : corpus_names) {
            const std::string path = corpus_dir + "/" + name + "." + d.ext;
            bytes in = read_file(path);
            if (in.empty())
                continue;
            const size_t n = in.size();
            in.push_back(0); // the reference loops' padding
            bytes whole(in.begin(), in.end() - 1);
            scratch(n * 2);
            const double mb = static_cast<double>(n) / 1e6;
            std::vector<std::function<void()>> runs = {
                [&] { ours_with(m, d.flags, whole, n); }, [&] { ours_with(m, d.flags, whole, 64 * 1024); },
                [&] { glibc_with(d, whole); }, [&] { icu_convert_ex(to, from, whole); }};
            if (icu_has_direct(d))
                runs.push_back([&] { icu_direct(big5, d, whole); });
            const size_t first_loop = runs.size();
            add_table_loops(runs, units, pairs, in, n, d.wide_out);
            const std::vector<double> t = best_times_interleaved(runs);
            const double t_direct = icu_has_direct(d) ? t[4] : 0;
            bytes out_py, out_node, out_td;
            const double t_py = cpython_direction(d, path, out_py);
            const double t_node = iconv_lite_direction(d, path, out_node);
            const double t_td = text_decoder_direction(d, path, out_td);
            double best = 1e30;
            for (double x : {t[2], t[3], t_direct, t_py, t_node, t_td})
                if (x > 0)
                    best = std::min(best, x);
            char line[512];
            snprintf(line, sizeof line, "| %s | %s | %.1f | %.0f | %.0f | %.2f | %.0f | %.0f | %s | %s | %s | %s | %.0f | %.2f |\n",
                     d.name, name, mb, mb / t[0], mb / t[1], t[0] / t[1], mb / t[2], mb / t[3], rate(mb, t_direct).c_str(),
                     rate(mb, t_py).c_str(), rate(mb, t_node).c_str(), rate(mb, t_td).c_str(), mb / best, best / t[0]);
            peers << line;
            if (runs.size() > first_loop) {
                const double ta = t[first_loop], tb = t[first_loop + 1];
                snprintf(line, sizeof line, "| %s | %s | %.0f | %.0f | %.0f | %.2f | %.2f |\n", d.name, name, mb / t[0],
                         mb / ta, mb / tb, std::min(ta, tb) / t[0], tb / t[0]);
                loops << line;
            }

            // The outputs: whole, then character by character.
            const bytes ours = ours_with(m, d.flags, whole, n).copy();
            const bytes streamed = ours_with(m, d.flags, whole, 64 * 1024).copy();
            const characters chars(d.source, whole);
            const std::string lines_path = path + ".lines";
            write_file(lines_path, chars.lines);
            const bytes ours_lines = ours_with(m, d.flags, chars.lines, chars.lines.size()).copy();
            bytes py_lines, node_lines, td_lines;
            cpython_direction(d, lines_path, py_lines);
            iconv_lite_direction(d, lines_path, node_lines);
            text_decoder_direction(d, lines_path, td_lines);
            unlink(lines_path.c_str());
            const auto peer = [&](const char *who, const bytes &whole_out, const bytes &lines_out) {
                report << "  - " << who << ": ";
                if (whole_out.empty())
                    report << "did not run\n";
                else if (whole_out == ours)
                    report << "the same bytes\n";
                else
                    report << how_outputs_differ(ours, whole_out) << "; "
                           << differences(d, chars, ours_lines, lines_out) << "\n";
            };
            report << "- " << d.name << ", " << name << " (" << chars.each.size() << " distinct characters): "
                   << (streamed == ours ? "64 KiB chunks give the same bytes" : "64 KiB chunks DIFFER") << "\n";
            peer("C library", glibc_with(d, whole).copy(), glibc_with(d, chars.lines).copy());
            peer("ICU convertEx", icu_convert_ex(to, from, whole).copy(), icu_convert_ex(to, from, chars.lines).copy());
            if (icu_has_direct(d))
                peer("ICU direct", icu_direct(big5, d, whole).copy(), icu_direct(big5, d, chars.lines).copy());
            peer("CPython", out_py, py_lines);
            peer("iconv-lite", out_node, node_lines);
            if (d.source == form::big5)
                peer("TextDecoder", out_td, td_lines);
            fflush(stdout);
        }
        ucnv_close(from);
        ucnv_close(to);
        ucnv_close(big5);
    }
    printf("%s\nMB/s of input; best of repeated runs, ours, the C library, ICU and the table loops measured in turns. "
           "CPython and Node's peers run in processes of their own.\n\n%s\nOutputs compared with ours: whole, and each "
           "distinct character of the corpus alone.\n\n%s",
           peers.str().c_str(), loops.str().c_str(), report.str().c_str());
}

// A short string, open + convert + close each time: the module's one-shot
// conversion, the host's descriptors (iconv(3)-shaped and extended), and the
// C library's iconv_open + iconv + iconv_close.
void short_strings(const module_api &mod, const module_api &mod_translit, const std::string &module_dir,
                   const std::string &translit_module_dir, const char *translit_library)
{
    // A short string, open + convert + close each time.
    const std::u16string text = u"香港增補字符集示例：佢哋話呢間舖頭啲嘢好抵食，冇人唔啱。ABCDEFGHIJKLMN";
    const bytes s(reinterpret_cast<const unsigned char *>(text.data()),
                  reinterpret_cast<const unsigned char *>(text.data() + 40));
    const int reps = 20000;
    char out[256];
    const auto per_call = [&](const std::function<void()> &f) {
        return best_time([&] {
                   for (int i = 0; i < reps; ++i)
                       f();
               }) /
               reps * 1e9;
    };
    const auto str_call = [&](const module_api &m) {
        return [&m, &s, &out] {
            size_t il = s.size(), ol = sizeof out;
            m.iconvstr(reinterpret_cast<const char *>(s.data()), &il, out, &ol, 0);
        };
    };
    const double ns_ours = per_call(str_call(mod));
    const double ns_translit = per_call(str_call(mod_translit));
    const double ns_glibc = per_call([&] {
        iconv_t cd = iconv_open("BIG5-HKSCS", "UCS-2LE");
        char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(s.data()));
        char *op = out;
        size_t il = s.size(), ol = sizeof out;
        iconv(cd, &ip, &il, &op, &ol);
        iconv(cd, nullptr, nullptr, &op, &ol);
        iconv_close(cd);
    });
    // The host holds one reference to the transliteration library at the
    // path the modules were built with; the bench's module with the library
    // looks for it elsewhere, so the bench holds that reference itself.
    void *held = dlopen(translit_library, RTLD_LAZY);
    const auto host_call = [&](const std::string &dir) {
        return [&s, &out, dir] {
            const int flags = 0;
            icvhost *h = icvhost_open("UCS-2LE", "BIG5-HKSCS2008", dir.c_str(), &flags, nullptr, 0);
            char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(s.data()));
            char *op = out;
            size_t il = s.size(), ol = sizeof out;
            icvhost_iconv(h, &ip, &il, &op, &ol);
            icvhost_iconv(h, nullptr, nullptr, &op, &ol);
            icvhost_iconv_close(h);
        };
    };
    const double ns_host = per_call(host_call(module_dir));
    const double ns_host_translit = per_call(host_call(translit_module_dir));
    if (held != nullptr)
        dlclose(held);
    printf("\n| 40-character string | ns per call | C library / ours |\n|---|---|---|\n"
           "| _icv_iconvstr | %.0f | %.2f |\n| _icv_iconvstr, transliteration library installed | %.0f | %.2f |\n"
           "| host open + iconv + close | %.0f | %.2f |\n"
           "| host open + iconv + close, transliteration library installed | %.0f | %.2f |\n"
           "| C library iconv_open + iconv + iconv_close | %.0f | 1.00 |\n",
           ns_ours, ns_glibc / ns_ours, ns_translit, ns_glibc / ns_translit, ns_host, ns_glibc / ns_host,
           ns_host_translit, ns_glibc / ns_host_translit, ns_glibc);

}

// Peak resident memory of the tool converting a file, in KiB, measured by
// the small peak_rss helper beside this program.
long peak_kib(const std::string &helper, const std::vector<std::string> &argv, const std::string &in_path)
{
    std::string cmd = "'" + helper + "' '" + in_path + "'";
    for (const auto &a : argv)
        cmd += " '" + a + "'";
    FILE *p = popen(cmd.c_str(), "r");
    long kib = -1;
    if (p == nullptr || fscanf(p, "%ld", &kib) != 1)
        kib = -1;
    if (p)
        pclose(p);
    return kib;
}


// The tool's peak memory converting 1 MB and 1 GB of the mixed corpus (whole
// lines, repeated) in every direction.
void peak_memory(const std::string &peak_rss, const std::string &tool, const std::string &module_dir,
                 const std::string &corpus_dir)
{
    printf("\n| icvconv | peak RSS, 1 MB input | peak RSS, 1 GB input | peak RSS, 1 GB input, --buffer-size=16M |\n"
           "|---|---|---|---|\n");
    for (const direction &d : directions) {
        const bytes mixed = read_file(corpus_dir + "/mixed." + d.ext);
        const bytes newline = d.source == form::ucs2le ? bytes{'\n', 0} : bytes{'\n'};
        // The mixed corpus up to its last whole line within 1 MB.
        size_t cut_at = 0;
        for (size_t i = 0; i + newline.size() <= std::min(mixed.size(), size_t{1000000}); i += newline.size())
            if (std::equal(newline.begin(), newline.end(), mixed.begin() + static_cast<long>(i)))
                cut_at = i + newline.size();
        double mib[3];
        for (int big = 0; big < 2; ++big) {
            const std::string path = corpus_dir + "/tool-input." + d.ext;
            {
                std::ofstream f(path, std::ios::binary);
                if (big)
                    for (size_t written = 0; written + mixed.size() <= 1000000000; written += mixed.size())
                        f.write(reinterpret_cast<const char *>(mixed.data()), static_cast<std::streamsize>(mixed.size()));
                else
                    f.write(reinterpret_cast<const char *>(mixed.data()), static_cast<std::streamsize>(cut_at));
            }
            for (int large_reads = 0; large_reads <= big; ++large_reads) {
                std::vector<std::string> argv = {tool, "--module-dir=" + module_dir, "-c", "-f", d.tool_from, "-t",
                                                 d.tool_to};
                if (large_reads)
                    argv.push_back("--buffer-size=16777216");
                mib[big + large_reads] = static_cast<double>(peak_kib(peak_rss, argv, path)) / 1024;
            }
            unlink(path.c_str());
        }
        printf("| %s | %.2f MiB | %.2f MiB | %.2f MiB |\n", d.name, mib[0], mib[1], mib[2]);
    }
}

// What the tool costs over the module: icvconv Big5 → UTF-8 on a large file
// (the mixed corpus repeated to about 200 MB), the tool's user time against
// the module's own converting the same bytes in reads of the tool's size, in
// this process.  The best of three runs of each.
void tool_overhead(const std::string &tool, const std::string &module_dir, const std::string &corpus_dir)
{
    const bytes mixed = read_file(corpus_dir + "/mixed.big5");
    const std::string path = corpus_dir + "/tool-overhead.big5";
    {
        std::ofstream f(path, std::ios::binary);
        for (size_t written = 0; written + mixed.size() <= 200000000; written += mixed.size())
            f.write(reinterpret_cast<const char *>(mixed.data()), static_cast<std::streamsize>(mixed.size()));
    }
    const auto user_seconds = [](const rusage &r) { return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6; };
    double module_s = 1e9, tool_s = 1e9;
    for (int round = 0; round < 3; ++round) {
        const int flags = ICVHOST_BEHAV_NON_ID_FAIL; // the tool's default
        icvhost *h = icvhost_open("BIG5-HKSCS2008", "UTF-8", module_dir.c_str(), &flags, nullptr, 0);
        std::vector<char> in(64 * 1024 + 16), out(12 * in.size() + 16);
        const int fd = open(path.c_str(), O_RDONLY);
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        size_t kept = 0;
        for (ssize_t r; (r = read(fd, in.data() + kept, 64 * 1024)) > 0;) {
            char *ip = in.data(), *op = out.data();
            size_t il = kept + static_cast<size_t>(r), ol = out.size();
            icvhost_iconv(h, &ip, &il, &op, &ol);
            memmove(in.data(), ip, il);
            kept = il;
        }
        getrusage(RUSAGE_SELF, &after);
        close(fd);
        icvhost_close(h);
        module_s = std::min(module_s, user_seconds(after) - user_seconds(before));

        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            const std::string dir = "--module-dir=" + module_dir;
            execl(tool.c_str(), tool.c_str(), dir.c_str(), "-f", "BIG5-HKSCS2008", "-t", "UTF-8", path.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage child;
        wait4(pid, &status, 0, &child);
        tool_s = std::min(tool_s, user_seconds(child));
    }
    unlink(path.c_str());
    printf("\n| icvconv Big5-HKSCS2008 → UTF-8, 200 MB | user time | tool / module |\n|---|---|---|\n"
           "| the module alone, in 64 KiB reads | %.3f s | 1.00 |\n| icvconv | %.3f s | %.2f |\n",
           module_s, tool_s, tool_s / module_s);
}

} // namespace

// The WHATWG profile's directions, beside those of our HKSCS modules.
struct web_direction {
    const char *name, *module, *hkscs_module, *ext;
    form source;
    int flags;
    const char *node_from, *node_to;
    bool wide_out;
};
const web_direction web_directions[] = {
    {"UTF-16LE → BIG5-WHATWG", "UTF-16LE%BIG5-WHATWG.so", "UTF-16LE%BIG5-HKSCS2008.so", "ucs2le", form::ucs2le, 0,
     "utf16le", "big5", false},
    {"UTF-8 → BIG5-WHATWG", "UTF-8%BIG5-WHATWG.so", "UTF-8%BIG5-HKSCS2008.so", "utf8", form::utf8, 0, "utf8", "big5",
     false},
    {"BIG5-WHATWG → UTF-16LE", "BIG5-WHATWG%UTF-16LE.so", "BIG5-HKSCS2008%UTF-16LE.so", "big5", form::big5, 0x0002,
     "big5", "utf16le", true},
    {"BIG5-WHATWG → UTF-8", "BIG5-WHATWG%UTF-8.so", "BIG5-HKSCS2008%UTF-8.so", "big5", form::big5, 0x0002, "big5",
     "utf8", false},
};

// BIG5-WHATWG's modules on the corpora, against our Big5-HKSCS:2008 module
// of the same direction (the same text), Node's iconv-lite ("big5", which
// follows the Standard's index) and, decoding, the direct-table loops over
// the module's own table.  Encoding writes "?" for what the profile lacks
// (the corpora hold HKSCS characters below lead A1), decoding "?" / U+FFFD
// for illegal bytes.
void whatwg_directions(const std::string &module_dir, const std::string &corpus_dir)
{
    printf("\n| direction | corpus | MB | BIG5-WHATWG | our Big5-HKSCS2008 | WHATWG ÷ HKSCS | iconv-lite | WHATWG ÷ "
           "iconv-lite | faster table loop | WHATWG ÷ loop |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const web_direction &d : web_directions) {
        const module_api m((module_dir + "/" + d.module).c_str()), hk((module_dir + "/" + d.hkscs_module).c_str());
        const std::vector<pair_entry> pairs = d.source == form::big5 ? pair_table(m, d.flags, d.wide_out) : std::vector<pair_entry>{};
        const std::vector<unit_entry> no_units; // decoding loops only: their tables are by byte pair
        for (const char *name : corpus_names) {
            const std::string path = corpus_dir + "/" + name + "." + d.ext;
            bytes in = read_file(path);
            if (in.empty())
                continue;
            const size_t n = in.size();
            in.push_back(0); // the reference loops' padding
            const bytes whole(in.begin(), in.end() - 1);
            scratch(n * 2);
            std::vector<std::function<void()>> runs = {[&] { ours_with(m, d.flags, whole, n); },
                                                       [&] { ours_with(hk, d.flags, whole, n); }};
            add_table_loops(runs, no_units, pairs, in, n, d.wide_out);
            const std::vector<double> t = best_times_interleaved(runs);
            const double t_loop = pairs.empty() ? 0 : std::min(t[2], t[3]);
            bytes node_out;
            const double t_node = iconv_lite(d.node_from, d.node_to, path, node_out);
            const double mb = static_cast<double>(n) / 1e6;
            const std::string loop = rate(mb, t_loop);
            char ratio[32] = "-";
            if (t_loop > 0)
                snprintf(ratio, sizeof ratio, "%.2f", t_loop / t[0]);
            char vs_node[32] = "-";
            if (t_node > 0)
                snprintf(vs_node, sizeof vs_node, "%.2f", t_node / t[0]);
            printf("| %s | %s | %.1f | %.0f | %.0f | %.2f | %s | %s | %s | %s |\n", d.name, name, mb, mb / t[0],
                   mb / t[1], t[1] / t[0], rate(mb, t_node).c_str(), vs_node, loop.c_str(), ratio);
            fflush(stdout);
        }
    }
}

// Two builds of the modules, A and B, in turns over every direction and
// corpus (the WHATWG profile's too), each in one call: their speeds and B's
// over A's.  The two must give the same bytes.
int a_b(const std::string &dir_a, const std::string &dir_b, const std::string &corpus_dir)
{
    printf("| direction | corpus | A MB/s | B MB/s | B ÷ A |\n|---|---|---|---|---|\n");
    struct run {
        const char *name, *module, *ext;
        int flags;
    };
    std::vector<run> all;
    for (const direction &d : directions)
        all.push_back({d.name, d.module, d.ext, d.flags});
    for (const web_direction &d : web_directions)
        all.push_back({d.name, d.module, d.ext, d.flags});
    for (const run &d : all) {
        const module_api a((dir_a + "/" + d.module).c_str()), b((dir_b + "/" + d.module).c_str());
        for (const char *name : corpus_names) {
            const bytes in = read_file(corpus_dir + "/" + name + "." + d.ext);
            if (in.empty())
                continue;
            if (ours_with(a, d.flags, in, in.size()).copy() != ours_with(b, d.flags, in, in.size()).copy()) {
                fprintf(stderr, "%s, %s: A and B differ\n", d.name, name);
                return 1;
            }
            const std::vector<double> t = best_times_interleaved(
                {[&] { ours_with(a, d.flags, in, in.size()); }, [&] { ours_with(b, d.flags, in, in.size()); }});
            const double mb = static_cast<double>(in.size()) / 1e6;
            printf("| %s | %s | %.0f | %.0f | %.3f |\n", d.name, name, mb / t[0], mb / t[1], t[0] / t[1]);
            fflush(stdout);
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "--whatwg") == 0) {
        if (argc > 4)
            min_seconds = atof(argv[4]);
        whatwg_directions(argv[2], argv[3]);
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "--ab") == 0) {
        if (argc > 5)
            min_seconds = atof(argv[5]);
        return a_b(argv[2], argv[3], argv[4]);
    }
    if (argc < 6) {
        fprintf(stderr, "usage: %s MODULE.so MODULE_WITH_TRANSLIT.so ICVCONV MODULE_DIR CORPUS_DIR|- [SECONDS "
                        "[TRANSLIT_LIBRARY]]\n       %s --ab MODULE_DIR_A MODULE_DIR_B CORPUS_DIR [SECONDS]\n"
                        "       %s --whatwg MODULE_DIR CORPUS_DIR [SECONDS]\n",
                argv[0], argv[0], argv[0]);
        return 2;
    }
    const module_api mod(argv[1]);
    const module_api mod_translit(argv[2]);
    const std::string tool = argv[3], module_dir = argv[4], corpus_dir = argv[5];
    std::string peak_rss = argv[0];
    peak_rss = peak_rss.substr(0, peak_rss.rfind('/') + 1) + "peak_rss";
    if (argc > 6)
        min_seconds = atof(argv[6]);
    const std::string translit_module_dir = std::string(argv[2]).substr(0, std::string(argv[2]).rfind('/'));
    const std::string translit_library = argc > 7 ? argv[7] : "";

    if (corpus_dir != "-") {
        every_direction(module_dir, corpus_dir);
        whatwg_directions(module_dir, corpus_dir);
    }
    short_strings(mod, mod_translit, module_dir, translit_module_dir, translit_library.c_str());
    if (corpus_dir != "-") {
        peak_memory(peak_rss, tool, module_dir, corpus_dir);
        tool_overhead(tool, module_dir, corpus_dir);
    }
    return 0;
}
