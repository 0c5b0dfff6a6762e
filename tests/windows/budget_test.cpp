// tesqa_memory_budget in libtesqa_matrix.dll: physical memory as Windows
// states it, a --memory of the caller's, and the memory limit of a job
// object once the process runs in one, as the system reports that limit
// (Wine keeps none, so there the job leaves the budget at physical memory).
//
//   budget_test            exit 0 when every check holds
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "tesqa_files.h"

namespace {

int failures = 0;

void check(bool ok, const char *what, const std::string &detail = "")
{
    if (!ok) {
        ++failures;
        fprintf(stderr, "FAIL: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    }
}

struct Answer {
    int status;
    uint64_t bytes;
    std::string source;
};

Answer budget(int64_t mib)
{
    Answer a{0, 0, ""};
    char source[256] = "";
    a.status = tesqa_memory_budget(mib, 1, &a.bytes, source, sizeof source);
    a.source = source;
    return a;
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

} // namespace

int main()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    check(GlobalMemoryStatusEx(&status) != 0, "GlobalMemoryStatusEx");

    const Answer machine = budget(0);
    check(machine.status == TESQA_OK, "the budget of a process in no job");
    check(machine.bytes == status.ullTotalPhys && machine.source == "the machine's memory",
          "physical memory", mib(machine.bytes) + " (" + machine.source + ") for " + mib(status.ullTotalPhys));

    const Answer given = budget(5);
    check(given.status == TESQA_OK && given.bytes == (uint64_t(5) << 20) && given.source == "--memory",
          "a budget in MiB", mib(given.bytes) + " (" + given.source + ")");

    uint64_t unused;
    check(tesqa_memory_budget(0, 1, nullptr, nullptr, 0) == TESQA_EINVAL, "no place for the bytes");
    check(tesqa_memory_budget(0, 1, &unused, nullptr, 0) == TESQA_OK, "no place for the source");

    // A job object whose limit is below physical memory, with this process
    // in it: the budget is that limit.
    const uint64_t limit = std::min<uint64_t>(status.ullTotalPhys / 2, uint64_t(768) << 20);
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    check(job != nullptr, "CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    memset(&info, 0, sizeof info);
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(limit);
    check(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) != 0,
          "SetInformationJobObject");
    check(AssignProcessToJobObject(job, GetCurrentProcess()) != 0, "AssignProcessToJobObject");
    // What the system says the job's limit is: Windows keeps it; Wine
    // keeps no limit of a job, and its processes then have all memory.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION kept;
    memset(&kept, 0, sizeof kept);
    check(QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &kept, sizeof kept, nullptr) != 0,
          "QueryInformationJobObject");
    const bool keeps = (kept.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0;
    const Answer in_job = budget(0);
    if (keeps)
        check(in_job.status == TESQA_OK && in_job.bytes == limit &&
                  in_job.source == "the job object's limit of a process's memory",
              "the job object's limit", mib(in_job.bytes) + " (" + in_job.source + ") for " + mib(limit));
    else
        check(in_job.status == TESQA_OK && in_job.bytes == machine.bytes && in_job.source == machine.source,
              "a job whose limit the system does not keep", mib(in_job.bytes) + " (" + in_job.source + ")");
    // --memory still wins over the job's limit.
    check(budget(7).bytes == (uint64_t(7) << 20), "a budget in MiB inside a job");

    if (failures)
        return 1;
    printf("memory budget: %s of physical memory; in a job object limited to %s: %s (%s)\n",
           mib(machine.bytes).c_str(), mib(limit).c_str(), mib(in_job.bytes).c_str(),
           keeps ? "its limit" : "this system keeps no limit of a job");
    return 0;
}
