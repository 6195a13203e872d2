/*
 * Checks looking up one string value in registry export text and turning the Windows paths found
 * there into Linux ones. RegistryParseValue works on text in memory, while RegistryReadValue first
 * takes the file's path from an environment variable. That variable is shared by the whole
 * process, so the tests that set it also clear it at the end.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/profile/Profile.h"

namespace {

// The literal's doubled backslashes are single ones in memory, the form in which key names stand
// between the square brackets of the file.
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
        // The output is compared only on success; the value column of the other rows is not used.
        if (c.result == RegistryOk) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// An unset variable and a path to no file both count as a key that cannot be opened, so a caller
// needs no separate case for a machine without a registry file.
TEST(Registry, FileNamedByTheVariable) {
    std::string v;
    unsetenv(RegistryFileVariable);
    EXPECT_EQ(RegistryReadValue(Key, Value, &v), RegistryKeyNotOpened);
    setenv(RegistryFileVariable, "/nonexistent/vexum/registry.reg", 1);
    EXPECT_EQ(RegistryReadValue(Key, Value, &v), RegistryKeyNotOpened);
    // The process id keeps test runs going on at the same time from sharing a file.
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

// The registry file is read only when it is a regular file of at most the
// settings-file limit: a FIFO, a device or a huge file stands for no key, at
// once, even when it would carry the value.
TEST(Registry, OnlyARegularFileUpToTheLimitIsRead) {
    namespace fs = std::filesystem;
    std::string t = (fs::temp_directory_path() / "vexum-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    const fs::path dir = t;
    const std::string valid = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\n\"Install Data Path\"=\"/srv/cal/\"\n";
    std::ofstream(dir / "small.reg") << valid;
    // The valid entry comes first and the padding alone reaches the limit, so the file is over it.
    // Reading just the first part would find the value; the lookup must refuse the whole file
    // instead.
    std::ofstream(dir / "huge.reg") << valid << std::string(SettingsFileLimit, ';') << "\n";
    ASSERT_EQ(mkfifo((dir / "fifo.reg").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.reg");
    const struct {
        const char* file;
        int result;
    } cases[] = {{"small.reg", RegistryOk}, {"huge.reg", RegistryKeyNotOpened}, {"fifo.reg", RegistryKeyNotOpened},
                 {"zero.reg", RegistryKeyNotOpened}};
    for (const auto& c : cases) {
        setenv(RegistryFileVariable, (dir / c.file).c_str(), 1);
        // A failed lookup leaves the caller's string as it was, so a default set beforehand
        // survives.
        std::string v = "untouched";
        EXPECT_EQ(RegistryReadValue(Key, Value, &v), c.result) << c.file;
        EXPECT_EQ(v, c.result == RegistryOk ? "/srv/cal/" : "untouched") << c.file;
    }
    unsetenv(RegistryFileVariable);
    fs::remove_all(dir);
}

}  // namespace
