/* The memory a session can have, for refusing a result that cannot fit
 * before it is allocated: the machine's, or the limit of the control group
 * it runs in (as a batch scheduler sets) when that is lower.  Apart from
 * the R headers: <windows.h> and R's define names that clash.  0 when
 * unknown, which turns the check off. */
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <stdio.h>
#  include <unistd.h>
#endif

#if !defined(_WIN32)
/* A number from the first line of a control group file; 0 for "max",
 * absent or unreadable. */
static double cgroup_limit(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0.0;
    double value = 0.0;
    if (fscanf(f, "%lf", &value) != 1)
        value = 0.0;
    fclose(f);
    return value > 0 ? value : 0.0;
}
#endif

extern "C" double tesqa_r_physical_bytes(void)
{
#if defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? (double)status.ullTotalPhys : 0.0;
#else
    double memory = 0.0;
#  if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0)
        memory = (double)pages * (double)size;
#  endif
    const char *const limits[2] = {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
    for (const char *path : limits) {
        const double limit = cgroup_limit(path);
        if (limit > 0 && (memory == 0.0 || limit < memory))
            memory = limit;
    }
    return memory;
#endif
}
