// Loads a built plug-in module and looks up its entry points, on Linux
// (dlopen) and Windows (LoadLibrary), as a host does.

#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
# include <windows.h>
#else
# include <dlfcn.h>
#endif

namespace kestro_test {

// The Windows build of the host tests runs under wine, started by the Linux
// test suite, which names the modules in the environment.
inline const char* modulePathFromEnvironment(const char* name)
{
    const char* path = std::getenv(name);
    return path != nullptr ? path : "";
}

#ifdef KESTRO_MODULES_FROM_ENVIRONMENT
# define KESTRO_CLAP_MODULE (::kestro_test::modulePathFromEnvironment("KESTRO_CLAP_MODULE"))
# define KESTRO_VST3_MODULE (::kestro_test::modulePathFromEnvironment("KESTRO_VST3_MODULE"))
#elif defined(KESTRO_BUILT_CLAP_MODULE)
// The Linux host tests test the modules they were built with, unless the environment names
// others: the install tests point it at installed copies.
inline const char* modulePathOr(const char* name, const char* built)
{
    const char* path = std::getenv(name);
    return path != nullptr && path[0] != '\0' ? path : built;
}
# define KESTRO_CLAP_MODULE (::kestro_test::modulePathOr("KESTRO_CLAP_MODULE", KESTRO_BUILT_CLAP_MODULE))
# define KESTRO_VST3_MODULE (::kestro_test::modulePathOr("KESTRO_VST3_MODULE", KESTRO_BUILT_VST3_MODULE))
#endif

class Module {
public:
    explicit Module(const std::string& path)
    {
#ifdef _WIN32
        handle = LoadLibraryA(path.c_str());
        if (handle == nullptr)
            error = "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
#else
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            error = dlerror();
#endif
    }
    ~Module()
    {
#ifdef _WIN32
        if (handle != nullptr)
            FreeLibrary(handle);
#else
        if (handle != nullptr)
            dlclose(handle);
#endif
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return handle != nullptr; }
    const std::string& loadError() const { return error; }

    template <typename T>
    T symbol(const char* name) const
    {
#ifdef _WIN32
        return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
#else
        return reinterpret_cast<T>(dlsym(handle, name));
#endif
    }

private:
#ifdef _WIN32
    HMODULE handle = nullptr;
#else
    void* handle = nullptr;
#endif
    std::string error;
};

}  // namespace kestro_test
