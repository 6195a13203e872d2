/*
 * Checks reading, number conversion and rewriting of INI-style settings files. File tests work in
 * a temporary folder of their own: exact bytes are put in a file, the profile functions run on its
 * path, and the outcome is compared as a looked-up string or as the raw bytes left on disk. The
 * number tests need no file and feed text straight to the converters. The later file tests cover
 * what surrounds the text: the process locale, the file mode, a write that fails part-way, and
 * paths that do not lead to a regular file.
 */
#include "platform/profile/Profile.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;

namespace {

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in the string's own buffer, so the real folder name is
        // known only after the call and dir is set from t afterwards.
        std::string t = (fs::temp_directory_path() / "vexum-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Put(const std::string& name, const std::string& bytes) {
        std::string path = (dir / name).string();
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Bytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Counts what stands in the folder, so that a write leaving a second file beside the target
    // shows up as 2.
    size_t Entries() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

    fs::path dir;
};

// One lookup: the file contents, the section and key asked for, and the string that must come
// back.
struct ReadCase {
    const char* what;
    const char* file;  // nullptr: no file
    const char* section;
    const char* key;
    const char* expected;
};

TEST_F(ProfileFiles, ReadSemantics) {
    // 120 digits against a limit of 100: the lookup below must return exactly the first 100.
    const std::string long120(120, '7');
    const std::string long120File = "[S]\nk=" + long120 + "\n";
    // DEF is the default passed to every lookup, so a row expecting it says the key was not found.
    // An empty expected string says the opposite: the key is there and its value is empty.
    const ReadCase cases[] = {
        {"missing file gives the default", nullptr, "S", "k", "DEF"},
        {"missing section", "[T]\nk=1\n", "S", "k", "DEF"},
        {"missing key", "[S]\nj=1\n", "S", "k", "DEF"},
        {"plain", "[S]\nk=1.5\n", "S", "k", "1.5"},
        {"CRLF line ends", "[S]\r\nk=1.5\r\nj=2\r\n", "S", "k", "1.5"},
        {"byte-order mark before the first section", "\xEF\xBB\xBF[S]\nk=3\n", "S", "k", "3"},
        {"case of section and key", "[cH1]\n10VAT10KHZ=1.2\n", "Ch1", "10Vat10kHz", "1.2"},
        {"blanks and tabs trimmed", "  [ S ]  \n \t k \t=\t 2.5  \n", "S", "k", "2.5"},
        {"comment line", "[S]\n;k=1\nk=2\n", "S", "k", "2"},
        {"no inline comments", "[S]\nk=1.05 ; x\n", "S", "k", "1.05 ; x"},
        {"double quotes removed", "[S]\nk=\" a b \"\n", "S", "k", " a b "},
        {"single quotes removed", "[S]\nk='x'\n", "S", "k", "x"},
        {"unmatched quotes kept", "[S]\nk=\"x'\n", "S", "k", "\"x'"},
        {"present empty value is not the default", "[S]\nk=\n", "S", "k", ""},
        {"first matching key wins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        {"first matching section wins", "[S]\nk=1\n[s]\nk=2\n", "S", "k", "1"},
        {"a later duplicate section is not searched", "[S]\nj=1\n[S]\nk=2\n", "S", "k", "DEF"},
        {"entries before any section belong to none", "k=0\n[S]\nj=1\n", "S", "k", "DEF"},
        {"similar section name", "[Ch10]\nk=5\n[Ch1]\nk=6\n", "Ch1", "k", "6"},
        {"value with equals sign", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"last line without line end", "[S]\nk=9", "S", "k", "9"},
        {"line without equals sign is no key", "[S]\nk\nk=4\n", "S", "k", "4"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A row without contents uses a name that is never created, which tests the missing file
        // rather than an empty one.
        std::string path = c.file != nullptr ? Put("r.ini", c.file) : (dir / "absent.ini").string();
        Profile p;
        ProfileLoad(&p, path);
        EXPECT_EQ(p.present, c.file != nullptr);
        EXPECT_EQ(ProfileGetString(&p, c.section, c.key, "DEF", 100), c.expected);
        fs::remove(dir / "r.ini");
    }
    // Values are limited to the given length, defaults too.
    Profile p;
    // Key x is absent here, so the last check cuts the default itself: DEFAULT limited to 3
    // characters gives DEF.
    ProfileLoad(&p, Put("long.ini", long120File));
    EXPECT_EQ(ProfileGetString(&p, "S", "k", "DEF", 100), long120.substr(0, 100));
    EXPECT_EQ(ProfileGetString(&p, "S", "x", "DEFAULT", 3), "DEF");
}

// The longest decimal number at the start of the text counts, after blanks and tabs, and the rest
// is ignored. An exponent without digits is not taken, so 1e+ gives 1. Text with no number gives
// 0. Hexadecimal, inf and nan, which strtod would accept, are not numbers here: 0x10 stops at the
// x and gives 0.
TEST(ProfileNumbers, LeadingNumberConversion) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"1.05", 1.05},       {" \t-2.5e3x", -2500.0}, {"+3", 3.0},     {".5", 0.5},    {"5.", 5.0},
        {"1e", 1.0},          {"1e+", 1.0},            {"2E-1", 0.2},   {"abc", 0.0},   {"", 0.0},
        {"1.05 ; x", 1.05},   {"1,5", 1.0},            {"0x10", 0.0},   {"inf", 0.0},   {"nan", 0.0},
        {"-", 0.0},           {".", 0.0},              {"1e-999", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(ProfileNumber(c.text), c.expected);
    }
    // Too large a number becomes infinity, not an error or the largest double, while the too small
    // 1e-999 above becomes 0.
    EXPECT_TRUE(std::isinf(ProfileNumber("1e999")));
}

TEST(ProfileNumbers, Integers) {
    EXPECT_EQ(ProfileUnsigned("1704412800"), 1704412800u);
    EXPECT_EQ(ProfileUnsigned(" 42abc"), 42u);
    // Above the signed 32-bit maximum of 2147483647, so a conversion through a 32-bit int would
    // not give this result.
    EXPECT_EQ(ProfileUnsigned("4000000000"), 4000000000u);
    // A minus sign wraps modulo 2^32, while a number too large for 32 bits is held at the maximum;
    // -1 and the twenty nines therefore give the same result by different rules.
    EXPECT_EQ(ProfileUnsigned("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(ProfileUnsigned("99999999999999999999999"), 0xFFFFFFFFu);
    EXPECT_EQ(ProfileUnsigned(""), 0u);
    EXPECT_EQ(ProfileUnsigned("x1"), 0u);
    // The profile is filled by hand, without a file. The default of 5 is used only for a key that
    // is absent; an empty value is converted like any other text and gives 0.
    Profile p;
    p.present = true;
    p.text = "[Calibration]\nVerifyDate=\nCalibrateDate=7\n";
    EXPECT_EQ(ProfileGetUnsigned(&p, "Calibration", "VerifyDate", 5), 0u);  // present but empty
    EXPECT_EQ(ProfileGetUnsigned(&p, "Calibration", "CalibrateDate", 5), 7u);
    EXPECT_EQ(ProfileGetUnsigned(&p, "Calibration", "Other", 5), 5u);
}

// The C library keeps the paths of the locales it loads for good; that is
// not ours to free.
locale_t LoadLocale(const char* name) {
#if defined(__SANITIZE_ADDRESS__)
    // Disabling applies to the calling thread and must be paired with the enable below, or later
    // leaks on this thread would go unreported.
    __lsan_disable();
#endif
    // Returns a null locale when the system has none of that name; the caller tests for this.
    locale_t l = newlocale(LC_ALL_MASK, name, locale_t(0));
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    return l;
}

// A process whose locale writes decimals with a comma still reads "1.5" as 1.5.
TEST_F(ProfileFiles, NumbersIgnoreACommaLocale) {
    locale_t comma = LoadLocale("de_DE.UTF-8");
    // Without an installed German locale, one is compiled into the test folder and looked up there
    // through LOCPATH. The folder goes away in TearDown, so nothing is installed on the machine.
    if (comma == locale_t(0) && std::system(("localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() +
                                             " >/dev/null 2>&1").c_str()) == 0) {
        const char* old = std::getenv("LOCPATH");
        // Copied before setenv, which may invalidate the pointer getenv returned. LOCPATH is put
        // back afterwards because the other tests share this process.
        std::string saved = old != nullptr ? old : "";
        setenv("LOCPATH", dir.c_str(), 1);
        comma = LoadLocale("de_DE.UTF-8");
        if (old != nullptr) setenv("LOCPATH", saved.c_str(), 1);
        else unsetenv("LOCPATH");
    }
    if (comma == locale_t(0)) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    // Switches the locale of this thread only. The previous one must be back in use before
    // freelocale, since freeing a locale still in use is undefined.
    locale_t previous = uselocale(comma);
    EXPECT_DOUBLE_EQ(std::strtod("1.5", nullptr), 1.0);  // the locale really reads a comma
    EXPECT_DOUBLE_EQ(ProfileNumber("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(ProfileNumber("1,5"), 1.0);
    Profile p;
    ProfileLoad(&p, Put("c.ini", "[Ch1]\n10Vat10kHz=1.0125\n"));
    // The whole path from file to number under the comma locale, with section and key also spelled
    // in another case than in the file.
    EXPECT_DOUBLE_EQ(ProfileNumber(ProfileGetString(&p, "ch1", "10vat10khz", "1.0", 100)), 1.0125);
    uselocale(previous);
    freelocale(comma);
}

TEST_F(ProfileFiles, WriteKeepsEveryOtherByte) {
    // Each row sets VerifyDate to 77 in section Calibration and compares the whole file. A
    // replaced line is written anew with the caller's spelling and no blanks, so "  verifydate = 1
    // " becomes "VerifyDate=77". A new key goes right after the section's last entry, ahead of
    // blank lines and comments that lead to the next section. Added lines take the line end the
    // file already uses; an empty file gets CRLF.
    const struct {
        const char* what;
        const char* before;
        const char* after;
    } cases[] = {
        {"replace in place, mixed case, CRLF",
         "; header\r\n[Ch1]\r\n10Vat10kHz=1.01\r\n\r\n[CALIBRATION]\r\ncalibratedate=5\r\n  verifydate = 1 \r\nx=y\r\n",
         "; header\r\n[Ch1]\r\n10Vat10kHz=1.01\r\n\r\n[CALIBRATION]\r\ncalibratedate=5\r\nVerifyDate=77\r\nx=y\r\n"},
        {"only the first matching key is replaced", "[Calibration]\nVerifyDate=1\nVerifyDate=2\n",
         "[Calibration]\nVerifyDate=77\nVerifyDate=2\n"},
        {"key added after the section's last entry", "[Calibration]\nCalibrateDate=5\n\n; next\n[Output]\na=1\n",
         "[Calibration]\nCalibrateDate=5\nVerifyDate=77\n\n; next\n[Output]\na=1\n"},
        {"key added to a section with no entries", "[Calibration]\n[Output]\n",
         "[Calibration]\nVerifyDate=77\n[Output]\n"},
        {"key added to the first of two sections", "[Calibration]\na=1\n[Calibration]\nVerifyDate=3\n",
         "[Calibration]\na=1\nVerifyDate=77\n[Calibration]\nVerifyDate=3\n"},
        {"section appended, LF file", "[Ch1]\na=1\n", "[Ch1]\na=1\n[Calibration]\nVerifyDate=77\n"},
        {"section appended after a last line without line end", "[Ch1]\r\na=1",
         "[Ch1]\r\na=1\r\n[Calibration]\r\nVerifyDate=77\r\n"},
        {"key added at the end of a file without line end", "[Calibration]\r\na=1",
         "[Calibration]\r\na=1\r\nVerifyDate=77\r\n"},
        // A carriage return that ends the file already ends its last line:
        // it gets its line feed, never a second return, so the line before
        // keeps its value and the new key a line of its own.
        {"key added after a last line ending in a carriage return", "[Calibration]\r\na=1\r",
         "[Calibration]\r\na=1\r\nVerifyDate=77\r\n"},
        {"section appended after a last line ending in a carriage return", "[Ch1]\r\na=1\r",
         "[Ch1]\r\na=1\r\n[Calibration]\r\nVerifyDate=77\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[Calibration]\nVerifyDate=1\n",
         "\xEF\xBB\xBF[Calibration]\nVerifyDate=77\n"},
        {"empty file", "", "[Calibration]\r\nVerifyDate=77\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Put("w.ini", c.before);
        ASSERT_EQ(ProfileWriteString(path, "Calibration", "VerifyDate", "77"), 0);
        EXPECT_EQ(Bytes(path), c.after);
        // Reading back shows that reader and writer agree on which section and key come first; a
        // key added behind the one the reader finds would pass unnoticed otherwise.
        Profile p;
        ProfileLoad(&p, path);
        EXPECT_EQ(ProfileGetString(&p, "Calibration", "VerifyDate", "", 100), "77");
        EXPECT_EQ(Entries(), 1u);  // no temporary file left behind
        fs::remove(path);
    }
}

// ProfileWriteString answers 0 for success and 1 for failure. A missing file is created with CRLF
// line ends, but a missing parent folder, an empty path and a path that is itself a folder are
// failures.
TEST_F(ProfileFiles, WriteCreatesAFileButNoFolder) {
    std::string path = (dir / "new.cal").string();
    ASSERT_EQ(ProfileWriteString(path, "Calibration", "VerifyDate", "1"), 0);
    EXPECT_EQ(Bytes(path), "[Calibration]\r\nVerifyDate=1\r\n");
    EXPECT_EQ(ProfileWriteString((dir / "nofolder" / "x.cal").string(), "Calibration", "VerifyDate", "1"), 1);
    EXPECT_FALSE(fs::exists(dir / "nofolder"));
    EXPECT_EQ(ProfileWriteString("", "Calibration", "VerifyDate", "1"), 1);
    EXPECT_EQ(ProfileWriteString(dir.string(), "Calibration", "VerifyDate", "1"), 1);  // a folder, not a file
}

TEST_F(ProfileFiles, WriteKeepsTheFileMode) {
    std::string path = Put("m.ini", "[Calibration]\nVerifyDate=1\n");
    // chmod sets the mode regardless of the umask. 0640 differs from the 0644 a new file gets
    // under the common umask 022, so a replacement file that did not take over the old mode would
    // show.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(ProfileWriteString(path, "Calibration", "VerifyDate", "2"), 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write that dies half-way (here: the file-size limit cuts the new contents
// short) leaves the old file exactly as it was and no partial file behind.
TEST_F(ProfileFiles, AWriteCutShortLeavesTheOldFile) {
    // Over 4000 bytes, well beyond the 1024-byte limit set below, so the new contents cannot be
    // written in full.
    std::string before = "[Ch1]\r\n10Vat10kHz=1.0123\r\n" + std::string(4000, ';') + "\r\n[Calibration]\r\nVerifyDate=1\r\n";
    std::string path = Put("crash.cal", before);
    // The limit is set in a child process because it could not be raised again without privileges,
    // and it would hit every later test here.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the limit raises SIGXFSZ, which kills the process by default. Ignored, it
        // makes the write fail with an error instead, so the function gets to clean up and report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit hands the result to the parent as exit status without running exit handlers or
        // returning into the test framework, which would carry on a second time in the child.
        _exit(ProfileWriteString(path, "Calibration", "VerifyDate", "1234567890"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // the failure is reported
    EXPECT_EQ(Bytes(path), before);
    EXPECT_EQ(Entries(), 1u);
}

// Only a regular file of at most the limit is read, whatever stands at the
// path: a FIFO without a writer would hold the reader for as long as none
// comes, a device such as /dev/zero never ends, and a huge file fills memory.
// Each of these counts as a missing file, so the keys keep their defaults,
// and the file is not written over either.
TEST_F(ProfileFiles, OnlyARegularFileUpToTheLimitIsRead) {
    // Eight bytes. For a wanted size n, padded adds n - 9 semicolons and a line feed, 8 + (n - 9)
    // + 1 = n; n must be at least 9, or the unsigned subtraction wraps.
    const std::string settings = "[S]\nk=7\n";
    // A valid file padded with a comment line to the given size.
    auto padded = [&](size_t size) { return settings + std::string(size - settings.size() - 1, ';') + "\n"; };
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Removing the folder in TearDown deletes the links themselves, not what they point to.
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "fifo", dir / "fifo-link");
    fs::create_directory(dir / "folder");
    fs::create_symlink(Put("real.ini", settings), dir / "real-link");
    struct Case {
        const char* what;
        std::string path;
        bool read;
    } cases[] = {
        {"a regular file", Put("small.ini", settings), true},
        {"a link to a regular file", (dir / "real-link").string(), true},
        {"a file of exactly the limit", Put("limit.ini", padded(SettingsFileLimit)), true},
        {"a file one byte over the limit", Put("over.ini", padded(SettingsFileLimit + 1)), false},
        {"a FIFO without a writer", (dir / "fifo").string(), false},
        {"a link to a FIFO", (dir / "fifo-link").string(), false},
        {"a link to /dev/zero", (dir / "zero").string(), false},
        {"a folder", (dir / "folder").string(), false},
        {"nothing", (dir / "absent.ini").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts non-empty to show that a refused read clears the string rather than leaving old
        // text in it.
        std::string text = "stale";
        EXPECT_EQ(SettingsFileRead(c.path, &text), c.read);
        if (c.read) {
            // Only the leading settings are compared, as the padded files go on with their comment
            // line.
            EXPECT_EQ(text.compare(0, settings.size(), settings), 0);
        } else {
            EXPECT_EQ(text, "");
        }
        Profile p;
        ProfileLoad(&p, c.path);
        EXPECT_EQ(p.present, c.read);
        EXPECT_EQ(ProfileGetString(&p, "S", "k", "DEF", 100), c.read ? "7" : "DEF");
    }
    // A refused file is not replaced by a write either.
    const std::string over = padded(SettingsFileLimit + 1);
    // Treating the oversized file as empty and writing it anew would lose its contents, so the
    // write must fail although the reader calls the file missing.
    EXPECT_EQ(ProfileWriteString((dir / "over.ini").string(), "S", "k", "8"), 1);
    EXPECT_EQ(Bytes((dir / "over.ini").string()), over);
    EXPECT_EQ(ProfileWriteString((dir / "fifo").string(), "S", "k", "8"), 1);
    // A write that renamed a new file over the path would have turned the FIFO into a regular
    // file.
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

}  // namespace
