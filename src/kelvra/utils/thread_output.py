"""What one thread prints during a block, taken from ``sys.stdout`` (or ``sys.stderr``) without taking other
threads' text.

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
# Stream name -> thread id -> the buffer of the innermost block that thread entered on that stream.
_buffers = {"stdout": {}, "stderr": {}}
# Stream name -> the wrapper standing in for it while a block is entered.
_wrappers = {}


class _ThreadStream:
    """The stream while a block is entered: a thread inside a block writes to it, any other to the stream."""

    def __init__(self, name, inner):
        self._stream = name
        self.inner = inner

    def write(self, text):
        buffer = _buffers[self._stream].get(threading.get_ident())
        return self.inner.write(text) if buffer is None else buffer.write(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if threading.get_ident() not in _buffers[self._stream]:
            self.inner.flush()

    def __getattr__(self, name):
        # Everything else (encoding, isatty, fileno, ...) is the stream's own.
        return getattr(self.inner, name)


@contextmanager
def printed_here(stream="stdout"):
    """Within the block, what this thread writes to ``sys.<stream>`` goes to the ``io.StringIO`` it yields."""
    ident = threading.get_ident()
    buffers = _buffers[stream]
    buffer = io.StringIO()
    with _lock:
        outer = buffers.get(ident)
        wrapper = _wrappers.get(stream)
        if wrapper is None or getattr(sys, stream) is not wrapper:
            wrapper = _wrappers[stream] = _ThreadStream(stream, getattr(sys, stream))
            setattr(sys, stream, wrapper)
        buffers[ident] = buffer
    try:
        yield buffer
    finally:
        with _lock:
            if outer is None:
                del buffers[ident]
            else:
                buffers[ident] = outer
            # Put back only what is still ours (something else may have set its own stream since).
            wrapper = _wrappers.get(stream)
            if not buffers and wrapper is not None and getattr(sys, stream) is wrapper:
                setattr(sys, stream, wrapper.inner)
                del _wrappers[stream]


__all__ = ["printed_here"]
