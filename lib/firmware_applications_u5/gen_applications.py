#!/usr/bin/env python3
"""Generates the firmware's start-up tables from applications.manifest.

usage: gen_applications.py MANIFEST OUTPUT.cpp
"""
import shlex
import sys

TABLES = {
    "service": ("VARNOCK_SERVICES", "service"),
    "system_app": ("VARNOCK_SYSTEM_APPS", "app"),
    "app": ("VARNOCK_APPS", "app"),
    "settings_app": ("VARNOCK_SETTINGS_APPS", "app"),
    "debug_app": ("VARNOCK_DEBUG_APPS", "app"),
}


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    manifest, output = sys.argv[1], sys.argv[2]
    rows = {key: [] for key in list(TABLES) + ["start_hook", "cli_command"]}
    autorun = ""
    with open(manifest, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            words = shlex.split(line)
            kind = words[0]
            # "placeholder" takes the generic stand-in of the table,
            # "placeholder=NAME" the stand-in NAME (from placeholders.cpp).
            placeholder = words[-1] == "placeholder" or words[-1].startswith("placeholder=")
            if placeholder:
                if words[-1].startswith("placeholder="):
                    placeholder = words[-1][len("placeholder="):]
                words = words[:-1]
            if kind in TABLES:
                if len(words) != 5:
                    sys.exit(f"{manifest}:{number}: expected ENTRY NAME APPID STACK")
                row = (words[1], words[2], words[3], int(words[4]), placeholder)
                # A later row of the same entry (a probe firmware's manifest
                # after the device's) takes the earlier one's place.
                same = [i for i, r in enumerate(rows[kind]) if r[0] == row[0]]
                if same:
                    rows[kind][same[0]] = row
                else:
                    rows[kind].append(row)
            elif kind == "start_hook":
                rows[kind].append((words[1], placeholder))
            elif kind == "cli_command":
                rows[kind].append((words[1], words[2], int(words[3]), placeholder))
            elif kind == "autorun":
                autorun = words[1] if len(words) > 1 else ""
            else:
                sys.exit(f"{manifest}:{number}: unknown table {kind}")

    out = ["// Generated from applications.manifest by gen_applications.py. Do not edit.",
           '#include "applications.h"', ""]
    for kind, (table, _) in TABLES.items():
        for entry, _, _, _, placeholder in rows[kind]:
            if not placeholder:
                out.append(f"int32_t {entry}(void* context);")
            elif isinstance(placeholder, str):
                out.append(f"int32_t {placeholder}(void* context);")
    for entry, placeholder in rows["start_hook"]:
        if not placeholder:
            out.append(f"void {entry}(void);")
    for entry, _, _, placeholder in rows["cli_command"]:
        if not placeholder:
            out.append(f"void {entry}(PipeSide* pipe, ZelkString* args, void* context);")
    out.append("")
    out.append("namespace {")
    # Either may be left without a placeholder row to stand in for.
    out.append("[[maybe_unused]] void varnock_placeholder_hook() {}")
    out.append("[[maybe_unused]] void varnock_placeholder_command(PipeSide*, ZelkString*, void*) {}")
    out.append("}  // namespace")
    out.append("")
    for kind, (table, role) in TABLES.items():
        out.append(f"const VarnockInternalApplication {table}[] = {{")
        for entry, name, appid, stack, placeholder in rows[kind]:
            fn = (placeholder if isinstance(placeholder, str) else
                  f"varnock_placeholder_{role}" if placeholder else entry)
            out.append(f"    {{{fn}, {c_string(name)}, {c_string(appid)}, {stack}, "
                       "VarnockInternalApplicationFlagDefault},")
        out.append("};")
        out.append(f"const size_t {table}_COUNT = {len(rows[kind])};")
        out.append("")
    out.append("const VarnockInternalOnStartHook VARNOCK_ON_SYSTEM_START[] = {")
    for entry, placeholder in rows["start_hook"]:
        out.append(f"    {'varnock_placeholder_hook' if placeholder else entry},")
    out.append("};")
    out.append(f"const size_t VARNOCK_ON_SYSTEM_START_COUNT = {len(rows['start_hook'])};")
    out.append("")
    out.append("const VarnockInternalCommandApplication VARNOCK_CLI_COMMANDS[] = {")
    for entry, name, stack, placeholder in rows["cli_command"]:
        fn = "varnock_placeholder_command" if placeholder else entry
        out.append(f"    {{{fn}, {c_string(name)}, {stack}, 0}},")
    out.append("};")
    out.append(f"const size_t VARNOCK_CLI_COMMANDS_COUNT = {len(rows['cli_command'])};")
    out.append("")
    out.append(f"const char* const VARNOCK_AUTORUN_APP_NAME = {c_string(autorun)};")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
