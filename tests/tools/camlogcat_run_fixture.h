// A test of the built camlogcat over files that it writes: a device directory of its own
// (with its camera log folder) per test, and camlogcat started, or run to its end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "fixtures/test_env.h"
#include "kesu/camera_log_files.h"

namespace kesu::test {

struct Result {
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

class CamlogcatRunTest : public testing::Test {
  protected:
    // `prefix` names the test's folder in the device directory; `env` applies to every run
    // before the run's own changes.
    explicit CamlogcatRunTest(std::string prefix, Process::Env env = {})
        : mPrefix(std::move(prefix)), mEnv(std::move(env)) {}

    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's
        mDir = deviceDir() + "/" + mPrefix + name;
        mkdir(mDir.c_str(), 0700);
        mCameraDir = mDir + "/" + kesu::kCameraLogSubdir;
        mkdir(mCameraDir.c_str(), 0700);
    }

    std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                   const Process::Env& env = {}) {
        std::vector<std::string> argv = {binDir() + "/camlogcat"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process::Env all = env;
        for (const auto& change : mEnv) {
            const auto same = [&](const auto& given) { return given.first == change.first; };
            if (std::none_of(env.begin(), env.end(), same)) all.push_back(change);
        }
        return Process::start(argv, mDir + "/stderr", all);
    }

    Result run(const std::vector<std::string>& args, const Process::Env& env = {}) {
        Result result;
        auto process = start(args, env);
        if (!process) return result;
        while (auto line = process->readLine(Millis(10000)))
            result.lines.push_back(*line);
        result.status = process->wait(Millis(10000)).value_or(-1);
        result.err = process->errText();
        return result;
    }

    std::string mDir;
    std::string mCameraDir;

  private:
    std::string mPrefix;
    Process::Env mEnv;
};

}  // namespace kesu::test
