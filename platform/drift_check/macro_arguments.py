#!/usr/bin/env python3
"""Fails when system code passes a call to a macro.

A macro promises nothing about how often it evaluates an argument: the SDK's
HRESULT_FROM_WIN32 evaluates its argument twice, so a call passed to it runs
twice. The function-like macros are those of the stand-in's headers (shaped
as the SDK's) and those the system's own sources define. An argument may hold
casts, sizeof, other macros and operators; any other name followed by "(" is
a call, and is reported with its file and line.

usage: macro_arguments.py <platform/win32 dir> <source dir>...
"""
import pathlib
import re
import sys

NOT_CALLS = {"sizeof", "alignof", "static_cast", "reinterpret_cast", "const_cast", "decltype", "noexcept"}
SOURCES = ("*.h", "*.cpp")


def strip_comments_and_strings(text):
    # Keeps line breaks, so that line numbers stay right.
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


def macro_names(texts):
    names = set()
    for text in texts:
        names.update(re.findall(r"^[ \t]*#[ \t]*define[ \t]+(\w+)\(", text, re.M))
    return names


def arguments_end(text, open_at):
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def main():
    platform = pathlib.Path(sys.argv[1])
    files = [f for d in sys.argv[2:] for pattern in SOURCES for f in sorted(pathlib.Path(d).glob(pattern))]
    texts = {f: strip_comments_and_strings(f.read_text()) for f in files}
    macros = macro_names([strip_comments_and_strings(h.read_text()) for h in platform.glob("*.h")] + list(texts.values()))
    faults = []
    for path, text in texts.items():
        for m in re.finditer(r"\b(\w+)\s*\(", text):
            name = m.group(1)
            if name not in macros:
                continue
            line_start = text.rfind("\n", 0, m.start()) + 1
            if re.match(r"[ \t]*#[ \t]*define\b", text[line_start:m.start()]):
                continue
            end = arguments_end(text, m.end() - 1)
            for call in re.finditer(r"(?<![\w.>:])(?:[\w:]+(?:\.|->))*(\w+)\s*\(", text[m.end():end]):
                if call.group(1) not in NOT_CALLS and call.group(1) not in macros:
                    line = text.count("\n", 0, m.start()) + 1
                    faults.append(f"{path}:{line}: {call.group(1)}() passed to the macro {name}")
                    break
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
