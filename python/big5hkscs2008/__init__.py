"""Big5-HKSCS:2008 for Python, on the conversion engine of the icv modules.

Importing the package registers the codec ``big5hkscs2008`` (also spelt
``big5-hkscs-2008`` and ``big5-hkscs:2008``) and two error handlers:

``big5hkscs2008.hexreplace``
    Input that cannot be converted becomes hex text, as ``icvconv --lossless``
    writes it: an illegal byte ``81`` becomes ``IL--81``, a character without
    counterpart becomes ``NI--`` and a byte of its UTF-8 per UTF-8 byte (U+FFFF
    is ``NI--EFNI--BFNI--BF``); a lone surrogate is illegal, ``IL--`` and its
    bytes.  Encoding with it also turns such hex text back into the bytes it
    stands for, so that decoding and encoding with it gives back any input.

``big5hkscs2008.transliterate``
    A character without counterpart is written as the transliteration
    library's text for it (Simplified to Traditional Chinese: 历史 becomes
    歷史), where the library is installed.  A character that it has no text
    for raises the error, as ``strict`` does.

``big5hkscs2008.legacy_pua``
    A private-use code point where older HKSCS mappings (HKSCS-1999/2001,
    before Unicode had the characters) stored an HKSCS character is written
    as that character's code (U+F303 becomes 88 40, the code of U+31C0):
    the 2,316 pairs of ICU's ibm-1375 whose code is a standard character
    here.  Any other character without counterpart raises, as ``strict``
    does.  Without it a private-use code point, which may be a user's own
    character, has no counterpart.

All three work with other codecs too: there they return the same text as a
replacement.
"""

import codecs

from . import _codec
from ._codec import HEXREPLACE, LEGACY_PUA, TRANSLITERATE, __version__

NAME = "big5hkscs2008"
_SPELLINGS = {"big5hkscs2008", "big5_hkscs_2008", "big5_hkscs2008", "big5hkscs_2008"}


class IncrementalEncoder(_codec.IncrementalEncoder, codecs.IncrementalEncoder):
    """Holds a letter that may take a combining mark in the next call
    (Ê, ê): encode(..., final=True) writes it."""


class IncrementalDecoder(_codec.IncrementalDecoder, codecs.IncrementalDecoder):
    """Holds the bytes of a character that the input cut."""


class StreamWriter(codecs.StreamWriter):
    """Writes through an incremental encoder; reset() and close() write
    what it holds."""

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._encoder = IncrementalEncoder(errors)

    def write(self, object):
        self._encoder.errors = self.errors
        self.stream.write(self._encoder.encode(object))

    def reset(self):
        self._encoder.errors = self.errors
        held = self._encoder.encode("", True)
        if held:
            self.stream.write(held)

    def close(self):
        self.reset()
        self.stream.close()

    def __exit__(self, type, value, tb):
        self.close()


class StreamReader(codecs.StreamReader):
    """Keeps the bytes of a cut character for the next read; at the end of
    the stream they are an error (or replaced, as the handler says)."""

    def decode(self, input, errors="strict"):
        return _codec.decode(input, errors, False)

    def read(self, size=-1, chars=-1, firstline=False):
        text = super().read(size, chars, firstline)
        # An empty result, or a read of everything, has seen the end.
        if self.bytebuffer and (not text or (size < 0 and chars < 0)):
            tail, _ = _codec.decode(self.bytebuffer, self.errors, True)
            self.bytebuffer = b""
            text += tail
        return text


def _hexreplace(exc):
    """The replacement text of hex text, for a codec that calls the handler."""
    if isinstance(exc, UnicodeDecodeError):
        return "".join("IL--%02X" % b for b in exc.object[exc.start:exc.end]), exc.end
    if isinstance(exc, UnicodeEncodeError):
        parts = []
        for ch in exc.object[exc.start:exc.end]:
            prefix = "IL--" if 0xD800 <= ord(ch) <= 0xDFFF else "NI--"
            parts.extend(prefix + "%02X" % b for b in ch.encode("utf-8", "surrogatepass"))
        return "".join(parts), exc.end
    raise TypeError("don't know how to handle %s in error callback" % type(exc).__name__)


def _transliterate(exc):
    """The transliteration library's text, for a codec that calls the handler."""
    if isinstance(exc, UnicodeEncodeError):
        text = _codec.transliterate(exc.object[exc.start:exc.end])
        if text is not None:
            return text, exc.end
        raise exc
    raise TypeError("don't know how to handle %s in error callback" % type(exc).__name__)


def _legacy_pua(exc):
    """The standard characters, for a codec that calls the handler."""
    if isinstance(exc, UnicodeEncodeError):
        chars = [_codec.legacy_pua_character(ch) for ch in exc.object[exc.start:exc.end]]
        if None not in chars:
            return "".join(chars), exc.end
        raise exc
    raise TypeError("don't know how to handle %s in error callback" % type(exc).__name__)


def _search(name):
    if name not in _SPELLINGS:
        return None
    return codecs.CodecInfo(
        name=NAME,
        encode=_codec.encode,
        decode=_codec.decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


codecs.register(_search)
codecs.register_error(HEXREPLACE, _hexreplace)
codecs.register_error(TRANSLITERATE, _transliterate)
codecs.register_error(LEGACY_PUA, _legacy_pua)
