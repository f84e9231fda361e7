// The entry points common to every conversion module: they allocate and
// release the state, forward to the engine, and implement the one-shot
// string conversion and the control requests.
#include "generic_iconv/iconv_common_impl.h"

#include "generic_iconv/engine_internal.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

#ifdef NDEBUG
#error "the entry points state their preconditions with assert: they must not be built with NDEBUG"
#endif

namespace {
constexpr uint32_t discard_bits = BEHAV_ILLEGAL_DISCARD | BEHAV_NON_ID_DISCARD;
constexpr int string_mode_flags = BEHAV_SKIP_NUL | BEHAV_ILLEGAL_REPLACE_CHAR;

// A state as the entry points open it: the engine's record first, which
// the handle points at, then what they keep beside it.
struct module_state {
    conv_state st;
    const module_binding *binding;
    engine::kernel_set kernels; // chosen at open for the processor
    engine::chosen_loop loop;   // the target's loop in that set
};

inline module_state *module_of(void *cd) { return static_cast<module_state *>(cd); }
inline conv_state *state_of(void *cd) { return &module_of(cd)->st; }

// The state's target, and its loop: a module with a target for
// BEHAV_LEGACY_PUA writes through it while the bit is set.
void bind_target(module_state *ms, bool legacy_pua)
{
    const module_binding &b = *ms->binding;
    const bool legacy = legacy_pua && b.legacy_pua_to_enc != NULL;
    ms->st.to_enc = legacy ? b.legacy_pua_to_enc : b.to_enc;
    ms->loop = engine::choose_loop(legacy ? b.legacy_pua_loops : b.loops, ms->kernels);
    assert((ms->loop.loops == NULL || ms->loop.loops->fits(&ms->st)) && "a binding's loop is for its encodings");
}

void set_flags(module_state *ms, uint32_t flags)
{
    ms->st.flags = flags;
    if (ms->binding->legacy_pua_to_enc != NULL)
        bind_target(ms, (flags & BEHAV_LEGACY_PUA) != 0);
}
} // namespace

extern "C" {

const int32_t _lib_version = 1;

namespace {
// A state of the binding; one in string mode never transliterates (its flag
// word keeps only the two low bits), so the engine does not look for the
// library for it.
void *open_bound_state(const module_binding *b, bool string_mode)
{
    assert(b != NULL && b->from_enc != NULL && b->to_enc != NULL);
    auto *ms = static_cast<module_state *>(calloc(1, sizeof(module_state)));
    if (ms == NULL) {
        errno = ENOMEM;
        return ICV_OPEN_FAILED;
    }
    conv_state *st = &ms->st;
    st->from_enc = b->from_enc;
    st->to_enc = b->to_enc;
    st->via_iconvstr = string_mode;
    if (!_generic_iconv_open(st)) {
        const int open_errno = errno;
        _icv_close(st);
        errno = open_errno;
        return ICV_OPEN_FAILED;
    }
    st->comp_direction = b->comp_direction;
    st->comp_table = b->comp_table;
    st->comp_table_len = b->comp_table_len;
    ms->binding = b;
    ms->kernels = engine::processor_kernels();
    bind_target(ms, false);
    return ms;
}
} // namespace

void *icv_open_binding(const module_binding *b) { return open_bound_state(b, false); }

void *_icv_open_attr(int flags, void *)
{
    void *cd = _icv_open(NULL);
    if (cd != ICV_OPEN_FAILED)
        set_flags(module_of(cd), static_cast<uint32_t>(flags));
    return cd;
}

size_t _icv_iconv(void *cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    if (cd == NULL) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return engine::convert(state_of(cd), inbuf, inbytesleft, outbuf, outbytesleft, module_of(cd)->loop);
}

void _icv_close(void *cd)
{
    if (cd == NULL) {
        errno = EBADF;
        return;
    }
    _generic_iconv_close(state_of(cd));
    free(cd);
}

size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags)
{
    void *cd = open_bound_state(&icv_module_binding, true);
    if (cd == ICV_OPEN_FAILED)
        return static_cast<size_t>(-1);
    conv_state *st = state_of(cd);
    st->flags = static_cast<uint32_t>(flags & string_mode_flags);

    char *in = const_cast<char *>(inarray); // only read, through a copy the caller never sees
    char *out = outarray;
    size_t result = _icv_iconv(cd, &in, inlen, &out, outlen);
    const int conversion_error = st->_errno;
    if (conversion_error == 0) {
        if (_icv_iconv(cd, NULL, NULL, &out, outlen) == static_cast<size_t>(-1))
            result = static_cast<size_t>(-1);
    } else if (conversion_error == EILSEQ || conversion_error == EINVAL) {
        _icv_iconv(cd, NULL, NULL, &out, outlen);
        errno = conversion_error;
    }
    const int saved_errno = errno; // closing unloads a library, which may touch errno
    _icv_close(cd);
    errno = saved_errno;
    return result;
}

int _icv_iconvctl(void *cd, int request, int *arg)
{
    assert(cd != NULL && arg != NULL);
    conv_state *st = state_of(cd);
    switch (static_cast<unsigned>(request)) {
    case CTL_GET_BEHAVIOR:
        *arg = static_cast<int>(st->flags);
        return 0;
    case CTL_GET_DISCARD:
        *arg = (st->flags & discard_bits) != 0;
        return 0;
    case CTL_GET_TRANSLITERATE:
        *arg = (st->flags & BEHAV_NON_ID_TRANSLITERATE) != 0;
        return 0;
    case CTL_SET_BEHAVIOR:
        set_flags(module_of(cd), static_cast<uint32_t>(*arg));
        return 0;
    case CTL_SET_DISCARD:
        st->flags = *arg ? (st->flags | discard_bits) : (st->flags & ~discard_bits);
        return 0;
    case CTL_SET_TRANSLITERATE:
        st->flags = *arg ? (st->flags | BEHAV_NON_ID_TRANSLITERATE) : (st->flags & ~BEHAV_NON_ID_TRANSLITERATE);
        return 0;
    case CTL_GET_TRIVIAL:
        *arg = st->trivial;
        return 0;
    default:
        errno = ENOTSUP;
        return -1;
    }
}

} // extern "C"
