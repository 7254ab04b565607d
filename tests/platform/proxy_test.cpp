// Internet settings from the settings file, from http_proxy, or none.
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Takes http_proxy out of the environment for the test and puts it back afterwards, so the proxy
// settings of the machine neither affect the results nor get lost.
struct ProxySettingsFixture : ::testing::Test {
    std::string file;
    std::string savedProxy;
    bool hadProxy = false;
    void SetUp() override
    {
        if (const char *p = std::getenv("http_proxy")) {
            hadProxy = true;
            // Copied before unsetenv, after which the pointer from getenv may no longer be good.
            savedProxy = p;
        }
        unsetenv("http_proxy");
        char name[] = "/tmp/quenbry-proxy-XXXXXX";
        // mkstemp writes the chosen name into the array, so it cannot be a string literal. The
        // descriptor is closed at once; the file stays.
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        file = name;
    }
    void TearDown() override
    {
        unlink(file.c_str());
        unsetenv("QUENBRY_INTERNET_SETTINGS");
        if (hadProxy)
            setenv("http_proxy", savedProxy.c_str(), 1);
    }
};

TEST_F(ProxySettingsFixture, SettingsFileFirst)
{
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. Blanks around names and values are dropped, and the value keeps its later '=' signs.
    std::ofstream(file) << "# comment\n  ProxyEnable = 1 \nProxyServer=http=p:1;ftp=q:2\n";
    setenv("QUENBRY_INTERNET_SETTINGS", file.c_str(), 1);
    setenv("http_proxy", "http://ignored:1/", 1);
    PlatformInternetSettings settings;
    ASSERT_EQ(PlatformProxy_OpenInternetSettings(&settings), 1);
    int32_t type = 0, size = 0, enable = 0;
    // Asked for in lower case: value names match without regard to case.
    ASSERT_EQ(PlatformProxy_QueryValue(&settings, "proxyenable", &type, &enable, 4, &size), 1);
    EXPECT_EQ(type, PLATFORM_VALUE_INT32);
    EXPECT_EQ(enable, 1);
    char server[64];
    ASSERT_EQ(PlatformProxy_QueryValue(&settings, "ProxyServer", &type, server, sizeof server, &size), 1);
    EXPECT_EQ(type, PLATFORM_VALUE_STRING);
    EXPECT_STREQ(server, "http=p:1;ftp=q:2");
    EXPECT_EQ(PlatformProxy_QueryValue(&settings, "Missing", &type, server, sizeof server, &size), 0);
    // A named file that cannot be read opens nothing, whatever http_proxy says.
    setenv("QUENBRY_INTERNET_SETTINGS", "/nonexistent/quenbry-settings", 1);
    EXPECT_EQ(PlatformProxy_OpenInternetSettings(&settings), 0);
}

TEST_F(ProxySettingsFixture, EnvironmentThenNothing)
{
    unsetenv("QUENBRY_INTERNET_SETTINGS");
    setenv("http_proxy", "http://127.0.0.1:3128/", 1);
    PlatformInternetSettings settings;
    ASSERT_EQ(PlatformProxy_OpenInternetSettings(&settings), 1);
    int32_t type = 0, size = 0, enable = 0;
    ASSERT_EQ(PlatformProxy_QueryValue(&settings, "ProxyEnable", &type, &enable, 4, &size), 1);
    EXPECT_EQ(enable, 1);
    char server[8];
    ASSERT_EQ(PlatformProxy_QueryValue(&settings, "ProxyServer", &type, server, sizeof server, &size), 1);
    EXPECT_EQ(size, 8);
    unsetenv("http_proxy");
    EXPECT_EQ(PlatformProxy_OpenInternetSettings(&settings), 0);
}

} // namespace
