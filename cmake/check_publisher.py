#!/usr/bin/env python3
"""Checks a package Publisher against the Windows 10 package schema's pattern.

The pattern is the Identity element's Publisher as Microsoft documents it for
the Windows 10 foundation schema (the one that adds Description, PostalCode
and the other keys): a distinguished name, its parts joined by ", ", 1 to
8192 characters. quvaro-host's package add checks the same pattern
(tools/host/package_manifest.cpp). Exits 0 when it fits; else prints why
and exits 1.

usage: check_publisher.py PUBLISHER
"""
import re
import sys

KEY = (r"(CN|L|O|OU|E|C|S|STREET|T|G|I|SN|DC|SERIALNUMBER|Description|PostalCode|POBox|Phone|X21Address|"
       r"dnQualifier|(OID\.(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))+))")
VALUE = r'(([^,+="<>#;])+|".*")'
PATTERN = f"{KEY}={VALUE}(, ({KEY}={VALUE}))*"


def main():
    publisher = sys.argv[1]
    if not 1 <= len(publisher) <= 8192:
        print("it is not 1 to 8192 characters long")
        return 1
    if not re.fullmatch(PATTERN, publisher):
        print(f"it does not match the pattern {PATTERN}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
