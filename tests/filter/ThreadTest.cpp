// SPDX-License-Identifier: MIT
// Calls on several threads at once give what the same calls give one after
// another.
#include <string.h>

#include <thread>

#include <gtest/gtest.h>

#include "FakeKernel.h"
#include "Wbmp.h"
#include "WbmpTestSupport.h"

using namespace wbmptest;

namespace {

struct Job {
    uint32_t width;
    int32_t height;
    uint8_t colorByte;
    bool cut;  // load a copy of the saved file with its last byte missing
};

// Holds all that one job produced, so a parallel run can be compared field by field with the
// sequential one.
struct JobResult {
    int32_t saveResult = 0;
    Bytes saved;
    int32_t infoResult = 0;
    uint32_t infoSize = 0;
    int32_t loadResult = 0;
    Bytes loaded;
    size_t rows = 0;
};

// Saves, queries and loads one file; `tag` keeps the names of concurrent
// jobs apart.
JobResult runJob(const Job& job, const std::string& tag) {
    fake::Kernel& k = fake::kernel();
    const std::string saved = "thread-" + tag + ".wbmp";
    JobResult result;
    SaveSource source(job.width, job.height, patternRows(job.width, job.height, job.width + 7));
    source.colorByte = job.colorByte;
    SaveRequest save = source.request(saved.c_str());
    result.saveResult = fltSave(&save);
    result.saved = k.contents(saved);

    std::string loaded = saved;
    if (job.cut) {
        loaded = "thread-" + tag + "-cut.wbmp";
        // The shortened copy gets its own name, so the intact file stays as saved and result.saved
        // still holds the full bytes.
        k.addFile(loaded, Bytes(result.saved.begin(), result.saved.end() - 1));
    }
    const int32_t handle = k.openDirect(loaded);
    FileInfo info = filledFileInfo();
    InfoRequest query = infoRequest(handle, &info);
    result.infoResult = fltInfo(&query);
    result.infoSize = info.sizeInBytes;
    // runJob opened this handle itself, so it closes it here; the load below opens the file by
    // name.
    k.closeDirect(handle);

    LoadTarget target(job.width, job.height);
    LoadRequest load = target.request(loaded.c_str());
    result.loadResult = fltLoad(&load);
    result.loaded = target.allBytes();
    result.rows = target.calls.size();
    return result;
}

// Runs the jobs one by one for reference results, then repeats them in four rounds with one thread
// per job. More rounds give the scheduler more chances to interleave the calls differently.
TEST(Threads, ConcurrentCallsMatchSequentialOnes) {
    const std::vector<Job> jobs = {
        {1, 40, 0, false},    {9, 200, 255, false}, {100, 50, 127, false}, {333, 120, 0, true},
        {2048, 64, 200, false}, {17, 300, 126, true}, {4099, 20, 255, false}, {64, 256, 0, false},
    };
    fake::Kernel& k = fake::kernel();
    k.reset();
    std::vector<JobResult> sequential;
    for (size_t i = 0; i < jobs.size(); ++i) sequential.push_back(runJob(jobs[i], "seq" + std::to_string(i)));
    ASSERT_EQ(k.leaks(), "");

    const int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        // Must happen while no job is running, because reset drops every file, handle and block.
        k.reset();
        // Sized before the first thread starts: each thread then writes only its own element, and
        // the vector never reallocates under them.
        std::vector<JobResult> concurrent(jobs.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < jobs.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. The other
            // captures are references, which stay valid since the threads are joined before the
            // round ends.
            threads.emplace_back([&, i] { concurrent[i] = runJob(jobs[i], "par" + std::to_string(i)); });
        }
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " job " + std::to_string(i));
            EXPECT_EQ(concurrent[i].saveResult, sequential[i].saveResult);
            // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print the
            // contents of both byte vectors.
            EXPECT_TRUE(concurrent[i].saved == sequential[i].saved);
            EXPECT_EQ(concurrent[i].infoResult, sequential[i].infoResult);
            EXPECT_EQ(concurrent[i].infoSize, sequential[i].infoSize);
            EXPECT_EQ(concurrent[i].loadResult, sequential[i].loadResult);
            EXPECT_TRUE(concurrent[i].loaded == sequential[i].loaded);
            EXPECT_EQ(concurrent[i].rows, sequential[i].rows);
        }
        EXPECT_EQ(k.leaks(), "");
    }
    // The sequential results are the expected ones, too.
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(sequential[i].saveResult, ResultOk);
        EXPECT_EQ(sequential[i].infoResult, ResultOk);
        // This includes the jobs with a cut file: a missing last byte must still give a successful
        // load with the full number of rows.
        EXPECT_EQ(sequential[i].loadResult, ResultOk);
        EXPECT_EQ(sequential[i].rows, static_cast<size_t>(jobs[i].height));
    }
}

}  // namespace
