// Loading the built library the way a host does: by path, then each routine
// by its exact name.  The path comes from TESQA_LIBRARY (CTest sets it, so
// one test program can check several builds of the library).
#ifndef TESQA_TESTS_HOST_H
#define TESQA_TESTS_HOST_H

#include <dlfcn.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "reference.h"
#include "tesqa.h"

namespace host {

// Opens the library named by the environment and hands out its three routines as function
// pointers, chosen by kernel. A Library owns one dlopen handle, and its pointers are good only
// while it lives. A missing path, a failed load or an absent routine throws, so a constructed
// Library has all three.
inline std::string library_path()
{
    const char *p = getenv("TESQA_LIBRARY");
    if (!p || !*p)
        throw std::runtime_error("TESQA_LIBRARY is not set");
    return p;
}

struct Library {
    void *handle = nullptr;
    tesqa_kernel_fn *hypercube = nullptr;
    tesqa_kernel_fn *snpgrid = nullptr;
    tesqa_kernel_fn *snphamming = nullptr;

    explicit Library(const std::string &path = library_path())
    {
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a call.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        hypercube = find("hypercube_");
        snpgrid = find("snpgrid_");
        snphamming = find("snphamming_");
    }
    // A copy would hold the same handle, and both destructors would close it.
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }

    tesqa_kernel_fn *find(const char *name) const
    {
        void *sym = dlsym(handle, name);
        if (!sym)
            throw std::runtime_error(std::string("routine not found: ") + name);
        return reinterpret_cast<tesqa_kernel_fn *>(sym);
    }

    tesqa_kernel_fn *routine(ref::Kernel k) const
    {
        switch (k) {
        case ref::Kernel::hypercube: return hypercube;
        case ref::Kernel::snphamming: return snphamming;
        // Leaves the switch for the return below, so every path returns a pointer without a
        // default label.
        case ref::Kernel::snpgrid: break;
        }
        return snpgrid;
    }

    double call(ref::Kernel k, int32_t n, const int32_t *x, const int32_t *y, double beta) const
    {
        double value = 0.0;
        // n and beta are this call's own copies, so threads sharing one Library do not share
        // arguments or result.
        routine(k)(&n, x, y, &beta, &value);
        return value;
    }
};

constexpr ref::Kernel all_kernels[] = {ref::Kernel::hypercube, ref::Kernel::snpgrid,
                                       ref::Kernel::snphamming};

inline const char *kernel_name(ref::Kernel k)
{
    switch (k) {
    case ref::Kernel::hypercube: return "hypercube_";
    case ref::Kernel::snphamming: return "snphamming_";
    case ref::Kernel::snpgrid: break;
    }
    return "snpgrid_";
}

} // namespace host

#endif
