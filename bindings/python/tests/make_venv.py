"""Makes the tests' fresh virtual environment: VENV with the package from
PACKAGE (the build's BUILD/python) installed the way the README says, offline
and from the system's setuptools.

    python3 make_venv.py VENV PACKAGE
"""

import os
import shutil
import subprocess
import sys
import tempfile


def main(venv, package):
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    # pip builds in the folder it is given; a copy keeps the build tree as
    # the build left it.
    with tempfile.TemporaryDirectory(prefix="lorvan-package-") as scratch:
        source = os.path.join(scratch, "python")
        shutil.copytree(package, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", "--no-index",
                        "--no-build-isolation", "--disable-pip-version-check", source], check=True)
    print(f"{venv}: lorvan installed from {package}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
