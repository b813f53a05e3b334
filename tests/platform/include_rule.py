#!/usr/bin/env python3
"""Fails when a file of the stand-in includes another subsystem's insides.

A file in platform/X/ includes its own folder, platform/internal/ (what the
subsystems share), the Win32 headers (platform/win32.h, platform/win32/),
the test control (platform/test_control.h, platform/testctl/) and the one
owner template (extension/unique_handle.h); platform/internal/ itself
includes no subsystem's folder. Nothing but win32.h and test_control.h
sits directly in platform/, and every folder opens with a README.md. Each
violation is reported with its file (and line).

usage: include_rule.py <source dir>
"""
import pathlib
import posixpath
import re
import sys

# Folders of platform/ that are not subsystems: the declarations and the
# header drift check.
NOT_SUBSYSTEMS = {"win32", "testctl", "drift_check"}
SHARED = ("platform/win32.h", "platform/win32/", "platform/test_control.h", "platform/testctl/",
          "platform/internal/", "extension/unique_handle.h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
FLAT_ALLOWED = {"win32.h", "test_control.h"}


def main():
    root = pathlib.Path(sys.argv[1])
    platform = root / "platform"
    faults = []
    for entry in sorted(platform.iterdir()):
        if entry.is_file() and entry.suffix in (".h", ".cpp", ".cc", ".inc") and entry.name not in FLAT_ALLOWED:
            faults.append(f"platform/{entry.name}: sits directly in platform/, outside any subsystem's folder")
    for folder in sorted(p for p in platform.iterdir() if p.is_dir()):
        if not (folder / "README.md").is_file():
            faults.append(f"platform/{folder.name}/: has no README.md saying what it stands in for")
    for folder in sorted(p for p in platform.iterdir() if p.is_dir() and p.name not in NOT_SUBSYSTEMS):
        own = f"platform/{folder.name}/"
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp", ".cc", ".inc"):
                continue
            rel = path.relative_to(root).as_posix()
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                if name.startswith("."):  # relative to the including file
                    name = posixpath.normpath(posixpath.join(posixpath.dirname(rel), name))
                if name.startswith(own) or name.startswith(SHARED):
                    continue
                faults.append(f"{rel}:{number}: includes \"{m.group(1)}\", inside another subsystem")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
