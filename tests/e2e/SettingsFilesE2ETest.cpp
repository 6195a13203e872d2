// The files the server reads its settings from (shaker.ini in the simulation,
// the calibration file and the registry file in the board build) may be
// anything a host or an operator left at their paths: a FIFO, a link to a
// device, a file far larger than any real one. Each is refused at once and
// counts as a missing file: the handshake and the test start answer, the
// defaults stand, the server stays controllable and SIGTERM ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/HostClient.h"

namespace fs = std::filesystem;

namespace {

enum class File { ShakerIni, Calibration, Registry };
enum class Kind { Fifo, DeviceLink, Oversized };

struct Case {
    File file;
    Kind kind;
};

const char* FileName(File f) {
    switch (f) {
        case File::ShakerIni: return "ShakerIni";
        case File::Calibration: return "CalibrationFile";
        case File::Registry: return "RegistryFile";
    }
    return "";
}

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Fifo: return "Fifo";
        case Kind::DeviceLink: return "LinkToDevZero";
        case Kind::Oversized: return "Oversized";
    }
    return "";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
    return std::string(FileName(i.param.file)) + "As" + KindName(i.param.kind);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << FileName(c.file) << " as " << KindName(c.kind);
}

// Valid settings that, were they taken, would show: a flat plant of gain 3
// (the default plant is about 1 at 80 Hz); the board's calibration dates; a
// data folder that holds the board's calibration file.
const char* const LoudPlant =
    "[Simulation]\nFilter1=Loud\nFilter2=Loud\nFilter3=Loud\nFilter4=Loud\nBits=31\nBackground=0\n"
    "[Loud]\nPeak1Frequency=0\nGain=3\n";
const char* const DatedCalibration = "[Calibration]\r\nCalibrateDate=1600000000\r\nVerifyDate=1704412800\r\n";
std::string RegistryText(const fs::path& folder) {
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\r\n\"Install Data Path\"=\"" + folder.string() + "\"\r\n";
}

// Puts the file at path as the row's kind: a FIFO nobody writes, a link to
// /dev/zero, or the valid text padded with a comment to just over 1 MiB.
bool Plant(const fs::path& path, Kind kind, const std::string& valid) {
    switch (kind) {
        case Kind::Fifo: return mkfifo(path.c_str(), 0600) == 0;
        case Kind::DeviceLink: {
            std::error_code e;
            fs::create_symlink("/dev/zero", path, e);
            return !e;
        }
        case Kind::Oversized: {
            std::ofstream f(path, std::ios::binary);
            f << valid << ';' << std::string(size_t(1) << 20, '-') << "\r\n";
            return bool(f);
        }
    }
    return false;
}

class SettingsFileE2E : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        std::string t = "/tmp/vexum-settings-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
    }
    void TearDown() override {
        std::error_code e;
        fs::remove_all(dir, e);
    }

    // Starts the program in dir and handshakes. Where the build allows, the
    // server's address space is capped, so that a reader that follows a
    // device ends the server rather than the machine's memory.
    void Start(const char* program, const std::vector<std::pair<std::string, std::string>>& env) {
        port = host::FreePortPair();
        ASSERT_NE(port, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        ASSERT_TRUE(server.Start(program, {std::to_string(port), "-q"}, env, dir.string()));
#else
        ASSERT_TRUE(server.Start("/bin/sh", {"-c", "ulimit -v 4194304 && exec \"$0\" \"$@\"", program,
                                             std::to_string(port), "-q"},
                                 env, dir.string()));
#endif
        ASSERT_TRUE(c.Connect(port, 60000));
        int32_t status = -1;
        ASSERT_TRUE(c.Handshake(&status)) << "no handshake answer; stderr: " << server.Stderr();
        ASSERT_EQ(status, 0);
    }
    host::Reply Do(host::Command cmd, int timeoutMs = 30000) {
        cmd.requestId = ++id;
        host::Reply r;
        EXPECT_TRUE(c.Transact(cmd, &r, timeoutMs)) << "no reply to " << std::hex << cmd.code;
        return r;
    }
    host::Reply Do(uint32_t code, int timeoutMs = 30000) {
        host::Command cmd;
        cmd.code = code;
        return Do(cmd, timeoutMs);
    }

    fs::path dir;
    uint16_t port = 0;
    host::ServerProcess server;
    host::Connection c;
    uint32_t id = 0;
};

// The system check's first input at an 80 Hz tone of level 0.2, once the
// level is reached and two readings half a second apart agree within 2 %.
float SettledInput(const std::function<host::Reply(uint32_t)>& read) {
    float last = -1.0f;
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(60)) {
        usleep(500000);
        host::Reply r = read(0x55AA5007);
        if (r.payload.size() != 188u) break;
        const float level = GetF32(r.payload.data() + 28);
        const float value = GetF32(r.payload.data() + 32);
        if (level == 0.2f && last > 0.0f && std::fabs(value - last) < 0.02f * last) return value;
        last = level == 0.2f ? value : -1.0f;
    }
    ADD_FAILURE() << "the system check's input did not settle";
    return -1.0f;
}

TEST_P(SettingsFileE2E, RefusedAtOnceAndTheDefaultsStand) {
    const Case k = GetParam();
    if (k.file == File::ShakerIni) {
        ASSERT_TRUE(Plant(dir / "shaker.ini", k.kind, LoudPlant));
        ASSERT_NO_FATAL_FAILURE(Start(VEXUM_SIM_PATH, {{"VEXUM_WAVE_SPEED", "8"}}));
        // The test start reads the plant: it answers, with the default plant.
        host::Command rate;
        rate.code = 0x55AA5009;
        rate.Float(3, 20000.0f).Word(4, 1000).Word(6, 2048).Word(7, 256);
        Do(rate);
        EXPECT_EQ(Do(0x55AA5000, 15000).status, 1u) << server.Stderr();
        host::Command ramp;
        ramp.code = 0x55AA5003;
        ramp.Float(3, 400.0f).Float(4, 400.0f).Float(5, 0.1f).Float(6, 20.0f);
        Do(ramp);
        host::Command sine;
        sine.code = 0x55AA5004;
        sine.Float(3, 80.0f).Float(4, 0.2f).Float(5, 1e20f).Float(6, 1e20f).Float(7, 1e20f);
        EXPECT_EQ(Do(sine).status, 1u);
        const float value = SettledInput([this](uint32_t code) { return Do(code); });
        EXPECT_GT(value, 0.5f * 0.2f);
        EXPECT_LT(value, 1.5f * 0.2f) << "the refused file's plant was taken";
        EXPECT_EQ(Do(0x55AA5001).status, 1u);
    } else {
        const fs::path registry = dir / "registry.reg";
        const fs::path calibration = dir / "0001e2f3.cal";  // the software board's serial number
        if (k.file == File::Calibration) {
            std::ofstream(registry) << RegistryText(dir);
            ASSERT_TRUE(Plant(calibration, k.kind, DatedCalibration));
        } else {
            ASSERT_TRUE(Plant(registry, k.kind, RegistryText(dir)));
            std::ofstream(calibration) << DatedCalibration;
        }
        ASSERT_NO_FATAL_FAILURE(Start(VEXUM_DT_PATH, {{"VEXUM_REGISTRY_FILE", registry.string()}}));
        // No dates: the board counts as not calibrated.
        host::Reply r = Do(0x55AAF001);
        ASSERT_EQ(r.payload.size(), 400u);
        EXPECT_EQ(GetU32(r.payload.data() + 0), 0x0001E2F3u);
        EXPECT_EQ(GetU32(r.payload.data() + 4), 0u);
        EXPECT_EQ(GetU32(r.payload.data() + 8), 0u);
        r = Do(0x55AAF046);
        EXPECT_NE(std::string(r.payload.begin(), r.payload.end()).find("*** NOT CALIBRATED ***"), std::string::npos);
        if (k.file == File::Calibration) {
            // Nor is a verification date written over the refused file.
            host::Command verify;
            verify.code = 0x55AAF03A;
            verify.Word(3, 1704412800u);
            EXPECT_EQ(Do(verify).status, 0u);
            struct stat st{};
            ASSERT_EQ(lstat(calibration.c_str(), &st), 0);
            EXPECT_EQ(S_ISFIFO(st.st_mode), k.kind == Kind::Fifo);
            EXPECT_EQ(S_ISLNK(st.st_mode), k.kind == Kind::DeviceLink);
            if (k.kind == Kind::Oversized) {
                EXPECT_GT(st.st_size, 1 << 20);
            }
        }
    }
    // Still controllable, and SIGTERM ends it as a normal end.
    EXPECT_EQ(Do(0x55AAF001).payload.size(), 400u);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(15000), 1) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileE2E,
    ::testing::Values(Case{File::ShakerIni, Kind::Fifo}, Case{File::ShakerIni, Kind::DeviceLink},
                      Case{File::ShakerIni, Kind::Oversized}, Case{File::Calibration, Kind::Fifo},
                      Case{File::Calibration, Kind::DeviceLink}, Case{File::Calibration, Kind::Oversized},
                      Case{File::Registry, Kind::Fifo}, Case{File::Registry, Kind::DeviceLink},
                      Case{File::Registry, Kind::Oversized}),
    CaseName);

}  // namespace
