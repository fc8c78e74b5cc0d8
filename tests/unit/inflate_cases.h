// Streams on which InflateRaw's fast decoder and zlib could disagree, and a
// zlib reference to hold InflateRaw to: shared by the native unit test and
// the Windows table program run under wine.
//
// The reference drives zlib the way InflateRaw's result is defined: one
// inflate call with Z_NO_FLUSH over the whole input and output, success
// when it returns Z_OK or Z_STREAM_END with total_out equal to the output
// size. The crafted cases are streams that a plain libdeflate decodes to
// exactly the output size although zlib refuses them (each names why), the
// same shapes in the form zlib takes, and the ordinary edge cases. Standard
// library, zlib and the tests' support layer only.
#ifndef KZ_TESTS_UNIT_INFLATE_CASES_H
#define KZ_TESTS_UNIT_INFLATE_CASES_H

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/crc.h"
#include "tests/support/raw_deflate.h"

namespace inflate_cases {

using Bytes = std::string;

struct Result {
  bool ok = false;
  Bytes output;  // the output_size bytes, on success
  std::uint32_t crc = 0;
};

inline Result ZlibReference(const Bytes& input, std::uint32_t output_size) {
  Result r;
  Bytes out(output_size, '\0');
  z_stream s{};
  inflateInit2(&s, -15);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = output_size;
  const int status = inflate(&s, Z_NO_FLUSH);
  r.ok = (status == Z_OK || status == Z_STREAM_END) && s.total_out == output_size;
  inflateEnd(&s);
  if (r.ok) {
    r.output = out;
    r.crc = testing_setup::Crc32(out);
  }
  return r;
}

inline Bytes Deflate(const Bytes& content, int level, int strategy, int flush = Z_FINISH) {
  int result = Z_OK;
  return testing_setup::RawDeflate(content, &result, level, 8, strategy, flush);
}

// Deflate's bit order: fields from the lowest bit up, Huffman codes from
// their first (most significant) bit.
class BitWriter {
 public:
  void Bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  void Code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  void AlignToByte() {
    while (used_ != 0) Bit(0);
  }
  void Byte(std::uint8_t b) { bytes_.push_back(static_cast<char>(b)); }
  Bytes Done() {
    AlignToByte();
    return bytes_;
  }

 private:
  void Bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back('\0');
    bytes_.back() = static_cast<char>(static_cast<std::uint8_t>(bytes_.back()) | (b << used_));
    used_ = (used_ + 1) & 7;
  }
  Bytes bytes_;
  int used_ = 0;
};

// Canonical Huffman codes for the given lengths (0: no code).
inline std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int l : lengths) ++count[l];
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t i = 0; i < lengths.size(); ++i)
    if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
  return codes;
}

// A stored block (non-final unless told) holding content; starts on a byte.
inline void StoredBlock(BitWriter& w, const Bytes& content, bool final_block) {
  w.Bits(final_block ? 1 : 0, 1);
  w.Bits(0, 2);
  w.AlignToByte();
  const auto n = static_cast<std::uint16_t>(content.size());
  w.Byte(static_cast<std::uint8_t>(n & 0xFF));
  w.Byte(static_cast<std::uint8_t>(n >> 8));
  w.Byte(static_cast<std::uint8_t>(~n & 0xFF));
  w.Byte(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
  for (char c : content) w.Byte(static_cast<std::uint8_t>(c));
}

// One symbol of a Huffman block: a literal or end-of-block (distance < 0),
// or a match of length 3..10 (symbols 257..264, no extra bits) at a
// distance symbol whose extra bits are given.
struct Symbol {
  int litlen;
  int dist_symbol = -1;
  std::uint32_t dist_extra = 0;
  int dist_extra_bits = 0;
  bool dist_code_one = false;  // write the one-bit codeword '1' for the distance
};

struct DynamicHeader {
  std::vector<int> litlen_lengths;  // at least 257 entries
  std::vector<int> dist_lengths;    // at least 1 entry
  // When set, the last length is written as a repeat of zeros (precode
  // symbol 17, 3 times) and so runs past the end of the list.
  bool repeat_past_end = false;
  bool litlen_code_one = false;  // write the one-bit codeword '1' for every litlen symbol
};

// A final dynamic Huffman block. Code lengths are sent with a complete
// precode: lengths 0..15 in five bits, repeat symbols 16, 17, 18 in 2, 3, 3.
inline void DynamicBlock(BitWriter& w, const DynamicHeader& h, const std::vector<Symbol>& symbols) {
  std::vector<int> precode(19, 5);
  precode[16] = 2;
  precode[17] = 3;
  precode[18] = 3;
  const std::vector<std::uint32_t> pre_codes = CanonicalCodes(precode);
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

  w.Bits(1, 1);
  w.Bits(2, 2);
  w.Bits(static_cast<std::uint32_t>(h.litlen_lengths.size() - 257), 5);
  w.Bits(static_cast<std::uint32_t>(h.dist_lengths.size() - 1), 5);
  w.Bits(19 - 4, 4);
  for (int sym : kOrder) w.Bits(static_cast<std::uint32_t>(precode[sym]), 3);

  std::vector<int> all = h.litlen_lengths;
  all.insert(all.end(), h.dist_lengths.begin(), h.dist_lengths.end());
  const std::size_t explicit_count = h.repeat_past_end ? all.size() - 1 : all.size();
  for (std::size_t i = 0; i < explicit_count; ++i) w.Code(pre_codes[all[i]], precode[all[i]]);
  if (h.repeat_past_end) {
    w.Code(pre_codes[17], precode[17]);
    w.Bits(0, 3);  // 3 zeros where 1 was left
  }

  const std::vector<std::uint32_t> lit_codes = CanonicalCodes(h.litlen_lengths);
  const std::vector<std::uint32_t> dist_codes = CanonicalCodes(h.dist_lengths);
  for (const Symbol& s : symbols) {
    if (h.litlen_code_one)
      w.Code(1, 1);
    else
      w.Code(lit_codes[s.litlen], h.litlen_lengths[s.litlen]);
    if (s.dist_symbol < 0 && !s.dist_code_one) continue;
    if (s.dist_code_one) {
      w.Code(1, 1);
    } else {
      const int len = h.dist_lengths[s.dist_symbol];
      w.Code(dist_codes[s.dist_symbol], len == 0 ? 1 : len);  // an empty code: one bit all the same
    }
    w.Bits(s.dist_extra, s.dist_extra_bits);
  }
}

// A final static Huffman block of the given symbols (fixed codes); a
// length symbol is followed by its distance.
inline void StaticBlock(BitWriter& w, const std::vector<Symbol>& symbols) {
  std::vector<int> lit(288, 8);
  for (int i = 144; i < 256; ++i) lit[i] = 9;
  for (int i = 256; i < 280; ++i) lit[i] = 7;
  const std::vector<std::uint32_t> lit_codes = CanonicalCodes(lit);
  w.Bits(1, 1);
  w.Bits(1, 2);
  for (const Symbol& s : symbols) {
    w.Code(lit_codes[s.litlen], lit[s.litlen]);
    if (s.dist_symbol < 0) continue;
    w.Code(static_cast<std::uint32_t>(s.dist_symbol), 5);
    w.Bits(s.dist_extra, s.dist_extra_bits);
  }
}

struct Case {
  std::string description;
  Bytes input;
  std::uint32_t output_size;
  bool zlib_ok;      // what the zlib reference must say: the case means what it claims
  bool fast_takes;   // whether the fast decoder must decode it to its end by itself
};

// Literal/length lengths with 'a', 'b', end-of-block and the match symbol
// 257 (length 3) two bits each: a complete code of four.
inline std::vector<int> FourCodes() {
  std::vector<int> l(257 + 1, 0);
  l['a'] = 2;
  l['b'] = 2;
  l[256] = 2;
  l[257] = 2;
  return l;
}

inline Bytes Dynamic(const DynamicHeader& h, const std::vector<Symbol>& symbols, const Bytes& stored_first = "") {
  BitWriter w;
  if (!stored_first.empty()) StoredBlock(w, stored_first, false);
  DynamicBlock(w, h, symbols);
  return w.Done();
}

// "ab", then a match of 3 at distance 2 ("aba"), end: "ababa".
inline std::vector<Symbol> AbMatch(int dist_symbol, bool dist_code_one = false) {
  return {{'a'}, {'b'}, {257, dist_symbol, 0, 0, dist_code_one}, {256}};
}

inline std::vector<Case> CraftedCases() {
  std::vector<Case> cases;
  const DynamicHeader good{FourCodes(), {1, 1}};

  cases.push_back({"dynamic block with complete codes", Dynamic(good, AbMatch(1)), 5, true, true});

  DynamicHeader many_litlen = good;
  many_litlen.litlen_lengths.resize(288, 0);
  cases.push_back({"288 literal/length codes in the header (zlib: at most 286)",
                   Dynamic(many_litlen, AbMatch(1)), 5, false, false});

  DynamicHeader many_dist = good;
  many_dist.dist_lengths.resize(32, 0);
  cases.push_back({"32 distance codes in the header (zlib: at most 30)", Dynamic(many_dist, AbMatch(1)), 5,
                   false, false});

  DynamicHeader overrun = good;
  overrun.dist_lengths = {1, 1, 0};
  overrun.repeat_past_end = true;
  cases.push_back({"a repeat of zeros that runs past the last length", Dynamic(overrun, AbMatch(1)), 5, false,
                   false});
  overrun.repeat_past_end = false;
  cases.push_back({"the same lengths written one by one", Dynamic(overrun, AbMatch(1)), 5, true, true});

  // Literal/length code with end-of-block alone, one bit: after a stored block.
  DynamicHeader eob_only{std::vector<int>(257, 0), {0}};
  eob_only.litlen_lengths[256] = 1;
  cases.push_back({"one-code literal/length code, its codeword 0", Dynamic(eob_only, {{256}}, "hello"), 5,
                   true, false});
  eob_only.litlen_code_one = true;
  cases.push_back({"one-code literal/length code, the unused codeword 1", Dynamic(eob_only, {{256}}, "hello"),
                   5, false, false});

  const DynamicHeader one_dist{FourCodes(), {0, 1}};
  cases.push_back({"one-code distance code, its codeword 0", Dynamic(one_dist, AbMatch(1)), 5, true, false});
  cases.push_back({"one-code distance code, the unused codeword 1", Dynamic(one_dist, AbMatch(1, true)), 5,
                   false, false});

  const DynamicHeader no_dist{FourCodes(), {0}};
  cases.push_back({"empty distance code and no match", Dynamic(no_dist, {{'a'}, {'b'}, {256}}), 2, true, false});
  cases.push_back({"empty distance code and a match", Dynamic(no_dist, {{'a'}, {257, 0}, {256}}), 4, false,
                   false});

  {
    BitWriter w;
    StaticBlock(w, {{'a'}, {286, 0}, {256}});
    cases.push_back({"static block with literal/length symbol 286", w.Done(), 259, false, false});
  }
  {
    BitWriter w;
    StaticBlock(w, {{'a'}, {287, 0}, {256}});
    cases.push_back({"static block with literal/length symbol 287", w.Done(), 259, false, false});
  }
  const Bytes far(24577, 'x');
  for (int sym : {30, 31}) {
    BitWriter w;
    StoredBlock(w, far, false);
    StaticBlock(w, {{257, sym, 0, 13}, {256}});
    cases.push_back({"static block with distance symbol " + std::to_string(sym), w.Done(), 24580, false, false});
  }
  {
    BitWriter w;
    StoredBlock(w, far, false);
    StaticBlock(w, {{257, 29, 0, 13}, {256}});
    cases.push_back({"static block with the farthest distance", w.Done(), 24580, true, false});
  }

  const Bytes text = [] {
    Bytes t;
    for (int i = 0; t.size() < 200000; ++i) t += "entry " + std::to_string(i * 7919 % 10007) + " = value\n";
    return t;
  }();
  const Bytes stream = Deflate(text, 9, Z_DEFAULT_STRATEGY);
  const auto n = static_cast<std::uint32_t>(text.size());
  cases.push_back({"zlib -9 text, exactly its size", stream, n, true, true});
  cases.push_back({"zlib -9 text, one byte more expected", stream, n + 1, false, false});
  cases.push_back({"zlib -9 text, one byte fewer expected", stream, n - 1, true, false});
  {
    BitWriter w;
    StoredBlock(w, "hello", false);
    cases.push_back({"input ending after the content, before the final block", w.Done(), 5, true, false});
  }
  cases.push_back({"zlib -9 text, input cut in the middle", stream.substr(0, stream.size() / 2), n, false, false});
  cases.push_back({"zlib -9 text, bytes after its end", stream + "trailing\xFF", n, true, true});
  cases.push_back({"zlib -9 text, a sync flush and no final block", Deflate(text, 9, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH),
                   n, true, false});
  cases.push_back({"zlib -1 text", Deflate(text, 1, Z_DEFAULT_STRATEGY), n, true, true});
  cases.push_back({"zlib text, Huffman only", Deflate(text, 9, Z_HUFFMAN_ONLY), n, true, true});
  cases.push_back({"zlib text, static codes", Deflate(text, 9, Z_FIXED), n, true, false});
  cases.push_back({"zlib -9 of a short text (a static block)", Deflate("hello, hello", 9, Z_DEFAULT_STRATEGY), 12,
                   true, false});
  cases.push_back({"empty content into an output of size 0", Deflate("", 9, Z_DEFAULT_STRATEGY), 0, true, false});
  cases.push_back({"invalid block type", Bytes("\x07\x00\x00\x00", 4), 16, false, false});
  cases.push_back({"stored block whose length check fails", Bytes("\x01\x05\x00\x00\x00hello", 10), 5, false,
                   false});
  return cases;
}

// Random content of the shapes an installer holds: text-like, binary-like
// (a skewed alphabet with repeats) or incompressible.
inline Bytes RandomContent(std::mt19937& rng, std::size_t size) {
  Bytes out;
  out.reserve(size);
  const unsigned shape = rng() % 3;
  while (out.size() < size) {
    if (shape == 2) {
      out.push_back(static_cast<char>(rng()));
    } else if (shape == 1 && !out.empty() && rng() % 3 == 0) {
      const std::size_t back = 1 + rng() % std::min<std::size_t>(out.size(), 4000);
      const std::size_t len = 3 + rng() % 40;
      for (std::size_t i = 0; i < len; ++i) out.push_back(out[out.size() - back]);
    } else {
      const unsigned r = rng() % 100;
      out.push_back(static_cast<char>(shape == 0 ? 'a' + r % 26 : (r < 30 ? 0 : r < 40 ? 0xFF : rng())));
    }
  }
  out.resize(size);
  return out;
}

// A random deflate stream, perhaps damaged, with an output size near its
// content's. Deterministic for a given seed.
inline Case RandomCase(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::size_t size = rng() % 4 == 0 ? rng() % 64 : rng() % 300000;
  const Bytes content = RandomContent(rng, size);
  static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int level = 1 + static_cast<int>(rng() % 9);
  const int strategy = kStrategies[rng() % 5];
  Bytes stream = Deflate(content, level, strategy);
  auto output_size = static_cast<std::uint32_t>(content.size());
  std::string how = "level " + std::to_string(level) + " strategy " + std::to_string(strategy);
  switch (rng() % 6) {
    case 0:
      break;
    case 1:
      if (!stream.empty()) {
        const std::size_t at = rng() % stream.size();
        stream[at] = static_cast<char>(stream[at] ^ (1 << (rng() % 8)));
        how += ", bit flipped at " + std::to_string(at);
      }
      break;
    case 2:
      stream.resize(rng() % (stream.size() + 1));
      how += ", cut to " + std::to_string(stream.size());
      break;
    case 3:
      output_size = output_size + 1 - static_cast<std::uint32_t>(rng() % 3);
      if (output_size > content.size() + 1) output_size = 0;  // wrapped below zero
      how += ", output size " + std::to_string(output_size);
      break;
    case 4:
      for (int i = 0; i < 3 && !stream.empty(); ++i) {
        const std::size_t at = rng() % stream.size();
        stream[at] = static_cast<char>(rng());
      }
      how += ", three bytes replaced";
      break;
    default:
      stream += Bytes(1 + rng() % 8, static_cast<char>(rng()));
      how += ", bytes appended";
      break;
  }
  return {"seed " + std::to_string(seed) + ": " + std::to_string(content.size()) + " bytes, " + how, stream,
          output_size, false, false};
}

}  // namespace inflate_cases

#endif
