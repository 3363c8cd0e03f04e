// bench_compare: the whole-process comparison of the record path's roads.
//
// It starts its own cameralogd in a fresh device directory, then runs bench_road once per
// road, thread count and round, each run a process of its own, rounds interleaved (every
// round runs every road at every thread count, in an order that rotates from round to
// round). Every line a run logs into the camera log or spdlog's file is read back and
// counted: lost, duplicated or torn lines make the run fail. It prints and writes the
// medians, the goal ratios and a chart (gnuplot). The goals are reported, never enforced:
// the exit status is 1 only when a run fails or the saved text does not match.
//
// "ns per line": a run's wall time from the release of its threads to the end of the last
// one, divided by the lines of all its threads together.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "compare_daemon.h"
#include "compare_options.h"
#include "compare_report.h"
#include "compare_scale.h"
#include "compare_schedule.h"
#include "compare_tail.h"

using namespace kesu::bench;

namespace {

void onStopSignal(int) {
    gStop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    if (!parseOptions(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    ReportContext context{Clock::now(), loadAverage(), std::string()};
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    char pattern[] = "/tmp/kesu-compare-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("bench_compare: mkdtemp");
        return 1;
    }
    Environment env;
    env.binDir = options.binDir;
    env.tempDir = pattern;
    env.deviceDir = env.tempDir + "/device";
    env.cameraLogDir = env.deviceDir + "/cameralog";
    mkdir(env.deviceDir.c_str(), 0700);
    setenv("KESU_DEVICE_DIR", env.deviceDir.c_str(), 1);
    const std::string mainLog = env.tempDir + "/main.log";
    setenv("KESU_MAIN_LOG", mainLog.c_str(), 1);

    const std::string daemonErr = env.tempDir + "/cameralogd.err";
    Daemon daemon;
    env.daemon = &daemon;
    if (!startDaemon(env.binDir, daemonErr, options.bufferSize, &daemon)) {
        fprintf(stderr, "bench_compare: cameralogd did not become ready: %s\n",
                readFile(daemonErr).c_str());
        if (!options.keep) removeTree(env.tempDir);
        return 1;
    }

    if (options.scale) {
        ScaleResults scale;
        runScale(options, env, &scale);
        if (daemon.gone()) scale.failures.push_back("cameralogd ended during the scale runs");
        stopDaemon(&daemon, daemon.gone(), &scale.failures);
        if (gStop) {
            if (!options.keep) removeTree(env.tempDir);
            fprintf(stderr, "bench_compare: stopped; nothing written\n");
            return 130;
        }
        const std::string report = scaleReport(options, scale);
        fputs(report.c_str(), stdout);
        const std::string mdPath = options.outDir + "/results-scale.md";
        const std::string pngPath = options.outDir + "/results-scale.png";
        std::ofstream(mdPath) << report;
        if (writeScaleChart(options, scale, env.tempDir, pngPath))
            printf("wrote %s and %s\n", mdPath.c_str(), pngPath.c_str());
        if (options.keep) {
            printf("kept %s\n", env.tempDir.c_str());
        } else {
            removeTree(env.tempDir);
        }
        for (const auto& failure : scale.failures)
            fprintf(stderr, "bench_compare: FAILED %s\n", failure.c_str());
        return scale.failures.empty() ? 0 : 1;
    }

    printf("bench_compare: %d rounds, %ld lines per thread (%ld on the dropped-call roads), "
           "threads",
           options.rounds, options.lines, options.gateLines);
    for (int t : options.threads)
        printf(" %d", t);
    printf("\n");
    fflush(stdout);

    Results results;
    runSchedule(options, env, daemon, &results);

    if (gStop) {  // interrupted: no partial report over the last one
        if (!daemon.gone()) killAndReap(daemon.pid);
        if (!options.keep) removeTree(env.tempDir);
        fprintf(stderr, "bench_compare: stopped; nothing written\n");
        return 130;
    }
    if (!daemon.gone()) {
        // After a moment for what the last runs left to settle (the service flushes busy
        // buffers early for a second after their last exchange).
        std::this_thread::sleep_for(kIdleSettle);
        const double before = threadCpuSecondsOf(daemon.pid);
        std::this_thread::sleep_for(kIdleWait);
        const double after = threadCpuSecondsOf(daemon.pid);
        if (before >= 0 && after >= 0) results.idleServiceCpu = after - before;
    }
    stopDaemon(&daemon, results.daemonGone, &results.failures);
    context.mainLogText = readFile(mainLog);

    const std::string report = writeReport(options, results, context);
    fputs(report.c_str(), stdout);
    const std::string resultsPath = options.outDir + "/results.md";
    {
        std::ofstream file(resultsPath);
        file << report;
        if (!file) results.failures.push_back("cannot write " + resultsPath);
    }
    const std::string pngPath = options.outDir + "/results.png";
    const std::string tailPath = options.outDir + "/results-tail.png";
    if (writeChart(options, results, env.tempDir, pngPath) &&
        writeTailChart(options, results, env.tempDir, tailPath)) {
        printf("wrote %s, %s and %s\n", resultsPath.c_str(), pngPath.c_str(), tailPath.c_str());
    }

    if (options.keep) {
        printf("kept %s\n", env.tempDir.c_str());
    } else {
        removeTree(env.tempDir);
    }
    for (const auto& failure : results.failures)
        fprintf(stderr, "bench_compare: FAILED %s\n", failure.c_str());
    return results.failures.empty() ? 0 : 1;
}
