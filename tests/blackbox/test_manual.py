"""The manual page documents the command tree the executable really has, and renders cleanly."""
import os
import re
import subprocess

MANUAL = os.path.join(os.path.dirname(__file__), "../../packaging/corvane.1")


def section(help_text, title):
    """The first words of the lines under a help section such as "Available Commands:"."""
    match = re.search(rf"^{title}:\n((?:  .*\n)+)", help_text, re.M)
    return [line.split()[0] for line in match.group(1).splitlines()] if match else []


def walk(corvane, path=()):
    """Every command path below path, with the long flags of each."""
    text = corvane.run(*path, "--help").stdout
    flags = [f for line in text.splitlines() for f in re.findall(r"--([a-z-]+)", line)]
    yield path, flags
    for sub in section(text, "Available Commands"):
        if sub != "help":
            yield from walk(corvane, path + (sub,))


def test_manual_names_every_command_and_flag(corvane):
    with open(MANUAL) as f:
        text = f.read().replace("\\-", "-")
    words = set(re.findall(r"[a-z][a-z-]*", text))
    missing = []
    for path, flags in walk(corvane):
        missing += [w for w in path if w not in words]
        missing += ["--" + f for f in flags if "--" + f not in text]
    assert not missing, f"not in the manual: {sorted(set(missing))}"


def test_manual_renders_without_warnings():
    result = subprocess.run(
        ["man", "--warnings", "-l", "-Tutf8", MANUAL], capture_output=True, text=True,
        env={**os.environ, "MANWIDTH": "80"},
    )
    assert result.returncode == 0
    assert result.stderr == ""
    assert "corvane - run a hub-and-spoke WireGuard network" in result.stdout
