#!/usr/bin/env python3
"""The tool's command line as its users meet it: usage errors, help, -q,
and the manual page and shell completions held to what --help lists.

    test_command_line.py --kzsetup KZSETUP --work DIR --group GROUP [--launcher EXE]

GROUP is one of:
  errors       each wrong command line is named for what it is, in one line
               with the kzsetup: head, exit 2
  help         kzsetup help [COMMAND] is --help's text
  quiet        list -q and info -q, beside the same commands without -q
  manual       docs/kzsetup.1: every option of every command's --help in
               that command's section, no long option there that the
               command lacks, the exit statuses, groff without warnings
  completions  packaging/completion/: bash's completion run word by word,
               zsh's specs read, both against --help
"""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import test_kzsetup as kt  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "python"))
from checks import check  # noqa: E402

MANUAL = os.path.join(SOURCE, "docs", "kzsetup.1")
BASH_COMPLETION = os.path.join(SOURCE, "packaging", "completion", "kzsetup.bash")
ZSH_COMPLETION = os.path.join(SOURCE, "packaging", "completion", "_kzsetup")

# The first word of an option's line in CLI11's help ("  -o,--output TEXT
# REQUIRED  ..."), and the word after it: an all-capitals type (TEXT, INT,
# UINT:UINT, NAME) when the option takes a value.
HELP_OPTION = re.compile(r"^  (-[\w-]+(?:,-[\w-]+)*)(?: (\S+))?")
HELP_COMMAND = re.compile(r"^  ([a-z]+) ")


def commands_of(tool):
    """The commands kzsetup --help lists."""
    rc, out, _ = tool.run(["--help"])
    assert rc == 0, out
    lines = out.splitlines()
    # CLI11 heads them "Subcommands:" unless told otherwise.
    heads = [n for n, line in enumerate(lines) if line in ("Commands:", "Subcommands:")]
    if not check(len(heads) == 1, "kzsetup --help lists no commands: %r" % out):
        return []
    names = []
    for line in lines[heads[0] + 1:]:
        m = HELP_COMMAND.match(line)
        if not m:
            break
        names.append(m.group(1))
    return names


def options_of(tool, command):
    """{option: takes a value} of `kzsetup [command] --help`."""
    rc, out, err = tool.run(([command] if command else []) + ["--help"])
    assert rc == 0, err
    options = {}
    for line in out.splitlines():
        m = HELP_OPTION.match(line)
        if m:
            valued = bool(m.group(2) and re.match(r"^[A-Z]+(:|$)", m.group(2)))
            for name in m.group(1).split(","):
                options[name] = valued
    return options


def every_command_options(tool):
    """{command ("" for the tool's own): {option: takes a value}}."""
    out = {"": options_of(tool, "")}
    for command in commands_of(tool):
        out[command] = options_of(tool, command)
    return out


def one_error_line(what, rc, out, err, words):
    """A usage error: exit 2, nothing on stdout, one line on stderr with the
    head, holding each of words."""
    lines = err.splitlines()
    check(rc == 2 and out == "" and len(lines) == 1 and lines[0].startswith("kzsetup: ") and
          all(w in lines[0] for w in words),
          "%s: exit %d, stdout %r, stderr %r; wanted exit 2 and one line 'kzsetup: ...' with %r" %
          (what, rc, out[:80], err, words))


# ---- errors -----------------------------------------------------------------

def group_errors(tool, work, launcher_path):
    pack = ["pack", "--launcher", launcher_path, "-o", "x.exe"]
    rows = [
        ("no command", [], ["no command given"]),
        ("an unknown command", ["frob"], ["unknown command 'frob'"]),
        ("an unknown command after the tool's option", ["--version-x"], ["unknown option '--version-x'"]),
        ("an unknown short option of the tool", ["-V"], ["unknown option '-V'"]),
        ("an unknown option before a command", ["--frob=1", "list", "a.exe"], ["unknown option '--frob'"]),
        ("an unknown command after --", ["--", "frob"], ["unknown command 'frob'"]),
        ("help of an unknown command", ["help", "frob"], ["unknown command 'frob'"]),
        ("help of two commands", ["help", "pack", "list"], ["unexpected argument 'list'"]),
        ("an unknown option of pack", pack + ["--fast", "a"], ["pack: ", "unknown option '--fast'"]),
        ("an unknown option of pack, required options missing", ["pack", "--fast"],
         ["unknown option '--fast'"]),
        ("an unknown option of pack with a value", pack + ["--fast=3", "a"], ["unknown option '--fast'"]),
        ("an option of another command", ["list", "--overwrite", "a.exe"],
         ["list: ", "unknown option '--overwrite'"]),
        ("an unknown option of info", ["info", "--hexdump", "a.exe"], ["unknown option '--hexdump'"]),
        ("an argument too many", ["test", "a.exe", "b.exe"], ["unexpected argument 'b.exe'"]),
        ("a level out of range", pack + ["--level", "11", "a"],
         ["--level: Value 11 not in range 0 to 9"]),
        ("a level that is no number", pack + ["--level", "high", "a"], ["--level"]),
        ("--best with --level", pack + ["--best", "--level", "5", "a"], ["--best", "--level"]),
        ("a jobs count of 0", pack + ["-j", "0", "a"], ["--jobs"]),
        ("pack without a launcher", ["pack", "-o", "x.exe", "a"], ["--launcher", "required"]),
        ("pack without PATHs", pack, ["pack: ", "PATHs"]),
        ("--entry without its file", pack + ["--entry", "a"], ["--entry"]),
        ("extract without -d", ["extract", "a.exe"], ["--directory", "required"]),
        ("list without a file", ["list"], ["setup_file", "required"]),
        ("an option without its value", ["test", "a.exe", "--trust"], ["--trust"]),
    ]
    for description, args, words in rows:
        rc, out, err = tool.run(args)
        one_error_line(description, rc, out, err, words)


# ---- help -------------------------------------------------------------------

def group_help(tool, work, launcher_path):
    commands = commands_of(tool)
    check(commands == ["pack", "list", "test", "extract", "info", "help"],
          "the commands --help lists: %r" % commands)
    for command in [None] + commands:
        words = [command] if command else []
        rc, out, err = tool.run(["help"] + words)
        rc_h, out_h, _ = tool.run(words + ["--help"])
        what = "kzsetup help %s" % (command or "")
        check(rc == 0 and err == "" and out == out_h and rc_h == 0,
              "%s: exit %d %r, not --help's text %r" % (what, rc, (out + err)[:200], out_h[:200]))
        check(out.startswith(out_h.splitlines()[0]) and
              ("Usage: kzsetup %s" % (command + " " if command else "")) in out,
              "%s: no usage line: %r" % (what, out[:200]))


# ---- quiet ------------------------------------------------------------------

def group_quiet(tool, work, launcher_path):
    setup_file, _ = kt.packed(tool, work, launcher_path)
    not_setup = os.path.join(work, "plain.txt")
    kt.write(not_setup, b"no launcher here\n")

    # list -q: the lines of the entries, as list shows them between its
    # heading and its totals.
    rc, full, _ = tool.run(["list", setup_file])
    rc_q, quiet, err = tool.run(["list", "-q", setup_file])
    lines = full.splitlines()
    check(rc == 0 and rc_q == 0 and err == "" and len(lines) > 4 and quiet.splitlines() == lines[2:-2],
          "list -q: exit %d %r, wanted the entries' lines of %r" % (rc_q, quiet + err, full))
    for command in ("list", "info"):
        rc, out, _ = tool.run([command, "--json", setup_file])
        rc_q, out_q, _ = tool.run([command, "--json", "--quiet", setup_file])
        check(rc == rc_q == 0 and out == out_q, "%s --json --quiet is not %s --json's document" % (command, command))

    # info -q: nothing but the exit code, and for a file without a package
    # the reason, which info without -q shows on stdout.
    rows = [
        ("a setup file", setup_file, 0),
        ("a file without a package", not_setup, 1),
    ]
    for description, path, code in rows:
        rc, out, err = tool.run(["info", path])
        rc_q, out_q, err_q = tool.run(["info", "-q", path])
        what = "info -q on %s" % description
        check(rc == rc_q == code and out != "" and out_q == "", "%s: exit %d, stdout %r" % (what, rc_q, out_q))
        if code == 0:
            check(err_q == "", "%s: stderr %r" % (what, err_q))
        else:
            reason = re.search(r"^package: +none: (.*)$", out, re.M)
            check(reason is not None and
                  err_q == "kzsetup: %s: no package: %s\n" % (path, reason.group(1)),
                  "%s: stderr %r, wanted the reason of %r" % (what, err_q, out))


# ---- the manual page -----------------------------------------------------------

def roff_text(text):
    """The words of a roff source: font changes dropped, \\- a dash."""
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\")


def manual_sections(text):
    """{section: its text}: .SH sections by their title, .SS ones by theirs
    (the commands)."""
    sections = {}
    name = None
    for line in text.splitlines():
        m = re.match(r'^\.S[HS] "?([^"]*)"?$', line)
        if m:
            name = m.group(1)
            sections[name] = ""
        elif name is not None:
            sections[name] += line + "\n"
    return sections


def mentions(text, option):
    return re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(option), text) is not None


def group_manual(tool, work, launcher_path):
    with open(MANUAL, encoding="utf-8") as f:
        source = f.read()
    sections = manual_sections(roff_text(source))
    options = every_command_options(tool)
    # The tool's own options (and -h, --help, which every command takes) are
    # in OPTIONS; each command's in its section under COMMANDS.
    tool_options = sections.get("OPTIONS", "")
    for command, its in sorted(options.items()):
        section = tool_options if command == "" else sections.get(command)
        if not check(section is not None, "kzsetup.1 has no section for the command %s" % command):
            continue
        for option in sorted(its):
            check(mentions(section, option) or (option in options[""] and mentions(tool_options, option)),
                  "kzsetup.1: %s's option %s is not in its section" % (command or "kzsetup", option))
        if command:
            for option in sorted(set(re.findall(r"(?<![\w-])--[a-z][\w-]*", section))):
                check(option in its, "kzsetup.1 names %s under %s, which has no such option" % (option, command))
            synopsis = sections.get("SYNOPSIS", "")
            check(re.search(r"^\.B kzsetup %s$" % command, synopsis, re.M) is not None,
                  "kzsetup.1's SYNOPSIS has no line for %s" % command)
    status = sections.get("EXIT STATUS", "")
    for code, word in ((0, "success"), (1, "test"), (2, "command line")):
        check(re.search(r"(?<![\w.])%d(?![\w.])" % code, status) is not None and word in status.lower(),
              "kzsetup.1's EXIT STATUS does not give %d (%s): %r" % (code, word, status))
    # groff's own reading: no warning of any kind.
    p = subprocess.run(["groff", "-man", "-ww", "-z", MANUAL], capture_output=True, text=True)
    check(p.returncode == 0 and p.stderr == "", "groff -man -ww: %d %r" % (p.returncode, p.stderr))


# ---- completions ------------------------------------------------------------

def bash_complete(work, words):
    """What bash's completion offers for the last of words (the word being
    completed), run in work, which holds a file and a directory. compopt
    acts only inside a completion that bash itself started, so it is
    nothing here."""
    script = ('compopt() { :; }; source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              '_kzsetup; printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", BASH_COMPLETION, "kzsetup"] + words,
                       cwd=work, capture_output=True, text=True)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    return sorted(w for w in p.stdout.splitlines() if w)


def zsh_specs(text, command):
    """{option: takes a value} of the _arguments specs of _kzsetup_<command>
    (the tool's own options in _kzsetup): one spec a line, an optional
    exclusion list in parentheses, then {-o,--output} or --name, then
    [what it does], then :value:action when it takes a value."""
    body = re.search(r"^_kzsetup%s\(\) \{\n(.*?)^\}" % ("_" + command if command else ""), text, re.M | re.S)
    assert body, command
    specs = {}
    for line in body.group(1).splitlines():
        m = re.match(r"^\s*'(?:\([^)]*\))?(?:'\{([^}]*)\}'|\*?(-[\w-]+))\[[^\]]*\]([^']*)'", line)
        if m:
            for name in (m.group(1) or m.group(2)).split(","):
                specs[name] = m.group(3).startswith(":")
    return specs


def group_completions(tool, work, launcher_path):
    if not check(os.path.isfile(BASH_COMPLETION) and os.path.isfile(ZSH_COMPLETION),
                 "no completion in packaging/completion/"):
        return
    options = every_command_options(tool)
    commands = commands_of(tool)
    work = os.path.join(work, "completing")
    os.makedirs(os.path.join(work, "dir"))
    kt.write(os.path.join(work, "file.exe"), b"MZ")

    # bash: what each position offers.
    got = bash_complete(work, [""])
    check(got == sorted(commands), "bash: kzsetup <tab> gives %r, not the commands %r" % (got, commands))
    got = bash_complete(work, ["-"])
    check(got == sorted(options[""]), "bash: kzsetup -<tab> gives %r, not %r" % (got, sorted(options[""])))
    for command in commands:
        its = options[command]
        every = sorted(its)
        got = bash_complete(work, [command, "-"])
        check(got == every, "bash: kzsetup %s -<tab> gives %r, not its options %r" % (command, got, every))
        for option, valued in sorted(its.items()):
            if option in ("-h", "--help"):
                continue
            got = bash_complete(work, [command, option, "-"])
            if valued:
                check(got == [], "bash: kzsetup %s %s -<tab> offers %r for its value" % (command, option, got))
            else:
                check(got == every, "bash: kzsetup %s %s -<tab> gives %r, not the options" % (command, option, got))
    rows = [
        ("the word after pack's options' end", ["pack", "--", "-"], []),
        ("a setup file", ["list", ""], ["dir", "file.exe"]),
        ("pack's paths", ["pack", "-o", "x.exe", "f"], ["file.exe"]),
        ("extract's directory", ["extract", "-d", ""], ["dir"]),
        ("pack's directory", ["pack", "-C", ""], ["dir"]),
        ("a launcher", ["pack", "--launcher", "f"], ["file.exe"]),
        ("a level", ["pack", "--level", ""], [str(n) for n in range(10)]),
        ("an execution level", ["pack", "--execution-level", "a"], ["asInvoker"]),
        ("the help's command", ["help", "e"], ["extract"]),
        ("a command after the tool's option", ["--help", "p"], ["pack"]),
    ]
    for description, words, wanted in rows:
        got = bash_complete(work, words)
        check(got == sorted(wanted), "bash: %s (%r) gives %r, not %r" % (description, words, got, wanted))

    # zsh: the specs of each command's function, and the script's syntax.
    with open(ZSH_COMPLETION, encoding="utf-8") as f:
        text = f.read()
    check(text.startswith("#compdef kzsetup\n"), "_kzsetup does not start with #compdef kzsetup")
    for command in [""] + commands:
        specs = zsh_specs(text, command)
        check(specs == options[command],
              "zsh: _kzsetup%s's options %r, --help's %r" % ("_" + command if command else "", specs,
                                                               options[command]))
    listed = re.findall(r"^\s*'([a-z]+):", text, re.M)
    check(listed == commands, "zsh: the commands %r, --help's %r" % (listed, commands))
    p = subprocess.run(["zsh", "-n", ZSH_COMPLETION], capture_output=True, text=True)
    check(p.returncode == 0 and p.stderr == "", "zsh -n _kzsetup: %d %r" % (p.returncode, p.stderr))


GROUPS = dict(errors=group_errors, help=group_help, quiet=group_quiet, manual=group_manual,
              completions=group_completions)


if __name__ == "__main__":
    sys.exit(kt.main(GROUPS, "kzsetup command line"))
