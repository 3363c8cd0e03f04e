// cameralogd's compressed pieces: complete pieces replaced by their zstd form while the one
// written to stays plain, a stop at every step of the replace, the folder limit counting
// compressed bytes, removal records of compressed pieces, a failed compression, the option.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "events_file.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"
#include "log_store.h"
#include "options.h"

#if KESU_HAVE_ZSTD
#include <zstd.h>
#endif

namespace cameralogd {
namespace {

using kesu::test::deviceDir;
using kesu::test::readFile;

// A camera log line of 105 bytes with its number and a token that does not repeat, so that
// the text compresses about as well as a real camera log.
std::string line(int i) {
    uint64_t token = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    token ^= token >> 29;
    char text[128];
    snprintf(text, sizeof text,
             "2027-01-04 03:%02d:%02d.%06d  4242  4243 I CamHal3: request %8d token %012llx "
             "queued",
             (i / 60000) % 60, (i / 1000) % 60, (i % 1000) * 1000, i,
             static_cast<unsigned long long>(token & 0xffffffffffffull));
    std::string out(text);
    out.resize(104, ' ');
    return out + "\n";
}

std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += line(i);
    return text;
}

#if KESU_HAVE_ZSTD
// The text of a compressed piece; "<bad>" when it is not one whole zstd frame.
std::string decompress(const std::string& data) {
    const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<bad>";
    std::string out(size, '\0');
    const size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n) || n != size) return "<bad>";
    return out;
}
#endif

// Big texts compared without printing them whole.
testing::AssertionResult sameText(const std::string& got, const std::string& expected) {
    if (got == expected) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return testing::AssertionFailure()
           << got.size() << " bytes instead of " << expected.size() << ", first difference at "
           << at << ": \"" << got.substr(at, 120) << "\" instead of \"" << expected.substr(at, 120)
           << "\"";
}

class Compressed : public testing::Test {
  protected:
    void SetUp() override {
#if !KESU_HAVE_ZSTD
        GTEST_SKIP() << "built without libzstd";
#endif
        dir = deviceDir() + "/logs";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        store = std::make_unique<LogStore>();
    }
    void open(uint64_t maxBytes, int level = kDefaultCompressLevel,
              CompressStep stopAt = CompressStep::kNone) {
        store = std::make_unique<LogStore>();
        store->setCompression(level);
        store->stopCompressorAt(stopAt);
        std::string error;
        ASSERT_TRUE(store->open(dir, maxBytes, &error)) << error;
    }
    // Every name in the folder (hidden ones too), sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        }
        if (d != nullptr) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> pieceNames() const {
        std::vector<std::string> out;
        for (const std::string& name : names()) {
            if (name.rfind("cameralog-", 0) == 0) out.push_back(name);
        }
        return out;
    }
    // `pid`'s text over all its pieces in order, each read in the one form it stands in.
    std::string text(int64_t pid) const {
        std::string all;
        for (const std::string& name : pieceNames()) {
            kesu::CameraLogFileName parsed;
            if (kesu::parseCameraLogFileName(name.c_str(), &parsed)) {
                if (parsed.pid == pid) all += readFile(dir + "/" + name);
            } else if (kesu::parseCompressedCameraLogFileName(name.c_str(), &parsed)) {
#if KESU_HAVE_ZSTD
                if (parsed.pid == pid) all += decompress(readFile(dir + "/" + name));
#endif
            } else {
                ADD_FAILURE() << "not a piece: " << name;
            }
        }
        return all;
    }
    uint64_t diskBytes() const {
        uint64_t total = 0;
        for (const std::string& name : pieceNames()) {
            struct stat st {};
            if (stat((dir + "/" + name).c_str(), &st) == 0) total += st.st_size;
        }
        return total;
    }
    // Names standing in both forms.
    std::vector<std::string> doubled() const {
        std::vector<std::string> out;
        const auto all = pieceNames();
        for (const std::string& name : all) {
            if (std::binary_search(all.begin(), all.end(), name + ".zst")) out.push_back(name);
        }
        return out;
    }
    // Appends lines [from, to) in saves of `per` lines.
    void write(int64_t pid, int from, int to, int per = 50) {
        for (int i = from; i < to; i += per) {
            ASSERT_TRUE(store->append(static_cast<pid_t>(pid), lines(i, std::min(to, i + per))));
        }
    }
    std::string dir;
    std::unique_ptr<LogStore> store;
};

// Complete pieces go compressed, exactly their text; the piece written to stays plain; the
// store counts what stands on disk.
TEST_F(Compressed, CompletePiecesAreCompressedAndTheCurrentOneStaysPlain) {
    open(1 << 20);  // pieces of 128 KiB
    write(7, 0, 6000);
    store->settleCompression();
    const auto pieces = pieceNames();
    ASSERT_GE(pieces.size(), 4u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        EXPECT_EQ(pieces[i].substr(pieces[i].size() - 4), ".zst") << pieces[i];
    EXPECT_EQ(pieces.back(), kesu::cameraLogFileName(7, static_cast<uint32_t>(pieces.size() - 1)));
    EXPECT_TRUE(sameText(text(7), lines(0, 6000)));
    EXPECT_EQ(store->totalBytes(), diskBytes());
    EXPECT_LT(diskBytes() * 3, lines(0, 6000).size());
    // More text goes on in the plain piece, after the compressed ones.
    write(7, 6000, 6100);
    EXPECT_TRUE(sameText(text(7), lines(0, 6100)));
}

// A stop before each step of the replace leaves the piece whole in exactly one form once
// the next run has looked at the folder, counted once; that run compresses it again.
class CompressStop : public Compressed, public testing::WithParamInterface<CompressStep> {};

TEST_P(CompressStop, LeavesOneWholeFormForTheNextRun) {
    open(1 << 20, kDefaultCompressLevel, GetParam());
    write(7, 0, 3000);  // pieces 0 and 1 complete, 2 current
    store->settleCompression();
    store.reset();  // the stop
    const size_t standing = pieceNames().size();
    EXPECT_GE(standing, 3u);

    open(1 << 20, 0);  // the next run, without compression
    EXPECT_EQ(doubled(), std::vector<std::string>{});
    for (const std::string& name : names())
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_TRUE(sameText(text(7), lines(0, 3000)));
    EXPECT_EQ(store->totalBytes(), diskBytes());
    write(7, 3000, 3500);
    EXPECT_TRUE(sameText(text(7), lines(0, 3500)));

    open(1 << 20);
    store->settleCompression();
    EXPECT_TRUE(sameText(text(7), lines(0, 3500)));
    EXPECT_EQ(store->totalBytes(), diskBytes());
    const auto pieces = pieceNames();
    EXPECT_EQ(pieces.front(), kesu::compressedCameraLogFileName(7, 0));
}

std::string stepName(const testing::TestParamInfo<CompressStep>& info) {
    static const char* const kNames[] = {"None",   "Write",      "SyncFile",
                                         "Rename", "SyncFolder", "Unlink"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Steps, CompressStop,
                         testing::Values(CompressStep::kWrite, CompressStep::kSyncFile,
                                         CompressStep::kRename, CompressStep::kSyncFolder,
                                         CompressStep::kUnlink),
                         stepName);

// A stop after the rename and before the unlink: both forms stand, the plain one is kept.
TEST_F(Compressed, BothFormsStandingKeepThePlainOne) {
    open(1 << 20, kDefaultCompressLevel, CompressStep::kUnlink);
    write(7, 0, 2000);
    store->settleCompression();
    store.reset();
    ASSERT_EQ(doubled(), std::vector<std::string>{kesu::cameraLogFileName(7, 0)});
    const std::string plain = readFile(dir + "/" + kesu::cameraLogFileName(7, 0));
    open(1 << 20, 0);
    EXPECT_EQ(doubled(), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir + "/" + kesu::cameraLogFileName(7, 0)), plain);
}

// A process whose last piece is compressed (its current piece went to the folder limit):
// its next text starts a fresh plain piece after it.
TEST_F(Compressed, TextAfterACompressedLastPieceGoesToTheNextPiece) {
    open(1 << 20);
    write(7, 0, 3000);
    store->settleCompression();
    store.reset();
    // Piece 2, the last, compressed by hand as the compressor does.
    const std::string name = kesu::cameraLogFileName(7, 2);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    std::atomic<bool> stop{false};
    uint64_t bytes = 0;
    PieceSpan span;
    std::string error;
    ASSERT_TRUE(
            writeCompressedPiece(dirFd, name, 3, stop, CompressStep::kNone, &bytes, &span, &error))
            << error;
    EXPECT_EQ(span.lines, 500u) << "its lines counted (pieces of 1250 lines)";
    ASSERT_EQ(renameat(dirFd, compressTempName(name).c_str(), dirFd, (name + ".zst").c_str()), 0);
    ASSERT_EQ(unlinkat(dirFd, name.c_str(), 0), 0);
    close(dirFd);
    open(1 << 20);
    write(7, 3000, 3100);
    store->settleCompression();
    EXPECT_TRUE(sameText(text(7), lines(0, 3100)));
    EXPECT_NE(readFile(dir + "/" + kesu::cameraLogFileName(7, 3)), "");
    EXPECT_EQ(doubled(), std::vector<std::string>{});
}

// The folder limit counts compressed bytes: the folder stays within it and keeps several
// times the text a plain folder could; every removed piece's record still has its lines, so
// that removed and kept lines add up to all that was written.
TEST_F(Compressed, FolderLimitCountsCompressedBytes) {
    constexpr uint64_t kLimit = 256 << 10;  // pieces of 32 KiB
    openEventsFile(dir, "test-run");
    open(kLimit);
    constexpr int kLines = 30000;  // about 12 times the limit
    for (int i = 0; i < kLines; i += 1000) {
        write(7, i, i + 1000);
        store->settleCompression();
    }
    store->settle();
    store->settleCompression();
    EXPECT_LE(diskBytes(), kLimit);
    EXPECT_EQ(store->totalBytes(), diskBytes());
    const std::string kept = text(7);
    const std::string all = lines(0, kLines);
    ASSERT_LT(kept.size(), all.size());
    EXPECT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0)
            << "the newest lines, in order, without a hole";
    EXPECT_GE(kept.size(), 3 * kLimit) << "several times what plain pieces could keep";

    // Removal records of pieces compressed in this run, then of pieces an earlier run
    // compressed (read from their compressed form): lines removed and kept add up.
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            store.reset();
            open(kLimit / 2);
            store->settle();
        }
        const std::string keptNow = text(7);
        uint64_t removedLines = 0;
        int removedCompressed = 0;
        const std::string events = readFile(dir + "/cameralogd.events");
        for (size_t at = 0; (at = events.find("event=removed ", at)) != std::string::npos; ++at) {
            const size_t end = events.find('\n', at);
            const std::string record = events.substr(at, end - at);
            const size_t lines = record.find(" lines=");
            ASSERT_NE(lines, std::string::npos) << record;
            removedLines += std::stoull(record.substr(lines + 7));
            EXPECT_NE(record.find(" first=2027-01-04T03:"), std::string::npos) << record;
            EXPECT_NE(record.find(" last=2027-01-04T03:"), std::string::npos) << record;
            const size_t bytes = record.find(" bytes=");
            if (std::stoull(record.substr(bytes + 7)) < (kLimit / 8) / 2) ++removedCompressed;
        }
        EXPECT_GT(removedCompressed, 0);
        EXPECT_EQ(removedLines +
                          static_cast<uint64_t>(std::count(keptNow.begin(), keptNow.end(), '\n')),
                  static_cast<uint64_t>(kLines))
                << "run " << run;
    }
}

// A piece that cannot be compressed (its temporary name is taken by a folder) stays plain
// and counted; the others are compressed; it is said once.
TEST_F(Compressed, APieceThatCannotBeCompressedStaysPlain) {
    ASSERT_EQ(mkdir((dir + "/" + compressTempName(kesu::cameraLogFileName(7, 1))).c_str(), 0700),
              0);
    testing::internal::CaptureStderr();
    open(1 << 20);
    write(7, 0, 4000);
    store->settleCompression();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot compress"), std::string::npos) << said;
    const auto pieces = pieceNames();
    EXPECT_EQ(pieces[0], kesu::compressedCameraLogFileName(7, 0));
    EXPECT_EQ(pieces[1], kesu::cameraLogFileName(7, 1));
    EXPECT_EQ(pieces[2], kesu::compressedCameraLogFileName(7, 2));
    EXPECT_TRUE(sameText(text(7), lines(0, 4000)));
    EXPECT_EQ(store->totalBytes(), diskBytes());
}

TEST_F(Compressed, OffKeepsEveryPiecePlain) {
    open(1 << 20, 0);
    write(7, 0, 6000);
    store->settleCompression();
    for (const std::string& name : pieceNames()) {
        kesu::CameraLogFileName parsed;
        EXPECT_TRUE(kesu::parseCameraLogFileName(name.c_str(), &parsed)) << name;
    }
    EXPECT_TRUE(sameText(text(7), lines(0, 6000)));
}

struct CompressOption {
    std::vector<const char*> args;
    int level;  // -1: refused
};

class CompressOptions : public testing::TestWithParam<CompressOption> {};

TEST_P(CompressOptions, Parse) {
    std::vector<const char*> argv = {"cameralogd"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Options options;
    std::string error;
    const ParseResult result =
            parseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error);
    const int expected =
            GetParam().args.empty() && !compressionBuiltIn() ? 0 : GetParam().level;
    if (expected < 0 || (expected > 0 && !compressionBuiltIn())) {
        EXPECT_EQ(result, ParseResult::kError);
        EXPECT_NE(error.find("--compress"), std::string::npos) << error;
    } else {
        ASSERT_EQ(result, ParseResult::kRun) << error;
        EXPECT_EQ(options.compressLevel, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, CompressOptions,
                         testing::Values(CompressOption{{}, kDefaultCompressLevel},
                                         CompressOption{{"--compress=off"}, 0},
                                         CompressOption{{"--compress", "0"}, 0},
                                         CompressOption{{"--compress", "1"}, 1},
                                         CompressOption{{"--compress=19"}, 19},
                                         CompressOption{{"--compress", "20"}, -1},
                                         CompressOption{{"--compress", "-1"}, -1},
                                         CompressOption{{"--compress", "fast"}, -1},
                                         CompressOption{{"--compress"}, -1}));

}  // namespace
}  // namespace cameralogd
