#include "package/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/setup_file_builder.h"

namespace {

using Bytes = std::string;
using namespace std::string_literals;

Bytes Deflate(const Bytes& content, int flush = Z_FINISH) {
  int result = Z_OK;
  Bytes out = testing_setup::RawDeflate(content, &result, 9, 8, Z_DEFAULT_STRATEGY, flush);
  EXPECT_EQ(result, flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  return out;
}

std::uint32_t Crc(const Bytes& b) { return testing_setup::Crc32(b); }

Bytes Text(std::size_t size) {
  Bytes out;
  for (int i = 0; out.size() < size; ++i) out += "line " + std::to_string(i * 31 % 977) + " of the text\n";
  out.resize(size);
  return out;
}

// A non-final stored block holding content: the stream has not ended when
// the input does.
Bytes UnfinishedStoredBlock(const Bytes& content) {
  const auto n = static_cast<std::uint16_t>(content.size());
  Bytes b = "\x00"s;
  b.push_back(static_cast<char>(n & 0xFF));
  b.push_back(static_cast<char>(n >> 8));
  b.push_back(static_cast<char>(~n & 0xFF));
  b.push_back(static_cast<char>((~n >> 8) & 0xFF));
  return b + content;
}

bool Append(void* context, const std::uint8_t* data, std::uint32_t size_bytes) {
  static_cast<Bytes*>(context)->append(reinterpret_cast<const char*>(data), size_bytes);
  return true;
}

TEST(InflateRaw, JudgesSuccessByTheByteCount) {
  const Bytes content = Text(100000);
  const Bytes stream = Deflate(content);
  const Bytes small = "hello, hello, hello";
  struct Row {
    const char* description;
    Bytes input;
    std::uint32_t output_size;
    bool ok;
    Bytes expected;  // the output on success
  };
  const Row rows[] = {
      {"decodes exactly the output size", stream, 100000, true, content},
      {"empty content into an output of size 0", Deflate(""), 0, true, ""},
      {"fewer bytes than the output size", stream, 100001, false, ""},
      {"input cut in the middle", stream.substr(0, stream.size() / 2), 100000, false, ""},
      {"input cut one byte short of all content", UnfinishedStoredBlock(small).substr(0, 5 + small.size() - 1),
       static_cast<std::uint32_t>(small.size()), false, ""},
      {"no input at all", "", 10, false, ""},
      {"more content than the output size gives its first bytes", stream, 4096, true, content.substr(0, 4096)},
      {"bytes after the end of the stream are ignored", stream + "trailing garbage\xFF\xFF"s, 100000, true,
       content},
      {"input ending after the content but before the stream's end (stored block)",
       UnfinishedStoredBlock(small), static_cast<std::uint32_t>(small.size()), true, small},
      {"input ending after the content but before the stream's end (sync flush)",
       Deflate(content, Z_SYNC_FLUSH), 100000, true, content},
      {"invalid block type", "\x07\x00\x00\x00"s, 16, false, ""},
      {"invalid distance", "\x63\x00\x02\x00"s + Bytes(8, '\0'), 16, false, ""},
      {"stored block whose length check fails", "\x01\x05\x00\x00\x00hello"s, 5, false, ""},
      {"a zlib header is not raw deflate", "\x78\x9C"s + stream, 100000, false, ""},
  };
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << row++ << ": " << r.description);
    Bytes output(r.output_size + 8, '\x55');
    std::uint32_t checksum = 0xDEADBEEF;
    const bool ok = package::InflateRaw(reinterpret_cast<std::uint8_t*>(output.data()), r.output_size,
                                        reinterpret_cast<const std::uint8_t*>(r.input.data()),
                                        static_cast<std::uint32_t>(r.input.size()), &checksum);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(output.substr(r.output_size), Bytes(8, '\x55')) << "wrote past the output";
    if (r.ok) {
      EXPECT_TRUE(output.substr(0, r.output_size) == r.expected) << "output differs";
      EXPECT_EQ(checksum, Crc(r.expected));
    } else {
      EXPECT_EQ(checksum, 0xDEADBEEFu) << "checksum touched on failure";
    }

    // Through the fixed window, keeping no output: the same verdict and
    // checksum (the text of 100,000 bytes spans more than one window).
    std::uint32_t windowed = 0xDEADBEEF;
    EXPECT_EQ(package::CheckInflateRaw(r.output_size, reinterpret_cast<const std::uint8_t*>(r.input.data()),
                                       static_cast<std::uint32_t>(r.input.size()), &windowed),
              r.ok);
    EXPECT_EQ(windowed, r.ok ? Crc(r.expected) : 0xDEADBEEFu) << "the windowed check's checksum";

    // Streamed to a sink: the same verdict and checksum, and on success the
    // pieces are the output in order.
    Bytes streamed;
    std::uint32_t streamed_checksum = 0xDEADBEEF;
    EXPECT_EQ(package::StreamInflateRaw(r.output_size, reinterpret_cast<const std::uint8_t*>(r.input.data()),
                                        static_cast<std::uint32_t>(r.input.size()), Append, &streamed,
                                        &streamed_checksum),
              r.ok);
    EXPECT_EQ(streamed_checksum, r.ok ? Crc(r.expected) : 0xDEADBEEFu) << "the stream's checksum";
    if (r.ok) {
      EXPECT_TRUE(streamed == r.expected) << "the stream's pieces differ";
    }

    // Without a checksum the result is the same.
    Bytes again(r.output_size + 1, '\0');
    EXPECT_EQ(package::InflateRaw(reinterpret_cast<std::uint8_t*>(again.data()), r.output_size,
                                  reinterpret_cast<const std::uint8_t*>(r.input.data()),
                                  static_cast<std::uint32_t>(r.input.size()), nullptr),
              r.ok);
  }
}

TEST(InflateRaw, GivesTheChecksumZeroForEmptyContent) {
  const Bytes stream = Deflate("");
  std::uint8_t output[1] = {};
  std::uint32_t checksum = 0xFFFFFFFF;
  ASSERT_TRUE(package::InflateRaw(output, 0, reinterpret_cast<const std::uint8_t*>(stream.data()),
                                  static_cast<std::uint32_t>(stream.size()), &checksum));
  EXPECT_EQ(checksum, 0u);
}

}  // namespace

namespace {

// Takes pieces until it holds more than limit bytes, then refuses.
struct LimitedSink {
  std::size_t limit;
  std::vector<std::size_t> pieces;
  Bytes held;
  static bool Take(void* context, const std::uint8_t* data, std::uint32_t size_bytes) {
    auto* sink = static_cast<LimitedSink*>(context);
    sink->pieces.push_back(size_bytes);
    sink->held.append(reinterpret_cast<const char*>(data), size_bytes);
    return sink->held.size() <= sink->limit;
  }
};

TEST(StreamInflateRaw, GivesWindowSizedPiecesAndStopsWhenTheSinkRefuses) {
  const Bytes content = Text(2 * package::kStreamWindowBytes + 12345);
  const Bytes stream = Deflate(content);
  const auto size = static_cast<std::uint32_t>(content.size());
  struct Row {
    const char* description;
    std::size_t limit;
    bool ok;
    std::size_t pieces;
  };
  const Row rows[] = {
      {"a sink that takes everything gets three pieces", content.size(), true, 3},
      {"a sink that refuses the second piece stops the decoding there", package::kStreamWindowBytes, false, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    LimitedSink sink{r.limit, {}, {}};
    std::uint32_t checksum = 0xDEADBEEF;
    EXPECT_EQ(package::StreamInflateRaw(size, reinterpret_cast<const std::uint8_t*>(stream.data()),
                                        static_cast<std::uint32_t>(stream.size()), LimitedSink::Take,
                                        &sink, &checksum),
              r.ok);
    EXPECT_EQ(checksum, r.ok ? Crc(content) : 0xDEADBEEFu);
    ASSERT_EQ(sink.pieces.size(), r.pieces);
    for (std::size_t piece : sink.pieces) EXPECT_LE(piece, package::kStreamWindowBytes);
    EXPECT_TRUE(sink.held == content.substr(0, sink.held.size())) << "pieces out of order";
  }
}

}  // namespace
