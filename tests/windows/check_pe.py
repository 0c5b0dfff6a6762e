#!/usr/bin/env python3
"""The interface of Tesqa.dll, read from the PE file itself (not through the
binutils that linked it): the export directory and the import list, and, in
the library's own object files, no data, no thread-local storage, no
initialisers and no DllMain.  With --engine, the same of the matrix engine's
DLL: its exports are exactly the functions its headers declare
TESQA_MATRIX_API, by name, and it imports only Windows' own DLLs.

    check_pe.py Tesqa.dll [object files...]
    check_pe.py --engine libtesqa_matrix.dll HEADER...
"""
import os
import re
import struct
import sys

EXPORTS = [(1, b"hypercube_"), (2, b"snpgrid_"), (3, b"snphamming_")]
SCN_CNT_CODE = 0x00000020
SCN_MEM_EXECUTE = 0x20000000

failures = []


def fail(message):
    failures.append(message)


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        machine, nsections, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        if machine != 0x8664:
            fail("machine 0x%04x, not x86-64" % machine)
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not PE32+")
        ndirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, opt + opt_size + 40 * i)
            flags = struct.unpack_from("<I", data, opt + opt_size + 40 * i + 36)[0]
            self.sections.append((name.rstrip(b"\0"), va, max(vsize, rawsize), rawptr, flags))

    def section_of(self, rva):
        for s in self.sections:
            if s[1] <= rva < s[1] + s[2]:
                return s
        return None

    def offset(self, rva):
        s = self.section_of(rva)
        if s is None:
            raise ValueError("RVA 0x%x is in no section" % rva)
        return s[3] + rva - s[1]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset(rva))[0]

    def cstr(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)]


def exports(img, module):
    """The (ordinal, name) of every named export, each checked to be code,
    and the count of exports without a name."""
    rva, size = img.dirs[0]
    if rva == 0:
        fail("no export directory")
        return [], 0
    (_, _, _, _, name_rva, base, nfuncs, nnames,
     funcs_rva, names_rva, ords_rva) = struct.unpack_from("<IIHHIIIIIII", img.data, img.offset(rva))
    name = img.cstr(name_rva)
    if name != module:
        fail("module name %r" % name)
    if base != 1:
        fail("ordinal base %d" % base)
    names = [img.cstr(img.u32(names_rva + 4 * i)) for i in range(nnames)]
    if names != sorted(names):
        fail("names not in ascending byte order: %r" % names)
    found = []
    for i, n in enumerate(names):
        index = img.u16(ords_rva + 2 * i)
        target = img.u32(funcs_rva + 4 * index)
        found.append((base + index, n))
        if rva <= target < rva + size:
            fail("%s is forwarded" % n.decode())
            continue
        s = img.section_of(target)
        if s is None or not s[4] & (SCN_CNT_CODE | SCN_MEM_EXECUTE):
            fail("%s is not code (section %r)" % (n.decode(), s and s[0]))
    return found, nfuncs - nnames


def check_exports(img):
    found, unnamed = exports(img, b"Tesqa.dll")
    if unnamed:
        fail("%d exports by ordinal alone" % unnamed)
    if found != EXPORTS:
        fail("exports %r, want %r" % (found, EXPORTS))


def declared(headers):
    """The functions the headers declare TESQA_MATRIX_API."""
    names = set()
    for h in headers:
        text = re.sub(r"/\*.*?\*/", " ", open(h).read(), flags=re.S)
        text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
        for m in re.finditer(r"TESQA_MATRIX_API\s+[^;{(]*?\b(\w+)\s*\(", text):
            names.add(m.group(1).encode())
    return names


def check_engine(img, headers):
    found, unnamed = exports(img, os.path.basename(sys.argv[2]).encode())
    if unnamed:
        fail("%d exports by ordinal alone" % unnamed)
    names = {n for _, n in found}
    want = declared(headers)
    if not want:
        fail("no TESQA_MATRIX_API function in %s" % ", ".join(headers))
    for n in sorted(names - want):
        fail("exports %s, which no header declares" % n.decode())
    for n in sorted(want - names):
        fail("does not export %s" % n.decode())
    return len(names)


def check_imports(img):
    rva, _ = img.dirs[1]
    dlls = []
    while rva:
        lookup, _, _, name_rva, thunk = struct.unpack_from("<IIIII", img.data, img.offset(rva))
        if not (lookup or name_rva or thunk):
            break
        dlls.append(img.cstr(name_rva).decode())
        rva += 20
    runtime = [d for d in dlls if d.lower() not in ("kernel32.dll",)]
    if "KERNEL32.dll" not in dlls:
        fail("KERNEL32.dll not imported: %r" % dlls)
    crt = [d for d in runtime if d.lower() in ("msvcrt.dll", "ucrtbase.dll") or d.lower().startswith("api-ms-win-crt-")]
    if runtime != crt or not crt:
        fail("imports %r: want KERNEL32.dll and the C runtime only" % dlls)
    if img.dirs[13][0]:
        fail("delay-load imports")
    return dlls


def check_object(path):
    """A COFF object of the library: no data of its own, no DllMain."""
    data = open(path, "rb").read()
    machine, nsections, _, symtab, nsyms, opt_size, _ = struct.unpack_from("<HHIIIHH", data, 0)
    if machine != 0x8664:
        fail("%s: machine 0x%04x" % (path, machine))
    strtab = symtab + 18 * nsyms
    for i in range(nsections):
        raw = struct.unpack_from("<8sIIII", data, 20 + opt_size + 40 * i)
        name = raw[0].rstrip(b"\0").decode()
        size = raw[3]
        if name.startswith("/"):
            start = strtab + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode()
        if size and name.split("$")[0] in (".data", ".bss", ".tls", ".CRT", ".ctors", ".dtors"):
            fail("%s: section %s has %d bytes" % (path, name, size))
    i = 0
    while i < nsyms:
        entry = data[symtab + 18 * i:symtab + 18 * i + 18]
        if entry[:4] == b"\0\0\0\0":
            start = strtab + struct.unpack_from("<I", entry, 4)[0]
            name = data[start:data.index(b"\0", start)]
        else:
            name = entry[:8].rstrip(b"\0")
        section = struct.unpack_from("<h", entry, 12)[0]
        if section > 0 and name in (b"DllMain", b"DllEntryPoint", b"DllMainCRTStartup"):
            fail("%s defines %s" % (path, name.decode()))
        i += 1 + entry[17]


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip())
        return 2
    if sys.argv[1] == "--engine":
        if len(sys.argv) < 4:
            print(__doc__.strip())
            return 2
        img = Image(open(sys.argv[2], "rb").read())
        count = check_engine(img, sys.argv[3:])
        dlls = check_imports(img)
        for message in failures:
            print("FAIL:", message)
        if failures:
            return 1
        print("engine pe interface: ok (%d tesqa_ functions by name; imports %s)" % (count, ", ".join(dlls)))
        return 0
    img = Image(open(sys.argv[1], "rb").read())
    check_exports(img)
    dlls = check_imports(img)
    for path in sys.argv[2:]:
        check_object(path)
    for message in failures:
        print("FAIL:", message)
    if failures:
        return 1
    print("pe interface: ok (%s; imports %s)" % (", ".join("%d %s" % (o, n.decode()) for o, n in EXPORTS), ", ".join(dlls)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
