// The Internet settings reader over the platform's provider.
#include "net/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Points the reader at a temporary settings file through an environment variable and checks that a
// failed read leaves the caller's output alone, while an oversized string is cut to fit.
TEST(Registry, ReadsTypedValuesAndKeepsBuffersOnFailure)
{
    char name[] = "/tmp/quenbry-registry-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // The text value cannot be read as a number, and 3000 characters overfill the server buffer,
    // so the read below yields REGISTRY_SERVER_SIZE - 1 characters plus the terminator.
    std::ofstream(name) << "ProxyEnable=text\nProxyServer=" << std::string(3000, 's') << "\n";
    setenv("QUENBRY_INTERNET_SETTINGS", name, 1);
    RegistryStruct *registry = nullptr;
    ASSERT_EQ(Registry_OpenInternetSettings(&registry), 1);
    int32_t enable = 7;
    EXPECT_EQ(Registry_GetProxyEnable(registry, &enable), 0);
    EXPECT_EQ(enable, 7);
    char server[REGISTRY_SERVER_SIZE];
    ASSERT_EQ(Registry_GetProxyServer(registry, server), 1);
    EXPECT_EQ(std::string(server).size(), static_cast<size_t>(REGISTRY_SERVER_SIZE - 1));
    char small[4] = "abc";
    int32_t got = 0;
    EXPECT_EQ(Registry_ReadValue(registry, REGISTRY_TYPE_STRING, "String", "Nothing", small, 4, &got), 0);
    EXPECT_STREQ(small, "abc");
    Registry_Close(&registry);
    EXPECT_EQ(registry, nullptr);
    // A failed open must leave the pointer null.
    setenv("QUENBRY_INTERNET_SETTINGS", "/nonexistent/x", 1);
    EXPECT_EQ(Registry_OpenInternetSettings(&registry), 0);
    EXPECT_EQ(registry, nullptr);
    unsetenv("QUENBRY_INTERNET_SETTINGS");
    unlink(name);
}

} // namespace
