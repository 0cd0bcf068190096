#!/usr/bin/env python3
"""Writes a manual page from its template and the program's own option list.

    gen-man-page.py --program PROGRAM --template TEMPLATE --output OUTPUT
                    [--source-dir DIR] [--version-of PROGRAM]
                    [--usage-source FILE [--define NAME=VALUE ...]]
    gen-man-page.py --usage-source FILE [--define NAME=VALUE ...]
                    [--program-name NAME] --version-text TEXT
                    --template TEMPLATE --output OUTPUT [--source-dir DIR]
                    [--text-output TEXT_FILE [--groff GROFF]]
    gen-man-page.py --check PAGE --program PROGRAM

The program is run with -h; its usage text ("Usage of ...:" then, for each
option, "  -NAME [TYPE]" and "    <TAB>HELP") becomes one .TP item per option,
so the page lists exactly the options the program takes, with the help text and
default the program itself prints. In the template, the lines from
'.\\" @options' to '.\\" @end' are replaced by those items; the text under a
'.\\" @option NAME' line there is added to that option's item. @VERSION@ (what
--version-of, by default the program, prints for -version) and @DATE@ (the
source revision's commit date, else SOURCE_DATE_EPOCH, else today) are filled in.

Where the program cannot be run on the build machine (the Windows .exe of the
cross build), --usage-source reads the option definitions from the program's
source instead: the calls flags.String(NAME, DEFAULT, HELP) and
flags.Bool(NAME, HELP) in its defineOptions(), with --define giving the value
of a macro a default is made of. From them it writes the usage text exactly as
cli::FlagSet::Usage prints it (options in name order, each default quoted), so
the page is the same as with --program. Given together with --program, the two
must agree, or the script fails: the Linux build checks so that the reading of
the source stays true to the program. --version-text then stands for what the
program prints for -version.

--text-output also renders the page as plain text for a reader without man
(the Windows zip): groff's ASCII output without bold, underlining or
hyphenation, with CRLF line endings; any groff warning fails.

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


def program_usage(program):
    """What the program prints for -h."""
    result = run([program, "-h"])
    if result.returncode != 0:
        fail(f"{program} -h exited with status {result.returncode}")
    return result.stderr


def parse_usage(usage, origin):
    """The options of a usage text in its order: (name, type or '', help)."""
    lines = usage.split("\n")
    if not lines or not lines[0].startswith("Usage of "):
        fail(f"{origin} printed no usage: {usage!r}")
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
            fail(f"unexpected line in the usage of {origin}: {line!r}")
    if not options:
        fail(f"{origin} lists no options")
    return [(name, kind, " ".join(help_lines)) for name, kind, help_lines in options]


def read_options(program):
    """The program's options in its usage order: (name, type or '', help)."""
    return parse_usage(program_usage(program), f"{program} -h")


# The tokens of C++ source that option definitions are made of, after white
# space and comments.
CXX_TOKEN = re.compile(r'(?:\s|//[^\n]*|/\*.*?\*/)*'
                       r'(?:(?P<string>"(?:[^"\\\n]|\\.)*")|(?P<name>[A-Za-z_][A-Za-z0-9_]*(?:::[A-Za-z_][A-Za-z0-9_]*)*)'
                       r'|(?P<punct>[(),+;.])|(?P<end>\Z))', re.S)
CXX_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "?": "?"}


def cxx_tokens(text, origin):
    tokens, at = [], 0
    while True:
        match = CXX_TOKEN.match(text, at)
        if not match:
            fail(f"{origin}: cannot read the option definitions at {text[at:at + 40].strip()!r}")
        if match.group("end") is not None:
            return tokens
        if match.group("string") is not None:
            body = match.group("string")[1:-1]
            value = re.sub(r"\\(.)", lambda m: CXX_ESCAPES.get(m.group(1)) or
                           fail(f"{origin}: unsupported escape \\{m.group(1)} in {body!r}"), body)
            tokens.append(("string", value))
        elif match.group("name") is not None:
            tokens.append(("name", match.group("name")))
        else:
            tokens.append(("punct", match.group("punct")))
        at = match.end()


def source_options(path, defines):
    """The options that defineOptions() in PATH defines, as (name, default or None, help)."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    body = re.search(r"^cli::FlagSet defineOptions\(\) \{\n(.*?)^\}", source, re.M | re.S)
    if not body:
        fail(f"{path}: no 'cli::FlagSet defineOptions() {{' ... '}}' function")
    tokens = cxx_tokens(body.group(1), path)
    at = 0

    def take(kind, value=None):
        nonlocal at
        if at >= len(tokens) or tokens[at][0] != kind or (value is not None and tokens[at][1] != value):
            found = tokens[at][1] if at < len(tokens) else "the end"
            fail(f"{path}: defineOptions() is not read as expected: {value or kind} wanted, {found!r} found")
        at += 1
        return tokens[at - 1][1]

    def expression():
        # Terms joined by '+': string literals (adjacent ones joined), macros
        # given with --define and std::string(...) of an expression.
        value = ""
        while True:
            if at < len(tokens) and tokens[at][0] == "string":
                while at < len(tokens) and tokens[at][0] == "string":
                    value += take("string")
            elif at < len(tokens) and tokens[at] == ("name", "std::string"):
                take("name")
                take("punct", "(")
                value += expression()
                take("punct", ")")
            else:
                macro = take("name")
                if macro not in defines:
                    fail(f"{path}: defineOptions() uses {macro}, whose value this script is not told:"
                         f" give it with --define {macro}=VALUE")
                value += defines[macro]
            if at < len(tokens) and tokens[at] == ("punct", "+"):
                take("punct", "+")
                continue
            return value

    take("name", "cli::FlagSet")
    take("name", "flags")
    take("punct", ";")
    options = []
    while at < len(tokens) and tokens[at] != ("name", "return"):
        take("name", "flags")
        take("punct", ".")
        kind = take("name")
        if kind not in ("String", "Bool"):
            fail(f"{path}: defineOptions() calls flags.{kind}, which this script does not know")
        take("punct", "(")
        name = expression()
        take("punct", ",")
        default = None
        if kind == "String":
            default = expression()
            take("punct", ",")
        help_text = expression()
        take("punct", ")")
        take("punct", ";")
        if any(name == other for other, _, _ in options):
            fail(f"{path}: defineOptions() defines -{name} twice")
        options.append((name, default, help_text))
    take("name", "return")
    take("name", "flags")
    take("punct", ";")
    if at != len(tokens):
        fail(f"{path}: defineOptions() goes on after 'return flags;'")
    if not options:
        fail(f"{path}: defineOptions() defines no options")
    return options


def go_quote(text):
    """A default as logging::Quote writes it, for the text defaults are made of."""
    if any(not (" " <= c <= "~") for c in text):
        fail(f"the default {text!r} has characters this script does not quote as the program does")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def source_usage(path, defines, program_name):
    """The usage text the program of PATH prints for -h (cli::FlagSet::Usage)."""
    out = f"Usage of {program_name}:\n"
    for name, default, help_text in sorted(source_options(path, defines), key=lambda option: option[0].encode()):
        out += f"  -{name}" + (" string" if default is not None else "") + f"\n    \t{help_text}"
        if default:
            out += f" (default {go_quote(default)})"
        out += "\n"
    return out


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


def render_text(page, groff):
    """The page as plain ASCII text, one string with LF line endings."""
    result = subprocess.run([groff, "-man", "-Tascii", "-ww", "-rHY=0", "-P-c", "-P-b", "-P-u"], input=page,
                            capture_output=True, text=True, timeout=30, env={**os.environ, "LC_ALL": "C"})
    if result.returncode != 0 or result.stderr:
        fail(f"{groff} could not render the page cleanly (status {result.returncode}): {result.stderr.strip()}")
    lines = [line.rstrip() for line in result.stdout.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    text = "\n".join(lines) + "\n"
    stray = sorted({c for c in text if not (" " <= c <= "~" or c == "\n")})
    if stray or len(lines) < 2:
        fail(f"{groff} wrote no plain text (characters {stray!r})")
    return text


def replace_file(path, text, newline="\n"):
    new = path + ".new"
    with open(new, "w", encoding="utf-8", newline=newline) as f:
        f.write(text)
    os.replace(new, path)


def main():
    parser = argparse.ArgumentParser(description="Writes a manual page from its template and the program's -h.")
    parser.add_argument("--check", metavar="PAGE")
    parser.add_argument("--program")
    parser.add_argument("--template")
    parser.add_argument("--output")
    parser.add_argument("--source-dir")
    parser.add_argument("--version-of", metavar="PROGRAM")
    parser.add_argument("--usage-source", metavar="FILE")
    parser.add_argument("--define", metavar="NAME=VALUE", action="append", default=[])
    parser.add_argument("--program-name", default="PROGRAM",
                        help="the program's name in the usage text made from --usage-source")
    parser.add_argument("--version-text", metavar="TEXT")
    parser.add_argument("--text-output", metavar="TEXT_FILE")
    parser.add_argument("--groff", default="groff")
    args = parser.parse_args()
    if args.check:
        if not args.program:
            parser.error("--check needs --program")
        check(args.check, args.program)
        return
    if not ((args.program or args.usage_source) and args.template and args.output):
        parser.error("--program or --usage-source, --template and --output are needed")
    defines = {}
    for define in args.define:
        name, equals, value = define.partition("=")
        if not equals:
            parser.error(f"--define {define}: NAME=VALUE wanted")
        defines[name] = value
    if args.usage_source:
        options = parse_usage(source_usage(args.usage_source, defines, args.program_name), args.usage_source)
    if args.program:
        program_options = read_options(args.program)
        if args.usage_source and program_options != options:
            fail(f"the options read from {args.usage_source} are not those of {args.program} -h:\n"
                 f"  read:    {options!r}\n  program: {program_options!r}\n"
                 "check the --define values, or update source_options() to the way the options are defined now")
        options = program_options
    if args.version_text is not None:
        version = args.version_text
    elif args.program or args.version_of:
        result = run([args.version_of or args.program, "-version"])
        if result.returncode != 0 or not result.stdout.strip():
            fail(f"{args.version_of or args.program} -version printed no version")
        version = result.stdout.strip()
    else:
        parser.error("--usage-source without --program needs --version-text or --version-of")
    if not version.strip():
        fail("the version text is empty")
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    page = fill(template, options, version.strip(), source_date(args.source_dir))
    if args.text_output:
        text = render_text(page, args.groff)
        replace_file(args.text_output, text, newline="\r\n")
    replace_file(args.output, page)


if __name__ == "__main__":
    main()
