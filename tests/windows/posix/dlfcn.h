/* What the engine's tests call of <dlfcn.h> and of POSIX's environment,
 * over their Windows counterparts, so that the same test programs load
 * Tesqa.dll by path under Wine as they load libTesqa.so on Linux. */
#ifndef TESQA_TESTS_WINDOWS_DLFCN_H
#define TESQA_TESTS_WINDOWS_DLFCN_H

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#define RTLD_NOW 2
#define RTLD_LOCAL 0

inline void *dlopen(const char *path, int)
{
    return reinterpret_cast<void *>(LoadLibraryA(path));
}

inline void *dlsym(void *handle, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

inline int dlclose(void *handle)
{
    return FreeLibrary(static_cast<HMODULE>(handle)) ? 0 : -1;
}

inline const char *dlerror()
{
    static char text[64];
    snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(GetLastError()));
    return text;
}

/* The C runtime's own environment, which getenv in the DLL reads too. */
inline int setenv(const char *name, const char *value, int overwrite)
{
    if (!overwrite && getenv(name))
        return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char *name)
{
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

#endif
