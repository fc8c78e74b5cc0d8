#!/usr/bin/env python3
"""test --require-signed and info verify the Authenticode signatures of a
setup file and of its PE entries, each row beside osslsigncode verify.

    test_authenticode.py --kzsetup KZSETUP --work DIR [--launcher EXE]

The files are signed by osslsigncode with certificates made by openssl for
the test (tests/python/certificates.py): the PE entries before packing, the
setup file after. Every row runs kzsetup test -q --require-signed --trust
ROOTS and osslsigncode verify -CAfile ROOTS on the setup file and on every
PE entry extracted from it, and holds both to the verdict the row expects.
Without --launcher the launcher is a crafted PE32 image.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import certificates  # noqa: E402
import setup_files as sf  # noqa: E402
import setup_format as layout  # noqa: E402
import test_kzsetup as kt  # noqa: E402
from checks import FAILURES, check  # noqa: E402

def pe32_plus_dll(overlay=b""):
    """A minimal PE32+ DLL for x86-64: a 240-byte optional header with 16
    data directories, one section of raw data at 0x200."""
    b = bytearray(0x400)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 60, 64)
    struct.pack_into("<IHHIIIHH", b, 64, 0x4550, 0x8664, 1, 0, 0, 0, 240, 0x2022)
    opt = 64 + 24
    struct.pack_into("<H", b, opt, 0x20B)
    struct.pack_into("<Q", b, opt + 24, 0x180000000)       # ImageBase
    struct.pack_into("<II", b, opt + 32, 0x1000, 0x200)    # section and file alignment
    struct.pack_into("<HH", b, opt + 40, 6, 0)
    struct.pack_into("<HH", b, opt + 48, 6, 0)
    struct.pack_into("<II", b, opt + 56, 0x2000, 0x200)    # SizeOfImage, SizeOfHeaders
    struct.pack_into("<H", b, opt + 68, 2)
    struct.pack_into("<I", b, opt + 108, 16)               # NumberOfRvaAndSizes
    sh = opt + 240
    b[sh:sh + 8] = b".data\0\0\0"
    struct.pack_into("<IIII", b, sh + 8, 0x200, 0x1000, 0x200, 0x200)
    struct.pack_into("<I", b, sh + 36, 0x40000040)
    b[0x200:0x400] = bytes((7 * i) & 0xFF for i in range(0x200))
    return bytes(b) + overlay


def make_tree(root, pe_contents):
    for name, content in pe_contents.items():
        kt.write(os.path.join(root, name), content)
    kt.write(os.path.join(root, "readme.txt"), b"read me\n" * 50)


def osslsigncode(args):
    p = subprocess.run(["osslsigncode"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def sign(key, cert, path, out, extra=()):
    if os.path.exists(out):
        os.unlink(out)
    rc, text = osslsigncode(["sign", "-certs", cert, "-key", key, "-n", "Test setup"] + list(extra) +
                            ["-in", path, "-out", out])
    assert rc == 0, text
    return out


def security_entry(data):
    """(offset in the file of the security entry, table offset, table size)."""
    lfanew = struct.unpack_from("<I", data, 60)[0]
    magic = struct.unpack_from("<H", data, lfanew + 24)[0]
    at = lfanew + 24 + (144 if magic == 0x20B else 128)
    return (at,) + struct.unpack_from("<II", data, at)


class Verdicts:
    """kzsetup's and osslsigncode's verdicts on a setup file."""

    def __init__(self, tool, work, roots):
        self.tool, self.work, self.roots = tool, work, roots

    def kzsetup(self, path, trust):
        args = ["test", "-q", "--require-signed"] + (["--trust", self.roots] if trust else []) + [path]
        rc, out, err = self.tool.run(args)
        return rc, out, err

    def osslsigncode(self, path):
        """True when osslsigncode verifies the setup file and every PE
        entry that kzsetup extract writes; (verdict, what failed)."""
        rc, text = osslsigncode(["verify", "-CAfile", self.roots, "-in", path])
        if rc != 0:
            return False, "the setup file: " + text.strip().splitlines()[-1:][0] if text.strip() else ""
        out = os.path.join(self.work, "extracted")
        shutil.rmtree(out, ignore_errors=True)
        rc, _, err = self.tool.run(["extract", "-q", path, "-d", out])
        if rc != 0:
            return False, "extract: " + err
        for name, content in kt.tree_files(out).items():
            if not content.startswith(b"MZ"):
                continue
            rc, text = osslsigncode(["verify", "-CAfile", self.roots, "-in", os.path.join(out, name)])
            if rc != 0:
                return False, name
        return True, ""

    def row(self, description, path, passes, reason=None, osslsigncode_passes=None, trust=False):
        """kzsetup passes or fails path as the row says, naming reason in
        its stderr when it fails (or one of the reasons given), with --trust or (what a digest or a table
        needs) without; osslsigncode, always given the roots, comes to the
        same verdict unless the row says otherwise (osslsigncode_passes)."""
        rc, out, err = self.kzsetup(path, trust)
        if passes:
            check(rc == 0 and err == "", "%s: kzsetup fails it: %d %r" % (description, rc, err))
        else:
            reasons = (reason,) if isinstance(reason, str) else reason or ("",)
            check(rc == 1 and any(r in err for r in reasons),
                  "%s: kzsetup exit %d, wanted 1 naming %r: %r" % (description, rc, reason, err))
        wanted = passes if osslsigncode_passes is None else osslsigncode_passes
        verdict, failed = self.osslsigncode(path)
        check(verdict == wanted, "%s: osslsigncode verify %s it (%s)"
              % (description, "passes" if verdict else "fails", failed))
        return rc, out, err


def der_element(data, at):
    """(tag, start of the content, end) of the DER element at at."""
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        size = length & 0x7F
        length = int.from_bytes(data[at:at + size], "big")
        at += size
    return tag, at, at + length


def der_children(content):
    """The elements of a constructed element's content, whole."""
    children, at = [], 0
    while at < len(content):
        _, _, end = der_element(content, at)
        children.append(content[at:end])
        at = end
    return children


def der(tag, content):
    n = len(content)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + content


def der_content(element):
    _, start, end = der_element(element, 0)
    return element[start:end]


def signature_parts(data):
    """The first signature of a signed PE image, taken apart: (contentType,
    SignedData's elements, its one SignerInfo's elements)."""
    _, offset, size = security_entry(data)
    table = data[offset:offset + size]
    _, _, end = der_element(table, 8)
    top = der_children(der_content(table[8:end]))        # contentType, [0]
    signed_data = der_children(der_content(der_content(top[1])))
    signer_info = der_children(der_content(der_content(signed_data[-1])))
    return top[0], signed_data, signer_info


def assembled(content_type, signed_data, signer_info):
    """The signature's DER, of parts as signature_parts gives them."""
    signed_data = signed_data[:-1] + [der(0x31, der(0x30, b"".join(signer_info)))]
    return der(0x30, content_type + der(0xA0, der(0x30, b"".join(signed_data))))


def with_signature(data, content_type, signed_data, signer_info):
    """data with its certificate table made anew of these parts."""
    return with_p7(data, assembled(content_type, signed_data, signer_info))


def nested_deeper(data, levels):
    """data with its signature nested in a copy of itself, levels times
    over: each copy holds the one before as its nested signature."""
    content_type, signed_data, signer_info = signature_parts(data)
    p7 = assembled(content_type, signed_data, signer_info)
    nested_oid = der(0x06, bytes.fromhex("2b060104018237020401"))
    for _ in range(levels):
        attribute = der(0xA1, der(0x30, nested_oid + der(0x31, p7)))
        p7 = assembled(content_type, signed_data, signer_info + [attribute])
    return with_p7(data, p7)


def with_p7(data, p7):
    """data with a certificate table of one entry holding p7."""
    at, offset, _ = security_entry(data)
    padded = (8 + len(p7) + 7) // 8 * 8
    table = struct.pack("<IHH", padded, 0x200, 2) + p7 + bytes(padded - 8 - len(p7))
    b = bytearray(data[:offset] + table)
    struct.pack_into("<II", b, at, offset, len(table))
    return bytes(b)


def with_countersignature(data, work, tsa_key, tsa_cert, stamped=None):
    """data, a signed PE image, with a PKCS #9 countersignature (what an
    Authenticode timestamp server of the older kind adds) made by openssl
    cms over stamped, by default the signature's encryptedDigest; the TSA's
    certificate joins the signature's."""
    content_type, signed_data, signer_info = signature_parts(data)
    encrypted_digest = der_content(next(e for e in signer_info if e[0] == 0x04))
    content = os.path.join(work, "stamped.bin")
    kt.write(content, encrypted_digest if stamped is None else stamped)
    cms = os.path.join(work, "countersignature.der")
    subprocess.run(["openssl", "cms", "-sign", "-binary", "-in", content, "-signer", tsa_cert, "-inkey",
                    tsa_key, "-md", "sha256", "-nosmimecap", "-outform", "DER", "-out", cms], check=True)
    counter = der_children(der_content(der_content(der_children(der_content(kt.read(cms)))[1])))
    counter_signer = der_content(counter[-1])
    tsa_der = der_content(next(e for e in counter if e[0] == 0xA0))
    countersignature_oid = der(0x06, bytes.fromhex("2a864886f70d010906"))
    signer_info.append(der(0xA1, der(0x30, countersignature_oid + der(0x31, counter_signer))))
    signed_data = [der(0xA0, der_content(e) + tsa_der) if e[0] == 0xA0 else e for e in signed_data]
    return with_signature(data, content_type, signed_data, signer_info)


def changed(data, at):
    b = bytearray(data)
    b[at] ^= 0x01
    return bytes(b)


def flipped(data, at, path):
    kt.write(path, changed(data, at))
    return path


def tampered_offsets(data, image_end, table_offset, table_size):
    """Offsets across the signed range: the headers around the fields left
    out, each section's first and last byte, the package, the padding before
    the table, and the signature itself; spread evenly besides."""
    lfanew = struct.unpack_from("<I", data, 60)[0]
    count = struct.unpack_from("<H", data, lfanew + 6)[0]
    optional_size = struct.unpack_from("<H", data, lfanew + 20)[0]
    checksum = lfanew + 24 + 64
    security, _, _ = security_entry(data)
    offsets = {0, 1, 60, lfanew, lfanew + 6, lfanew + 8, checksum - 1, checksum + 4, security - 1,
               security + 8, lfanew + 24 + optional_size}
    for i in range(count):
        size, pointer = struct.unpack_from("<II", data, lfanew + 24 + optional_size + 40 * i + 16)
        if size:
            offsets |= {pointer, pointer + size // 2, pointer + size - 1}
    offsets |= {image_end, image_end + 4, image_end + 16, table_offset - 1}
    offsets |= {table_offset + 8 + table_size // 3, table_offset + table_size - 300}
    step = table_offset // 16
    offsets |= {step * k + 3 for k in range(1, 16)}
    excluded = set(range(checksum, checksum + 4)) | set(range(security, security + 8))
    return sorted(o for o in offsets if o not in excluded and 0 <= o < table_offset + table_size)


def main():
    _, tool, work, launcher = kt.tool_setup()
    run_rows(tool, work, launcher)
    if FAILURES:
        print("%d check(s) failed in the authenticode rows" % len(FAILURES), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("kzsetup authenticode: every case holds")
    return 0


def run_rows(tool, work, launcher):
    signer = os.path.join(work, "signer")
    stranger = os.path.join(work, "stranger")
    tsa = os.path.join(work, "tsa")
    for d in (signer, stranger, tsa):
        os.makedirs(d)
    key, cert = certificates.make_certificate(signer, "kzsetup test signer")
    other_key, other_cert = certificates.make_certificate(stranger, "somebody else")
    tsa_key = os.path.join(tsa, "key.pem")
    tsa_cert = os.path.join(tsa, "cert.pem")
    # Valid for longer than the signer's certificate (2 days), so that it
    # can stamp a time after the signer's end.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=kzsetup test timestamps", "-addext",
                    "extendedKeyUsage=critical,timeStamping", "-keyout", tsa_key, "-out", tsa_cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    both = os.path.join(work, "both.pem")
    kt.write(both, kt.read(cert) + kt.read(other_cert))
    with_tsa_root = os.path.join(work, "with-tsa.pem")
    kt.write(with_tsa_root, kt.read(cert) + kt.read(tsa_cert))
    verdicts = Verdicts(tool, work, cert)
    verdicts_with_tsa = Verdicts(tool, work, with_tsa_root)

    unsigned_entries = {
        "KZInstaller.dll": sf.installer_module(b"module " * 300),
        "bin/helper.dll": sf.installer_module(b"helper " * 200, export=b"Helper"),
        "bin/helper64.dll": pe32_plus_dll(b"sixty-four " * 50),
    }

    def setup_of(name, entry_signer=(key, cert), file_signer=(key, cert), skip=(), extra=(),
                 entries=unsigned_entries):
        """A setup file of entries whose PE entries (but those in skip) and
        whose setup file are signed, or left unsigned where the signer is
        None."""
        tree = os.path.join(work, "tree-" + name)
        shutil.rmtree(tree, ignore_errors=True)
        contents = {}
        for entry, content in entries.items():
            path = os.path.join(work, "plain-" + os.path.basename(entry))
            kt.write(path, content)
            if entry_signer is not None and entry not in skip:
                contents[entry] = kt.read(sign(entry_signer[0], entry_signer[1], path, path + ".signed"))
            else:
                contents[entry] = content
        make_tree(tree, contents)
        packed = os.path.join(work, name + ".plain.exe")
        rc, _, err = tool.run(["pack", "-q", "--launcher", launcher, "-o", packed, "-C", tree, "."])
        assert rc == 0, err
        out = os.path.join(work, name + ".exe")
        if file_signer is None:
            shutil.copyfile(packed, out)
        else:
            sign(file_signer[0], file_signer[1], packed, out, extra)
        return out

    # The rows that change bytes start from a file without the PE32+ entry,
    # which a tool that reads PE32 images alone would fail for that reason.
    good = setup_of("good", entries={n: c for n, c in unsigned_entries.items() if n != "bin/helper64.dll"})
    data = kt.read(good)
    s = layout.read_setup_file(data)
    table_offset, table_size = s["certificate"]
    image_end = s["package_offset"]

    # Signed throughout: it passes, and so does it with CheckSum changed,
    # which the digest leaves out.
    rc, out, err = verdicts.row("signed throughout", good, True, trust=True)
    check("chain verified to the --trust roots" in out and out.count("note: ") == 3,
          "signed throughout: a note per signature, chains verified: %r" % out)
    full = setup_of("full")
    rc, out, err = verdicts.row("signed throughout, with a PE32+ entry", full, True, trust=True)
    check('entry 3 "bin/helper64.dll": signature 1 (sha256, signed by CN=kzsetup test signer): verified'
          in out, "the PE32+ entry's signature verified: %r" % out)
    lfanew = struct.unpack_from("<I", data, 60)[0]
    checksum_changed = os.path.join(work, "checksum.exe")
    b = bytearray(data)
    struct.pack_into("<I", b, lfanew + 24 + 64, 0x12345678)
    kt.write(checksum_changed, bytes(b))
    verdicts.row("CheckSum changed", checksum_changed, True)

    # One byte changed anywhere in the signed range fails, naming the
    # setup file and the signature: in the image by its digest alone, in the
    # signature itself (its certificate) also by the chain.
    offsets = tampered_offsets(data, image_end, table_offset, table_size)
    size_of_headers = struct.unpack_from("<I", data, lfanew + 24 + 60)[0]
    tampered = os.path.join(work, "tampered.exe")
    for at in offsets:
        flipped(data, at, tampered)
        # Past the headers a change is one of the digest, but for the
        # package's magic; in the headers it may also move what the digest
        # covers, or the package, or make no PE image.
        if size_of_headers <= at < table_offset and not image_end <= at < image_end + 4:
            reasons = ("kzsetup: %s: the setup file: signature 1 (sha256, signed by CN=kzsetup test "
                       "signer): the image's sha256 digest is " % tampered,)
        else:
            reasons = ("kzsetup: %s: the setup file" % tampered, "kzsetup: %s: no package" % tampered)
        verdicts.row("byte %d changed (table at %d)" % (at, table_offset), tampered, False, reasons,
                     trust=at >= table_offset)

    # The signer's own checks, each by the byte that breaks it: the
    # signature value (the end of the DER), and the messageDigest attribute.
    p7 = data[table_offset + 8:]
    der_length = 4 + struct.unpack(">H", p7[2:4])[0]
    message_digest = p7.find(bytes.fromhex("06092a864886f70d010904")) + 15
    for description, at, reason in [
            ("the signature value", table_offset + 8 + der_length - 1,
             "the signature over its authenticated attributes does not verify with the signer's key"),
            ("the messageDigest attribute", table_offset + 8 + message_digest + 5,
             "its messageDigest attribute does not match the signed content")]:
        verdicts.row("a byte of %s changed" % description, flipped(data, at, tampered), False,
                     "the setup file: signature 1 (sha256, signed by CN=kzsetup test signer): " + reason)

    # Signed by a key that --trust does not hold: the setup file, or one
    # entry. Without --trust the chain is not checked, and says so.
    by_stranger = setup_of("stranger", file_signer=(other_key, other_cert))
    verdicts.row("the setup file signed by another key", by_stranger, False,
                 'the setup file: signature 1 (sha256, signed by CN=somebody else): its certificate '
                 'chain does not lead to a --trust root', trust=True)
    rc, out, err = verdicts.kzsetup(by_stranger, False)
    check(rc == 0 and "the setup file: signature 1 (sha256, signed by CN=somebody else): verified, its "
          "certificate chain not checked (no --trust)" in out,
          "without --trust: the chain is not checked, and the note says so: %d %r %r" % (rc, out, err))
    entry_by_stranger = setup_of("entry-stranger", entry_signer=(other_key, other_cert))
    verdicts.row("the PE entries signed by another key", entry_by_stranger, False,
                 'entry 1 "KZInstaller.dll": signature 1', trust=True)

    # An unsigned PE entry in a signed setup file.
    unsigned_entry = setup_of("unsigned-entry", skip=("bin/helper64.dll",))
    verdicts.row("an unsigned PE entry", unsigned_entry, False,
                 'entry 3 "bin/helper64.dll": a PE image without a certificate table (not signed)')

    # Signatures nested in nested ones: followed 16 deep, and no deeper.
    deep = os.path.join(work, "deep.exe")
    deepest = "the setup file: signature 16 (nested in signature 15) (sha256, signed by CN=kzsetup test signer): "
    for levels, rc_wanted, said in [(15, 0, deepest + "verified"),
                                    (16, 1, deepest + "holds signatures nested more than 16 deep")]:
        kt.write(deep, nested_deeper(data, levels))
        rc, out, err = verdicts.kzsetup(deep, False)
        check(rc == rc_wanted and said in out + err, "%d levels nested: %d %r %r" % (levels, rc, out[-200:], err))

    # Other digest algorithms, nested signatures and a timestamp.
    sha1 = setup_of("sha1", extra=("-h", "sha1"))
    rc, out, err = verdicts.row("signed with SHA-1", sha1, True, trust=True)
    check("the setup file: signature 1 (sha1, " in out, "SHA-1: the note names the digest: %r" % out)
    nested = os.path.join(work, "nested.exe")
    sign(key, cert, sha1, nested, ("-nest", "-h", "sha512"))
    nested_both = Verdicts(tool, work, both)
    nested_both.row("a nested SHA-512 signature, both trusted", nested, True, trust=True)
    nested_stranger = os.path.join(work, "nested-stranger.exe")
    sign(other_key, other_cert, sha1, nested_stranger, ("-nest",))
    # osslsigncode passes a file when one of its signatures verifies;
    # kzsetup wants every one.
    verdicts.row("a nested signature by another key", nested_stranger, False,
                 "signature 2 (nested in signature 1) (sha256, signed by CN=somebody else): its "
                 "certificate chain does not lead", osslsigncode_passes=True, trust=True)
    nested_tampered = flipped(kt.read(nested), layout.read_setup_file(kt.read(nested))["package_offset"] + 20,
                              os.path.join(work, "nested-tampered.exe"))
    rc, _, err = verdicts.kzsetup(nested_tampered, False)
    check(rc == 1 and "signature 1 (sha1" in err and "signature 2 (nested in signature 1) (sha512" in err
          and err.count("digest is ") == 2,
          "a changed byte fails both digests, SHA-1 and SHA-512: %r" % err)
    timestamped = setup_of("timestamped", extra=("-TSA-certs", tsa_cert, "-TSA-key", tsa_key))
    rc, out, err = verdicts.kzsetup(timestamped, False)
    check(rc == 0 and "timestamped " in out and " UTC by CN=kzsetup test timestamps" in out,
          "a timestamped signature is reported with its time and signer: %d %r %r" % (rc, out, err))
    # The timestamp of another signature (a SHA-1 one of the same file) does
    # not stamp this one.
    other = os.path.join(work, "timestamped-sha1.exe")
    sign(key, cert, os.path.join(work, "timestamped.plain.exe"), other,
         ("-h", "sha1", "-TSA-certs", tsa_cert, "-TSA-key", tsa_key))
    own = kt.read(timestamped)
    content_type, signed_data, signer_info = signature_parts(own)
    foreign = next(e for e in signature_parts(kt.read(other))[2] if e[0] == 0xA1)
    swapped = os.path.join(work, "bad-timestamp.exe")
    # The token's own signature value ends the signature's DER.
    own_offset = security_entry(own)[1]
    _, _, der_end = der_element(own[own_offset:], 8)
    for description, content, reason in [
            ("of another signature", with_signature(own, content_type, signed_data,
                                                    [foreign if e[0] == 0xA1 else e for e in signer_info]),
             "its timestamp is not of this signature (the imprint differs)"),
            ("with a byte of its signature changed", changed(own, own_offset + der_end - 1),
             "its timestamp's signature does not verify")]:
        kt.write(swapped, content)
        rc, out, err = verdicts.kzsetup(swapped, False)
        check(rc == 1 and reason in err, "a timestamp %s: %d %r %r" % (description, rc, out, err))

    # A timestamp of the older kind, a PKCS #9 countersignature: reported
    # when it stamps this signature, a problem when it stamps other bytes.
    countersigned = os.path.join(work, "countersigned.exe")
    kt.write(countersigned, with_countersignature(data, work, tsa_key, tsa_cert))
    rc, out, err = verdicts_with_tsa.kzsetup(countersigned, True)
    check(rc == 0 and "the setup file: signature 1 (sha256, signed by CN=kzsetup test signer): verified, "
          "timestamped " in out and " UTC by CN=kzsetup test timestamps, its certificate chain verified"
          in out, "a countersignature is reported with its time and signer: %d %r %r" % (rc, out, err))
    # The countersignature's own signature value ends the signature's DER.
    stamped = with_countersignature(data, work, tsa_key, tsa_cert)
    _, _, der_end = der_element(stamped[table_offset:], 8)
    for description, content, reason in [
            ("of other bytes", with_countersignature(data, work, tsa_key, tsa_cert, stamped=b"other bytes"),
             "its countersignature is not of this signature (the digest differs)"),
            ("with a byte of its signature changed", changed(stamped, table_offset + der_end - 1),
             "its countersignature does not verify with the countersigner's key")]:
        kt.write(countersigned, content)
        rc, out, err = verdicts.kzsetup(countersigned, False)
        check(rc == 1 and reason in err, "a countersignature %s: %d %r" % (description, rc, err))

    # A timestamp after the certificate's end, by a TSA that --trust holds:
    # the chain is verified at the timestamp's time and fails (osslsigncode
    # verify passes it). By a TSA that --trust does not hold, the time is
    # not used (anyone can stamp any time) and the chain is verified now.
    late = setup_of("late", extra=("-TSA-certs", tsa_cert, "-TSA-key", tsa_key, "-TSA-time",
                                   str(int(time.time()) + 10 * 86400)))
    rc, out, err = verdicts_with_tsa.kzsetup(late, True)
    check(rc == 1 and "the setup file: signature 1 (sha256, signed by CN=kzsetup test signer): its "
          "certificate chain does not lead to a --trust root: certificate has expired" in err,
          "a trusted timestamp after the certificate's end: %d %r" % (rc, err))
    rc, out, err = verdicts.kzsetup(late, True)
    check(rc == 0 and " UTC by CN=kzsetup test timestamps (not used: its certificate chain does not lead to a "
          "--trust root: self-signed certificate), its certificate chain verified to the --trust roots" in out,
          "an untrusted timestamp's time is not used: %d %r %r" % (rc, out, err))

    # Bogus security directories, each named.
    at, _, _ = security_entry(data)
    lfanew_sections = struct.unpack_from("<H", data, lfanew + 6)[0]
    last_section = lfanew + 248 + 40 * (lfanew_sections - 1)
    last_size, last_pointer = struct.unpack_from("<II", data, last_section + 16)

    def directory(offset, size):
        b = bytearray(data)
        struct.pack_into("<II", b, at, offset, size)
        return bytes(b)

    def certificate_header(length=None, revision=0x200, kind=2):
        b = bytearray(data)
        length = table_size if length is None else length
        struct.pack_into("<IHH", b, table_offset, length, revision, kind)
        return bytes(b)

    bogus = [
        ("100 bytes past the end", directory(table_offset + 100, table_size),
         "reaches 100 bytes past the end of the file"),
        ("at 0xFFFFFFF0", directory(0xFFFFFFF0, table_size), "ends past 4 GiB"),
        ("larger than the file holds", directory(table_offset, table_size + 8),
         "reaches 8 bytes past the end of the file"),
        ("into the headers", directory(0x100, len(data) - 0x100),
         "starts inside the headers"),
        ("over the last section", directory(last_pointer, len(data) - last_pointer),
         "overlaps the sections' raw data"),
        ("misaligned", directory(table_offset + 4, table_size - 4), "multiple of 8"),
        ("not the last thing in the file", data + b"\0" * 16, "is followed by 16 bytes"),
        ("dwLength 0", certificate_header(length=0), "dwLength"),
        ("dwLength past the table", certificate_header(length=table_size + 8), "dwLength"),
        ("wRevision 0x0100", certificate_header(revision=0x100), "wRevision"),
        ("wCertificateType 1 (X.509)", certificate_header(kind=1), "wCertificateType"),
    ]
    bogus_path = os.path.join(work, "bogus.exe")
    for description, content, reason in bogus:
        kt.write(bogus_path, content)
        verdicts.row("security directory " + description, bogus_path, False,
                     "kzsetup: %s: the setup file: " % bogus_path)
        rc, _, err = verdicts.kzsetup(bogus_path, False)
        check(reason in err, "security directory %s: the reason %r in %r" % (description, reason, err))

    # The findings in --json: the setup file's signature, and each PE
    # entry's on the entry (the byte changed lies in the launcher's last
    # section, so the entries stay as they were).
    flipped(data, image_end - 1, tampered)
    rc, out, err = tool.run(["test", "--json", "--require-signed", "--trust", cert, tampered])
    doc = json.loads(out)
    setup = doc.get("signature") or {}
    check(rc == 1 and setup.get("verdict") == "bad" and setup["signatures"][0]["chain"] == "verified" and
          setup["signatures"][0]["digest_algorithm"] == "sha256" and
          any("digest is" in p for p in setup["signatures"][0]["problems"]) and
          all(p in doc["problems"] for p in ["the setup file: " + q for q in setup["problems"]]),
          "--json: the setup file's bad digest: %r" % setup)
    entry_verdicts = {e["name"]: (e.get("signature") or {}).get("verdict") for e in doc["entries"]}
    check(entry_verdicts == {"KZInstaller.dll": "verified", "bin/helper.dll": "verified", "readme.txt": None},
          "--json: the PE entries' signatures on the entries: %r" % entry_verdicts)
    rc, out, err = tool.run(["info", "--json", full])
    doc = json.loads(out)
    verdicts_told = [doc["signature"]["verdict"]] + [e["signature"]["verdict"] for e in doc["entry_signatures"]]
    check(rc == 0 and verdicts_told == ["verified"] * 4 and
          [e["name"] for e in doc["entry_signatures"]] == ["KZInstaller.dll", "bin/helper.dll", "bin/helper64.dll"]
          and all(x["chain"] == "not checked" for e in doc["entry_signatures"] for x in e["signature"]["signatures"]),
          "info --json: the verdicts without --trust: %r %r" % (doc.get("signature"), doc.get("entry_signatures")))
    rc, out, err = tool.run(["info", full])
    check(rc == 0 and out.count("signature:  ") == 4 and
          "signature:           the setup file: signature 1 (sha256, signed by CN=kzsetup test signer): "
          "verified" in out, "info: a line per signed image: %r" % out)

    # A --trust file that cannot be read, or holds no certificate.
    kt.write(os.path.join(work, "empty.pem"), b"no certificates here\n")
    for trust, reason in [("absent.pem", "No such file"), ("empty.pem", "holds no PEM certificate")]:
        rc, _, err = tool.run(["test", "--require-signed", "--trust", trust, good])
        check(rc == 1 and err.startswith("kzsetup: %s: " % trust) and reason in err,
              "--trust %s: %d %r" % (trust, rc, err))


if __name__ == "__main__":
    sys.exit(main())
