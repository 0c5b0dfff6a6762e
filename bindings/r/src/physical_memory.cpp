/* The machine's memory, for refusing a result that cannot fit before it is
 * allocated.  Apart from the R headers: <windows.h> and R's define names
 * that clash.  0 when unknown, which turns the check off. */
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

extern "C" double tesqa_r_physical_bytes(void)
{
#if defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? (double)status.ullTotalPhys : 0.0;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? (double)pages * (double)size : 0.0;
#else
    return 0.0;
#endif
}
