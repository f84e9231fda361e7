// The codec's C half: str.encode, bytes.decode and the incremental codecs
// of Big5-HKSCS:2008 on the conversion engine, compiled in with the
// encodings.  Encoding reads a str's own storage where it can (UCS-2LE,
// ASCII), else its UTF-8 with lone surrogates spelt out ("surrogatepass"),
// so that every str converts and every error is reported at the character
// where it is; decoding writes UTF-16LE into the storage of the str it
// returns.
//
// Errors follow CPython's multibyte codecs: the engine stops at the
// character it cannot take, and the error handler decides.  strict, ignore,
// replace and surrogateescape are done here without calling Python; so are
// the package's own handlers, which are the engine's own policies (hex text,
// transliteration).  Every other name is looked up with codecs.lookup_error
// and called with the exception, as CPython does.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <assert.h>
#include <bit>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/engine_internal.h"

#ifndef ICV_PACKAGE_VERSION
#error "ICV_PACKAGE_VERSION is the project's version, defined by the build"
#endif

namespace {

constexpr const char encoding_name[] = "big5hkscs2008";
constexpr const char illegal_reason[] = "illegal multibyte sequence";
constexpr const char incomplete_reason[] = "incomplete multibyte sequence";
// Conversions of at least this much input let other threads run meanwhile.
constexpr size_t release_gil_bytes = 64 * 1024;

// ---------------------------------------------------------------------------
// Engine states.

struct binding {
    const encoding_desc *from;
    const encoding_desc *to;
    int comp_direction; // 0: compose while reading, 1: decompose while writing
};
// An encoding state reads each str in the form nearest to it (see
// source_text), UCS-2LE or UTF-8, and is opened for UCS-2LE, whose state
// block it then has.  Changing the source between calls is sound: both read
// Unicode with the code point as inc, so what the state holds between calls
// (a letter, hex text) means the same to both, and neither keeps anything
// else of its own (UCS-2LE's block only says little-endian).
constexpr binding encode_binding{&ucs2le_desc, &big5hk2008_unicode_forms_desc, 0};
// A decoding state writes UTF-16LE, which CPython makes a str of fastest.
constexpr binding decode_binding{&big5hk2008_full_desc, &utf16le_desc, 1};

void close_state(conv_state *st)
{
    if (st != nullptr) {
        _generic_iconv_close(st);
        PyMem_RawFree(st);
    }
}

// A state of the binding, or null with a Python exception set.
conv_state *open_state(const binding &b)
{
    auto *st = static_cast<conv_state *>(PyMem_RawCalloc(1, sizeof(conv_state)));
    if (st == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    st->from_enc = b.from;
    st->to_enc = b.to;
    if (!_generic_iconv_open(st)) {
        close_state(st);
        PyErr_NoMemory();
        return nullptr;
    }
    st->comp_direction = b.comp_direction;
    st->comp_table = unicode_comp_hk_tab;
    st->comp_table_len = 4;
    return st;
}

// Back to the initial state without writing anything: what a call that
// raised may have left held is dropped.
void discard_held(conv_state *st)
{
    st->comp_buf_len = 0;
    st->restore_buf_len = 0;
    _generic_iconv(st, nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Error policies.

enum class policy { strict, ignore, replace, surrogateescape, hexreplace, transliterate, legacy_pua, handler };

constexpr const char hexreplace_name[] = "big5hkscs2008.hexreplace";
constexpr const char transliterate_name[] = "big5hkscs2008.transliterate";
constexpr const char legacy_pua_name[] = "big5hkscs2008.legacy_pua";

policy policy_of(const char *errors)
{
    if (errors == nullptr || strcmp(errors, "strict") == 0)
        return policy::strict;
    if (strcmp(errors, "ignore") == 0)
        return policy::ignore;
    if (strcmp(errors, "replace") == 0)
        return policy::replace;
    if (strcmp(errors, "surrogateescape") == 0)
        return policy::surrogateescape;
    if (strcmp(errors, hexreplace_name) == 0)
        return policy::hexreplace;
    if (strcmp(errors, transliterate_name) == 0)
        return policy::transliterate;
    if (strcmp(errors, legacy_pua_name) == 0)
        return policy::legacy_pua;
    return policy::handler;
}

// The engine's flag word for a policy.  What the engine does itself, it does
// exactly as the Python handler of the same name would: a character without
// counterpart becomes one "?" (replace) or nothing (ignore).  Illegal input
// (a lone surrogate, or bytes that are no Big5-HKSCS) always stops the
// engine, except under hex text, so that one illegal character is one
// error, not one per byte.
uint32_t encode_flags(policy p)
{
    switch (p) {
    case policy::replace: return 0; // the engine's "?"
    case policy::ignore: return BEHAV_NON_ID_DISCARD;
    case policy::hexreplace:
        return BEHAV_ILLEGAL_REPLACE_HEX | BEHAV_NON_ID_REPLACE_HEX | BEHAV_ILLEGAL_RESTORE_HEX |
               BEHAV_NON_ID_RESTORE_HEX;
    case policy::transliterate: return BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_FAIL;
    default: return BEHAV_NON_ID_FAIL;
    }
}

// Decoding: ignore is the engine's too (and replace, after the first
// illegal byte: see decode_bytes).
uint32_t decode_flags(policy p)
{
    switch (p) {
    case policy::ignore: return BEHAV_ILLEGAL_DISCARD;
    case policy::hexreplace: return BEHAV_ILLEGAL_REPLACE_HEX;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// A growing byte buffer: the bytes object that encode returns, or the UTF-16
// text that decode returns, written into the storage of a str of two-byte
// kind, which then often is the result itself.  Short results stay in the
// buffer's own room, so that a short string costs one allocation, its
// result's.  (Decoding into scratch memory and then making a str of it was
// half page faults and the second pass: measured 1.25x CPython on the mixed
// corpus, against 2x and more in place.)

// Large output goes to memory fresh from the system, which faults in a page
// at a time as the engine writes it: half the time of decoding the 4 MiB
// CJK corpus.  Given a window at a time, faulted in by one call beforehand,
// the same run went from 840 to 1,150 MB/s.  (A kernel without
// MADV_POPULATE_WRITE refuses it, and the pages fault in as before.)
constexpr size_t prefault_window = 1 << 20;

void prefault(char *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    madvise(reinterpret_cast<void *>(first), reinterpret_cast<uintptr_t>(p) + n - first, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

class byte_sink {
public:
    enum kind { result_bytes, result_str, scratch };
    byte_sink(size_t expected, kind k) : want_(expected), kind_(k) {}
    byte_sink(const byte_sink &) = delete;
    byte_sink &operator=(const byte_sink &) = delete;
    ~byte_sink()
    {
        Py_XDECREF(object_);
        if (kind_ == scratch && buf_ != inline_)
            PyMem_Free(buf_);
    }

    // At least `n` bytes of room after what is written; false with a Python
    // exception set when memory is short.
    bool reserve(size_t n)
    {
        if (cap_ - used_ >= n)
            return true;
        size_t size = cap_ * 2 > want_ ? cap_ * 2 : want_;
        if (size < used_ + n)
            size = used_ + n;
        if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
            PyErr_NoMemory();
            return false;
        }
        char *grown;
        if (kind_ == result_bytes) {
            if (object_ == nullptr) {
                object_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
                if (object_ == nullptr)
                    return false;
                memcpy(PyBytes_AS_STRING(object_), inline_, used_);
            } else if (_PyBytes_Resize(&object_, static_cast<Py_ssize_t>(size)) != 0) {
                return false;
            }
            grown = PyBytes_AS_STRING(object_);
        } else if (kind_ == result_str) {
            size = (size + 1) & ~size_t{1}; // whole units
            const auto units = static_cast<Py_ssize_t>(size / 2);
            if (object_ == nullptr) {
                object_ = PyUnicode_New(units, 0xFFFF);
                if (object_ == nullptr)
                    return false;
                memcpy(PyUnicode_DATA(object_), inline_, used_);
            } else if (PyUnicode_Resize(&object_, units) != 0) {
                return false;
            }
            grown = static_cast<char *>(PyUnicode_DATA(object_));
        } else {
            grown = static_cast<char *>(buf_ == inline_ ? PyMem_Malloc(size) : PyMem_Realloc(buf_, size));
            if (grown == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            if (buf_ == inline_)
                memcpy(grown, inline_, used_);
        }
        buf_ = grown;
        cap_ = size;
        prefaulted_ = nullptr;
        return true;
    }
    // Grows the room for a call that ran out of it.
    bool grow() { return reserve(cap_ - used_ + 1); }

    // The room to give the engine: all of it, or when that is large, a
    // window faulted in beforehand (what an earlier window faulted in is
    // not asked for again).  Whether it is a window.
    bool window(size_t &room)
    {
        room = cap_ - used_;
        if (room <= 2 * prefault_window)
            return false;
        room = prefault_window;
        char *const to = end() + room;
        char *const from = prefaulted_ != nullptr && prefaulted_ > end() ? prefaulted_ : end();
        if (from < to) {
            prefault(from, static_cast<size_t>(to - from));
            prefaulted_ = to;
        }
        return true;
    }

    char *end() { return buf_ + used_; }
    size_t room() const { return cap_ - used_; }
    void advance(size_t n) { used_ += n; }
    const char *data() const { return buf_; }
    size_t size() const { return used_; }
    void clear() { used_ = 0; }

    bool append(const void *p, size_t n)
    {
        if (!reserve(n))
            return false;
        memcpy(end(), p, n);
        used_ += n;
        return true;
    }
    // The bytes written, as a bytes object; the sink is empty afterwards.
    PyObject *release()
    {
        assert(kind_ == result_bytes);
        if (object_ == nullptr)
            return PyBytes_FromStringAndSize(buf_, static_cast<Py_ssize_t>(used_));
        return take(_PyBytes_Resize(&object_, static_cast<Py_ssize_t>(used_)));
    }
    // The units written as the str they are stored in, when they are (and
    // the sink is empty afterwards); else null, with no exception set.
    PyObject *release_str()
    {
        assert(kind_ == result_str && used_ % 2 == 0);
        if (object_ == nullptr)
            return nullptr;
        return take(PyUnicode_Resize(&object_, static_cast<Py_ssize_t>(used_ / 2)));
    }

private:
    PyObject *take(int resized)
    {
        PyObject *o = resized == 0 ? object_ : nullptr;
        if (resized != 0)
            Py_CLEAR(object_);
        object_ = nullptr;
        buf_ = inline_;
        cap_ = sizeof inline_;
        used_ = 0;
        prefaulted_ = nullptr;
        return o;
    }

    char inline_[512];
    char *buf_ = inline_;
    size_t cap_ = sizeof inline_;
    size_t used_ = 0;
    PyObject *object_ = nullptr; // the bytes or str whose storage holds the data
    char *prefaulted_ = nullptr; // where the pages faulted in beforehand end
    size_t want_;
    kind kind_;
};

// The run loop of the state's encodings as they stand (the encoder reads a
// str in one form or another, and writes through the legacy target on
// request), for this processor; none when they have none.
engine::chosen_loop loop_of(const conv_state *st)
{
    return engine::choose_loop(run_pairs::of(st->from_enc, st->to_enc), engine::processor_kernels());
}

// The engine over in[pos, n) into the sink, with as much room as it needs.
// Returns 0 when it took all the input, else the errno it stopped with
// (EILSEQ, EINVAL), with `pos` where it stopped; -1 with a Python exception
// set when memory is short.
int run_engine(conv_state *st, const char *in, size_t n, size_t &pos, byte_sink &out)
{
    const bool release_gil = n - pos >= release_gil_bytes;
    const engine::chosen_loop loop = loop_of(st);
    for (;;) {
        if (!out.reserve(16))
            return -1;
        char *ip = const_cast<char *>(in) + pos;
        size_t left = n - pos;
        char *op = out.end();
        size_t room;
        const bool windowed = out.window(room);
        size_t r;
        int err;
        if (release_gil) {
            Py_BEGIN_ALLOW_THREADS
            r = engine::convert(st, &ip, &left, &op, &room, loop);
            err = errno;
            Py_END_ALLOW_THREADS
        } else {
            r = engine::convert(st, &ip, &left, &op, &room, loop);
            err = errno;
        }
        out.advance(static_cast<size_t>(op - out.end()));
        pos = static_cast<size_t>(ip - in);
        if (r != static_cast<size_t>(-1))
            return 0;
        if (err != E2BIG)
            return err;
        if (!windowed && !out.grow())
            return -1;
    }
}

// What the state still holds, written out (a letter that waited for a mark,
// hex text that waited for its digits).  False with a Python exception set.
bool flush_engine(conv_state *st, byte_sink &out)
{
    if (st->comp_buf_len == 0 && st->restore_buf_len == 0 && st->to_enc->output_reset == nullptr)
        return true;
    for (;;) {
        if (!out.reserve(64))
            return false;
        char *op = out.end();
        size_t room = out.room();
        const size_t r = _generic_iconv(st, nullptr, nullptr, &op, &room);
        const int err = errno;
        out.advance(static_cast<size_t>(op - out.end()));
        if (r != static_cast<size_t>(-1))
            return true;
        if (err != E2BIG) {
            PyErr_Format(PyExc_SystemError, "%s: the engine failed to write held text (errno %d)",
                         encoding_name, err);
            return false;
        }
        if (!out.grow())
            return false;
    }
}

// ---------------------------------------------------------------------------
// The states of a thread, for one-shot calls: opened at the first call of
// the thread and kept in the thread's dictionary until it ends.

struct thread_states {
    conv_state *encode = nullptr;
    conv_state *decode = nullptr;
    conv_state *replacement = nullptr; // encodes what an error handler returns
    // Set while a call uses the state: an error handler that encodes or
    // decodes in the middle of it gets a state of its own.
    bool encode_busy = false;
    bool decode_busy = false;
};

// The thread's state of a direction for one call, or a state of its own for
// a call made inside another.
class state_lease {
public:
    state_lease(conv_state *shared, bool &busy, const binding &b)
    {
        if (!busy) {
            st_ = shared;
            busy_ = &busy;
            busy = true;
            discard_held(st_);
        } else {
            st_ = open_state(b);
        }
    }
    state_lease(const state_lease &) = delete;
    state_lease &operator=(const state_lease &) = delete;
    ~state_lease()
    {
        if (busy_ != nullptr)
            *busy_ = false;
        else
            close_state(st_);
    }
    conv_state *get() const { return st_; } // null with a Python exception set

private:
    conv_state *st_ = nullptr;
    bool *busy_ = nullptr;
};

constexpr const char thread_states_capsule[] = "big5hkscs2008._codec.thread_states";

void free_thread_states(PyObject *capsule)
{
    auto *ts = static_cast<thread_states *>(PyCapsule_GetPointer(capsule, thread_states_capsule));
    if (ts == nullptr)
        return;
    close_state(ts->encode);
    close_state(ts->decode);
    close_state(ts->replacement);
    PyMem_RawFree(ts);
}

struct module_state {
    PyObject *thread_key;         // the key of the states in each thread's dictionary
    PyObject *incremental_encoder; // the two types
    PyObject *incremental_decoder;
};

module_state *state_of_module(PyObject *m) { return static_cast<module_state *>(PyModule_GetState(m)); }

thread_states *states_of_thread(module_state *ms)
{
    PyObject *dict = PyThreadState_GetDict();
    if (dict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "big5hkscs2008: no thread state dictionary");
        return nullptr;
    }
    PyObject *capsule = PyDict_GetItemWithError(dict, ms->thread_key);
    if (capsule != nullptr)
        return static_cast<thread_states *>(PyCapsule_GetPointer(capsule, thread_states_capsule));
    if (PyErr_Occurred())
        return nullptr;
    auto *ts = static_cast<thread_states *>(PyMem_RawCalloc(1, sizeof(thread_states)));
    if (ts == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    capsule = PyCapsule_New(ts, thread_states_capsule, free_thread_states);
    if (capsule == nullptr) {
        PyMem_RawFree(ts);
        return nullptr;
    }
    ts->encode = open_state(encode_binding);
    ts->decode = ts->encode ? open_state(decode_binding) : nullptr;
    ts->replacement = ts->decode ? open_state(encode_binding) : nullptr;
    const bool ok = ts->replacement != nullptr && PyDict_SetItem(dict, ms->thread_key, capsule) == 0;
    Py_DECREF(capsule); // the dictionary keeps it, or it is freed with its states
    return ok ? ts : nullptr;
}

// ---------------------------------------------------------------------------
// Handler calls shared by both directions.

// Calls the error handler registered under `errors` with `exc`; returns its
// replacement (new reference, str, or bytes where `bytes_ok`) and stores the
// resume position in `newpos`, checked against `len` as CPython does.
PyObject *call_handler(const char *errors, PyObject *exc, bool bytes_ok, Py_ssize_t len, Py_ssize_t &newpos)
{
    PyObject *handler = PyCodec_LookupError(errors);
    if (handler == nullptr)
        return nullptr;
    PyObject *res = PyObject_CallOneArg(handler, exc);
    Py_DECREF(handler);
    if (res == nullptr)
        return nullptr;
    PyObject *repl = nullptr;
    if (!PyTuple_Check(res) || PyTuple_GET_SIZE(res) != 2 ||
        !(PyUnicode_Check(PyTuple_GET_ITEM(res, 0)) || (bytes_ok && PyBytes_Check(PyTuple_GET_ITEM(res, 0)))) ||
        !PyLong_Check(PyTuple_GET_ITEM(res, 1))) {
        PyErr_SetString(PyExc_TypeError, bytes_ok ? "encoding error handler must return (str/bytes, int) tuple"
                                                  : "decoding error handler must return (str, int) tuple");
        Py_DECREF(res);
        return nullptr;
    }
    newpos = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
    if (newpos == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return nullptr;
    }
    if (newpos < 0)
        newpos += len;
    if (newpos < 0 || newpos > len) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", newpos);
        Py_DECREF(res);
        return nullptr;
    }
    repl = Py_NewRef(PyTuple_GET_ITEM(res, 0));
    Py_DECREF(res);
    return repl;
}

// ---------------------------------------------------------------------------
// Encoding.

// A str in the form the engine reads it, without a copy where the str's own
// storage is one:
//   ASCII            its bytes, read as UTF-8;
//   two-byte kind    its code units, read as UCS-2LE (a lone surrogate is
//                    illegal there, as it is in the str);
//   Latin-1          widened to UCS-2LE;
//   four-byte kind   CPython's UTF-8 of it, lone surrogates spelt as three
//                    bytes ("surrogatepass"), which the UTF-8 reader finds
//                    illegal.
// (On a big-endian machine all but ASCII go as UTF-8.)  Through UTF-8 for
// every str, the benchmark's CJK corpus encoded at 550 MB/s; read in place,
// at 1,900 MB/s.
class source_text {
public:
    // `as_utf8`: every str that is not ASCII as UTF-8, so that hex text
    // spells the same bytes whatever the str's storage.
    source_text(PyObject *str, bool as_utf8) : str_(str)
    {
        const auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
        const int kind = PyUnicode_KIND(str);
        const bool native = native_ucs2 && !as_utf8;
        if (PyUnicode_IS_ASCII(str)) {
            set(PyUnicode_DATA(str), len, form::ascii);
        } else if (kind == PyUnicode_2BYTE_KIND && native) {
            set(PyUnicode_DATA(str), 2 * len, form::ucs2);
        } else if (kind == PyUnicode_1BYTE_KIND && native) {
            auto *units = static_cast<uint16_t *>(PyMem_Malloc(2 * len));
            if (units == nullptr) {
                PyErr_NoMemory();
                return;
            }
            const Py_UCS1 *latin1 = PyUnicode_1BYTE_DATA(str);
            for (size_t i = 0; i < len; ++i)
                units[i] = latin1[i];
            widened_ = units;
            set(units, 2 * len, form::latin1);
        } else {
            owner_ = PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass");
            if (owner_ != nullptr)
                set(PyBytes_AS_STRING(owner_), static_cast<size_t>(PyBytes_GET_SIZE(owner_)), form::utf8);
        }
    }
    source_text(const source_text &) = delete;
    source_text &operator=(const source_text &) = delete;
    ~source_text()
    {
        Py_XDECREF(owner_);
        PyMem_Free(widened_);
    }

    bool ok() const { return data_ != nullptr; }
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    // The source encoding the state reads this text with.
    const encoding_desc *desc() const { return form_ == form::ucs2 || form_ == form::latin1 ? &ucs2le_desc : &utf8_desc; }

    // Character index of a byte offset at a character's start, and back.
    // In UTF-8 both walk from the last point asked for, so that a run of
    // errors costs the text once.
    Py_ssize_t index_at(size_t off)
    {
        if (form_ != form::utf8)
            return static_cast<Py_ssize_t>(off / unit());
        if (off < mark_off_)
            mark_off_ = 0, mark_index_ = 0;
        for (; mark_off_ < off; ++mark_off_)
            mark_index_ += (static_cast<unsigned char>(data_[mark_off_]) & 0xC0) != 0x80;
        return mark_index_;
    }
    size_t offset_of(Py_ssize_t index)
    {
        if (form_ != form::utf8)
            return static_cast<size_t>(index) * unit();
        if (index < mark_index_)
            mark_off_ = 0, mark_index_ = 0;
        while (mark_index_ < index) {
            mark_off_ += char_length(mark_off_);
            ++mark_index_;
        }
        return mark_off_;
    }
    // Bytes of the character that starts at `off` (well-formed by CPython).
    size_t char_length(size_t off) const
    {
        if (form_ != form::utf8)
            return unit();
        const unsigned b = static_cast<unsigned char>(data_[off]);
        return b < 0x80 ? 1 : utf8::lead(b).len;
    }
    uint32_t code_point(size_t off) const
    {
        const auto *p = reinterpret_cast<const unsigned char *>(data_ + off);
        if (form_ == form::ucs2 || form_ == form::latin1)
            return static_cast<uint32_t>(p[0] | p[1] << 8);
        switch (char_length(off)) {
        case 1: return p[0];
        case 2: return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        case 3: return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        default: return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        }
    }

    // Where the next U+FEFF starts at or after `pos`, or the end.  The
    // engine's readers take U+FEFF for a byte-order mark and write nothing
    // for it, but in a str it is a character (a zero-width no-break space),
    // which Big5-HKSCS:2008 has not: the engine is given the text up to it,
    // and the character is an error of its own.
    size_t next_feff(size_t pos) const
    {
        if (form_ == form::ascii || form_ == form::latin1)
            return size_;
        if (form_ == form::ucs2) {
            const Py_ssize_t len = PyUnicode_GET_LENGTH(str_);
            const Py_ssize_t at = PyUnicode_FindChar(str_, 0xFEFF, static_cast<Py_ssize_t>(pos / 2), len, 1);
            return at < 0 ? size_ : static_cast<size_t>(at) * 2;
        }
        static constexpr char feff[] = "\xEF\xBB\xBF";
        const void *at = memmem(data_ + pos, size_ - pos, feff, 3);
        return at ? static_cast<size_t>(static_cast<const char *>(at) - data_) : size_;
    }

private:
    enum class form { ascii, ucs2, latin1, utf8 };
    static constexpr bool native_ucs2 = std::endian::native == std::endian::little;

    void set(const void *data, size_t size, form f)
    {
        data_ = static_cast<const char *>(data);
        size_ = size;
        form_ = f;
    }
    size_t unit() const { return form_ == form::ascii ? 1 : 2; }

    PyObject *str_;
    PyObject *owner_ = nullptr; // the UTF-8 bytes
    void *widened_ = nullptr;   // the UCS-2LE of a Latin-1 str
    const char *data_ = nullptr;
    size_t size_ = 0;
    form form_ = form::utf8;
    size_t mark_off_ = 0;
    Py_ssize_t mark_index_ = 0;
};

// The hex text of one byte, as the engine writes it: the prefix ("IL--"
// for illegal input, "NI--" for a character without counterpart) and two
// digits.  Returns its length.
size_t hex_text(const char *prefix, unsigned char byte, char text[6])
{
    static constexpr char digits[] = "0123456789ABCDEF";
    memcpy(text, prefix, 4);
    text[4] = digits[byte >> 4];
    text[5] = digits[byte & 15];
    return 6;
}

// A replacement str in Big5-HKSCS, appended to `out`; false with the
// original exception `exc` raised when it has no such form, as CPython's
// multibyte codecs do.
bool append_encoded_replacement(thread_states *ts, PyObject *repl, PyObject *exc, byte_sink &out)
{
    if (PyUnicode_IS_ASCII(repl))
        return out.append(static_cast<const char *>(PyUnicode_DATA(repl)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(repl)));
    source_text text(repl, false);
    if (!text.ok())
        return false;
    conv_state *st = ts->replacement;
    discard_held(st);
    st->flags = BEHAV_NON_ID_FAIL;
    st->from_enc = text.desc();
    size_t pos = 0;
    const int err = run_engine(st, text.data(), text.size(), pos, out);
    if (err == -1 || (err == 0 && !flush_engine(st, out)))
        return false;
    if (err != 0) {
        PyErr_SetObject(PyExceptionInstance_Class(exc), exc);
        return false;
    }
    return true;
}

// Encodes `str` on `st` (held characters of earlier calls still held),
// writing what a final call writes when `final`.  New reference or null.
PyObject *encode_text(thread_states *ts, conv_state *st, PyObject *str, const char *errors, bool final)
{
    const policy p = policy_of(errors);
    // ASCII is itself in Big5-HKSCS, with nothing to compose: unless hex
    // text in it is to be restored, or a letter before it is held.
    if (PyUnicode_IS_ASCII(str) && p != policy::hexreplace && st->comp_buf_len == 0 && st->restore_buf_len == 0)
        return PyBytes_FromStringAndSize(static_cast<const char *>(PyUnicode_DATA(str)), PyUnicode_GET_LENGTH(str));
    source_text text(str, p == policy::hexreplace);
    if (!text.ok())
        return nullptr;
    // A character is at most two bytes of Big5-HKSCS, and ASCII one: the
    // text's own size is room enough for every call that replaces nothing
    // with longer text.
    byte_sink out(text.size() + 16, byte_sink::result_bytes);
    size_t pos = 0;
    size_t feff = text.next_feff(0);
    size_t feff_from = 0; // where `feff` was looked for
    for (;;) {
        if (feff < pos || pos < feff_from) {
            feff = text.next_feff(pos);
            feff_from = pos;
        }
        st->from_enc = text.desc();
        // The private-use code points of older HKSCS mappings are the
        // engine's too, through the target that reads them (BEHAV_LEGACY_PUA).
        st->to_enc = p == policy::legacy_pua ? &big5hk2008_legacy_pua_desc : &big5hk2008_unicode_forms_desc;
        st->flags = encode_flags(p);
        int err = run_engine(st, text.data(), feff, pos, out);
        if (err == 0 && pos == text.size())
            break;
        if (err == 0) {
            // At a U+FEFF: what the state holds goes out before it.
            if (!flush_engine(st, out))
                return nullptr;
            err = EILSEQ;
        }
        if (err == -1)
            return nullptr;
        if (err != EILSEQ) {
            PyErr_Format(PyExc_SystemError, "%s: the engine stopped with errno %d", encoding_name, err);
            return nullptr;
        }
        // One character the engine could not take: a lone surrogate, or one
        // without counterpart in Big5-HKSCS:2008.
        const size_t len = text.char_length(pos);
        const uint32_t cp = text.code_point(pos);
        bool done = true;
        switch (p) {
        case policy::ignore: break;
        case policy::replace: done = out.append("?", 1); break;
        case policy::hexreplace:
            // Only U+FEFF comes here (in UTF-8): the engine writes the rest itself.
            for (size_t i = 0; i < len && done; ++i) {
                char hex[6];
                done = out.append(hex, hex_text("NI--", static_cast<unsigned char>(text.data()[pos + i]), hex));
            }
            break;
        case policy::surrogateescape:
            if (cp >= 0xDC80 && cp <= 0xDCFF) {
                const char byte = static_cast<char>(cp - 0xDC00);
                done = out.append(&byte, 1);
                break;
            }
            [[fallthrough]];
        default: {
            const Py_ssize_t start = text.index_at(pos);
            PyObject *exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", encoding_name, str, start,
                                                  start + 1, illegal_reason);
            if (exc == nullptr)
                return nullptr;
            if (p != policy::handler) {
                PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
                Py_DECREF(exc);
                return nullptr;
            }
            Py_ssize_t newpos = 0;
            PyObject *repl = call_handler(errors, exc, true, PyUnicode_GET_LENGTH(str), newpos);
            bool ok = repl != nullptr;
            if (ok && PyBytes_Check(repl))
                ok = out.append(PyBytes_AS_STRING(repl), static_cast<size_t>(PyBytes_GET_SIZE(repl)));
            else if (ok)
                ok = append_encoded_replacement(ts, repl, exc, out);
            Py_XDECREF(repl);
            Py_DECREF(exc);
            if (!ok)
                return nullptr;
            pos = text.offset_of(newpos);
            continue;
        }
        }
        if (!done)
            return nullptr;
        pos += len;
    }
    if (final && !flush_engine(st, out))
        return nullptr;
    return out.release();
}

// ---------------------------------------------------------------------------
// Decoding.

// The str that decode makes, from UTF-16LE units of the engine and of the
// error policies (little-endian: the units are stored in place only on a
// little-endian machine, else they go through CPython's UTF-16 decoder).
// A str of two-byte kind is the result as it stands when it is in canonical
// form: a unit above 0xFF, and no surrogate pair (a plane-2 character).
// Else CPython's UTF-16 decoder makes the str, letting lone surrogates
// through ("surrogatepass": the escapes of surrogateescape).  A handler's
// replacement that has surrogates of its own becomes a piece of its own, so
// that none of them pairs with a neighbour.
class text_builder {
public:
    explicit text_builder(size_t expected) : units_(expected, byte_sink::result_str) {}
    text_builder(const text_builder &) = delete;
    text_builder &operator=(const text_builder &) = delete;
    ~text_builder() { Py_XDECREF(pieces_); }

    byte_sink &units() { return units_; }

    // The replacement character "?" that the engine wrote for illegal input
    // from unit `from` on, made U+FFFD.
    void mark_replacements(size_t from)
    {
        auto *u = reinterpret_cast<unsigned char *>(units_.end()) - (units_.size() - from * 2);
        for (size_t i = 0; i + 1 < units_.size() - from * 2; i += 2)
            if (u[i] == '?' && u[i + 1] == 0)
                u[i] = 0xFD, u[i + 1] = 0xFF;
    }

    bool append_unit(uint32_t u)
    {
        const char b[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        return units_.append(b, 2);
    }
    bool append_ascii(const char *text, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            if (!append_unit(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    }
    bool append_str(PyObject *s)
    {
        PyObject *units = PyUnicode_AsEncodedString(s, "utf-16-le", "strict");
        if (units != nullptr) {
            const bool ok = units_.append(PyBytes_AS_STRING(units), static_cast<size_t>(PyBytes_GET_SIZE(units)));
            Py_DECREF(units);
            return ok;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            return false;
        PyErr_Clear(); // a lone surrogate: a piece of its own
        return flush_piece() && PyList_Append(pieces_, s) == 0;
    }
    PyObject *finish()
    {
        if (pieces_ == nullptr)
            return decode_units();
        if (!flush_piece())
            return nullptr;
        PyObject *empty = PyUnicode_New(0, 0);
        PyObject *joined = empty ? PyUnicode_Join(empty, pieces_) : nullptr;
        Py_XDECREF(empty);
        return joined;
    }

private:
    PyObject *decode_units()
    {
        const auto *u = reinterpret_cast<const uint16_t *>(units_.data());
        const size_t n = units_.size() / 2;
        // Both reductions without a branch, so that the loop vectorises.
        unsigned all = 0;
        unsigned high_surrogates = 0;
        for (size_t i = 0; i < n; ++i) {
            all |= u[i];
            high_surrogates |= (u[i] & 0xFC00u) == 0xD800u;
        }
        const bool high_surrogate = high_surrogates != 0;
        PyObject *str;
        if (std::endian::native != std::endian::little || high_surrogate) {
            int little_endian = -1;
            str = PyUnicode_DecodeUTF16(units_.data(), static_cast<Py_ssize_t>(units_.size()), "surrogatepass",
                                        &little_endian);
        } else if ((all & 0xFF00) == 0 || (str = units_.release_str()) == nullptr) {
            // Latin-1 text (narrowed), or units in the sink's own room.
            str = PyErr_Occurred() ? nullptr
                                   : PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, u, static_cast<Py_ssize_t>(n));
        }
        units_.clear();
        return str;
    }
    bool flush_piece()
    {
        if (pieces_ == nullptr && (pieces_ = PyList_New(0)) == nullptr)
            return false;
        if (units_.size() == 0)
            return true;
        PyObject *piece = decode_units();
        const bool ok = piece != nullptr && PyList_Append(pieces_, piece) == 0;
        Py_XDECREF(piece);
        return ok;
    }

    byte_sink units_;
    PyObject *pieces_ = nullptr;
};

// Whether all of p[0, n) is ASCII, looked at a block of 64 bytes at a time.
bool is_ascii(const char *p, size_t n)
{
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t any = 0;
        for (size_t k = 0; k < 64; k += 8) {
            uint64_t w;
            memcpy(&w, p + i + k, 8);
            any |= w;
        }
        if (any & 0x8080808080808080u)
            return false;
    }
    unsigned char any = 0;
    for (; i < n; ++i)
        any |= static_cast<unsigned char>(p[i]);
    return any < 0x80;
}

// Bytes of the illegal character at `p`, as the engine reads it.
size_t illegal_length(const unsigned char *p, size_t n)
{
    conv_state probe{};
    uint32_t inc = 0;
    const int r = big5hk2008_full_desc.read_char(&probe, p, n, &inc);
    return r > 0 ? static_cast<size_t>(r) : 1;
}

// Decodes in[0, n) on `st`; the bytes of an incomplete character at the end
// are left when not `final`, and `consumed` says how many were taken.
// `object` is the bytes object that errors report (made from the input when
// null).  New reference or null.
PyObject *decode_bytes(conv_state *st, const char *in, size_t n, PyObject *object, const char *errors, bool final,
                       size_t &consumed)
{
    consumed = n;
    if (is_ascii(in, n)) { // the same characters, with no policy to apply
        PyObject *ascii = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (ascii != nullptr)
            memcpy(PyUnicode_DATA(ascii), in, n);
        return ascii;
    }
    const policy p = policy_of(errors);
    discard_held(st);
    // A Big5-HKSCS character of two bytes is at most four bytes of UTF-16
    // (a plane-2 ideograph, or a pair code's letter and mark), ASCII two.
    text_builder text(2 * n + 16);
    PyObject *owned_object = nullptr;
    size_t pos = 0;
    PyObject *result = nullptr;
    // After the first illegal byte under "replace", the engine writes "?"
    // for illegal input itself, in its loop, and those are made U+FFFD: it
    // is given the input up to the next byte 0x3F, which is always the
    // character "?" (no trail byte is 0x3F), and which goes out as itself.
    // (Returning here at each illegal byte cost 0.7x CPython on the corpus
    // with one illegal byte in 25; cutting text without illegal bytes at each
    // "?" cost 0.9x on short strings.)
    bool engine_replaces = false;
    for (;;) {
        size_t stop = n;
        if (engine_replaces) {
            const void *q = memchr(in + pos, '?', n - pos);
            stop = q ? static_cast<size_t>(static_cast<const char *>(q) - in) : n;
        }
        st->flags = engine_replaces ? BEHAV_ILLEGAL_REPLACE_CHAR : decode_flags(p);
        const size_t before = text.units().size() / 2;
        int err = run_engine(st, in, stop, pos, text.units());
        if (engine_replaces)
            text.mark_replacements(before);
        if (stop < n && (err == 0 || err == EINVAL)) {
            // At the "?": a lead byte before it is illegal by itself.
            const bool ok = (err == 0 || text.append_unit(0xFFFD)) && text.append_unit('?');
            if (!ok)
                goto done;
            pos = stop + 1;
            continue;
        }
        if (err == 0)
            break;
        if (err == -1)
            goto done;
        if (err != EILSEQ && err != EINVAL) {
            PyErr_Format(PyExc_SystemError, "%s: the engine stopped with errno %d", encoding_name, err);
            goto done;
        }
        if (err == EINVAL && !final) {
            consumed = pos;
            break;
        }
        {
            const auto *bad = reinterpret_cast<const unsigned char *>(in) + pos;
            const size_t len = err == EINVAL ? n - pos : illegal_length(bad, n - pos);
            const char *reason = err == EINVAL ? incomplete_reason : illegal_reason;
            bool ok = true;
            switch (p) {
            case policy::ignore: break;
            case policy::replace:
                ok = text.append_unit(0xFFFD);
                engine_replaces = true;
                break;
            case policy::hexreplace:
                for (size_t i = 0; i < len && ok; ++i) {
                    char hex[6];
                    ok = text.append_ascii(hex, hex_text("IL--", bad[i], hex));
                }
                break;
            case policy::surrogateescape:
                // Every byte of an illegal character is 0x80 or above: an
                // ASCII byte after a lead byte is read as a character of its own.
                for (size_t i = 0; i < len && ok; ++i)
                    ok = text.append_unit(0xDC00u + bad[i]);
                break;
            default: {
                if (object == nullptr) {
                    owned_object = PyBytes_FromStringAndSize(in, static_cast<Py_ssize_t>(n));
                    if (owned_object == nullptr)
                        goto done;
                    object = owned_object;
                }
                PyObject *exc = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", encoding_name, object,
                                                      static_cast<Py_ssize_t>(pos),
                                                      static_cast<Py_ssize_t>(pos + len), reason);
                if (exc == nullptr)
                    goto done;
                if (p != policy::handler) {
                    PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
                    Py_DECREF(exc);
                    goto done;
                }
                Py_ssize_t newpos = 0;
                PyObject *repl = call_handler(errors, exc, false, static_cast<Py_ssize_t>(n), newpos);
                Py_DECREF(exc);
                if (repl == nullptr)
                    goto done;
                ok = text.append_str(repl);
                Py_DECREF(repl);
                if (!ok)
                    goto done;
                pos = static_cast<size_t>(newpos);
                continue;
            }
            }
            if (!ok)
                goto done;
            pos += len;
        }
    }
    result = text.finish();
done:
    Py_XDECREF(owned_object);
    return result;
}

// ---------------------------------------------------------------------------
// Module functions.

const char *errors_arg(PyObject *arg, bool &ok)
{
    ok = true;
    if (arg == nullptr || arg == Py_None)
        return nullptr;
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "errors must be str or None, not %.100s", Py_TYPE(arg)->tp_name);
        ok = false;
        return nullptr;
    }
    const char *s = PyUnicode_AsUTF8(arg);
    ok = s != nullptr;
    return s;
}

// (result, length consumed), taking the reference to `result`.
PyObject *result_pair(PyObject *result, Py_ssize_t consumed)
{
    PyObject *length = PyLong_FromSsize_t(consumed);
    PyObject *pair = length ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
        Py_DECREF(result);
        Py_XDECREF(length);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, result);
    PyTuple_SET_ITEM(pair, 1, length);
    return pair;
}

// encode(str, errors=None) -> (bytes, length consumed)
PyObject *py_encode(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "encode() takes 1 or 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0])) {
        PyErr_Format(PyExc_TypeError, "encode() argument 1 must be str, not %.100s", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    bool ok;
    const char *errors = errors_arg(nargs > 1 ? args[1] : nullptr, ok);
    if (!ok)
        return nullptr;
    thread_states *ts = states_of_thread(state_of_module(module));
    if (ts == nullptr)
        return nullptr;
    PyObject *bytes = nullptr;
    {
        state_lease st(ts->encode, ts->encode_busy, encode_binding);
        if (st.get() != nullptr)
            bytes = encode_text(ts, st.get(), args[0], errors, true);
    }
    if (bytes == nullptr)
        return nullptr;
    return result_pair(bytes, PyUnicode_GET_LENGTH(args[0]));
}

// decode(bytes-like, errors=None, final=True) -> (str, length consumed)
PyObject *py_decode(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "decode() takes 1 to 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    bool ok;
    const char *errors = errors_arg(nargs > 1 ? args[1] : nullptr, ok);
    if (!ok)
        return nullptr;
    const int final = nargs > 2 ? PyObject_IsTrue(args[2]) : 1;
    if (final < 0)
        return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) != 0)
        return nullptr;
    thread_states *ts = states_of_thread(state_of_module(module));
    PyObject *text = nullptr;
    size_t consumed = 0;
    if (ts != nullptr) {
        state_lease st(ts->decode, ts->decode_busy, decode_binding);
        if (st.get() != nullptr)
            text = decode_bytes(st.get(), static_cast<const char *>(view.buf), static_cast<size_t>(view.len),
                                PyBytes_CheckExact(args[0]) ? args[0] : nullptr, errors, final != 0, consumed);
    }
    PyBuffer_Release(&view);
    if (text == nullptr)
        return nullptr;
    return result_pair(text, static_cast<Py_ssize_t>(consumed));
}

// legacy_pua_character(str) -> the standard character that an older HKSCS
// mapping stored in this private-use code point, or None.
PyObject *py_legacy_pua_character(PyObject *, PyObject *arg)
{
    if (!PyUnicode_Check(arg) || PyUnicode_GET_LENGTH(arg) != 1) {
        PyErr_SetString(PyExc_TypeError, "legacy_pua_character() argument must be one character");
        return nullptr;
    }
    const int row = pair_tab_search(big5hk::legacy_pua_code_tab, PyUnicode_READ_CHAR(arg, 0));
    if (row < 0)
        Py_RETURN_NONE;
    const uint32_t code = big5hk::legacy_pua_code_tab[row].value;
    return PyUnicode_FromOrdinal(static_cast<int>(big5hk::code_point_of(code >> 8, code & 0xFF)));
}

// transliterate(str) -> str, or None when the transliteration library has no
// text for some character (or is not installed).
PyObject *py_transliterate(PyObject *module, PyObject *arg)
{
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "transliterate() argument must be str, not %.100s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    thread_states *ts = states_of_thread(state_of_module(module));
    if (ts == nullptr)
        return nullptr;
    const transliterate_fn_t fn = ts->encode->transliterate_fn;
    if (fn == nullptr)
        Py_RETURN_NONE;
    PyObject *parts = PyList_New(0);
    if (parts == nullptr)
        return nullptr;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(arg);
    for (Py_ssize_t i = 0; i < len; ++i) {
        const uint32_t cp = PyUnicode_READ_CHAR(arg, i);
        uint32_t out[8];
        uint64_t out_len = 0;
        if (fn(out, &out_len, &cp, sizeof cp) == 0 || out_len == 0 || out_len > sizeof out) {
            Py_DECREF(parts);
            Py_RETURN_NONE;
        }
        PyObject *piece = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, static_cast<Py_ssize_t>(out_len / 4));
        if (piece == nullptr || PyList_Append(parts, piece) != 0) {
            Py_XDECREF(piece);
            Py_DECREF(parts);
            return nullptr;
        }
        Py_DECREF(piece);
    }
    PyObject *empty = PyUnicode_New(0, 0);
    PyObject *joined = empty ? PyUnicode_Join(empty, parts) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(parts);
    return joined;
}

// ---------------------------------------------------------------------------
// The incremental codecs' base types.  Each object has a state of its own;
// a call that lets other threads run marks the object busy, so that another
// thread using the same object meanwhile gets an error, not a race.

struct codec_object {
    PyObject_HEAD
    conv_state *st;
    PyObject *errors; // str
    bool busy;
};

struct decoder_object : codec_object {
    PyObject *pending; // bytes of an incomplete character
};

PyModuleDef *codec_module_def();

module_state *state_of_type(PyTypeObject *type)
{
    PyObject *m = PyType_GetModuleByDef(type, codec_module_def());
    return m ? state_of_module(m) : nullptr;
}

bool claim(codec_object *self)
{
    if (self->st == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "big5hkscs2008: the codec object was not initialised");
        return false;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "big5hkscs2008: the codec object is in use by another thread");
        return false;
    }
    self->busy = true;
    return true;
}

int codec_init(codec_object *self, PyObject *args, PyObject *kwds, const binding &b)
{
    static const char *keywords[] = {"errors", nullptr};
    PyObject *errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:__init__", const_cast<char **>(keywords), &errors))
        return -1;
    if (errors == nullptr || errors == Py_None)
        errors = PyUnicode_FromString("strict");
    else if (PyUnicode_Check(errors))
        Py_INCREF(errors);
    else {
        PyErr_Format(PyExc_TypeError, "errors must be str or None, not %.100s", Py_TYPE(errors)->tp_name);
        return -1;
    }
    if (errors == nullptr)
        return -1;
    if (self->st == nullptr) {
        self->st = open_state(b);
        if (self->st == nullptr) {
            Py_DECREF(errors);
            return -1;
        }
    } else {
        if (!claim(self)) {
            Py_DECREF(errors);
            return -1;
        }
        discard_held(self->st);
        self->busy = false;
    }
    Py_XSETREF(self->errors, errors);
    return 0;
}

void codec_dealloc(codec_object *self)
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    close_state(self->st);
    Py_CLEAR(self->errors);
    type->tp_free(self);
    Py_DECREF(type);
}

int codec_traverse(codec_object *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(self->errors);
    return 0;
}

PyObject *codec_get_errors(codec_object *self, void *) { return Py_NewRef(self->errors); }

int codec_set_errors(codec_object *self, PyObject *value, void *)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "errors must be a str");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(self->errors, value);
    return 0;
}

PyGetSetDef codec_getset[] = {
    {"errors", reinterpret_cast<getter>(codec_get_errors), reinterpret_cast<setter>(codec_set_errors),
     "how errors are handled: the name of an error handler", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- IncrementalEncoder

int encoder_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    return codec_init(reinterpret_cast<codec_object *>(self), args, kwds, encode_binding);
}

// encode(input, final=False) -> bytes
PyObject *encoder_encode(PyObject *op, PyObject *args, PyObject *kwds)
{
    auto *self = reinterpret_cast<codec_object *>(op);
    static const char *keywords[] = {"input", "final", nullptr};
    PyObject *input;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|p:encode", const_cast<char **>(keywords), &input, &final))
        return nullptr;
    module_state *ms = state_of_type(Py_TYPE(op));
    thread_states *ts = ms ? states_of_thread(ms) : nullptr;
    if (ts == nullptr || !claim(self))
        return nullptr;
    // A handler may set `errors` meanwhile: the call keeps the name it began with.
    PyObject *errors_name = Py_NewRef(self->errors);
    const char *errors = PyUnicode_AsUTF8(errors_name);
    PyObject *out = errors ? encode_text(ts, self->st, input, errors, final != 0) : nullptr;
    Py_DECREF(errors_name);
    self->busy = false;
    return out;
}

// A letter that waited for a mark and is dropped (by reset(), setstate() or
// the end of the encoder) is lost text: io.TextIOWrapper never asks its
// encoder for the end of the text, and resets it when it seeks.  Losing it
// is not silent: a RuntimeWarning says so.  False when the warning was
// turned into an exception.
bool warn_if_dropping(const codec_object *self)
{
    const conv_state *st = self->st;
    if (st == nullptr || st->comp_buf_len == 0)
        return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "big5hkscs2008: the encoder drops U+%04X, which it held for a combining mark; "
                            "encode('', final=True) writes it",
                            static_cast<unsigned>(st->comp_buf[0])) == 0;
}

void encoder_dealloc(PyObject *op)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!warn_if_dropping(reinterpret_cast<codec_object *>(op)))
        PyErr_WriteUnraisable(op);
    PyErr_Restore(type, value, traceback);
    codec_dealloc(reinterpret_cast<codec_object *>(op));
}

PyObject *encoder_reset(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<codec_object *>(op);
    if (!warn_if_dropping(self) || !claim(self))
        return nullptr;
    discard_held(self->st);
    self->busy = false;
    Py_RETURN_NONE;
}

// The state is the letter held for a possible combining mark (its code
// point), or 0.
PyObject *encoder_getstate(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<codec_object *>(op);
    if (!claim(self))
        return nullptr;
    const conv_state *st = self->st;
    const unsigned long held = st->comp_buf_len == 1 ? st->comp_buf[0] : 0;
    self->busy = false;
    return PyLong_FromUnsignedLong(held);
}

PyObject *encoder_setstate(PyObject *op, PyObject *state)
{
    auto *self = reinterpret_cast<codec_object *>(op);
    const unsigned long held = PyLong_AsUnsignedLong(state);
    if (held == static_cast<unsigned long>(-1) && PyErr_Occurred())
        return nullptr;
    if (held > 0x10FFFF) {
        PyErr_SetString(PyExc_ValueError, "big5hkscs2008: not an encoder state");
        return nullptr;
    }
    if (!warn_if_dropping(self) || !claim(self))
        return nullptr;
    discard_held(self->st);
    PyObject *result = nullptr;
    // The letter is held again the way it was held first: read by a call
    // that is not final.
    if (held != 0) {
        PyObject *letter = PyUnicode_FromOrdinal(static_cast<int>(held));
        module_state *ms = state_of_type(Py_TYPE(op));
        thread_states *ts = ms ? states_of_thread(ms) : nullptr;
        PyObject *written = letter && ts ? encode_text(ts, self->st, letter, "strict", false) : nullptr;
        Py_XDECREF(letter);
        if (written != nullptr && (PyBytes_GET_SIZE(written) != 0 || self->st->comp_buf_len != 1)) {
            discard_held(self->st);
            PyErr_SetString(PyExc_ValueError, "big5hkscs2008: not an encoder state");
        } else if (written != nullptr) {
            result = Py_NewRef(Py_None);
        }
        Py_XDECREF(written);
    } else {
        result = Py_NewRef(Py_None);
    }
    self->busy = false;
    return result;
}

PyMethodDef encoder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode)),
     METH_VARARGS | METH_KEYWORDS, "encode(input, final=False) -> bytes"},
    {"reset", encoder_reset, METH_NOARGS, "Drops what the encoder holds."},
    {"getstate", encoder_getstate, METH_NOARGS, "The held letter's code point, or 0."},
    {"setstate", encoder_setstate, METH_O, "Holds the letter of a state from getstate()."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *codec_new(PyTypeObject *type, PyObject *, PyObject *)
{
    auto *self = reinterpret_cast<codec_object *>(type->tp_alloc(type, 0));
    if (self != nullptr && (self->errors = PyUnicode_FromString("strict")) == nullptr)
        Py_CLEAR(self);
    return reinterpret_cast<PyObject *>(self);
}

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(codec_new)},
    {Py_tp_init, reinterpret_cast<void *>(encoder_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(encoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(codec_traverse)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_getset, codec_getset},
    {Py_tp_doc, const_cast<char *>("Big5-HKSCS:2008 incremental encoder on the conversion engine.")},
    {0, nullptr},
};

PyType_Spec encoder_spec = {"big5hkscs2008._codec.IncrementalEncoder", sizeof(codec_object), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, encoder_slots};

// --- IncrementalDecoder

int decoder_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    auto *d = reinterpret_cast<decoder_object *>(self);
    Py_CLEAR(d->pending);
    return codec_init(d, args, kwds, decode_binding);
}

// decode(input, final=False) -> str
PyObject *decoder_decode(PyObject *op, PyObject *args, PyObject *kwds)
{
    auto *self = reinterpret_cast<decoder_object *>(op);
    static const char *keywords[] = {"input", "final", nullptr};
    Py_buffer view;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*|p:decode", const_cast<char **>(keywords), &view, &final))
        return nullptr;
    if (!claim(self)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    // A handler may set `errors` meanwhile: the call keeps the name it began with.
    PyObject *errors_name = Py_NewRef(self->errors);
    const char *errors = PyUnicode_AsUTF8(errors_name);
    // The bytes held from the last call go in front of the new ones.
    PyObject *joined = nullptr;
    const char *in = static_cast<const char *>(view.buf);
    size_t n = static_cast<size_t>(view.len);
    if (self->pending != nullptr && PyBytes_GET_SIZE(self->pending) != 0) {
        const size_t held = static_cast<size_t>(PyBytes_GET_SIZE(self->pending));
        joined = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(held + n));
        if (joined == nullptr) {
            Py_DECREF(errors_name);
            self->busy = false;
            PyBuffer_Release(&view);
            return nullptr;
        }
        memcpy(PyBytes_AS_STRING(joined), PyBytes_AS_STRING(self->pending), held);
        memcpy(PyBytes_AS_STRING(joined) + held, in, n);
        in = PyBytes_AS_STRING(joined);
        n += held;
    }
    size_t consumed = 0;
    PyObject *text = errors ? decode_bytes(self->st, in, n, joined, errors, final != 0, consumed) : nullptr;
    Py_DECREF(errors_name);
    if (text != nullptr) {
        PyObject *rest = PyBytes_FromStringAndSize(in + consumed, static_cast<Py_ssize_t>(n - consumed));
        if (rest == nullptr)
            Py_CLEAR(text);
        else
            Py_XSETREF(self->pending, rest);
    }
    Py_XDECREF(joined);
    PyBuffer_Release(&view);
    self->busy = false;
    return text;
}

PyObject *decoder_reset(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<decoder_object *>(op);
    if (!claim(self))
        return nullptr;
    Py_CLEAR(self->pending);
    self->busy = false;
    Py_RETURN_NONE;
}

// The state is (bytes of an incomplete character, 0).
PyObject *decoder_getstate(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<decoder_object *>(op);
    if (self->pending == nullptr)
        return Py_BuildValue("(yi)", "", 0);
    return Py_BuildValue("(Oi)", self->pending, 0);
}

PyObject *decoder_setstate(PyObject *op, PyObject *state)
{
    auto *self = reinterpret_cast<decoder_object *>(op);
    PyObject *held;
    PyObject *flag;
    if (!PyArg_ParseTuple(state, "SO:setstate", &held, &flag))
        return nullptr;
    if (!claim(self))
        return nullptr;
    Py_INCREF(held);
    Py_XSETREF(self->pending, held);
    self->busy = false;
    Py_RETURN_NONE;
}

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)),
     METH_VARARGS | METH_KEYWORDS, "decode(input, final=False) -> str"},
    {"reset", decoder_reset, METH_NOARGS, "Drops the bytes the decoder holds."},
    {"getstate", decoder_getstate, METH_NOARGS, "(bytes of an incomplete character, 0)"},
    {"setstate", decoder_setstate, METH_O, "Holds the bytes of a state from getstate()."},
    {nullptr, nullptr, 0, nullptr},
};

int decoder_traverse(PyObject *op, visitproc visit, void *arg)
{
    Py_VISIT(reinterpret_cast<decoder_object *>(op)->pending);
    return codec_traverse(reinterpret_cast<codec_object *>(op), visit, arg);
}

void decoder_dealloc(PyObject *op)
{
    Py_CLEAR(reinterpret_cast<decoder_object *>(op)->pending);
    codec_dealloc(reinterpret_cast<codec_object *>(op));
}

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(codec_new)},
    {Py_tp_init, reinterpret_cast<void *>(decoder_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decoder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(decoder_traverse)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_getset, codec_getset},
    {Py_tp_doc, const_cast<char *>("Big5-HKSCS:2008 incremental decoder on the conversion engine.")},
    {0, nullptr},
};

PyType_Spec decoder_spec = {"big5hkscs2008._codec.IncrementalDecoder", sizeof(decoder_object), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, decoder_slots};

// ---------------------------------------------------------------------------
// The module.

PyMethodDef module_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_encode)), METH_FASTCALL,
     "encode(str, errors=None) -> (bytes, length consumed)"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decode)), METH_FASTCALL,
     "decode(bytes, errors=None, final=True) -> (str, length consumed)"},
    {"legacy_pua_character", py_legacy_pua_character, METH_O,
     "legacy_pua_character(ch) -> the character an older HKSCS mapping stored in private use there, or None"},
    {"transliterate", py_transliterate, METH_O,
     "transliterate(str) -> str, or None where the transliteration library has no text"},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject *m)
{
    module_state *ms = state_of_module(m);
    ms->thread_key = PyUnicode_FromString("big5hkscs2008._codec.states");
    if (ms->thread_key == nullptr)
        return -1;
    ms->incremental_encoder = PyType_FromModuleAndSpec(m, &encoder_spec, nullptr);
    if (ms->incremental_encoder == nullptr || PyModule_AddObjectRef(m, "IncrementalEncoder", ms->incremental_encoder))
        return -1;
    ms->incremental_decoder = PyType_FromModuleAndSpec(m, &decoder_spec, nullptr);
    if (ms->incremental_decoder == nullptr || PyModule_AddObjectRef(m, "IncrementalDecoder", ms->incremental_decoder))
        return -1;
    if (PyModule_AddStringConstant(m, "__version__", ICV_PACKAGE_VERSION) ||
        PyModule_AddStringConstant(m, "HEXREPLACE", hexreplace_name) ||
        PyModule_AddStringConstant(m, "TRANSLITERATE", transliterate_name) ||
        PyModule_AddStringConstant(m, "LEGACY_PUA", legacy_pua_name))
        return -1;
    return 0;
}

int module_traverse(PyObject *m, visitproc visit, void *arg)
{
    module_state *ms = state_of_module(m);
    Py_VISIT(ms->incremental_encoder);
    Py_VISIT(ms->incremental_decoder);
    return 0;
}

int module_clear(PyObject *m)
{
    module_state *ms = state_of_module(m);
    Py_CLEAR(ms->thread_key);
    Py_CLEAR(ms->incremental_encoder);
    Py_CLEAR(ms->incremental_decoder);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

void module_free(void *m) { module_clear(static_cast<PyObject *>(m)); }

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "big5hkscs2008._codec",
                          "Big5-HKSCS:2008 conversions on the conversion engine.",
                          sizeof(module_state), module_methods, module_slots, module_traverse, module_clear,
                          module_free};

PyModuleDef *codec_module_def() { return &module_def; }

} // namespace

PyMODINIT_FUNC PyInit__codec() { return PyModuleDef_Init(codec_module_def()); }
