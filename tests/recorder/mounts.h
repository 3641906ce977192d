// Small file systems for the guard, log and length-file tests. The tests
// run in private user and mount namespaces (cv_add_test NAMESPACE); outside
// them nothing is mounted and those tests are skipped.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// The initial user namespace maps the whole id range; ours maps one id.
inline bool InPrivateNamespace()
{
    FILE *map = fopen("/proc/self/uid_map", "r");
    if (map == nullptr)
        return false;
    unsigned long inside = 0, outside = 0, count = 0;
    int fields = fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
    fclose(map);
    return fields == 3 && count != 4294967295ul;
}

inline bool MountTmpfs(const char *dir, int size_kb)
{
    std::string options = "size=" + std::to_string(size_kb) + "k";
    return mount("tmpfs", dir, "tmpfs", 0, options.c_str()) == 0;
}

inline void WriteText(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file != nullptr) {
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }
}

inline std::string ReadText(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "<missing>";
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    fclose(file);
    return text;
}

#define REQUIRE_NAMESPACE()                                                         \
    do {                                                                            \
        if (!InPrivateNamespace())                                                  \
            GTEST_SKIP() << "needs private user and mount namespaces (run by ctest)"; \
    } while (0)
