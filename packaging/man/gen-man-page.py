#!/usr/bin/env python3
"""Writes a manual page from its template and the program's own option list.

    gen-man-page.py --program PROGRAM --template TEMPLATE --output OUTPUT
                    [--source-dir DIR] [--version-of PROGRAM]
    gen-man-page.py --check PAGE --program PROGRAM

The program is run with -h; its usage text ("Usage of ...:" then, for each
option, "  -NAME [TYPE]" and "    <TAB>HELP") becomes one .TP item per option,
so the page lists exactly the options the program takes, with the help text and
default the program itself prints. In the template, the lines from
'.\\" @options' to '.\\" @end' are replaced by those items; the text under a
'.\\" @option NAME' line there is added to that option's item. @VERSION@ (what
--version-of, by default the program, prints for -version) and @DATE@ (the
source revision's commit date, else SOURCE_DATE_EPOCH, else today) are filled in.

--check compares a written page (plain or gzip-compressed) with the program:
each of the program's options must have its item there, with the program's help
text, the page must have no item for an option the program does not take, and
each option's item but -version's must state its default.
"""
import argparse
import datetime
import gzip
import os
import re
import subprocess
import sys


def fail(message):
    sys.stderr.write("gen-man-page: " + message + "\n")
    sys.exit(1)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=30, **kwargs)


def read_options(program):
    """The program's options in its usage order: (name, type or '', help)."""
    result = run([program, "-h"])
    if result.returncode != 0:
        fail(f"{program} -h exited with status {result.returncode}")
    lines = result.stderr.split("\n")
    if not lines or not lines[0].startswith("Usage of "):
        fail(f"{program} -h printed no usage: {result.stderr!r}")
    options = []
    for line in lines[1:]:
        if not line:
            continue
        head = re.fullmatch(r"  -([a-z0-9][a-z0-9-]*)(?: (\S+))?", line)
        if head:
            options.append([head.group(1), head.group(2) or "", []])
        elif line.startswith("    \t") and options:
            options[-1][2].append(line[5:])
        else:
            fail(f"unexpected line in the usage of {program}: {line!r}")
    if not options:
        fail(f"{program} -h lists no options")
    return [(name, kind, " ".join(help_lines)) for name, kind, help_lines in options]


def roff_text(text):
    """Plain text as roff: backslashes and dashes escaped, no line starting a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def option_items(options, extras):
    out = []
    for name, kind, help_text in options:
        out.append(".TP")
        if kind:
            out.append(f'.BI \\-{roff_text(name)} " {roff_text(kind)}"')
        else:
            out.append(f".B \\-{roff_text(name)}")
        out.append(roff_text(help_text))
        if extras.get(name):
            out.append(".IP")
            out.extend(extras[name])
    return out


def fill(template, options, version, date):
    lines = template.split("\n")
    try:
        start = lines.index('.\\" @options')
        end = lines.index('.\\" @end', start)
    except ValueError:
        fail("the template has no '.\\\" @options' ... '.\\\" @end' block")
    extras, current = {}, None
    for line in lines[start + 1:end]:
        marker = re.fullmatch(r'\.\\" @option (\S+)', line)
        if marker:
            current = marker.group(1)
            extras[current] = []
        elif current is None:
            if line.strip():
                fail(f"text before the first '@option' line: {line!r}")
        else:
            extras[current].append(line)
    known = {name for name, _, _ in options}
    unknown = sorted(set(extras) - known)
    if unknown:
        fail("the template describes options the program does not take: " + ", ".join(unknown))
    for name in extras:
        while extras[name] and not extras[name][-1].strip():
            extras[name].pop()
    body = lines[:start] + option_items(options, extras) + lines[end + 1:]
    text = "\n".join(body)
    return text.replace("@VERSION@", roff_text(version)).replace("@DATE@", date)


def source_date(source_dir):
    if source_dir:
        try:
            result = run(["git", "log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%d"],
                         cwd=source_dir, env={**os.environ, "TZ": "UTC"})
            if result.returncode == 0 and result.stdout.strip():
                return result.stdout.strip()
        except OSError:
            pass
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
        datetime.datetime.now(datetime.timezone.utc)
    return when.strftime("%Y-%m-%d")


def check(page_path, program):
    opener = gzip.open if page_path.endswith(".gz") else open
    with opener(page_path, "rt", encoding="utf-8") as f:
        page = f.read().split("\n")
    options = read_options(program)
    problems = []
    # The items of the page: from a ".TP" whose tag names an option up to the
    # next ".TP" or section.
    items = {}
    for i, line in enumerate(page):
        tag = re.fullmatch(r'\.B(?:I)? \\-(\S+?)(?: ".*")?', line)
        if i > 0 and page[i - 1] == ".TP" and tag:
            end = next((j for j in range(i + 1, len(page)) if page[j].startswith((".TP", ".SH"))), len(page))
            items[tag.group(1).replace("\\-", "-")] = (i, page[i:end])
    for name, kind, help_text in options:
        expected = option_items([(name, kind, help_text)], {})[1:]
        if name not in items:
            problems.append(f"-{name}: no item in the page")
            continue
        start, item = items[name]
        if item[:len(expected)] != expected:
            problems.append(f"-{name}: the page says {item[:len(expected)]!r}, the program {expected!r}")
        if name != "version" and "default" not in " ".join(item).lower():
            problems.append(f"-{name}: the page does not state its default")
    for name in sorted(set(items) - {o[0] for o in options}):
        problems.append(f"-{name}: described in the page, not taken by the program")
    for problem in problems:
        sys.stderr.write(f"{page_path}: {problem}\n")
    if problems:
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description="Writes a manual page from its template and the program's -h.")
    parser.add_argument("--check", metavar="PAGE")
    parser.add_argument("--program")
    parser.add_argument("--template")
    parser.add_argument("--output")
    parser.add_argument("--source-dir")
    parser.add_argument("--version-of", metavar="PROGRAM")
    args = parser.parse_args()
    if args.check:
        if not args.program:
            parser.error("--check needs --program")
        check(args.check, args.program)
        return
    if not (args.program and args.template and args.output):
        parser.error("--program, --template and --output are needed")
    options = read_options(args.program)
    version = run([args.version_of or args.program, "-version"])
    if version.returncode != 0 or not version.stdout.strip():
        fail(f"{args.version_of or args.program} -version printed no version")
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    page = fill(template, options, version.stdout.strip(), source_date(args.source_dir))
    new = args.output + ".new"
    with open(new, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(new, args.output)


if __name__ == "__main__":
    main()
