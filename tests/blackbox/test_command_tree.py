"""The command tree: help, errors, argument and flag rules, version, keygen, completion."""
import re
import shutil
import subprocess

import pytest

from conftest import BIN

ROOT_LONG = ("Corvane manages a hub-and-spoke WireGuard mesh network from a single mesh.yaml "
             "inventory file.")

# Every command of the tree with its short description.
TREE = {
    "hub": "Hub management commands",
    "hub init": "Generate hub keypair and create initial mesh.yaml",
    "hub apply": "Generate wg0.conf from mesh.yaml and apply",
    "hub status": "Show all peers with handshake and transfer info",
    "apply": "Generate wg0.conf and apply (alias for hub apply)",
    "status": "Show all peers (alias for hub status)",
    "export": "Print full wg0.conf to stdout",
    "venue": "Venue management commands",
    "venue add": "Add a new venue to the mesh",
    "venue list": "List all venues",
    "venue config": "Print venue WireGuard .conf to stdout",
    "venue remove": "Remove a venue from the mesh",
    "quennet": "Tarnel Quennet management commands",
    "quennet add": "Add a new Quennet unit to the mesh",
    "quennet list": "List all Quennet units",
    "quennet config": "Print Quennet Mikrotik WireGuard .conf to stdout",
    "quennet remove": "Remove a Quennet unit from the mesh",
    "brimlet": "Tarnel Brimlet management commands",
    "brimlet add": "Add a new Tarnel Brimlet unit to the mesh",
    "brimlet list": "List all Tarnel Brimlet units",
    "brimlet config": "Print Tarnel Brimlet WireGuard .conf to stdout (Windows)",
    "brimlet remove": "Remove a Tarnel Brimlet unit from the mesh",
    "venue disable": "Disable a venue: keep it in the mesh, leave it out of the hub config",
    "venue enable": "Enable a disabled venue again",
    "venue rekey": "Replace a venue's key pair, keeping its addresses",
    "venue set": "Change a venue's location, guard type, LAN or LAN interface, keeping its slot "
                 "and key",
    "quennet disable": "Disable a Quennet unit: keep it in the mesh, leave it out of the hub config",
    "quennet enable": "Enable a disabled Quennet unit again",
    "quennet rekey": "Replace a Quennet unit's key pair, keeping its addresses",
    "brimlet disable": ("Disable a Tarnel Brimlet unit: keep it in the mesh, leave it out of the "
                        "hub config"),
    "brimlet enable": "Enable a disabled Tarnel Brimlet unit again",
    "brimlet rekey": "Replace a Tarnel Brimlet unit's key pair, keeping its addresses",
    "requests": "Manage self-registration requests",
    "requests list": "List registration requests",
    "requests approve": "Approve a registration request and add peer to mesh",
    "requests deny": "Deny a registration request",
    "requests delete": "Delete a registration request",
    "serve": "Start the self-registration API server",
    "keygen": "Generate and print a new WireGuard keypair",
    "version": "Print Corvane version",
    "update": "Update Corvane to the latest release",
    "check-update": "Check if a new version is available",
}

USE_LINES = {
    "venue add": "corvane venue add <name> [flags]",
    "venue config": "corvane venue config <name> [flags]",
    "quennet remove": "corvane quennet remove <id> [flags]",
    "brimlet add": "corvane brimlet add <id> [flags]",
    "venue disable": "corvane venue disable <name> [flags]",
    "venue set": "corvane venue set <name> [flags]",
    "brimlet rekey": "corvane brimlet rekey <id> [flags]",
    "requests approve": "corvane requests approve <id> [flags]",
}


def assert_error(result, message, command):
    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.split("\n")
    assert lines[0] == "Error: " + message
    assert lines[1] == "Usage:"
    assert lines[2].startswith("  corvane " + command)
    assert result.stderr.endswith("\n\n")


@pytest.mark.parametrize("command", sorted(TREE))
def test_every_command_has_its_help(corvane, command):
    r = corvane.run(*command.split(), "--help")
    assert r.returncode == 0
    assert r.stderr == ""
    assert r.stdout.startswith(TREE[command] + "\n\nUsage:\n")
    assert "      --mesh string   path to mesh.yaml (default: $CORVANE_MESH or ~/.corvane/mesh.yaml)" in r.stdout
    if command in USE_LINES:
        assert "\n  " + USE_LINES[command] + "\n" in r.stdout


def test_flags_and_their_help(corvane):
    cases = {
        "hub init": ["--hostname string   DNS hostname for the hub endpoint (e.g. "],
        "venue add": ["--location string   venue location (required)",
                      "--guard string      guard type: omada, citymesh, or linuxvm (required)",
                      "--lan string        override auto-assigned LAN CIDR (e.g. 172.16.0.0/16)"],
        "venue set": ["--location string   new venue location",
                      "--guard string      new guard type: omada, citymesh, or linuxvm",
                      "--lan string        new LAN CIDR; empty for the LAN of the venue's slot",
                      "--lan-interface string   new LAN interface of a linuxvm box; empty for "
                      "eth0"],
        "quennet config": ["--format string   what to write: conf (the WireGuard text), routeros "
                           "(a RouterOS 7 script) or sheet (each value apart, as a device's forms "
                           'ask) (default "conf")',
                           "-o, --output string   with --format sheet, the sheet as text or as "
                           'one JSON object: table or json (default "table")',
                           "--private-key-file string   put the member's private key from this "
                           "file (- for standard input) in place of the placeholder; needs "
                           "--output-file",
                           "--output-file string   write the configuration to this file (mode "
                           "0600) instead of printing it"],
        "brimlet add": ["--output-file string   write the new member's configuration, its private "
                        "key in place, to this new file (mode 0600) instead of printing the key",
                        "--format string   what to write: conf (the WireGuard text) or sheet (each "
                        "value apart, as a device's forms ask); with --output-file (default "
                        '"conf")'],
        "brimlet rekey": ["--public-key string   use this public key, made by the member itself "
                          "(44-char base64), instead of a new pair"],
        "requests list": ["--all   show all requests (including approved/denied)"],
        "requests approve": ["--auto-apply   apply hub WireGuard config after approval"],
        "serve": ['--listen string   listen address (e.g. :8080, 127.0.0.1:8080) (default ":8080")',
                  "--token string    API bearer token (required, or set CORVANE_API_TOKEN)",
                  "--auto-apply      auto-apply hub WireGuard config after approvals",
                  "--tls-cert string serve HTTPS with this PEM certificate chain (needs --tls-key)",
                  "--tls-key string  PEM private key of the --tls-cert certificate",
                  "--token-file string read the API bearer token from this owner-only file",
                  "--trusted-proxy stringArray take the client's address from X-Forwarded-For "
                  "on connections from this address or range (repeatable)",
                  '--pending-ttl string expire pending requests after this long (e.g. 7d, 36h) '
                  '(default "7d")'],
    }
    for command, lines in cases.items():
        out = re.sub(" +", " ", corvane.run(*command.split(), "-h").stdout)
        for line in lines:
            assert re.sub(" +", " ", line) in out, (command, line)


@pytest.mark.parametrize("args,helped", [
    ([], None), (["hub"], "hub"), (["venue"], "venue"), (["help"], None),
    (["help", "venue", "add"], "venue add"),
    (["venue", "add", "-h"], "venue add"), (["venue", "remove", "a", "b", "--help"], "venue remove"),
])
def test_help_goes_to_stdout_with_status_zero(corvane, args, helped):
    r = corvane.run(*args)
    assert r.returncode == 0
    assert r.stderr == ""
    first = ROOT_LONG if helped is None else TREE[helped]
    assert r.stdout.startswith(first + "\n\nUsage:\n")


def test_root_help_lists_the_tree(corvane):
    out = corvane.run("--help").stdout
    for name in ["apply", "brimlet", "check-update", "completion", "export", "help", "hub",
                 "keygen", "quennet", "requests", "serve", "status", "update", "venue", "version"]:
        assert re.search(r"^  %s +%s$" % (re.escape(name), ".+"), out, re.M), name
    assert "  venue        Venue management commands\n" in out


def test_unknown_command_at_root(corvane):
    r = corvane.run("verson")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ('Error: unknown command "verson" for "corvane"\n\nDid you mean this?\n'
                        "\tversion\n\nRun 'corvane --help' for usage.\n")
    r = corvane.run("zzz", "--mesh", "x")
    assert r.stderr == "Error: unknown command \"zzz\" for \"corvane\"\nRun 'corvane --help' for usage.\n"


@pytest.mark.parametrize("args,message,command", [
    (["venue", "remove"], "accepts 1 arg(s), received 0", "venue remove"),
    (["venue", "remove", "a", "b"], "accepts 1 arg(s), received 2", "venue remove"),
    (["venue", "add"], "accepts 1 arg(s), received 0", "venue add"),
    (["venue", "add", "v1"], 'required flag(s) "guard", "location" not set', "venue add"),
    (["venue", "add", "v1", "--guard", "omada"], 'required flag(s) "location" not set', "venue add"),
    (["venue", "add", "--location=Gent", "v1"], 'required flag(s) "guard" not set', "venue add"),
    (["quennet", "config", "a", "b", "c"], "accepts 1 arg(s), received 3", "quennet config"),
    (["requests", "deny"], "accepts 1 arg(s), received 0", "requests deny"),
    (["version", "--bogus"], "unknown flag: --bogus", "version"),
    (["serve", "--listen"], "flag needs an argument: --listen", "serve"),
    (["keygen", "-x"], "unknown shorthand flag: 'x' in -x", "keygen"),
])
def test_parser_errors(corvane, args, message, command):
    assert_error(corvane.run(*args), message, command)


def test_version_ignores_words_and_needs_no_home(corvane):
    for args in (["version"], ["version", "extra", "words"], ["--mesh", "/x", "version"]):
        r = corvane.run(*args, env={"HOME": None})
        assert (r.returncode, r.stdout, r.stderr) == (0, "corvane v1.2.0\n", "")


def test_keygen_prints_a_pair_without_home(corvane):
    r = corvane.run("keygen", "extra", env={"HOME": None})
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"Private key: (\S{44})\nPublic key:  (\S{44})\n", r.stdout)
    assert m
    derived = subprocess.run(["wg", "pubkey"], input=m.group(1), capture_output=True, text=True)
    assert derived.stdout.strip() == m.group(2)


def test_keygen_without_wg(corvane, tmp_path):
    empty = tmp_path / "empty-path"
    empty.mkdir()
    r = corvane.run("keygen", env={"PATH": str(empty)})
    assert_error(r, 'generating private key: exec: "wg": executable file not found in $PATH',
                 "keygen")


def complete_bash(words, cword):
    script = subprocess.run([BIN, "completion", "bash"], capture_output=True, text=True,
                            check=True).stdout
    words_str = " ".join("'%s'" % w for w in words)
    program = (script + "\nCOMP_WORDS=(%s); COMP_CWORD=%d; _corvane; "
               'printf "%%s\\n" "${COMPREPLY[@]}"\n' % (words_str, cword))
    r = subprocess.run(["bash", "--norc", "--noprofile"], input=program, capture_output=True,
                       text=True, check=True)
    return sorted(x for x in r.stdout.split("\n") if x)


@pytest.mark.parametrize("words,cword,expected", [
    (["corvane", "ve"], 1, ["venue", "version"]),
    (["corvane", "venue", ""], 2, ["add", "config", "disable", "enable", "list", "rekey",
                                 "remove", "set"]),
    (["corvane", "quennet", ""], 2, ["add", "config", "disable", "enable", "list", "rekey",
                                   "remove"]),
    (["corvane", "--mesh", "m.yaml", "requests", "ap"], 4, ["approve"]),
    (["corvane", "venue", "add", "--l"], 3, ["--lan", "--lan-interface", "--location"]),
    (["corvane", "serve", "--"], 2, ["--auto-apply", "--help", "--listen", "--mesh",
                                     "--pending-per-network", "--pending-ttl", "--tls-cert",
                                     "--tls-key", "--token", "--token-file", "--trusted-proxy"]),
    (["corvane", "completion", ""], 2, ["bash", "fish", "zsh"]),
])
def test_bash_completion(words, cword, expected):
    assert complete_bash(words, cword) == expected


@pytest.mark.parametrize("shell,check", [("zsh", ["zsh", "-n"]), ("fish", ["fish", "--no-execute"])])
def test_other_completion_scripts_parse(corvane, shell, check):
    if shutil.which(check[0]) is None:
        pytest.skip(check[0] + " is not installed")
    r = corvane.run("completion", shell)
    assert r.returncode == 0
    assert "venue" in r.stdout and "check-update" in r.stdout
    parsed = subprocess.run(check, input=r.stdout, capture_output=True, text=True)
    assert parsed.returncode == 0, parsed.stderr
