"""Binary-like bytes for the benchmark payload: synthetic 32-bit Windows
modules.

A module is laid out like a PE image: headers, then code, read-only data,
initialised data, import and export tables, resources, call frame records
and base relocations, each section padded with zeros to the file alignment.

Code is a run of functions encoded as real i386 instructions, in the mix a C
compiler produces: a frame set up and torn down, arguments loaded from the
frame and stored to the outgoing area at [esp+n], structure fields read and
written at small offsets, tests and compares followed by conditional jumps,
calls whose rel32 is worked out from the call site (so calls to the same
function differ in their bytes), calls through import slots, and nop padding
to 16 bytes. Operand choices repeat with small variation: each function
works on one to three structure types, a few frame slots and a few
registers, all drawn with Zipf-like weights. Short sequences recur across
functions (inlined helpers and macros), blocks recur inside a function
(duplicated switch cases) and some functions are near copies of an earlier
one, each copy a little edited; so there are many overlapping matches of
different lengths and distances, as in compiled code.

The tables come from the same model: jump tables and vtables hold absolute
addresses into the code, export names are sorted, the import thunks and
hint/name entries follow the import list, there is one call frame record
per function, and the relocation blocks list the absolute addresses that the
code and tables actually hold.

Everything is drawn from the random.Random passed in, so a seed gives the
same bytes on every machine.
"""

import random
import struct


def zipf_weights(n, s=1.1):
    return [1.0 / (i + 1) ** s for i in range(n)]


def _cum(weights):
    out = []
    t = 0.0
    for w in weights:
        t += w
        out.append(t)
    return out


class Zipf:
    """Draws from a list with Zipf-like weights, in batches (one
    rng.choices call per batch is much cheaper than one per draw)."""

    def __init__(self, rng, items, s=1.1, batch=256):
        self.rng = rng
        self.items = list(items)
        self.cum = _cum(zipf_weights(len(self.items), s))
        self.batch = batch
        self.buf = []

    def __call__(self):
        if not self.buf:
            self.buf = self.rng.choices(self.items, cum_weights=self.cum, k=self.batch)
        return self.buf.pop()


NAME_PARTS = ("Get Set Create Delete Open Close Query Enum Read Write Find Load Free Init "
              "Alloc Copy Move Register Lock Unlock Update Draw Send Post Map Check Add Remove "
              "File Window Device Object Key Value Path Name Info Data Buffer Handle Thread "
              "Process Module Resource String Text Font Brush Region Class Item Entry Table "
              "Context State Flags Size Count Index Format Stream Cache Event Timer Security "
              "Token Attribute Property Version Locale Code Page Icon Menu Dialog Message "
              "Hook").split()
SUFFIXES = ("", "", "", "W", "A", "Ex", "ExW", "ExA", "Internal", "2")
MSG_WORDS = ("invalid failed unknown unsupported stub buffer too small handle not found "
             "access denied out of memory returning error flags size count index type "
             "version state object entry mode value path name key data").split()
FORMATS = ("%s", "%d", "%u", "%p", "%08x", "%#x", "%ld", "%s:%d", "%ls", "%c")


def make_name(rng):
    n = rng.choice((2, 2, 2, 3, 3, 4))
    return "".join(rng.choice(NAME_PARTS) for _ in range(n)) + rng.choice(SUFFIXES)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack("<i", v)


# Registers: eax ecx edx ebx esp ebp esi edi.
EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI = range(8)


def mem(reg, base, disp):
    """modrm (+sib) (+displacement) for [base+disp] with reg in the reg
    field."""
    r = reg << 3
    if base == ESP:
        if disp == 0:
            return bytes((0x04 | r, 0x24))
        if -128 <= disp < 128:
            return bytes((0x44 | r, 0x24, disp & 0xFF))
        return bytes((0x84 | r, 0x24)) + i32(disp)
    if disp == 0 and base != EBP:
        return bytes((r | base,))
    if -128 <= disp < 128:
        return bytes((0x40 | r | base, disp & 0xFF))
    return bytes((0x80 | r | base,)) + i32(disp)


class Module:
    """One synthetic module: its addresses and the vocabularies its code
    draws from."""

    def __init__(self, rng, size):
        self.rng = rng
        self.base = rng.randrange(0x6000, 0x7F00) << 16
        self.text_rva = 0x1000
        self.text_size = int(size * rng.uniform(0.58, 0.66))
        self.rdata_rva = (self.text_rva + self.text_size + 0xFFF) & ~0xFFF
        self.data_rva = self.rdata_rva + ((int(size * 0.14) + 0xFFF) & ~0xFFF)
        self.idata_rva = self.data_rva + 0x8000
        self.fixups = []
        self.block_lib = []
        self.funcs = []  # (rva, size, has frame, saved registers) of each function
        text_end = self.base + self.text_rva + self.text_size
        # Call targets: function starts spread over the code, the popular
        # ones (allocation, tracing, string helpers) called far more often.
        n_funcs = max(64, self.text_size // 380)
        starts = sorted(rng.randrange(self.base + self.text_rva, text_end) & ~15
                        for _ in range(n_funcs))
        rng.shuffle(starts)
        self.call_target = Zipf(rng, starts, 1.05)
        self.n_imports = rng.randint(60, 260)
        slots = [self.base + self.idata_rva + 0x400 + 4 * k for k in range(self.n_imports)]
        rng.shuffle(slots)
        self.import_slot = Zipf(rng, slots, 1.0)
        globs = [self.base + self.data_rva + 4 * rng.randrange(0, 0x1800) for _ in range(400)]
        self.global_addr = Zipf(rng, globs, 1.0)
        self.string_cursor = self.base + self.rdata_rva
        self.rdata_end = self.base + self.data_rva - 0x1000
        # Structure types: each a list of field offsets, the most used first.
        self.structs = []
        for _ in range(rng.randint(30, 80)):
            n = rng.randint(3, 24)
            offs = sorted(set(4 * rng.randrange(0, n * 2 + 2) for _ in range(n)))
            rng.shuffle(offs)
            self.structs.append(offs)
        self.struct_pick = Zipf(rng, range(len(self.structs)), 0.9)
        self.imm_small = Zipf(rng, [0, 1, 2, 4, 3, 8, 0x10, 5, 6, 0x20, 7, 0xC, 0xFF, 0x40,
                                    0x80, 0x100, 9, 10, 0x14, 0x18, 0x1000, 0x7F, 0x30, 0x200],
                              1.0)

    def next_string(self, at):
        """A function's strings sit next to each other in .rdata."""
        at += 4 + int(self.rng.expovariate(1 / 20.0))
        return at if at < self.rdata_end else self.base + self.rdata_rva


# Opcode for "op r/m32, r32" and the /digit of 83 /n ib.
ALU = {"add": (0x01, 0), "or": (0x09, 1), "and": (0x21, 4), "sub": (0x29, 5),
       "xor": (0x31, 6), "cmp": (0x39, 7)}
# Condition codes, je and jne twice as often as the rest.
CC = (0x4, 0x5, 0x4, 0x5, 0xE, 0xF, 0xC, 0xD, 0x7, 0x6, 0x2, 0x3, 0x8)
# After a test: je, jne, js, jns, jg, jle.
CC_TEST = (0x4, 0x5, 0x4, 0x5, 0x8, 0x9, 0xF, 0xE)

# Blocks per function: a Pareto draw times this (many short functions, a
# few long ones). COMMON: the share of blocks that repeat an inlined helper.
BLOCKS = 4
COMMON = 0.4
# The share of functions that are near copies of an earlier one.
CLONE = 0.3


class FuncGen:
    """Generates functions of one module as lists of abstract instructions
    (encode() turns them into bytes at an address)."""

    def __init__(self, m):
        self.m = m
        self.rng = m.rng

    def setup(self):
        rng, m = self.rng, self.m
        self.frame = rng.random() < 0.75
        self.saved = rng.choice((0, 1, 2, 3, 3, 3))
        self.n_args = rng.choice((0, 1, 1, 2, 2, 3, 3, 4, 5, 6))
        self.n_locals = rng.choice((0, 1, 2, 3, 4, 6, 8, 12, 20))
        self.out_area = 4 * rng.choice((0, 1, 2, 3, 4, 4, 6, 8, 10))
        self.types = [m.structs[m.struct_pick()] for _ in range(rng.randint(1, 3))]
        self.fields = [Zipf(rng, t, 0.8, 64) for t in self.types]
        # Registers and frame slots a function keeps coming back to.
        regs = [EAX, EDX, EBX, ESI, EDI, ECX]
        rng.shuffle(regs)
        regs.remove(EAX)
        self.reg = Zipf(rng, [EAX] + regs, 1.2, 64)
        slots = [self.new_slot() for _ in range(rng.randint(2, 10))]
        self.slot = Zipf(rng, slots, 1.0, 64)

    def new(self):
        rng = self.rng
        self.setup()
        ops = self.prologue()
        n_blocks = int(rng.paretovariate(1.3) * BLOCKS)
        blocks = []
        for _ in range(min(n_blocks, 150)):
            if blocks and rng.random() < 0.12:
                # A duplicated case: an earlier block again, a little edited.
                blocks.append(self.edit(list(rng.choice(blocks)), 0.15))
            else:
                blocks.append(self.common_block())
        for b in blocks:
            ops += b
        ops += self.epilogue()
        return ops

    def frame_slot(self):
        return self.slot()

    def new_slot(self):
        rng = self.rng
        if self.frame and self.n_args and rng.random() < 0.45:
            return EBP, 8 + 4 * min(int(rng.expovariate(0.9)), self.n_args - 1)
        if self.frame and self.n_locals:
            return EBP, -0x10 - 4 * self.saved - 4 * min(int(rng.expovariate(0.4)), self.n_locals)
        return ESP, self.out_area + 4 * rng.randint(0, 6)

    def field(self, i=0):
        return self.fields[i % len(self.fields)]()

    def prologue(self):
        ops = []
        if self.frame:
            ops += [("raw", b"\x55"), ("raw", b"\x89\xe5")]
        for r in (EDI, ESI, EBX)[3 - self.saved:]:
            ops.append(("raw", bytes((0x50 + r,))))
        frame = self.out_area + 4 * self.n_locals
        if frame:
            ops.append(("sub_esp", frame + 12 * (frame % 16 == 4)))
        return ops

    def epilogue(self):
        ops = []
        if self.frame and not self.saved:
            ops.append(("raw", b"\xc9"))  # leave
        else:
            if self.frame:
                ops.append(("raw", bytes((0x8D, 0x65, (-4 * self.saved) & 0xFF))))
            elif self.out_area + 4 * self.n_locals:
                ops.append(("add_esp", self.out_area + 4 * self.n_locals))
            for r in (EBX, ESI, EDI)[:self.saved]:
                ops.append(("raw", bytes((0x58 + r,))))
            if self.frame:
                ops.append(("raw", b"\x5d"))
        if self.rng.random() < 0.6 and self.n_args:
            ops.append(("raw", b"\xc2" + struct.pack("<H", 4 * self.n_args)))
        else:
            ops.append(("raw", b"\xc3"))
        return ops

    def common_block(self):
        """Inlined helpers and macros: the same short sequence in many
        functions, a few of them very often."""
        rng, m = self.rng, self.m
        lib = m.block_lib
        if lib and rng.random() < COMMON:
            b = lib[int(len(lib) * rng.random() ** 2)]
            return self.edit(list(b), 0.1) if rng.random() < 0.3 else list(b)
        b = self.block()
        if len(lib) < 400 and rng.random() < 0.15:
            lib.insert(rng.randrange(len(lib) + 1), b)
        return b

    def block(self):
        rng, m = self.rng, self.m
        ops = []
        kind = rng.random()
        if kind < 0.26:
            # A call: arguments stored to the outgoing area, then the call.
            n = rng.choice((0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 8))
            slots = list(range(n))
            rng.shuffle(slots)
            for s in slots:
                a = rng.random()
                if a < 0.45:
                    r = self.reg()
                    if rng.random() < 0.6:
                        b, d = self.frame_slot()
                        ops.append(("load", r, b, d))
                    ops.append(("store", r, ESP, 4 * s))
                elif a < 0.62:
                    ops.append(("store_imm", ESP, 4 * s, m.imm_small()))
                elif a < 0.8:
                    ops.append(("store_str", ESP, 4 * s))
                else:
                    b, d = self.frame_slot()
                    ops.append(("lea", EAX, b, d))
                    ops.append(("store", EAX, ESP, 4 * s))
            if rng.random() < 0.22:
                ops.append(("call_iat", m.import_slot()))
            else:
                ops.append(("call", m.call_target()))
            if n and rng.random() < 0.45:
                ops.append(("sub_esp", 4 * n))
            t = rng.random()
            if t < 0.35:
                ops.append(("alu_rr", "test", EAX, EAX))
                ops.append(("jcc", rng.choice(CC[:2]), self.jump()))
            elif t < 0.6:
                ops.append(("mov_rr", self.reg(), EAX))
        elif kind < 0.54:
            # Field traffic through a pointer taken from the frame.
            p = self.reg()
            b, d = self.frame_slot()
            ops.append(("load", p, b, d))
            ti = rng.randrange(3)
            for _ in range(rng.choice((1, 1, 2, 2, 3, 4, 6))):
                r = self.reg()
                a = rng.random()
                if a < 0.45:
                    ops.append(("load", r, p, self.field(ti)))
                elif a < 0.65:
                    ops.append(("store", r, p, self.field(ti)))
                elif a < 0.75:
                    ops.append(("store_imm", p, self.field(ti), m.imm_small()))
                elif a < 0.87:
                    ops.append(("movzx", rng.random() < 0.5, r, p, self.field(ti)))
                else:
                    b, d = self.frame_slot()
                    ops.append(("store", r, b, d))
            if rng.random() < 0.3:
                ops.append(("alu_rr", "test", r, r))
                ops.append(("jcc", rng.choice(CC[:2]), self.jump()))
        elif kind < 0.82:
            # A test or compare and a branch.
            a = rng.random()
            r = self.reg()
            cc = rng.choice(CC)
            if a < 0.35:
                ops.append(("alu_rr", "test", r, r))
                cc = rng.choice(CC_TEST)
            elif a < 0.6:
                ops.append(("alu_ri", "cmp", r, m.imm_small()))
            elif a < 0.75:
                b, d = self.frame_slot()
                ops.append(("alu_mi", "cmp", b, d, m.imm_small()))
            elif a < 0.85:
                ops.append(("testb_abs", m.global_addr(), 1 << rng.randrange(8)))
                cc = rng.choice(CC[:2])
            else:
                ops.append(("alu_rr", "cmp", r, self.reg()))
            ops.append(("jcc", cc, self.jump()))
            if rng.random() < 0.25:
                ops.append(("jmp", self.jump()))
        elif kind < 0.94:
            # Arithmetic and moves between registers.
            for _ in range(rng.randint(1, 4)):
                a = rng.random()
                if a < 0.1:
                    r = self.reg()
                    ops.append(("alu_rr", "xor", r, r))
                elif a < 0.3:
                    ops.append(("alu_rr", rng.choice(("add", "sub", "xor", "and", "or")),
                                self.reg(), self.reg()))
                elif a < 0.5:
                    ops.append(("alu_ri", rng.choice(("add", "sub", "and", "or")),
                                self.reg(), m.imm_small()))
                elif a < 0.7:
                    ops.append(("mov_rr", self.reg(), self.reg()))
                elif a < 0.8:
                    ops.append(("mov_ri", self.reg(), m.imm_small()))
                elif a < 0.87:
                    ops.append(("shift", rng.choice((4, 5, 7)), self.reg(), rng.randint(1, 24)))
                else:
                    ops.append(("lea", self.reg(), self.reg(), self.field()))
        else:
            # Globals and unconditional jumps.
            a = rng.random()
            if a < 0.35:
                ops.append(("load_abs", self.reg(), m.global_addr()))
            elif a < 0.5:
                ops.append(("store_abs", self.reg(), m.global_addr()))
            else:
                ops.append(("jmp", self.jump()))
        return ops

    def jump(self):
        rng = self.rng
        if rng.random() < 0.7:
            return rng.choice((1, 1, 1, -1)) * (2 + int(rng.expovariate(1 / 24.0)))
        return rng.choice((1, 1, -1)) * (128 + int(rng.expovariate(1 / 900.0)))

    def edit(self, ops, rate):
        """Copies of code differ in a few operands and instructions."""
        rng = self.rng
        out = []
        for op in ops:
            if op[0] == "raw":  # frame set-up and tear-down stay as they are
                out.append(op)
                continue
            r = rng.random()
            if r < rate * 0.4:
                continue
            if r < rate:
                out += self.block()[:2]
                continue
            out.append(op)
        return out


def encode(ops, addr, m, out):
    """Appends the bytes of ops, placed at virtual address addr, to out;
    records where absolute addresses are written (as RVAs) in m.fixups."""
    start = len(out)
    rng = m.rng
    for op in ops:
        k = op[0]
        here = addr + len(out) - start
        if k == "raw":
            out += op[1]
        elif k == "load":
            out += b"\x8b" + mem(op[1], op[2], op[3])
        elif k == "store":
            out += b"\x89" + mem(op[1], op[2], op[3])
        elif k == "store_imm":
            out += b"\xc7" + mem(0, op[1], op[2]) + u32(op[3])
        elif k == "store_str":
            enc = b"\xc7" + mem(0, op[1], op[2])
            out += enc
            m.fixups.append(here + len(enc) - m.base)
            m.string_cursor = m.next_string(m.string_cursor)
            out += u32(m.string_cursor)
        elif k == "lea":
            out += b"\x8d" + mem(op[1], op[2], op[3])
        elif k == "movzx":
            out += (b"\x0f\xb7" if op[1] else b"\x0f\xb6") + mem(op[2], op[3], op[4])
        elif k == "call":
            out += b"\xe8" + i32(op[1] - (here + 5))
        elif k == "call_iat":
            out += b"\xff\x15"
            m.fixups.append(here + 2 - m.base)
            out += u32(op[1])
        elif k == "sub_esp" or k == "add_esp":
            ext = 5 if k == "sub_esp" else 0
            if op[1] < 128:
                out += bytes((0x83, 0xC0 | ext << 3 | ESP, op[1]))
            else:
                out += bytes((0x81, 0xC0 | ext << 3 | ESP)) + u32(op[1])
        elif k == "alu_rr":
            if op[1] == "test":
                out += bytes((0x85, 0xC0 | op[3] << 3 | op[2]))
            else:
                out += bytes((ALU[op[1]][0], 0xC0 | op[3] << 3 | op[2]))
        elif k == "alu_ri":
            v = op[3]
            ext = ALU[op[1]][1]
            if -128 <= v < 128:
                out += bytes((0x83, 0xC0 | ext << 3 | op[2], v & 0xFF))
            elif op[2] == EAX:
                out += bytes((0x05 | ext << 3,)) + u32(v)
            else:
                out += bytes((0x81, 0xC0 | ext << 3 | op[2])) + u32(v)
        elif k == "alu_mi":
            v = op[4]
            ext = ALU[op[1]][1]
            if -128 <= v < 128:
                out += b"\x83" + mem(ext, op[2], op[3]) + bytes((v & 0xFF,))
            else:
                out += b"\x81" + mem(ext, op[2], op[3]) + u32(v)
        elif k == "shift":
            out += bytes((0xC1, 0xC0 | op[1] << 3 | op[2], op[3]))
        elif k == "mov_rr":
            out += bytes((0x89, 0xC0 | op[2] << 3 | op[1]))
        elif k == "mov_ri":
            if op[2] == 0 and rng.random() < 0.7:
                out += bytes((0x31, 0xC0 | op[1] << 3 | op[1]))
            else:
                out += bytes((0xB8 + op[1],)) + u32(op[2])
        elif k == "load_abs" or k == "store_abs":
            if op[1] == EAX:
                out += b"\xa1" if k == "load_abs" else b"\xa3"
            else:
                out += bytes((0x8B if k == "load_abs" else 0x89, 0x05 | op[1] << 3))
            m.fixups.append(addr + len(out) - start - m.base)
            out += u32(op[2])
        elif k == "testb_abs":
            out += b"\xf6\x05"
            m.fixups.append(here + 2 - m.base)
            out += u32(op[1]) + bytes((op[2],))
        elif k == "jcc":
            d = op[2]
            if -126 <= d < 130:
                out += bytes((0x70 | op[1], (d - 2) & 0xFF))
            else:
                out += bytes((0x0F, 0x80 | op[1])) + i32(d - 6)
        elif k == "jmp":
            d = op[1]
            if -126 <= d < 130:
                out += bytes((0xEB, (d - 2) & 0xFF))
            else:
                out += b"\xe9" + i32(d - 5)
    return len(out) - start


PADS = (b"", b"\x90", b"\x66\x90", b"\x8d\x76\x00", b"\x8d\x74\x26\x00", b"\x90\x8d\x74\x26\x00",
        b"\x8d\xb6\x00\x00\x00\x00", b"\x8d\xb4\x26\x00\x00\x00\x00")


def pad16(out, rng):
    n = -len(out) % 16
    if rng.random() < 0.03:
        out += b"\xcc" * n
        return
    while n:
        k = min(n, 7)
        out += PADS[k]
        n -= k


def text_section(m, size):
    rng = m.rng
    out = bytearray()
    gen = FuncGen(m)
    done = []
    while len(out) < size:
        if done and rng.random() < CLONE:
            # A near copy of an earlier function, most often a recent one.
            src = done[-1 - min(int(rng.expovariate(1 / 30.0)), len(done) - 1)]
            gen.setup()
            ops = gen.edit(src, rng.choice((0.03, 0.08, 0.15, 0.3)))
        else:
            ops = gen.new()
        at = len(out)
        encode(ops, m.base + m.text_rva + at, m, out)
        m.funcs.append((m.text_rva + at, len(out) - at, gen.frame, gen.saved))
        pad16(out, rng)
        done.append(ops)
    del out[size:]
    return out


def unwind_section(m, rva):
    """Call frame records, one per function, as a mingw build emits them:
    a pc-relative start, the length, and a short program describing the
    prologue and each exit."""
    rng = m.rng
    out = bytearray(b"\x14\0\0\0\0\0\0\0\x01zR\0\x01|\x08\x01\x1b\x0c\x04\x04\x88\x01\0\0")
    for f_rva, size, frame, saved in m.funcs:
        prog = bytearray(b"\0")
        if frame:
            prog += b"\x41\x0e\x08\x85\x02\x42\x0d\x05"
            for i, r in enumerate((0x87, 0x86, 0x83)[3 - saved:]):
                prog += bytes((0x41 if i else 0x43 + rng.randrange(3), r, 3 + i))
            for _ in range(min(int(rng.expovariate(0.7)), 6)):
                prog += bytes((0x40 | min(63, 2 + int(rng.expovariate(1 / 20.0))), 0x0A))
                for r in (0x83, 0x86, 0x87)[:saved]:
                    prog += bytes((0xC0 | r & 7, 0x41))
                prog += b"\xc5\x0c\x04\x04" + bytes((0x40 | rng.randrange(2, 12), 0x0B))
        else:
            for i in range(saved):
                prog += bytes((0x41, 0x0E, 8 + 4 * i, (0x83, 0x86, 0x87)[i], 2 + i))
            if rng.random() < 0.7:
                prog += b"\x43\x0e" + bytes((0x10 + 4 * saved + 4 * rng.randrange(0, 8),))
        prog += b"\0" * (-(len(prog) + 16) % 4)
        here = rva + len(out)
        out += u32(12 + len(prog)) + u32(len(out) + 4) + i32(f_rva - (here + 8)) + u32(size)
        out += prog
    return out


def c_string(rng):
    parts = []
    for _ in range(rng.randint(1, 7)):
        a = rng.random()
        if a < 0.55:
            parts.append(rng.choice(MSG_WORDS))
        elif a < 0.8:
            parts.append(rng.choice(FORMATS))
        else:
            parts.append(make_name(rng))
    s = " ".join(parts)
    if rng.random() < 0.5:
        s = "(" + ",".join(rng.choice(FORMATS) for _ in range(rng.randint(1, 5))) + ") " + s
    return s + ("\n" if rng.random() < 0.6 else "")


def rdata_section(m, size):
    rng = m.rng
    out = bytearray()
    text_lo = m.base + m.text_rva
    while len(out) < size:
        a = rng.random()
        if a < 0.4:
            for _ in range(rng.randint(4, 40)):
                out += c_string(rng).encode() + b"\0"
            out += b"\0" * (-len(out) % 4)
        elif a < 0.55:
            for _ in range(rng.randint(2, 20)):
                w = "\\".join(make_name(rng) for _ in range(rng.randint(1, 4)))
                out += w.encode("utf-16-le") + b"\0\0"
            out += b"\0" * (-len(out) % 4)
        elif a < 0.7:
            # Jump table: addresses of the cases of one switch.
            at = text_lo + rng.randrange(0, m.text_size)
            for _ in range(rng.randint(3, 60)):
                m.fixups.append(m.rdata_rva + len(out))
                out += u32(at + rng.choice((0, 0, 0x10, 0x20, 0x30)))
                at += int(rng.expovariate(1 / 40.0))
        elif a < 0.82:
            # A vtable or callback table.
            for _ in range(rng.randint(3, 30)):
                m.fixups.append(m.rdata_rva + len(out))
                out += u32(m.call_target())
        elif a < 0.9:
            # Small lookup table.
            width = rng.choice((1, 2, 4))
            v = rng.randrange(0, 64)
            for _ in range(rng.randint(16, 256)):
                out += (v & ((1 << 8 * width) - 1)).to_bytes(width, "little")
                v += rng.choice((0, 1, 1, 2, 4, rng.randrange(-8, 16)))
            out += b"\0" * (-len(out) % 4)
        elif a < 0.95:
            for _ in range(rng.randint(1, 8)):
                out += struct.pack("<d", rng.choice((0.5, 1.0, 2.0, 10.0, 100.0, 1e-6, 255.0,
                                                     3.141592653589793, rng.random())))
        else:
            out += rng.randbytes(16 * rng.randint(1, 6))  # GUIDs
    del out[size:]
    return out


def data_section(m, size):
    rng = m.rng
    out = bytearray(size)
    at = 0
    while at < size - 8:
        at += int(rng.expovariate(1 / 24.0)) & ~3
        if at >= size - 8:
            break
        if rng.random() < 0.4:
            m.fixups.append(m.data_rva + at)
            out[at:at + 4] = u32(m.call_target() if rng.random() < 0.5 else m.global_addr())
        else:
            out[at:at + 4] = u32(m.imm_small())
        at += 4
    return out


def edata_section(m, rva, names):
    rng = m.rng
    names = sorted(names)
    n = len(names)
    eat = rva + 40
    npt = eat + 4 * n
    ords = npt + 4 * n
    name_at = ords + 2 * n
    out = bytearray(u32(0) * 3 + u32(name_at) + u32(1) + u32(n) + u32(n) +
                    u32(eat) + u32(npt) + u32(ords))
    funcs = sorted(m.call_target() - m.base for _ in range(n))
    for f in funcs:
        out += u32(f)
    dll = (make_name(rng) + ".dll").lower().encode() + b"\0"
    pos = name_at + len(dll)
    for s in names:
        out += u32(pos)
        pos += len(s) + 1
    for i in range(n):
        out += struct.pack("<H", i)
    out += dll
    for s in names:
        out += s.encode() + b"\0"
    return out


def idata_section(m, rva):
    rng = m.rng
    n_dlls = rng.randint(3, 12)
    per = [m.n_imports // n_dlls] * n_dlls
    per[0] += m.n_imports - sum(per)
    desc = bytearray()
    thunks = bytearray()
    names = bytearray()
    names_rva = rva + 0x400 + 8 * (m.n_imports + n_dlls) + 20
    hint_name = []
    for d in range(n_dlls):
        entries = []
        for _ in range(per[d]):
            s = make_name(rng)
            entries.append(names_rva + len(names))
            names += struct.pack("<H", rng.randrange(0, 1500)) + s.encode() + b"\0"
            names += b"\0" * (len(names) % 2)
        hint_name.append(entries)
    dll_names = []
    for d in range(n_dlls):
        dll_names.append(names_rva + len(names))
        names += (make_name(rng) + ".dll").encode() + b"\0"
    iat = rva + 0x400
    ilt = iat + 4 * (m.n_imports + n_dlls)
    for d in range(n_dlls):
        desc += (u32(ilt + len(thunks)) + u32(0) + u32(0) + u32(dll_names[d]) +
                 u32(iat + len(thunks)))
        for e in hint_name[d]:
            thunks += u32(e)
        thunks += u32(0)
    desc += bytes(20)
    out = bytearray(desc) + bytes(0x400 - len(desc)) + thunks + thunks + bytes(20) + names
    return out


def rsrc_section(m, size):
    rng = m.rng
    out = bytearray()
    while len(out) < size:
        a = rng.random()
        if a < 0.5:
            # String table block: 16 counted UTF-16 strings.
            for _ in range(16):
                s = c_string(rng).strip() if rng.random() < 0.8 else ""
                out += struct.pack("<H", len(s)) + s.encode("utf-16-le")
        elif a < 0.75:
            # Version information: UTF-16 keys and values in small records.
            for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                        "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"):
                val = make_name(rng) if "Version" not in key else "%d.%d.%d.%d" % (
                    rng.randint(1, 12), rng.randint(0, 9), rng.randint(0, 9999), rng.randint(0, 99))
                body = key.encode("utf-16-le") + b"\0\0"
                body += b"\0" * (len(body) % 4)
                body += val.encode("utf-16-le") + b"\0\0"
                out += struct.pack("<HHH", 6 + len(body), len(val) + 1, 1) + body
                out += b"\0" * (-len(out) % 4)
        else:
            # A small 16-colour icon: header, palette and pixel rows.
            out += struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 4, 0, 640, 0, 0, 16, 0)
            for c in range(16):
                out += bytes((rng.randrange(256), rng.randrange(256), rng.randrange(256), 0))
            row = bytes(rng.choice((0x00, 0x11, 0x77, 0x88, 0xFF, rng.randrange(256)))
                        for _ in range(16))
            for _ in range(32):
                if rng.random() < 0.3:
                    row = bytes(b if rng.random() < 0.8 else rng.randrange(256) for b in row)
                out += row
            out += bytes(128)  # mask
    del out[size:]
    return out


def reloc_section(m):
    out = bytearray()
    fix = sorted(f for f in m.fixups if f >= 0)
    i = 0
    while i < len(fix):
        page = fix[i] & ~0xFFF
        entries = []
        while i < len(fix) and fix[i] & ~0xFFF == page:
            entries.append(0x3000 | (fix[i] & 0xFFF))
            i += 1
        if len(entries) % 2:
            entries.append(0)
        out += u32(page) + u32(8 + 2 * len(entries)) + struct.pack("<%dH" % len(entries), *entries)
    return out


def align(b, n=0x200):
    return bytes(b) + bytes(-len(b) % n)


def headers(m, sections):
    rng = m.rng
    dos = bytearray(b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00\xb8") + bytes(43)
    dos += u32(0x80)
    dos += b"\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
    dos += b"This program cannot be run in DOS mode.\r\r\n$"
    dos += bytes(0x80 - len(dos))
    pe = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, len(sections), rng.getrandbits(32), 0, 0,
                                   0xE0, 0x2102)
    opt = struct.pack("<HBBIIIIII", 0x10B, 2, 38, sections[0][2], 0, 0, m.text_rva + 0x40,
                      m.text_rva, m.rdata_rva)
    opt += struct.pack("<IIIHHHHHHIIIIHHIIIIII", m.base, 0x1000, 0x200, 4, 0, 1, 0, 4, 0, 0,
                       sections[-1][1] + sections[-1][2], 0x400, rng.getrandbits(20), 3, 0x140,
                       0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    opt += bytes(0xE0 - len(opt))
    sec = bytearray()
    raw = 0x400
    for name, rva, size in sections:
        sec += name.ljust(8, b"\0") + struct.pack("<IIIIIIHHI", size, rva, (size + 0x1FF) & ~0x1FF,
                                                  raw, 0, 0, 0, 0, 0x60000020 if name == b".text"
                                                  else 0x40000040)
        raw += (size + 0x1FF) & ~0x1FF
    return align(dos + pe + opt + sec, 0x400)


def module_bytes(rng, size):
    m = Module(rng, size)
    text = text_section(m, m.text_size)
    rdata = rdata_section(m, m.data_rva - m.rdata_rva - rng.randrange(0, 0x1000))
    data = data_section(m, rng.randrange(0x1000, 0x6000))
    idata = idata_section(m, m.idata_rva)
    edata_rva = (m.idata_rva + len(idata) + 0xFFF) & ~0xFFF
    n_exports = max(8, int(size * rng.uniform(0.002, 0.006) / 30))
    edata = edata_section(m, edata_rva, [make_name(rng) for _ in range(n_exports)])
    rsrc_rva = (edata_rva + len(edata) + 0xFFF) & ~0xFFF
    rsrc = rsrc_section(m, int(size * rng.uniform(0.02, 0.08)))
    unwind_rva = (rsrc_rva + len(rsrc) + 0xFFF) & ~0xFFF
    unwind = unwind_section(m, unwind_rva) if rng.random() < 0.6 else b""
    reloc_rva = (unwind_rva + len(unwind) + 0xFFF) & ~0xFFF
    reloc = reloc_section(m)
    sections = [(b".text", m.text_rva, len(text)), (b".rdata", m.rdata_rva, len(rdata)),
                (b".data", m.data_rva, len(data)), (b".idata", m.idata_rva, len(idata)),
                (b".edata", edata_rva, len(edata)), (b".rsrc", rsrc_rva, len(rsrc)),
                (b".eh_fram", unwind_rva, len(unwind)), (b".reloc", reloc_rva, len(reloc))]
    body = (text, rdata, data, idata, edata, rsrc, unwind, reloc)
    if not unwind:
        del sections[6]
    return b"".join([headers(m, sections)] + [align(s) for s in body if s])


def binary_pool(seed, size):
    """size bytes of whole modules of 0.4 to 1.6 MB, the last one sized to
    end about where the bytes do (a file of module size is one module; a
    file under 16 KiB is the start of one)."""
    rng = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        left = size - total
        n = rng.randrange(400 << 10, 1600 << 10)
        if left < n + (400 << 10):
            n = left
        p = module_bytes(rng, max(n, 16 << 10))
        parts.append(p)
        total += len(p)
    return b"".join(parts)[:size]
