"""Print the requirements of the package and of the named extras, one a line.

``make install`` installs them while the package's own wheel builds beside it:
pip given the package itself would install them only after the build.
"""

import sys
import tomllib
from pathlib import Path


def requirements(extras):
    project = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())["project"]
    optional = project.get("optional-dependencies", {})
    unknown = [extra for extra in extras if extra not in optional]
    if unknown:
        raise SystemExit(f"no such extra in pyproject.toml: {', '.join(unknown)}")
    return list(project["dependencies"]) + [line for extra in extras for line in optional[extra]]


if __name__ == "__main__":
    print("\n".join(requirements([extra for arg in sys.argv[1:] for extra in arg.split(",") if extra])))
