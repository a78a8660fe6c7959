#!/usr/bin/env python3
"""Builds ferretkit-v1.zip, the earlier release of the skill, from the files
under ferretkit/. Entry order, times and modes are fixed so that the archive
is the same on every run."""
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ["ferretkit/SKILL.md", "ferretkit/agents/openai.yaml", "ferretkit/scripts/search.mjs"]

def main():
    out = os.path.join(HERE, "ferretkit-v1.zip")
    with zipfile.ZipFile(out, "w") as z:
        for name in FILES:
            with open(os.path.join(HERE, name), "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=(2026, 6, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            info.create_system = 3
            z.writestr(info, data, compresslevel=9)
    print(out, os.path.getsize(out))

if __name__ == "__main__":
    main()
