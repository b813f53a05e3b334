#!/usr/bin/env python3
"""Writes a translation unit that uses every name the Win32 stand-in declares.

Compiled against the real SDK (the Windows build), it fails wherever the
stand-in has drifted from it: a function or interface method whose signature
differs, a constant whose value differs, a type that is missing, or a layout
assertion that no longer holds. Macros are compared too: a name that the SDK
defines as a function-like macro must be one in the stand-in, naming each
argument as often in its expansion (so evaluating it as often), and a name the
stand-in declares as a function or an object-like macro must not be a
function-like macro there.

Enumerator values are compared as constants are. Given the SDK's include
folder, the order of every interface's methods is compared with the SDK's as
well: a module calls them through the vtable, so a method in another slot
calls the wrong function even where every signature matches.

usage: generate.py <platform/win32 dir> <output .cpp> [<SDK include dir>]
"""
import pathlib
import re
import sys

FUNC_MACROS = {
    "WINBASEAPI": None, "WINUSERAPI": None, "WINGDIAPI": None, "WINADVAPI": None,
    "SHELLAPI": None, "QV_PLATFORM_EXPORT": None,
    "WINOLEAPI": "HRESULT", "WINOLEAUTAPI": "HRESULT", "SHSTDAPI": "HRESULT", "STDAPI": "HRESULT",
}
CALLCONV = {"WINAPI", "APIENTRY", "STDAPICALLTYPE", "CALLBACK", "STDMETHODCALLTYPE"}
# Names the SDK provides only as macros, intrinsics or with other linkage.
SKIP_FUNCTIONS = set()
SKIP_CONSTANTS = {"NULL", "TRUE", "FALSE", "EXTERN_C"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def functions(text):
    out = []
    pattern = re.compile(
        r"\b(WINBASEAPI|WINUSERAPI|WINGDIAPI|WINADVAPI|SHELLAPI|QV_PLATFORM_EXPORT|"
        r"WINOLEAPI_\(([^)]*)\)|SHSTDAPI_\(([^)]*)\)|STDAPI_\(([^)]*)\)|WINOLEAPI|WINOLEAUTAPI|SHSTDAPI|STDAPI)"
        r"\s+([^;{}()]*?)\b(\w+)\s*\(([^;{}]*?)\)\s*;", re.S)
    for m in pattern.finditer(text):
        macro = m.group(1)
        explicit = m.group(2) or m.group(3) or m.group(4)
        head = m.group(5).split()
        name = m.group(6)
        params = " ".join(m.group(7).split())
        conv = [w for w in head if w in CALLCONV]
        # The COM and shell families carry STDAPICALLTYPE in the macro itself.
        if not conv and macro.split("_(")[0] in ("WINOLEAPI", "WINOLEAUTAPI", "SHSTDAPI", "STDAPI"):
            conv = ["STDAPICALLTYPE"]
        rest = [w for w in head if w not in CALLCONV]
        if explicit is not None:
            ret = explicit
        elif macro in FUNC_MACROS and FUNC_MACROS[macro]:
            ret = FUNC_MACROS[macro] + (" " + " ".join(rest) if rest else "")
        else:
            ret = " ".join(rest)
        if not ret or name in SKIP_FUNCTIONS or name.startswith("QvTest"):
            continue
        out.append((ret, " ".join(conv), name, params))
    return out


def interfaces(text):
    out = []
    for m in re.finditer(r"\bstruct\s+(\w+)\s*:\s*public\s+\w+\s*\{(.*?)\n\};", text, re.S):
        iface, body = m.group(1), m.group(2)
        for mm in re.finditer(r"virtual\s+([^;()]*?)\s+STDMETHODCALLTYPE\s+(\w+)\s*\(([^;]*?)\)\s*=\s*0\s*;", body, re.S):
            out.append((iface, " ".join(mm.group(1).split()), mm.group(2), " ".join(mm.group(3).split())))
    for m in re.finditer(r"\bstruct\s+(IUnknown)\s*\{(.*?)\n\};", text, re.S):
        for mm in re.finditer(r"virtual\s+([^;()]*?)\s+STDMETHODCALLTYPE\s+(\w+)\s*\(([^;]*?)\)\s*=\s*0\s*;", m.group(2), re.S):
            out.append((m.group(1), " ".join(mm.group(1).split()), mm.group(2), " ".join(mm.group(3).split())))
    return out


LITERAL = re.compile(r"^-?(0[xX][0-9a-fA-F]+|\d+)[uUlL]*$")


def constants(text):
    out = []
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+(.+?)[ \t]*$", text, re.M):
        name, expr = m.group(1), m.group(2)
        if name in SKIP_CONSTANTS or name.startswith("QV_") or name.startswith("_"):
            continue
        core = expr.replace("_HRESULT_TYPEDEF_", "")
        core = re.sub(r"\(\s*(HRESULT|LONG|DWORD|UINT|ULONG|int|unsigned|WORD|SHORT|BYTE)\s*\)", "", core)
        core = core.replace("(", "").replace(")", "").strip()
        if LITERAL.match(core):
            lit = re.sub(r"[uUlL]+$", "", core)
            out.append((name, lit))
    return out


def enumerators(text):
    """(name, value) of every enumerator whose value is a literal or follows one."""
    out = []
    for m in re.finditer(r"\benum\s+(?:class\s+)?\w*\s*(?::\s*\w+\s*)?\{([^{}]*)\}", text):
        value = None
        for entry in m.group(1).split(","):
            entry = entry.strip()
            if not entry:
                continue
            mm = re.match(r"^(\w+)\s*(?:=\s*(.+))?$", entry, re.S)
            if not mm:
                value = None
                continue
            name, expr = mm.group(1), mm.group(2)
            if expr is None:
                value = None if value is None else value + 1
            else:
                core = re.sub(r"\(\s*(int|unsigned|DWORD|LONG)\s*\)", "", expr).replace("(", "").replace(")", "").strip()
                value = int(re.sub(r"[uUlL]+$", "", core), 0) if LITERAL.match(core) else None
            if value is not None:
                out.append((name, value))
    return out


def sdk_interfaces(folder):
    """Method names, in vtable order, of every C++ interface the SDK declares."""
    found = {}
    declaration = re.compile(
        r"MIDL_INTERFACE\(\"[^\"]*\"\)\s*(\w+)\s*(?::\s*public\s+(\w+))?\s*\{(.*?)\n\s*\};", re.S)
    for header in sorted(pathlib.Path(folder).glob("*.h")):
        text = strip_comments(header.read_text(errors="replace"))
        for m in declaration.finditer(text):
            if m.group(1) in found:
                continue
            methods = re.findall(r"virtual\s+[^;{}]*?STDMETHODCALLTYPE\s+(\w+)\s*\(", m.group(3))
            found[m.group(1)] = (m.group(2), methods)
    return found


def our_interfaces(text):
    """(name, base, method names in order) of every interface a header declares."""
    out = []
    body = r"((?:(?!\n\};|\bstruct\b).)*)"
    for m in re.finditer(r"\bstruct\s+(\w+)\s*(?::\s*public\s+(\w+))?\s*\{" + body + r"\n\};", text, re.S):
        methods = re.findall(r"virtual\s+[^;()]*?\s+STDMETHODCALLTYPE\s+(\w+)\s*\(", m.group(3))
        if methods:
            out.append((m.group(1), m.group(2), methods))
    return out


def vtable_checks(ours, sdk):
    lines = []
    for name, base, methods in ours:
        if name not in sdk:
            lines.append(f'static_assert(false, "{name}: no such interface in the SDK");')
            continue
        sdk_base, sdk_methods = sdk[name]
        if sdk_base != base:
            lines.append(f'static_assert(false, "{name}: derives from {sdk_base} in the SDK, from {base} in the stand-in");')
        if sdk_methods != methods:
            lines.append(f'static_assert(false, "{name}: methods in the SDK\'s order {" ".join(sdk_methods)}, '
                         f'in the stand-in {" ".join(methods)}");')
        else:
            lines.append(f"// {name}: {len(methods)} methods in the SDK's order")
    return lines


def without_bodies(text):
    text = re.sub(r"^[ \t]*#.*?(?<!\\)$", "", text, flags=re.M | re.S)
    previous = None
    while previous != text:
        previous = text
        text = re.sub(r"\{[^{}]*\}", " BODY ", text)
    return text


def typedef_names(text):
    names = set()
    flat = without_bodies(text)
    for m in re.finditer(r"\btypedef\b[^;]*?(\w+)\s*(\[[^\]]*\])?\s*;", flat):
        names.add(m.group(1))
    for m in re.finditer(r"\btypedef\s+(?:struct|union)\s+\w*\s*BODY\s*([^;]+);", flat):
        for n in m.group(1).split(","):
            n = n.strip().lstrip("*").strip()
            if re.match(r"^\w+$", n):
                names.add(n)
    for m in re.finditer(r"\bDECLARE_HANDLE\((\w+)\)", flat):
        names.add(m.group(1))
    return sorted(n for n in names if not n.startswith("_") and not n.startswith("Qv"))


def function_macros(text):
    """(name, parameters, body) of every function-like macro."""
    joined = re.sub(r"\\\n", " ", text)
    out = []
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)\(([^)]*)\)[ \t]*(.*?)[ \t]*$", joined, re.M):
        name, params, body = m.group(1), [p.strip() for p in m.group(2).split(",")], m.group(3)
        if name.startswith("QV_") or not all(re.match(r"^\w+$", p) for p in params):
            continue
        out.append((name, params, " ".join(body.split())))
    return out


def object_macros(text):
    """Names of the object-like macros."""
    names = re.findall(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(?:[ \t]|$)", text, re.M)
    return [n for n in names if not n.startswith("QV_")]


def inline_functions(text):
    """Names of the free functions the header defines inline or constexpr."""
    flat = without_bodies(text)
    names = re.findall(r"(?:^|[;}]|BODY)\s*(?:inline|constexpr|static inline)\s+[\w\s\*&:<>,]*?\b(\w+)\s*\(", flat)
    return [n for n in names if n != "operator"]


# Helpers of the macro comparison: a function-like macro's name alone is not
# expanded, so it stringifies as itself; an argument is counted as a whole
# token of the stringified expansion.
MACRO_HELPERS = r"""
#define QV_DRIFT_STR_(...) #__VA_ARGS__
#define QV_DRIFT_STR(...) QV_DRIFT_STR_(__VA_ARGS__)
constexpr bool Same(const char* a, const char* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {}
    return *a == *b;
}
constexpr bool IdentifierUnit(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr int Occurrences(const char* text, const char* token) {
    int count = 0;
    for (const char* at = text; *at != 0; ++at) {
        if (at != text && IdentifierUnit(at[-1])) continue;
        const char* t = token;
        const char* p = at;
        for (; *t != 0 && *p == *t; ++p, ++t) {}
        if (*t == 0 && !IdentifierUnit(*p)) ++count;
    }
    return count;
}
"""


def macro_checks(macros, functions_declared):
    lines = []
    for name in functions_declared:
        lines += [
            f"#ifdef {name}",
            f'static_assert(!Same(QV_DRIFT_STR({name}), "{name}"), '
            f'"{name}: a function-like macro in the SDK, not in the stand-in");',
            "#endif",
        ]
    for name, params, body in macros:
        probes = ", ".join(f"QV_DRIFT_ARG{i}" for i in range(len(params)))
        lines += [
            f"#define QV_STANDIN_{name}({', '.join(params)}) {body}",
            f"#ifdef {name}",
            f'static_assert(Same(QV_DRIFT_STR({name}), "{name}"), '
            f'"{name}: an object-like macro in the SDK, a function-like one in the stand-in");',
        ]
        for i in range(len(params)):
            lines.append(
                f'static_assert(Occurrences(QV_DRIFT_STR({name}({probes})), "QV_DRIFT_ARG{i}") == '
                f'Occurrences(QV_DRIFT_STR(QV_STANDIN_{name}({probes})), "QV_DRIFT_ARG{i}"), '
                f'"{name}: argument {params[i]} is evaluated as often as in the SDK");')
        lines += ["#endif", f"#undef QV_STANDIN_{name}"]
    return lines


def static_asserts(text):
    return [" ".join(m.group(0).split()) for m in re.finditer(r"\bstatic_assert\s*\((?:[^;])*?\)\s*;", text, re.S)]


def main():
    folder = pathlib.Path(sys.argv[1])
    lines = [
        "// Generated from the stand-in's declarations; compiled against the real SDK.",
        '#include "platform/win32.h"',
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <type_traits>",
        "namespace drift_check {",
        MACRO_HELPERS,
    ]
    seen = set()
    sdk = sdk_interfaces(sys.argv[3]) if len(sys.argv) > 3 else None
    for header in sorted(folder.glob("*.h")):
        text = strip_comments(header.read_text())
        lines.append(f"// ---- {header.name}")
        for name in typedef_names(text):
            if ("t", name) not in seen:
                seen.add(("t", name))
                lines.append(f"using type_{name} = {name};")
        for ret, conv, name, params in functions(text):
            if ("f", name) in seen:
                continue
            seen.add(("f", name))
            lines.append(f"[[maybe_unused]] static {ret} ({conv} *const fn_{name})({params}) = &{name};")
        for iface, ret, method, params in interfaces(text):
            key = ("m", iface, method)
            if key in seen:
                continue
            seen.add(key)
            lines.append(
                f"[[maybe_unused]] static {ret} (STDMETHODCALLTYPE {iface}::*const m_{iface}_{method})({params}) = &{iface}::{method};")
        for name, lit in constants(text):
            if ("c", name) in seen:
                continue
            seen.add(("c", name))
            lines.append(f'static_assert(static_cast<uint32_t>({name}) == static_cast<uint32_t>({lit}), "{name}");')
        for name, value in enumerators(text):
            if ("c", name) in seen:
                continue
            seen.add(("c", name))
            lines.append(f'static_assert(static_cast<uint32_t>({name}) == static_cast<uint32_t>({value}), "{name}");')
        if sdk is not None:
            lines += vtable_checks(our_interfaces(text), sdk)
        for sa in static_asserts(text):
            lines.append(sa)
        declared = [name for _, _, name, _ in functions(text)] + inline_functions(text) + object_macros(text)
        macros = function_macros(text)
        lines += macro_checks(macros, [n for n in dict.fromkeys(declared) if n not in {m[0] for m in macros}])
    lines.append("}  // namespace drift_check")
    pathlib.Path(sys.argv[2]).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
