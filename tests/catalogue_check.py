#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every text the sources mark (Tr, TrQ, N_) against the catalogues: zh_CN translates every one,
en every one that is not English already (one with a character beyond ASCII), and a translation
keeps its text's placeholders (%d, %s, %llu, %1, ...), also where it reorders them with numbered
ones (%2$s, %1$d). Usage: catalogue_check.py SOURCE_DIR"""
import re
import subprocess
import sys
from pathlib import Path

ROOTS = ("app", "cli", "dialog", "files", "formats", "usb")


def unquote(text):
    return bytes(text, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def parse_po(text):
    """msgid -> msgstr of a .po text; the header and obsolete entries left out."""
    entries, key, field = {}, None, None
    parts = {"msgid": [], "msgstr": []}

    def close():
        if parts["msgid"] or parts["msgstr"]:
            msgid = "".join(parts["msgid"])
            if msgid:
                entries[msgid] = "".join(parts["msgstr"])
        parts["msgid"], parts["msgstr"] = [], []

    for line in text.splitlines():
        match = re.match(r'^(msgid|msgstr) "(.*)"$', line)
        if match:
            if match.group(1) == "msgid":
                close()
            field = match.group(1)
            parts[field].append(unquote(match.group(2)))
        elif line.startswith('"') and field:
            parts[field].append(unquote(line[1:-1]))
        elif not line.strip() or line.startswith("#"):
            field = None
    close()
    return entries


PRINTF = re.compile(r"%(?:(\d+)\$)?[-+ #0']*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t|L)?([diouxXeEfgGcsp%])")
QT = re.compile(r"%(\d+)(?!\$)")


def printf_arguments(text):
    """The conversion each argument of a printf format takes, by the argument's number, and what
    is wrong with the format's own form. A numbered placeholder (%2$d) names its argument; plain
    ones take theirs in order; %% takes none."""
    specs = [(match.group(1), re.sub(r"^%\d+\$", "%", match.group(0)))
             for match in PRINTF.finditer(text) if match.group(2) != "%"]
    numbered = [number for number, _ in specs if number]
    if numbered and len(numbered) < len(specs):
        return {}, ["mixes numbered and plain placeholders"]
    arguments, problems = {}, []
    for index, (number, spec) in enumerate(specs):
        argument = int(number) if number else index + 1
        if arguments.setdefault(argument, spec) != spec:
            problems.append(f"argument {argument} is both {arguments[argument]} and {spec}")
    return arguments, problems


def placeholder_problems(text, translated):
    """Why `translated` cannot stand for `text` in printf or in Qt's arg(): empty when it can. A
    translation may put its placeholders in another order with numbered ones (%2$s ... %1$d); the
    n-th argument must then have the n-th conversion of the text, and every argument a place."""
    expected, problems = printf_arguments(text)
    got, form = printf_arguments(translated)
    problems += form
    if not form:
        for argument in sorted(set(expected) | set(got)):
            if argument not in got:
                problems.append(f"argument {argument} ({expected[argument]}) has no place")
            elif argument not in expected:
                problems.append(f"argument {argument} ({got[argument]}) is not the text's")
            elif got[argument] != expected[argument]:
                problems.append(f"argument {argument} is {expected[argument]} in the text, {got[argument]} here")
    if sorted(QT.findall(PRINTF.sub("", text))) != sorted(QT.findall(PRINTF.sub("", translated))):
        problems.append("the %1-style placeholders differ")
    return problems


def check_catalogue(language, texts, catalogue):
    """The problems of one catalogue against the marked texts."""
    problems = []
    for text in texts:
        translated = catalogue.get(text, "")
        needed = language == "zh_CN" or any(ord(c) > 127 for c in text)
        if needed and not translated:
            problems.append(f"{language}: no translation of {text!r}")
        if translated:
            for problem in placeholder_problems(text, translated):
                problems.append(f"{language}: {problem}: {text!r} -> {translated!r}")
    for text, translated in catalogue.items():
        if text not in texts and translated:
            problems.append(f"{language}: {text!r} is no longer a text of Tarvel")
    return problems


def main():
    source = Path(sys.argv[1])
    files = sorted(str(p.relative_to(source)) for root in ROOTS for p in (source / root).rglob("*")
                   if p.suffix in (".cpp", ".h"))
    pot = subprocess.run(["xgettext", "--from-code=UTF-8", "-C", "--keyword=Tr", "--keyword=TrQ",
                          "--keyword=N_", "-o", "-", *files], cwd=source, check=True, capture_output=True,
                         text=True).stdout
    texts = parse_po(pot)
    problems = []
    if len(texts) < 50:
        problems.append(f"only {len(texts)} marked texts found: the extraction is broken")
    for language in ("en", "zh_CN"):
        catalogue = parse_po((source / "po" / f"{language}.po").read_text(encoding="utf-8"))
        problems += check_catalogue(language, texts, catalogue)
    for problem in problems:
        print(problem)
    print(f"{len(texts)} texts checked against en and zh_CN: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
