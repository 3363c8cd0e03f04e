// The built camlogcat over compressed pieces (.zst): a folder of plain and compressed
// pieces read in order, a piece in both forms read once, damaged compressed pieces noted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"

#if KESU_HAVE_ZSTD
#include <zstd.h>
#endif

namespace kesu::test {
namespace {

struct Result {
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Line i of process `pid`: the time orders the lines of every process together.
std::string line(int pid, int i) {
    char text[160];
    snprintf(text, sizeof text, "2027-01-04 03:%02d:%02d.%06d %5d %5d I Zst: p%d m%d\n",
             i / 60000 % 60, i / 1000 % 60, i % 1000 * 1000, pid, pid, pid, i);
    return text;
}

std::string lines(int pid, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += line(pid, i);
    return text;
}

std::string compress(const std::string& text) {
#if KESU_HAVE_ZSTD
    // As cameralogd writes them: with a checksum.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), text.data(), text.size());
    ZSTD_freeCCtx(cctx);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
#else
    return text;
#endif
}

class CompressedPieces : public testing::Test {
  protected:
    void SetUp() override {
#if !KESU_HAVE_ZSTD
        GTEST_SKIP() << "built without libzstd";
#endif
        mDir = deviceDir() + "/zst";
        ASSERT_EQ(mkdir(mDir.c_str(), 0700), 0);
    }
    void put(int pid, uint32_t piece, const std::string& text, bool compressed) {
        const std::string name = compressed ? kesu::compressedCameraLogFileName(pid, piece)
                                            : kesu::cameraLogFileName(pid, piece);
        std::ofstream(mDir + "/" + name, std::ios::binary) << (compressed ? compress(text) : text);
    }
    Result run(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {binDir() + "/camlogcat", "--dir", mDir, "--no-main-log"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Result result;
        auto process = Process::start(argv, mDir + ".err");
        if (!process) return result;
        while (auto got = process->readLine(Millis(10000)))
            result.lines.push_back(*got);
        result.status = process->wait(Millis(10000)).value_or(-1);
        result.err = process->errText();
        return result;
    }
    std::string mDir;
};

// Lines of `result` for `pid`, as their numbers.
std::vector<int> numbers(const Result& result, int pid) {
    std::vector<int> out;
    const std::string mark = "Zst: p" + std::to_string(pid) + " m";
    for (const std::string& l : result.lines) {
        const size_t at = l.find(mark);
        if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + mark.size())));
    }
    return out;
}

std::vector<int> upTo(int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
        out.push_back(i);
    return out;
}

// Compressed pieces before a plain one, of two processes, and a piece in both forms (a stop
// of the service between its two steps): every line once, in order.
TEST_F(CompressedPieces, MixedFolderReadsInOrder) {
    put(200, 0, lines(200, 0, 3000), true);
    put(200, 1, lines(200, 3000, 6000), true);
    put(200, 2, lines(200, 6000, 7000), true);
    put(200, 2, lines(200, 6000, 7000), false);
    put(200, 3, lines(200, 7000, 7500), false);
    put(300, 0, lines(300, 0, 2000), false);
    put(300, 1, lines(300, 2000, 4000), true);
    const Result result = run();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(numbers(result, 200), upTo(7500));
    EXPECT_EQ(numbers(result, 300), upTo(4000));
    EXPECT_EQ(result.lines.size(), 11500u);
    EXPECT_EQ(result.err, "");
}

// A piece compressed while the follower's dump still writes it out (the output is not read
// meanwhile): the follower's first look at the folder finds only its compressed form, which
// must not be shown again.
TEST_F(CompressedPieces, PieceCompressedDuringTheFollowersDumpIsShownOnce) {
    constexpr int kDumped = 40000, kAll = 40100;  // 2 MB: far more than a pipe holds
    put(400, 0, lines(400, 0, kDumped), false);
    put(400, 1, lines(400, kDumped, kAll), false);
    auto follower = Process::start(
            {binDir() + "/camlogcat", "--follow", "--dir", mDir, "--no-main-log"}, mDir + ".err");
    ASSERT_TRUE(follower);
    Result result;
    // Its first line out: the dump has the pieces open and waits on the full pipe.
    auto first = follower->readLine(Millis(10000));
    ASSERT_TRUE(first);
    result.lines.push_back(*first);
    // As cameralogd replaces a piece: the compressed form renamed into place, then the
    // plain one unlinked.
    const std::string plain = mDir + "/" + kesu::cameraLogFileName(400, 0);
    const std::string temp = mDir + "/.piece.tmp";
    std::ofstream(temp, std::ios::binary) << compress(lines(400, 0, kDumped));
    ASSERT_EQ(
            rename(temp.c_str(), (mDir + "/" + kesu::compressedCameraLogFileName(400, 0)).c_str()),
            0);
    ASSERT_EQ(unlink(plain.c_str()), 0);
    while (result.lines.size() < static_cast<size_t>(kAll)) {
        auto got = follower->readLine(Millis(10000));
        if (!got) break;
        result.lines.push_back(*got);
    }
    // Nothing more comes: the compressed form is not shown.
    EXPECT_EQ(follower->readLine(Millis(1500)), std::nullopt);
    follower->stop(SIGTERM, Millis(5000));
    EXPECT_EQ(numbers(result, 400), upTo(kAll));
}

struct Damage {
    const char* name;
    // What is made of the compressed middle piece.
    std::string (*make)(const std::string& compressed);
    bool someLinesShown;  // the lines before the damage are shown
};

void PrintTo(const Damage& d, std::ostream* out) {
    *out << d.name;
}

class DamagedPiece : public CompressedPieces, public testing::WithParamInterface<Damage> {};

// A damaged compressed piece: the lines before the damage and every other piece are shown,
// and a note names the file; never a crash or a hang.
TEST_P(DamagedPiece, IsNotedAndTheRestIsShown) {
    put(200, 0, lines(200, 0, 1000), false);
    put(300, 0, lines(300, 0, 1000), true);
    const std::string compressed = compress(lines(200, 1000, 60000));
    const std::string name = kesu::compressedCameraLogFileName(200, 1);
    std::ofstream(mDir + "/" + name, std::ios::binary) << GetParam().make(compressed);
    put(200, 2, lines(200, 60000, 61000), false);
    const Result result = run();
    ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << result.err;
    EXPECT_NE(result.err.find(name + ": "), std::string::npos) << result.err;
    EXPECT_EQ(numbers(result, 300), upTo(1000));
    const std::vector<int> got = numbers(result, 200);
    ASSERT_GE(got.size(), 2000u);
    // Piece 0, what the damaged piece gave up to the damage, then piece 2, in order.
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_LT(got[i - 1], got[i]) << i;
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 1000), upTo(1000));
    EXPECT_EQ(got.back(), 60999);
    if (GetParam().someLinesShown) {
        EXPECT_GT(got.size(), 3000u);
    }
    EXPECT_LT(got.size(), 61000u);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, DamagedPiece,
        testing::Values(Damage{"CutShort",
                               [](const std::string& c) { return c.substr(0, c.size() / 2); },
                               true},
                        Damage{"ChecksumOrDataDamaged",
                               [](const std::string& c) {
                                   std::string d = c;
                                   for (size_t i = d.size() / 2; i < d.size() / 2 + 64; ++i)
                                       d[i] = static_cast<char>(d[i] ^ 0x5a);
                                   return d;
                               },
                               true},
                        Damage{"Empty", [](const std::string&) { return std::string(); }, false},
                        Damage{"NotCompressedAtAll",
                               [](const std::string&) { return std::string("plain text\n"); },
                               false}),
        [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesu::test
