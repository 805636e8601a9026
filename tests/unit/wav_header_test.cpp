#include "core/wav_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<std::uint8_t, wav_header_size>;

// The header for an empty data chunk, as any RIFF reader expects it.
constexpr Bytes empty_data_header = {
    0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
    0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x00, 0x7D,
    0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00,
};

Bytes with_sizes(std::uint32_t riff_size, std::uint32_t data_size)
{
    Bytes expected = empty_data_header;
    for (int i = 0; i < 4; ++i) {
        expected[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(riff_size >> (8 * i));
        expected[static_cast<std::size_t>(40 + i)] = static_cast<std::uint8_t>(data_size >> (8 * i));
    }
    return expected;
}

// The first `header.size` bytes, compared as a whole.
std::vector<std::uint8_t> bytes_of(const WavHeader& header)
{
    return {header.bytes.begin(), header.bytes.begin() + static_cast<std::ptrdiff_t>(header.size)};
}

std::vector<std::uint8_t> bytes_of(const Bytes& header)
{
    return {header.begin(), header.end()};
}

TEST(WavHeader, EmptyDataGivesTheCanonicalBytes)
{
    EXPECT_EQ(bytes_of(build_wav_header(0)), bytes_of(empty_data_header));
}

TEST(WavHeader, StreamingHeaderMarksBothSizesUnknown)
{
    EXPECT_EQ(bytes_of(build_streaming_wav_header()), bytes_of(with_sizes(0xFFFFFFFF, 0xFFFFFFFF)));
}

// The RF64 header for `data_length` bytes, written out field by field.
std::vector<std::uint8_t> rf64_header(std::uint64_t data_length)
{
    std::vector<std::uint8_t> expected;
    const auto text = [&](const char* tag) { expected.insert(expected.end(), tag, tag + 4); };
    const auto number = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            expected.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    text("RF64");
    number(0xFFFFFFFF, 4);
    text("WAVE");
    text("ds64");
    number(28, 4);
    number(data_length + 72, 8); // the whole file but the first eight bytes
    number(data_length, 8);
    number(data_length / 4, 8); // frames of two 16-bit samples
    number(0, 4);               // no table of other chunk sizes
    // The fmt chunk and the data chunk's header as in the 44-byte form, data size unknown.
    expected.insert(expected.end(), empty_data_header.begin() + 12, empty_data_header.begin() + 40);
    number(0xFFFFFFFF, 4);
    return expected;
}

struct LayoutCase {
    std::uint64_t data_length;
    bool rf64;
};

class WavHeaderLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(WavHeaderLayouts, Rf64OnlyPastTheRiffLimit)
{
    const LayoutCase c = GetParam();
    const WavHeader header = build_wav_header(c.data_length);
    if (c.rf64) {
        EXPECT_EQ(header.size, rf64_header_size);
        EXPECT_EQ(bytes_of(header), rf64_header(c.data_length));
    } else {
        EXPECT_EQ(header.size, wav_header_size);
        const auto data_size = static_cast<std::uint32_t>(c.data_length);
        EXPECT_EQ(bytes_of(header), bytes_of(with_sizes(data_size + 36, data_size)));
    }
}

INSTANTIATE_TEST_SUITE_P(AroundTheLimit, WavHeaderLayouts,
                         testing::Values(LayoutCase{0xFFFFFFD8, false}, // the last whole frames under the limit
                                         LayoutCase{0xFFFFFFDC, true},  // the next frame passes it
                                         LayoutCase{0xFFFFFFFC, true},  // a data size that would still fit 32 bits
                                         LayoutCase{0x100000000, true}, LayoutCase{0x123456789ABCDEF0, true}),
                         [](const testing::TestParamInfo<LayoutCase>& case_info) {
                             return "Data" + std::to_string(case_info.param.data_length);
                         });

struct SizeCase {
    std::uint32_t data_length;
    std::uint32_t riff_size;
};

class WavHeaderSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(WavHeaderSizes, OnlyTheTwoSizeFieldsFollowTheDataLength)
{
    const SizeCase c = GetParam();
    EXPECT_EQ(bytes_of(build_wav_header(c.data_length)), bytes_of(with_sizes(c.riff_size, c.data_length)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WavHeaderSizes,
                         testing::Values(SizeCase{10, 0x2E}, SizeCase{0x01020304, 0x01020328},
                                         // The largest data chunk whose RIFF size still fits 32 bits.
                                         SizeCase{0xFFFFFFDB, 0xFFFFFFFF}),
                         [](const testing::TestParamInfo<SizeCase>& case_info) {
                             return "Data" + std::to_string(case_info.param.data_length);
                         });

TEST(WavHeader, LargestDataLengthFillsTheRiffSizeField)
{
    EXPECT_EQ(wav_max_data_length, 0xFFFFFFDBu);
}

struct DataLengthCase {
    std::uint64_t sample_count;
    std::uint64_t data_length;
};

class WavDataLength : public testing::TestWithParam<DataLengthCase> {};

TEST_P(WavDataLength, HoldsWholeTwoChannelFrames)
{
    EXPECT_EQ(wav_data_length(GetParam().sample_count), GetParam().data_length);
}

INSTANTIATE_TEST_SUITE_P(Counts, WavDataLength,
                         testing::Values(DataLengthCase{0, 0}, DataLengthCase{1, 4}, DataLengthCase{2, 4},
                                         DataLengthCase{5, 12}, DataLengthCase{6, 12},
                                         DataLengthCase{2147483628, 4294967256},
                                         DataLengthCase{2147483629, 4294967260}),
                         [](const testing::TestParamInfo<DataLengthCase>& case_info) {
                             return "Samples" + std::to_string(case_info.param.sample_count);
                         });

// The length a new output is made for: a header of the form its data takes, RF64 from the
// first data length past the RIFF limit, and the data of the whole samples in whole frames.
TEST(WavHeader, FileLengthIsTheHeaderAndTheDataOfTheInput)
{
    struct Case {
        std::uint64_t input_length;
        std::uint64_t file_length;
    };
    const Case cases[] = {
        {0, wav_header_size},
        {1, wav_header_size},      // a lone byte is no sample
        {2, wav_header_size + 4},  // one sample, completed to a frame
        {5, wav_header_size + 4},
        {6, wav_header_size + 8},
        {4294967256, wav_header_size + 4294967256}, // the last data length a RIFF header takes
        {4294967258, rf64_header_size + 4294967260},
        {std::uint64_t{1} << 40, rf64_header_size + (std::uint64_t{1} << 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input_length);
        EXPECT_EQ(wav_file_length(c.input_length), c.file_length);
    }
}

} // namespace

TEST(WavHeader, OnlyEmptyFilesAndWaveFilesMayBeReplaced)
{
    // The same beginnings decide whether an earlier output may be replaced and whether an
    // input is a WAVE file given by mistake: only an empty file tells them apart.
    struct Case {
        const char* name;
        std::string head;
        bool replaceable;
        bool wave;
    };
    const Case cases[] = {
        {"empty", "", true, false},
        {"RIFF WAVE", std::string("RIFF\x24\0\0\0WAVE", 12), true, true},
        {"RF64 WAVE", std::string("RF64\xff\xff\xff\xffWAVE", 12), true, true},
        {"our own header", std::string(reinterpret_cast<const char*>(build_wav_header(8).bytes.data()), 12), true,
         true},
        {"raw samples", std::string("\x01\x80\xff\x7f\x00\x00\x10\x20\x30\x40\x50\x60", 12), false, false},
        {"RIFF of another form", std::string("RIFF\x24\0\0\0AVI ", 12), false, false},
        {"WAVE without RIFF", std::string("RIFX\x24\0\0\0WAVE", 12), false, false},
        {"a header one byte short", std::string("RIFF\x24\0\0\0WAV", 11), false, false},
        {"shorter than a signature", "RIFF", false, false},
        {"one byte", "R", false, false},
    };
    for (const Case& c : cases) {
        const auto* head = reinterpret_cast<const std::uint8_t*>(c.head.data());
        EXPECT_EQ(may_replace_file_beginning(head, c.head.size()), c.replaceable) << c.name;
        EXPECT_EQ(begins_as_wave(head, c.head.size()), c.wave) << c.name;
    }
}

// An output written in place holds back its first four bytes, whichever writes bring them:
// the sequential writes in any pieces, a rewrite of the header, and the commit that gives
// them back.
TEST(WavHeader, HeldBackBytesAreTheFirstFourWhateverTheWrite)
{
    struct Case {
        std::uint64_t offset;
        std::size_t count;
        std::size_t held;
    };
    const Case cases[] = {
        {0, 44, 4},         // the first block, header in front
        {0, 80, 4},         // an RF64 header rewritten at the end
        {0, 3, 3},          // a first write shorter than the tag
        {3, 10, 1},         // the rest of the tag
        {2, 2, 2},          // exactly the rest
        {4, 40, 0},         // the sizes after the tag
        {5, 1, 0},
        {0, 0, 0},
        {std::uint64_t{1} << 40, 4, 0}, // far past: nothing held, no overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(held_back_count(c.offset, c.count), c.held) << c.count << " bytes at " << c.offset;
    }
}
