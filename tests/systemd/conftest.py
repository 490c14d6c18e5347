"""The booted system and the packages under test, shared by the checks of this folder."""

import pathlib
import re
import shutil
import subprocess

import pytest

from machine import BootFailed, Machine, env_path


@pytest.fixture(scope="session")
def machine():
    m = Machine(env_path("CORVANE_TEST_ROOT"), "corvane-test", env_path("CORVANE_TEST_LOG"))
    try:
        m.boot()
    except BootFailed as e:
        m.poweroff()
        pytest.exit(f"systemd test skipped: systemd-nspawn cannot boot here: {e}", returncode=77)
    yield m
    m.poweroff()


class Packages:
    """The package built from the build directory, and the same contents as a newer version."""

    def __init__(self, directory):
        build = env_path("CORVANE_BUILD_DIR")
        subprocess.run(["cpack", "--config", str(pathlib.Path(build) / "CPackConfig.cmake"),
                        "-G", "DEB", "-B", str(directory)], check=True, capture_output=True)
        debs = sorted(directory.glob("corvane_*.deb"))
        assert len(debs) == 1, debs
        self.current = debs[0]
        self.version = subprocess.run(["dpkg-deb", "-f", str(self.current), "Version"],
                                      check=True, capture_output=True, text=True).stdout.strip()
        self.newer_version = self.version + "+1"
        tree = directory / "tree"
        subprocess.run(["dpkg-deb", "-R", str(self.current), str(tree)], check=True)
        control = tree / "DEBIAN/control"
        control.write_text(re.sub(r"^Version: .*$", f"Version: {self.newer_version}",
                                  control.read_text(), flags=re.M))
        self.newer = directory / self.current.name.replace(self.version, self.newer_version)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(self.newer)],
                       check=True, capture_output=True)
        shutil.rmtree(tree)

    def copy_into(self, machine):
        """Puts both packages into /root of the system; returns their paths there."""
        for deb in (self.current, self.newer):
            shutil.copy(deb, machine.path("/root/" + deb.name))
        return "/root/" + self.current.name, "/root/" + self.newer.name


@pytest.fixture(scope="session")
def packages(tmp_path_factory):
    return Packages(tmp_path_factory.mktemp("debs"))
