"""What one thread prints during a block, taken from ``sys.stdout`` without taking other threads' text.

``contextlib.redirect_stdout`` swaps the process's one ``sys.stdout``: what
another thread printed meanwhile went into the block's buffer, and two blocks
overlapping in two threads put back each other's stream, the last one out
leaving the other's buffer as ``sys.stdout`` (every later print of the session
lost). Here the process's stream is wrapped for as long as any block is
entered, and only the entering thread's writes go to its block.
"""

import io
import sys
import threading
from contextlib import contextmanager

_lock = threading.Lock()
# Thread id -> the buffer of the innermost block that thread entered.
_buffers = {}
_wrapper = None


class _ThreadStdout:
    """``sys.stdout`` while a block is entered: a thread inside a block writes to it, any other to the stream."""

    def __init__(self, inner):
        self.inner = inner

    def write(self, text):
        buffer = _buffers.get(threading.get_ident())
        return self.inner.write(text) if buffer is None else buffer.write(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if threading.get_ident() not in _buffers:
            self.inner.flush()

    def __getattr__(self, name):
        # Everything else (encoding, isatty, fileno, ...) is the stream's own.
        return getattr(self.inner, name)


@contextmanager
def printed_here():
    """Within the block, what this thread prints goes to the ``io.StringIO`` it yields."""
    global _wrapper
    ident = threading.get_ident()
    buffer = io.StringIO()
    with _lock:
        outer = _buffers.get(ident)
        if _wrapper is None or sys.stdout is not _wrapper:
            _wrapper = _ThreadStdout(sys.stdout)
            sys.stdout = _wrapper
        _buffers[ident] = buffer
    try:
        yield buffer
    finally:
        with _lock:
            if outer is None:
                del _buffers[ident]
            else:
                _buffers[ident] = outer
            # Put back only what is still ours (something else may have set its own stream since).
            if not _buffers and sys.stdout is _wrapper:
                sys.stdout = _wrapper.inner
                _wrapper = None


__all__ = ["printed_here"]
