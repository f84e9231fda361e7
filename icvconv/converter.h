// icvconv's conversion of its input files through the host library.
#ifndef ICVCONV_CONVERTER_H
#define ICVCONV_CONVERTER_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-8.h"
#include "host/icvhost.h"
#include "icvconv/options.h"
#include "icvconv/output_sink.h"

namespace icvconv {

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
                : c == "BIG5-HKSCS2008" || c == "BIG5-WHATWG"            ? kind::big5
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
            return {len, long{utf8::code_point_of(p, len)}, true};
        }
        case kind::ucs2:
        case kind::utf16: {
            if (n < 2)
                return {n, -1, true};
            const uint32_t u = unit(p);
            if (kind_ == kind::utf16 && ucs::is_high_surrogate(u) && n >= 4 && ucs::is_low_surrogate(unit(p + 2)))
                return {4, long{ucs::pair_code_point(u, unit(p + 2))}, true};
            return {2, (u >= 0xD800 && u <= 0xDFFF) ? -1 : long{u}, true};
        }
        case kind::big5: {
            const size_t len = big5hk::char_length(p, n);
            return {len, len == 2 ? p[0] * 256L + p[1] : p[0], false};
        }
        case kind::bytes: break;
        }
        return {1, -1, false};
    }

    // A character that is illegal in this form wherever it stands (a byte
    // that begins nothing, a lone low surrogate): what the module writes for
    // it under the "?" policy is its replacement.
    std::string illegal_character() const
    {
        switch (kind_) {
        case kind::utf8: return "\xFF";
        case kind::big5: return "\x80";
        case kind::ucs2:
        case kind::utf16: return little_ ? std::string("\x00\xDC", 2) : std::string("\xDC\x00", 2);
        case kind::bytes: break;
        }
        return "?";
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
    enum class kind { bytes, ucs2, utf16, utf8, big5 } kind_;
    bool little_ = false;
    bool order_from_mark_ = false;
};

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
    // does: dropped, the module's replacement, or hex text for each of its
    // bytes; with no policy it is an error.
    bool incomplete_at_end(const char *data, size_t len, const std::string &label, unsigned long long base)
    {
        const uint32_t flags = policy_.flags;
        std::string text;
        if (!form_.known() || !(flags & (BEHAV_ILLEGAL_DISCARD | BEHAV_ILLEGAL_REPLACE_CHAR | BEHAV_ILLEGAL_REPLACE_HEX))) {
            fprintf(stderr, "%s: %s: cannot convert: incomplete character at end of input at byte offset %llu\n",
                    program, label.c_str(), base);
            return false;
        }
        if (flags & BEHAV_ILLEGAL_DISCARD)
            return true;
        if (flags & BEHAV_ILLEGAL_REPLACE_CHAR) {
            // The module's own replacement ("?", or U+FFFD where it decodes
            // as the WHATWG Encoding Standard does), for a character it
            // reads as illegal.
            const std::string illegal = form_.illegal_character();
            return convert_with(flags & ~(restore_bits | BEHAV_NON_ID_FAIL), illegal.data(), illegal.size());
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

} // namespace icvconv

#endif
