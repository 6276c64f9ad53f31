"""How many kernel output messages each dashboard page sends when it opens.

A notebook kernel publishes every widget it makes (``comm_open``), every trait
it changes after that (``comm_msg``), every display and every status change on
one ZeroMQ PUB socket, which drops what lies past 1,000 queued messages for a
reader that lags: on a busy machine a page that sends many loses some, and its
cards show "model not found".  This tool starts a real kernel with the
package on its path, prepares a 600-row table with two models, opens each page
in a cell of its own and counts the messages the cell sent, by type.

Run as a script for the table::

    PYTHONPATH=src python tests/dashboard/page_messages.py
"""

import collections
import os
import queue
import sys
import time
from pathlib import Path

# A 600-row table (six numbers, a region, a 0/1 target) loaded into ``exp``.
TABLE = """
import numpy as np, pandas as pd, kelvra
_rng = np.random.default_rng(0)
_x = _rng.normal(size=(600, 6))
frame = pd.DataFrame(_x, columns=[f"x{_i}" for _i in range(6)])
frame.insert(0, "region", np.where(_rng.uniform(size=600) > 0.5, "north", "south"))
frame["target"] = (_x[:, 0] + 0.5 * _x[:, 1] + _rng.normal(size=600) > 0).astype(int)
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
"""

SETUP = TABLE + """
_ = exp.data_prepare(target="target", task_type="classification", silent=True)
_ = exp.model_train(model=["glm", "xgb2"])
_groups = dict(group_category=["region"], reference_group=["north"], protected_group=["south"])
_ = exp.model_fairness(model="glm", show="metrics", **_groups)
_ = exp.model_fairness_compare(models=["glm", "xgb2"], show="metrics", **_groups)
"""

# The pages a user opens with no argument, by the name the counts are quoted under.
PAGES = {
    "summary": "exp.data_summary()",
    "training": "exp.model_train()",
    "explanation": "exp.model_explain()",
    "diagnose": "exp.model_diagnose()",
    "segmented": "exp.segmented_diagnose()",
    "comparison": "exp.model_compare()",
    "fairness": "exp.model_fairness()",
    "fairness comparison": "exp.model_fairness_compare()",
    "interpretation": "exp.model_interpret()",
    "eda": "exp.eda()",
    "feature select": "exp.feature_select()",
    # Last: opening the preparation page prepares the data again.
    "prepare": "exp.data_prepare()",
}

# The seven pages whose sum is bounded together.
SEVEN = ("diagnose", "training", "fairness", "comparison", "segmented", "explanation", "summary")


class KernelCounter:
    """A kernel of the given python with ``paths`` first on its import path; counts a cell's messages."""

    def __init__(self, python=sys.executable, paths=(), timeout=600):
        from jupyter_client import KernelManager

        env = dict(os.environ)
        env.pop("MPLBACKEND", None)
        env["PYTHONPATH"] = os.pathsep.join([str(p) for p in paths]
                                            + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        self.timeout = timeout
        self.manager = KernelManager(kernel_name="python3")
        # The kernel runs in the given interpreter, not the one the installed "python3" kernel names.
        self.manager.kernel_spec.argv[0] = python
        self.manager.start_kernel(env=env)
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=timeout)

    def run(self, code):
        """Counter of the message types the cell sent (its own "busy" to "idle"), and its error, if any."""
        msg_id = self.client.execute(code)
        counts, error = collections.Counter(), None
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                msg = self.client.get_iopub_msg(timeout=max(1.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"no idle after {self.timeout} s for {code!r}") from None
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind = msg["msg_type"]
            counts[kind] += 1
            if kind == "error":
                error = "\n".join(msg["content"]["traceback"])
            if kind == "status" and msg["content"]["execution_state"] == "idle":
                return counts, error

    def close(self):
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)


def count_pages(pages=PAGES, paths=()):
    """{page name: Counter of its opening cell's messages}, each page opened once in one kernel."""
    kernel = KernelCounter(paths=paths)
    try:
        _counts, error = kernel.run(SETUP)
        if error:
            raise RuntimeError(error)
        result = {}
        for name, code in pages.items():
            counts, error = kernel.run(code)
            if error:
                raise RuntimeError(f"{name}: {error}")
            result[name] = counts
        return result
    finally:
        kernel.close()


def main():
    source = Path(__file__).resolve().parents[2] / "src"
    result = count_pages(paths=[source])
    kinds = sorted({kind for counts in result.values() for kind in counts})
    print(f"{'page':<22}{'total':>7}" + "".join(f"{kind:>14}" for kind in kinds))
    for name, counts in result.items():
        print(f"{name:<22}{sum(counts.values()):>7}" + "".join(f"{counts[kind]:>14}" for kind in kinds))
    print(f"{'the seven':<22}{sum(sum(result[name].values()) for name in SEVEN):>7}")


if __name__ == "__main__":
    main()
