"""core_symbols.py on small core-like archives compiled here: OS and C
library calls are caught and named with their object, the platform seam,
zlib, the builtins and the compiler's support routines pass.

Environment: KZ_CXX, KZ_AR, KZ_NM (the toolchain), KZ_TARGET (native or
win32).
"""

import os
import subprocess
import sys
import tempfile
import unittest

import core_symbols

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = os.environ.get("KZ_TARGET", "native")

SEAM = """
#include <cstddef>
#include <cstring>
namespace platform { void* AllocateMemory(std::size_t n); }
extern "C" unsigned long crc32(unsigned long, const unsigned char*, unsigned);
extern "C" int inflate(void*, int);
extern "C" int kz_sibling(int);
namespace package {
unsigned long Uses(void* stream, unsigned char* dst, const unsigned char* src, std::size_t n) {
  void* p = platform::AllocateMemory(n);
  std::memcpy(dst, src, n);
  std::memset(p, 0, n);
  return crc32(0, dst, static_cast<unsigned>(n)) + inflate(stream, 0) + kz_sibling(3) +
         (std::memcmp(dst, src, n) == 0) + std::strlen(reinterpret_cast<const char*>(src));
}
}  // namespace package
"""

SIBLING = 'extern "C" int kz_sibling(int x) { return x + 1; }\n'

# Code that makes the compiler call its support routines: a frame larger
# than a page, 64-bit divisions and remainders, alloca; built with the stack
# protector on.
SUPPORT = """
#include <cstdint>
namespace package {
void Sink(volatile char*, unsigned);
std::uint64_t Divide(std::uint64_t a, std::uint64_t b) { return a / b; }
std::uint64_t Remainder(std::uint64_t a, std::uint64_t b) { return a % b; }
std::uint64_t Both(std::uint64_t a, std::uint64_t b) { return a / b + a % b; }
std::int64_t SignedDivide(std::int64_t a, std::int64_t b) { return a / b; }
std::int64_t SignedRemainder(std::int64_t a, std::int64_t b) { return a % b; }
void BigFrame(unsigned n) {
  volatile char buffer[20000];
  Sink(buffer, n);
}
void Variable(unsigned n) {
  volatile char* p = static_cast<volatile char*>(__builtin_alloca(n));
  Sink(p, n);
}
}  // namespace package
"""

# Calls that both toolchains' core objects must not make.
COMMON_ROWS = [
    ("printf from package code",
     '#include <cstdio>\nnamespace package { void Say(int n) { std::printf("%d\\n", n); } }\n',
     ["printf"]),
    ("malloc from fsutil code",
     '#include <cstdlib>\nnamespace fsutil { void* Get(unsigned n) { return std::malloc(n); } }\n',
     ["malloc"]),
    ("operator new from launcher code",
     'namespace launcher { int* Make() { return new int(3); } }\n',
     ["operator new"]),
]

NATIVE_ROWS = [
    ("open from package code",
     '#include <fcntl.h>\nnamespace package { int Open(const char* p) { return open(p, O_RDONLY); } }\n',
     ["open"]),
] + COMMON_ROWS + [
    ("getenv from package code",
     '#include <cstdlib>\nnamespace package { const char* Home() { return std::getenv("HOME"); } }\n',
     ["getenv"]),
]

WIN32_ROWS = [
    ("CreateFileW from package code",
     '#include <windows.h>\nnamespace package { void* Open(const wchar_t* p) {\n'
     '  return CreateFileW(p, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); } }\n',
     ["CreateFileW"]),
    ("MessageBoxW from launcher code",
     '#include <windows.h>\nnamespace launcher { void Tell() { MessageBoxW(nullptr, L"x", L"y", 0x40); } }\n',
     ["MessageBoxW"]),
] + COMMON_ROWS


class CoreSymbols(unittest.TestCase):
    def build(self, directory, sources):
        objects = []
        for i, text in enumerate(sources):
            source = os.path.join(directory, f"part{i}.cpp")
            with open(source, "w") as f:
                f.write(text)
            obj = os.path.join(directory, f"part{i}.o")
            flags = ["-std=c++17", "-O2", "-fno-exceptions", "-fno-rtti", "-c"]
            flags.append("-fstack-protector-all")
            subprocess.run([os.environ["KZ_CXX"], *flags, source, "-o", obj], check=True)
            objects.append(obj)
        archive = os.path.join(directory, "libfixture.a")
        subprocess.run([os.environ["KZ_AR"], "rcs", archive, *objects], check=True)
        return archive

    def check(self, sources):
        with tempfile.TemporaryDirectory() as d:
            archive = self.build(d, sources)
            result = subprocess.run(
                [sys.executable, os.path.join(HERE, "core_symbols.py"),
                 "--nm", os.environ["KZ_NM"], "--target", TARGET, archive],
                capture_output=True, text=True)
            undefined = subprocess.run([os.environ["KZ_NM"], "-u", archive],
                                       capture_output=True, text=True, check=True).stdout
            return result, archive, undefined

    def test_os_and_runtime_calls_are_reported(self):
        rows = NATIVE_ROWS if TARGET == "native" else WIN32_ROWS
        for description, source, expected in rows:
            with self.subTest(description):
                result, archive, _ = self.check([source])
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = [l for l in result.stdout.splitlines() if ": references " in l]
                for name in expected:
                    hits = [l for l in lines if name in l.split(": references ", 1)[1]]
                    self.assertTrue(hits, f"{name} not reported in:\n{result.stdout}")
                    self.assertTrue(all(l.startswith(f"{archive}(part0.") for l in hits),
                                    f"object not named:\n{result.stdout}")

    def test_seam_zlib_builtins_and_siblings_pass(self):
        result, _, _ = self.check([SEAM, SIBLING])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_compiler_support_routines_pass(self):
        result, _, nm = self.check([SUPPORT])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Every routine on the list must really be called by compiled code,
        # or the list allows more than the compiler needs.
        referenced = {core_symbols.normalise(line.split()[-1], TARGET)
                      for line in nm.splitlines() if line.strip().startswith("U ")}
        for name in sorted(core_symbols.SUPPORT[TARGET]):
            with self.subTest(name):
                self.assertIn(name, referenced)


if __name__ == "__main__":
    unittest.main()
