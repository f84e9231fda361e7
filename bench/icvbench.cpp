// Side-by-side benchmark: this module (loaded .so) against the C library's
// iconv, ICU and CPython's codec, on the same UCS-2LE corpora, with the
// output compared byte for byte and every differing code point reported.
//
// Usage: icvbench MODULE.so MODULE_WITH_TRANSLIT.so ICVCONV MODULE_DIR CORPUS_DIR [SECONDS]
#include <dlfcn.h>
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

UConverter *icu_open()
{
    UErrorCode err = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("ibm-1375_P100-2008", &err);
    if (U_FAILURE(err)) {
        fprintf(stderr, "ICU has no ibm-1375_P100-2008: %s\n", u_errorName(err));
        exit(1);
    }
    err = U_ZERO_ERROR;
    ucnv_setSubstChars(cnv, "?", 1, &err);
    return cnv;
}

view icu_from_unicode(UConverter *cnv, const bytes &in)
{
    bytes &out = scratch(in.size());
    ucnv_resetFromUnicode(cnv);
    const auto *src = reinterpret_cast<const UChar *>(in.data());
    const UChar *src_end = src + in.size() / 2;
    char *dst = reinterpret_cast<char *>(out.data());
    UErrorCode err = U_ZERO_ERROR;
    ucnv_fromUnicode(cnv, &dst, reinterpret_cast<char *>(out.data()) + out.size(), &src, src_end, nullptr, true,
                     &err);
    return {out.data(), static_cast<size_t>(dst - reinterpret_cast<char *>(out.data()))};
}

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

// CPython's codec in a process of its own: best encode time and its output.
double cpython(const std::string &corpus, bytes &out)
{
    const std::string out_path = corpus + ".cpython.out";
    const std::string cmd =
        "python3 -c \"import sys,time\n"
        "t=open(sys.argv[1],'rb').read().decode('utf-16-le')\n"
        "best=1e9;tot=0;n=0\n"
        "while tot<" + std::to_string(min_seconds) + " or n<3:\n"
        "  s=time.perf_counter();b=t.encode('big5hkscs','replace');d=time.perf_counter()-s;best=min(best,d);tot+=d;n+=1\n"
        "open(sys.argv[2],'wb').write(b);print(best)\" '" + corpus + "' '" + out_path + "'";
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

// CPython's output for each distinct code point of the corpus alone.
std::map<unsigned, bytes> cpython_each(const std::string &corpus)
{
    const std::string cmd = "python3 -c \"import sys\n"
                            "t=open(sys.argv[1],'rb').read().decode('utf-16-le')\n"
                            "for c in sorted(set(t)): print(ord(c), c.encode('big5hkscs','replace').hex())\" '" +
                            corpus + "'";
    std::map<unsigned, bytes> each;
    FILE *p = popen(cmd.c_str(), "r");
    unsigned cp;
    char hex[64];
    while (p && fscanf(p, "%u %63s", &cp, hex) == 2) {
        bytes b;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
            b.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
        each[cp] = b;
    }
    if (p)
        pclose(p);
    return each;
}

// Code points of the corpus on which a peer's output differs from ours,
// found by converting each distinct code point alone.
std::vector<unsigned> differing_code_points(const bytes &in, const std::function<bytes(const bytes &)> &a,
                                            const std::function<bytes(const bytes &)> &b)
{
    std::set<unsigned> seen;
    for (size_t i = 0; i + 1 < in.size(); i += 2)
        seen.insert(in[i] | in[i + 1] << 8);
    std::vector<unsigned> diff;
    for (unsigned cp : seen) {
        const bytes one = {static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8)};
        if (a(one) != b(one))
            diff.push_back(cp);
    }
    return diff;
}

std::string hex_list(const std::vector<unsigned> &cps)
{
    std::ostringstream s;
    size_t shown = 0;
    for (unsigned cp : cps) {
        if (shown++ == 12) {
            s << " ... (" << cps.size() << " in all)";
            break;
        }
        char buf[16];
        snprintf(buf, sizeof buf, "%sU+%04X", shown > 1 ? " " : "", cp);
        s << buf;
    }
    return cps.empty() ? "none" : s.str();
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

} // namespace

// ---------------------------------------------------------------------------
// Every direction of the modules, on the corpora in its input form: ours in
// one call and in 64 KiB chunks, the C library and ICU's convertEx, each
// writing "?" for what it cannot convert; outputs compared byte for byte.

struct direction {
    const char *name;
    const char *module;  // file in the module directory
    const char *ext;     // corpus file extension of the input form
    const char *from, *to;           // the C library's names
    const char *icu_from, *icu_to;   // ICU's names
    int flags;           // ours: illegal input becomes "?" when decoding
    size_t unit;         // the C library's step over what it cannot convert
    const char *py_from, *py_to;     // CPython's and iconv-lite's names
    const char *node_from, *node_to;
};

const direction directions[] = {
    {"UCS-2LE → Big5-HKSCS2008", "UCS-2LE%BIG5-HKSCS2008.so", "ucs2le", "UCS-2LE", "BIG5-HKSCS", "UTF-16LE",
     "ibm-1375_P100-2008", 0, 2, "utf-16-le", "big5hkscs", "utf16le", "big5hkscs"},
    {"UTF-16LE → Big5-HKSCS2008", "UTF-16LE%BIG5-HKSCS2008.so", "ucs2le", "UTF-16LE", "BIG5-HKSCS", "UTF-16LE",
     "ibm-1375_P100-2008", 0, 2, "utf-16-le", "big5hkscs", "utf16le", "big5hkscs"},
    {"UTF-8 → Big5-HKSCS2008", "UTF-8%BIG5-HKSCS2008.so", "utf8", "UTF-8", "BIG5-HKSCS", "UTF-8",
     "ibm-1375_P100-2008", 0, 0, "utf-8", "big5hkscs", "utf8", "big5hkscs"},
    {"Big5-HKSCS2008 → UTF-16LE", "BIG5-HKSCS2008%UTF-16LE.so", "big5", "BIG5-HKSCS", "UTF-16LE",
     "ibm-1375_P100-2008", "UTF-16LE", 0x0002, 1, "big5hkscs", "utf-16-le", "big5hkscs", "utf16le"},
    {"Big5-HKSCS2008 → UTF-8", "BIG5-HKSCS2008%UTF-8.so", "big5", "BIG5-HKSCS", "UTF-8", "ibm-1375_P100-2008",
     "UTF-8", 0x0002, 1, "big5hkscs", "utf-8", "big5hkscs", "utf8"},
};

// A peer in a process of its own: the best time of the whole conversion
// (decode and encode, "?" or the codec's own replacement for what it
// cannot convert) and its output; 0 when it could not run.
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

// Node's iconv-lite, installed by the benchmark's build into NODE_PATH.
double iconv_lite_direction(const direction &d, const std::string &corpus, bytes &out)
{
    const char *node_path = getenv("ICVBENCH_NODE_PATH");
    if (node_path == nullptr)
        return 0;
    const std::string out_path = corpus + ".node.out";
    const std::string cmd = std::string("NODE_PATH='") + node_path +
                            "' node -e \"const i=require('iconv-lite'),fs=require('fs');"
                            "const b=fs.readFileSync(process.argv[1]);let best=1e9,tot=0,n=0,o;"
                            "while(tot<" + std::to_string(min_seconds) +
                            "||n<3){const s=process.hrtime.bigint();o=i.encode(i.decode(b,'" + d.node_from + "'),'" +
                            d.node_to +
                            "');const t=Number(process.hrtime.bigint()-s)/1e9;best=Math.min(best,t);tot+=t;n++;}"
                            "fs.writeFileSync(process.argv[2],o);console.log(best)\" '" + corpus + "' '" + out_path + "'";
    return in_process_of_its_own(cmd, out_path, out);
}

// The C library, with "?" for characters it cannot convert.
view glibc_with(const direction &d, const bytes &in)
{
    bytes &out = scratch(in.size());
    iconv_t cd = iconv_open(d.to, d.from);
    char *ip = reinterpret_cast<char *>(const_cast<unsigned char *>(in.data()));
    char *op = reinterpret_cast<char *>(out.data());
    size_t il = in.size(), ol = out.size();
    const bool wide_out = strcmp(d.to, "UTF-16LE") == 0;
    while (il > 0) {
        if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) || errno != EILSEQ)
            break;
        // "?" in the target, and the character skipped: a unit, or a whole
        // UTF-8 sequence.
        *op++ = '?';
        --ol;
        if (wide_out) {
            *op++ = 0;
            --ol;
        }
        size_t skip = d.unit;
        if (skip == 0) {
            const auto b = static_cast<unsigned char>(*ip);
            skip = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        }
        skip = std::min(skip, il);
        ip += skip;
        il -= skip;
    }
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    return {out.data(), out.size() - ol};
}

size_t differing_bytes(const bytes &a, const bytes &b)
{
    size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += a[i] != b[i];
    return n;
}

void every_direction(const std::string &module_dir, const std::string &corpus_dir)
{
    printf("\n| direction | corpus | MB | ours (1 call) | ours (64 KiB) | C library | ICU convertEx | CPython | "
           "iconv-lite | best peer | ours / best | bytes differing from the C library, ICU |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const direction &d : directions) {
        const module_api m((module_dir + "/" + d.module).c_str());
        UErrorCode err = U_ZERO_ERROR;
        UConverter *from = ucnv_open(d.icu_from, &err);
        UConverter *to = ucnv_open(d.icu_to, &err);
        if (U_FAILURE(err)) {
            fprintf(stderr, "ICU: %s\n", u_errorName(err));
            exit(1);
        }
        err = U_ZERO_ERROR;
        ucnv_setSubstChars(to, strcmp(d.icu_to, "UTF-16LE") == 0 ? "?\0" : "?",
                           strcmp(d.icu_to, "UTF-16LE") == 0 ? 2 : 1, &err);
        for (const char *name : {"mixed", "cjk", "ascii", "repertoire", "simplified"}) {
            const bytes in = read_file(corpus_dir + "/" + name + "." + d.ext);
            if (in.empty())
                continue;
            scratch(in.size() * 2);
            const double mb = static_cast<double>(in.size()) / 1e6;
            const double t1 = best_time([&] { ours_with(m, d.flags, in, in.size()); });
            const bytes out_ours = ours_with(m, d.flags, in, in.size()).copy();
            const double t64 = best_time([&] { ours_with(m, d.flags, in, 64 * 1024); });
            const double tg = best_time([&] { glibc_with(d, in); });
            const bytes out_glibc = glibc_with(d, in).copy();
            const double ti = best_time([&] { icu_convert_ex(to, from, in); });
            const bytes out_icu = icu_convert_ex(to, from, in).copy();
            const std::string path = corpus_dir + "/" + name + "." + d.ext;
            bytes out_py, out_node;
            const double tp = cpython_direction(d, path, out_py);
            const double tn = iconv_lite_direction(d, path, out_node);
            double best = std::min(tg, ti);
            for (double t : {tp, tn})
                if (t > 0)
                    best = std::min(best, t);
            const auto rate = [&](double t) { return t > 0 ? std::to_string(static_cast<long>(mb / t)) : std::string("-"); };
            printf("| %s | %s | %.1f | %.0f | %.0f | %.0f | %.0f | %s | %s | %.0f | %.2f | %zu, %zu |\n", d.name, name, mb,
                   mb / t1, mb / t64, mb / tg, mb / ti, rate(tp).c_str(), rate(tn).c_str(), mb / best, best / t1,
                   differing_bytes(out_ours, out_glibc), differing_bytes(out_ours, out_icu));
            fflush(stdout);
        }
        ucnv_close(from);
        ucnv_close(to);
    }
    printf("\nMB/s of input; best of repeated runs.  CPython and Node's iconv-lite run in processes of their own "
           "(iconv-lite when ICVBENCH_NODE_PATH names its node_modules).\n");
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

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s MODULE.so MODULE_WITH_TRANSLIT.so ICVCONV MODULE_DIR CORPUS_DIR|- [SECONDS "
                        "[TRANSLIT_LIBRARY]]\n",
                argv[0]);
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
    if (corpus_dir == "-") { // the short strings only
        short_strings(mod, mod_translit, module_dir, translit_module_dir, translit_library.c_str());
        return 0;
    }
    if (getenv("ICVBENCH_DIRECTIONS") != nullptr) { // every direction only
        every_direction(module_dir, corpus_dir);
        return 0;
    }

    UConverter *icu = icu_open();
    UErrorCode err = U_ZERO_ERROR;
    UConverter *utf16 = ucnv_open("UTF-16LE", &err);

    printf("| corpus | MB | ours (1 call) | ours (64 KiB) | C library | ICU fromUnicode | ICU convertEx | CPython | "
           "best peer | ours / best |\n|---|---|---|---|---|---|---|---|---|---|\n");
    std::ostringstream report;
    for (const char *name : {"mixed", "cjk", "ascii", "repertoire", "simplified"}) {
        const std::string path = corpus_dir + "/" + name + ".ucs2le";
        const bytes in = read_file(path);
        const double mb = static_cast<double>(in.size()) / 1e6;
        bytes out_ours, out_glibc, out_icu, out_icu_ex, out_py;
        scratch(in.size());
        const double t_ours = best_time([&] { ours_with(mod, 0, in, in.size()); });
        out_ours = ours_with(mod, 0, in, in.size()).copy();
        const double t_stream = best_time([&] { ours_with(mod, 0, in, 64 * 1024); });
        const bytes out_stream = ours_with(mod, 0, in, 64 * 1024).copy();
        const double t_glibc = best_time([&] { glibc_with(directions[0], in); });
        out_glibc = glibc_with(directions[0], in).copy();
        const double t_icu = best_time([&] { icu_from_unicode(icu, in); });
        out_icu = icu_from_unicode(icu, in).copy();
        const double t_icu_ex = best_time([&] { icu_convert_ex(icu, utf16, in); });
        out_icu_ex = icu_convert_ex(icu, utf16, in).copy();
        const double t_py = cpython(path, out_py);
        const double best_peer = std::min({t_glibc, t_icu, t_icu_ex, t_py > 0 ? t_py : 1e30});
        printf("| %s | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f |\n", name, mb, mb / t_ours,
               mb / t_stream, mb / t_glibc, mb / t_icu, mb / t_icu_ex, t_py > 0 ? mb / t_py : 0.0, mb / best_peer,
               best_peer / t_ours);

        const auto ours_fn = [&](const bytes &b) { return ours_with(mod, 0, b, b.size()).copy(); };
        report << "- " << name << ": streamed output " << (out_stream == out_ours ? "equal" : "DIFFERS")
               << "; C library " << (out_glibc == out_ours ? "equal" : "differs") << " ("
               << hex_list(differing_code_points(in, ours_fn, [](const bytes &b) { return glibc_with(directions[0], b).copy(); })) << "); ICU "
               << (out_icu == out_ours ? "equal" : "differs") << " ("
               << hex_list(differing_code_points(in, ours_fn, [&](const bytes &b) { return icu_from_unicode(icu, b).copy(); }))
               << "); ICU convertEx " << (out_icu_ex == out_icu ? "as fromUnicode" : "DIFFERS from fromUnicode")
               << "; CPython " << (out_py == out_ours ? "equal" : "differs");
        if (out_py != out_ours) {
            const auto each = cpython_each(path);
            report << " ("
                   << hex_list(differing_code_points(in, ours_fn, [&](const bytes &b) {
                          const auto it = each.find(b[0] | b[1] << 8);
                          return it == each.end() ? bytes{} : it->second;
                      }))
                   << ")";
        }
        report << "\n";
    }
    printf("\nMB/s of UCS-2LE input; best of repeated runs.\n\nOutput compared with ours (code points that "
           "differ when converted alone):\n%s",
           report.str().c_str());

    short_strings(mod, mod_translit, module_dir, translit_module_dir, translit_library.c_str());
    every_direction(module_dir, corpus_dir);

    // The tool's peak memory for a small and a large input.
    const bytes mixed = read_file(corpus_dir + "/mixed.ucs2le");
    printf("\n| icvconv input | peak RSS |\n|---|---|\n");
    for (size_t mbytes : {size_t{1}, size_t{200}}) {
        const std::string path = corpus_dir + "/tool-input-" + std::to_string(mbytes) + "MB.ucs2le";
        {
            std::ofstream f(path, std::ios::binary);
            for (size_t written = 0; written < mbytes * 1000000;) {
                const size_t n = std::min(mixed.size(), mbytes * 1000000 - written) & ~size_t{1};
                f.write(reinterpret_cast<const char *>(mixed.data()), static_cast<std::streamsize>(n));
                written += n;
            }
        }
        const long kib = peak_kib(peak_rss, {tool, "--module-dir=" + module_dir, "-s", "-f", "UCS-2LE", "-t", "BIG5-HKSCS2008"},
                                  path);
        printf("| %zu MB | %.2f MiB |\n", mbytes, static_cast<double>(kib) / 1024);
        unlink(path.c_str());
    }
    ucnv_close(icu);
    ucnv_close(utf16);
    return 0;
}
