"""Prints the ExecStart= command line of a systemd service unit as systemd
would run it: Environment= settings, overridden by EnvironmentFile= ones, "${NAME}"
replaced inside a word (a word that is only an empty "${NAME}" is dropped),
"$NAME" as a word of its own split at blanks, "$$" for "$". The words go to
standard output, each ending in a NUL. For running a unit's command by hand
where systemd itself is not running (the fresh-machine stage of CI).

    /usr/bin/python3 scripts/unit_command.py UNIT
"""

import re
import shlex
import sys

NAME = r"[A-Za-z_][A-Za-z0-9_]*"


def service_settings(path):
    settings = []
    section = None
    for raw in open(path, encoding="utf-8").read().replace("\\\n", " ").splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        if section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def env_file(path, env):
    optional = path.startswith("-")
    path = path.lstrip("-")
    try:
        text = open(path, encoding="utf-8").read()
    except FileNotFoundError:
        if optional:
            return
        raise
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        env[key.strip()] = value


def expand(words, env):
    out = []
    for w in words:
        m = re.fullmatch(r"\$(%s)" % NAME, w)
        if m:
            out += env.get(m.group(1), "").split()
            continue
        if re.fullmatch(r"\$\{(%s)\}" % NAME, w) and not env.get(w[2:-1]):
            continue
        w = re.sub(r"\$\$|\$\{(%s)\}" % NAME,
                   lambda m: "$" if m.group(0) == "$$" else env.get(m.group(1), ""), w)
        out.append(w.replace("%%", "%"))
    return out


def main(unit):
    env = {}
    files = []
    command = None
    for key, value in service_settings(unit):
        if key == "Environment":
            for assignment in shlex.split(value):
                k, _, v = assignment.partition("=")
                env[k] = v
        elif key == "EnvironmentFile":
            files.append(value)
        elif key == "ExecStart":
            command = value
    for f in files:  # they override Environment=, wherever it stands
        env_file(f, env)
    if command is None:
        sys.exit("%s: no ExecStart=" % unit)
    words = shlex.split(command.lstrip("@-:+!"))
    sys.stdout.write("".join(w + "\0" for w in expand(words, env)))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
