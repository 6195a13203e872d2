#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char* Key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0";
constexpr const char* Value = "Install Data Path";

TEST(Registry, ParseTable) {
    const struct {
        const char* what;
        const char* text;
        int result;
        const char* value;
    } cases[] = {
        {"empty file", "", RegistryKeyNotOpened, ""},
        {"other key only", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Install Data Path\"=\"/x/\"\n",
         RegistryKeyNotOpened, ""},
        {"key without the value", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Other\"=\"/x/\"\n",
         RegistryValueMissing, ""},
        {"string with escapes, CRLF, header line",
         "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\r\n"
         "\"Install Data Path\"=\"c:\\\\Dravnet\\\\\"\r\n",
         RegistryOk, "c:\\Dravnet\\"},
        {"names compare without case", "[hkey_local_machine\\software\\ORBASCO\\9.0]\n\"install data PATH\" = \"/srv/cal\"\n",
         RegistryOk, "/srv/cal"},
        {"dword is not a string", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=dword:00000001\n",
         RegistryNotString, ""},
        {"unterminated string is not a string",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"/srv\n", RegistryNotString, ""},
        {"deleted value", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=-\n",
         RegistryValueMissing, ""},
        {"empty string", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"\"\n", RegistryOk, ""},
        {"value under a later key is not taken",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
         "\"Install Data Path\"=\"/x/\"\n",
         RegistryValueMissing, ""},
        {"escaped quote inside", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"/a\\\"b/\"\n",
         RegistryOk, "/a\"b/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string v;
        EXPECT_EQ(RegistryParseValue(c.text, Key, Value, &v), c.result);
        if (c.result == RegistryOk) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(Registry, FileNamedByTheVariable) {
    std::string v;
    unsetenv(RegistryFileVariable);
    EXPECT_EQ(RegistryReadValue(Key, Value, &v), RegistryKeyNotOpened);
    setenv(RegistryFileVariable, "/nonexistent/vexum/registry.reg", 1);
    EXPECT_EQ(RegistryReadValue(Key, Value, &v), RegistryKeyNotOpened);
    std::string path = (std::filesystem::temp_directory_path() / ("vexum-reg-" + std::to_string(getpid()))).string();
    std::ofstream(path) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"/srv/cal/\"\n";
    setenv(RegistryFileVariable, path.c_str(), 1);
    EXPECT_EQ(RegistryReadValue(Key, Value, &v), RegistryOk);
    EXPECT_EQ(v, "/srv/cal/");
    unsetenv(RegistryFileVariable);
    std::filesystem::remove(path);
}

TEST(Registry, DrivePathsBecomeLinuxPaths) {
    EXPECT_EQ(RegistryLocalPath("c:\\Dravnet\\"), "/Dravnet/");
    EXPECT_EQ(RegistryLocalPath("D:\\data"), "/data");
    EXPECT_EQ(RegistryLocalPath("d:/data/cal"), "/data/cal");
    EXPECT_EQ(RegistryLocalPath("/srv/cal"), "/srv/cal");
    EXPECT_EQ(RegistryLocalPath("cal\\"), "cal\\");
    EXPECT_EQ(RegistryLocalPath("c:"), "c:");
    EXPECT_EQ(RegistryLocalPath("1:\\x"), "1:\\x");
}

}  // namespace
