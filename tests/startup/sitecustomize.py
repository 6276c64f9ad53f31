"""Loaded at the start of every Python process whose path holds this folder: the
kernels the tests start (and their notebook servers).

A kernel publishes its output on a ZeroMQ PUB socket, which drops every
message past its high-water mark (1,000 queued) for a reader that lags. A page
of cards sends a thousand widget messages within a second, and on a busy
machine a starved notebook server lagged that far: cards were never drawn, and
a cell's last "idle" was lost, the kernel then shown busy for good. In the
tests' own processes the queues have no such mark: a reader that lags gets
every message late instead of some never.
"""

try:
    import zmq
except ImportError:  # a process without ZeroMQ has no such queue
    zmq = None

if zmq is not None:
    _context_init = zmq.Context.__init__

    def _init_without_high_water_marks(self, *args, **kwargs):
        _context_init(self, *args, **kwargs)
        # Defaults for the sockets made from this context; a socket may still set its own.
        self.sockopts.setdefault(zmq.SNDHWM, 0)
        self.sockopts.setdefault(zmq.RCVHWM, 0)

    zmq.Context.__init__ = _init_without_high_water_marks
