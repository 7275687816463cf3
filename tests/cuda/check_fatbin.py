#!/usr/bin/env python3
"""What kestrix_cuda carries for the GPU, read from the library itself.

    check_fatbin.py LIBRARY ARCHS NEWEST_PTX

ARCHS is the list of architectures built (75,80,...). The library must hold
machine code (an ELF image) for every one of them, each with every kernel of
the module, and PTX for the newest, which later GPUs compile: then no GPU the
toolkit supports compiles kernels at the first frame. The kernels are the
entries of NEWEST_PTX.

nvcc puts its fat binaries in the section .nv_fatbin. As nvcc lays them out
(the layout is not documented): a 16-byte header (magic 0xBA55ED50, version,
header size, payload size), then entries, each a header (kind: 1 PTX, 2 ELF;
header size and payload size at bytes 4 and 8, the architecture at byte 28)
and its payload. Payloads may be compressed; the ELF images nvcc makes here
are not, and their kernel names are read from them.
"""
import re
import struct
import subprocess
import sys
import tempfile

MAGIC = 0xBA55ED50
PTX, ELF = 1, 2


def section(library, name):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["objcopy", "-O", "binary", "--only-section=" + name, library, out.name], check=True)
        return open(out.name, "rb").read()


def entries(blob):
    """(kind, arch, payload) of every entry of every fat binary in blob."""
    found = []
    offset = 0
    while offset + 16 <= len(blob):
        magic, _, header, size = struct.unpack_from("<IHHQ", blob, offset)
        if magic != MAGIC:
            offset += 8  # fat binaries are 8-byte aligned in the section
            continue
        at, end = offset + header, offset + header + size
        while at < end:
            kind, _, entry_header, entry_size = struct.unpack_from("<HHIQ", blob, at)
            (arch,) = struct.unpack_from("<I", blob, at + 28)
            found.append((kind, arch, blob[at + entry_header:at + entry_header + entry_size]))
            at += entry_header + entry_size
        offset = end
    return found


def main():
    library, archs, newest_ptx = sys.argv[1], sys.argv[2], sys.argv[3]
    built = sorted(int(a) for a in re.split(r"[,;]", archs) if a)
    kernels = sorted(set(re.findall(r"\.entry\s+(\w+)", open(newest_ptx).read())))
    if not kernels:
        sys.exit(f"no kernel entries in {newest_ptx}")
    found = entries(section(library, ".nv_fatbin"))
    if not found:
        sys.exit(f"{library}: no fat binary in .nv_fatbin")

    failures = []
    for arch in built:
        images = [p for k, a, p in found if k == ELF and a == arch and p[:4] == b"\x7fELF"]
        with_all = [p for p in images if all(name.encode() in p for name in kernels)]
        if not with_all:
            failures.append(f"sm_{arch}: no machine code with all {len(kernels)} kernels")
    if not any(k == PTX and a == built[-1] for k, a, _ in found):
        failures.append(f"no PTX for compute_{built[-1]}")
    newer = sorted({a for k, a, _ in found if k == ELF and a not in built})
    if newer:
        failures.append("machine code for architectures not built: " + " ".join(f"sm_{a}" for a in newer))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"fat binary: machine code with all {len(kernels)} kernels for sm_{built[0]} to sm_{built[-1]} "
          f"({len(built)} architectures) and PTX for compute_{built[-1]}")


if __name__ == "__main__":
    main()
