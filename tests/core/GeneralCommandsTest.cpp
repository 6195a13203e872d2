// Effects of the general commands that the host cannot see over the wire:
// the reset of the I/O settings, the simulation's settings taken at once, the
// board type from the handshake, the channel memory's configurations, and
// the host-file rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/BoardAccess.h"
#include "board/Calibration.h"
#include "board/ChannelScaling.h"
#include "board/IOSettings.h"
#include "core/CommandConnection.h"
#include "core/GeneralCommands.h"
#include "core/GeneralHandleCommand.h"
#include "core/Process.h"
#include "core/Status.h"
#include "core/Wire.h"
#include "dsp/DriveMonitor.h"

namespace fs = std::filesystem;

namespace {

class GeneralCommandsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        Build = GetParam() ? SimulationBuildProfile : BoardBuildProfile;
        IOStateCreate();
        buffer.assign(16 + Capacity, 0);
    }
    void TearDown() override {
        IOStateDestroy();
        Build = BoardBuildProfile;
    }
    bool sim() const { return GetParam(); }
    // Runs a command as the command loop would, without a socket.
    void Run(uint32_t code, std::vector<uint32_t> words = {}, const std::string& payload = "") {
        CommandHeader h{};
        h.code = code;
        h.length = int32_t(payload.size());
        for (size_t i = 0; i < words.size(); ++i) h.words[i] = words[i];
        std::memcpy(buffer.data() + 16, payload.data(), payload.size());
        GeneralHandleCommand(-1, &h, buffer.data(), Capacity);
    }
    static bool SettingsSignalled() {
        Deadline past{0, 0};
        MutexLock(&IOLock);
        int rc = CondTimedWait(&SettingsEvent, &IOLock, &past);
        MutexUnlock(&IOLock);
        return rc == 0;
    }
    static constexpr int32_t Capacity = 65536;
    std::vector<char> buffer;
};

TEST_P(GeneralCommandsTest, IOStateResetGivesTheConnectionDefaults) {
    // Everything the host can change, changed.
    for (int ch = 0; ch < IOChannels; ++ch) {
        ChannelSettings.hostConfig[ch] = 5;
        ChannelSettings.requestedConfig[ch] = 7;
        ChannelSettings.requestedRange[ch] = 0x100;
        InputBias.requestedBias[ch] = 9;
        ChannelScaling.corner[ch] = 3.0;
        ChannelScaling.dcTarget[ch] = 0.5;
        ChannelScaling.dcFactor[ch] = 0.5;
        ChannelScaling.userOffset[ch] = 2.0f;
    }
    ChannelSettings.requestedOutputWords[0] = 4;
    ChannelSettings.requestedOutputWords[1] = 5;
    for (int n = 0; n < BiasLines; ++n) {
        InputBias.lineLevels[n] = 5.0f;
        InputBias.holdCounters[n] = 1000;
    }
    InputBias.lineStates = 0xFF;
    InputBias.selectMask = 0x81;
    InputBias.selectPending = 1;
    ChannelScaling.offsetsPending = 1;
    ChannelScaling.cornersPending = 1;
    ChannelScaling.inputGainFactor = 3.0f;
    IOThreadOptionWord = 0;
    DriveMonitor.status = 3;
    DriveMonitor.faultCode = 5;
    Run(0x55AAF027, {7, 1, 0, 0, 0, 0, 0});
    ASSERT_EQ(AuxOutput.type, 7);
    while (SettingsSignalled()) {
    }

    IOStateReset();

    for (int ch = 0; ch < IOChannels; ++ch) {
        EXPECT_EQ(ChannelSettings.hostConfig[ch], 0);
        EXPECT_EQ(ChannelSettings.requestedConfig[ch], 0);
        EXPECT_EQ(ChannelSettings.requestedRange[ch], 0);
        EXPECT_EQ(InputBias.requestedBias[ch], 0);
        EXPECT_EQ(ChannelScaling.corner[ch], 0.1);
        EXPECT_EQ(ChannelScaling.dcTarget[ch], 0.0);
        EXPECT_EQ(ChannelScaling.dcFactor[ch], 0.0);
        EXPECT_EQ(ChannelScaling.userOffset[ch], 0.0f);
        // The board takes its range words at the next start; the simulation
        // never writes them.
        EXPECT_EQ(ChannelSettings.appliedRange[ch], -1);
        // Only the simulated board takes configurations and bias words at once.
        EXPECT_EQ(ChannelSettings.appliedConfig[ch], sim() ? 0 : -1);
        EXPECT_EQ(InputBias.appliedBias[ch], sim() ? 0 : -1);
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(ChannelSettings.requestedOutputWords[k], 0);
        EXPECT_EQ(ChannelSettings.appliedOutputWords[k], 0);
    }
    EXPECT_EQ(ChannelSettings.outputWordsPending, 0);
    for (int n = 0; n < BiasLines; ++n) {
        EXPECT_EQ(InputBias.lineLevels[n], 0.0f);
        EXPECT_EQ(InputBias.holdCounters[n], 0);
    }
    EXPECT_EQ(InputBias.lineStates, 0);
    EXPECT_EQ(InputBias.selectMask, 0);
    EXPECT_EQ(InputBias.selectPending, 0);
    EXPECT_EQ(ChannelScaling.offsetsPending, 0);
    EXPECT_EQ(ChannelScaling.cornersPending, 0);
    EXPECT_EQ(ChannelScaling.inputGainFactor, 1.0f);
    EXPECT_EQ(IOThreadOptionWord, 1);
    EXPECT_EQ(DriveMonitor.status, 0);
    EXPECT_EQ(DriveMonitor.faultCode, 0);
    EXPECT_EQ(AuxOutput.type, 0);
    EXPECT_EQ(AuxOutput.changed, 0);
    // The board build leaves both requests pending for the next board start.
    EXPECT_EQ(ChannelSettings.channelsPending[0], sim() ? 0 : 1);
    EXPECT_EQ(InputBias.biasPending, sim() ? 0 : 1);
    EXPECT_EQ(SettingsSignalled(), sim());
    EXPECT_EQ(BoardRestartFlag, 0);
}

// A channel command while a stream runs: the board build restarts the stream;
// the simulated board is never restarted and takes the request in the
// housekeeping, waking whoever waits for the settings.
TEST_P(GeneralCommandsTest, ChannelRequestsRestartOnlyTheBoard) {
    IOStateReset();
    for (int ch = 0; ch < IOChannels; ++ch) {
        ChannelSettings.appliedConfig[ch] = 0;
        ChannelSettings.appliedRange[ch] = 0;
    }
    ChannelSettings.channelsPending[0] = 0;
    ChannelSettings.channelsPending[1] = 0;
    BoardRestartFlag = 0;
    while (SettingsSignalled()) {
    }

    Run(0x55AAF00D, {0x105, 0x1F, 0x213, 0});
    EXPECT_EQ(ChannelSettings.hostConfig[0], 5);
    EXPECT_EQ(ChannelSettings.hostConfig[1], 0xF);
    EXPECT_EQ(ChannelSettings.requestedRange[0], 0x100);
    EXPECT_EQ(ChannelSettings.requestedRange[2], 0x200);
    EXPECT_EQ(ChannelSettings.channelsPending[1], 1);
    EXPECT_TRUE(SettingsSignalled());
    ASSERT_EQ(IOHousekeeping(), 0);
    if (sim()) {
        EXPECT_EQ(BoardRestartFlag, 0);
        EXPECT_EQ(ChannelSettings.channelsPending[0], 0);
        EXPECT_EQ(ChannelSettings.channelsPending[1], 0);
        EXPECT_EQ(ChannelSettings.appliedConfig[0], 5);
        EXPECT_EQ(ChannelSettings.appliedRange[0], 0);  // never written by the simulation
        EXPECT_TRUE(SettingsSignalled());
    } else {
        EXPECT_EQ(BoardRestartFlag, 2);
        EXPECT_EQ(ChannelSettings.channelsPending[1], 1);
        EXPECT_EQ(ChannelSettings.appliedConfig[0], 0);
    }
}

TEST_P(GeneralCommandsTest, ChannelMemorySwitchesOneChannelAndRestoresTheHostsConfiguration) {
    IOStateReset();
    Run(0x55AAF00D, {1, 2, 5, 0xF});
    BoardMonitor.readRequest = 0;
    BoardMonitor.writeRequest = 0;

    Run(0x55AAF02D, {2});
    EXPECT_EQ(ChannelMemorySelected(), 2);
    // Only the option bit stays, and the selected channel goes to memory access.
    int32_t selected[4] = {1, 0, 1 | 6, 1};
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(ChannelSettings.requestedConfig[ch], selected[ch]) << ch;
    if (sim()) {
        EXPECT_EQ(ChannelSettings.appliedConfig[2], 7);
    }

    Run(0x55AAF02E);
    EXPECT_EQ(ChannelMemorySelected(), -1);
    int32_t host[4] = {1, 2, 5, 0xF};
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(ChannelSettings.requestedConfig[ch], host[ch]) << ch;
    Run(0x55AAF02E);  // nothing selected: nothing to restore
    EXPECT_EQ(ChannelMemorySelected(), -1);

    // A read reaches the exchange only once the board has taken the
    // configuration: at once in the simulation, never before a board start
    // here. Nothing answers, so the request stays raised.
    Run(0x55AAF00F, {3});
    EXPECT_EQ(BoardMonitor.readRequest, sim() ? 1 : 0);
    EXPECT_EQ(ChannelMemorySelected(), 4);
    int32_t afterRead[4] = {1, 0, 1, 1};  // the read channel back to its option bit
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(ChannelSettings.requestedConfig[ch], afterRead[ch]) << ch;

    Run(0x55AAF02A, {1}, "data");
    EXPECT_EQ(BoardMonitor.writeRequest, sim() ? 1 : 0);
    if (sim()) {
        EXPECT_EQ(BoardMonitor.length, 4);
        EXPECT_EQ(std::memcmp(BoardMonitor.data, "data", 4), 0);
    }
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(ChannelSettings.requestedConfig[ch], host[ch]) << ch;
}

TEST_P(GeneralCommandsTest, ChannelMemoryIgnoresChannelsTheBoardDoesNotHave) {
    IOStateReset();
    Run(0x55AAF00D, {1, 2, 5, 0xF});
    BoardMonitor.readRequest = 0;
    BoardMonitor.writeRequest = 0;
    for (uint32_t channel : {4u, 7u, 0x80000000u, 0xFFFFFFFFu}) {
        Run(0x55AAF00F, {channel});
        EXPECT_EQ(BoardMonitor.readRequest, 0) << channel;
        EXPECT_EQ(ChannelMemorySelected(), 4) << channel;
        Run(0x55AAF02A, {channel}, "data");
        EXPECT_EQ(BoardMonitor.writeRequest, 0) << channel;
        Run(0x55AAF02D, {channel});
        EXPECT_EQ(ChannelMemorySelected(), 4) << channel;
    }
    // An empty write does nothing either.
    Run(0x55AAF02A, {1}, "");
    EXPECT_EQ(BoardMonitor.writeRequest, 0);
    EXPECT_EQ(ChannelSettings.hostConfig[3], 0xF);
}

// What the setting commands leave for the I/O housekeeping: the requested
// values and their pending flags (the host reads none of these back).
TEST_P(GeneralCommandsTest, SettingCommandsLeaveTheirRequestsPending) {
    IOStateReset();
    auto F = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };

    ChannelSettings.outputWordsPending = 0;
    Run(0x55AAF00B, {0x1234, 0xFFFFFF05u});
    EXPECT_EQ(ChannelSettings.requestedOutputWords[0], 0x1234);
    EXPECT_EQ(ChannelSettings.requestedOutputWords[1], -251);
    EXPECT_EQ(ChannelSettings.outputWordsPending, 1);

    Run(0x55AAF013, {F(0.5f), F(0.0f), F(-1.0f), F(1e-3f)});
    const double corners[4] = {0.5, 0.0, -1.0, double(1e-3f)};
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(ChannelScaling.corner[ch], corners[ch]) << ch;
    EXPECT_EQ(ChannelScaling.cornersPending, 1);

    Run(0x55AAF014, {F(0.25f), F(-2.0f), F(0.0f), F(7.5f)});
    const float offsets[4] = {0.25f, -2.0f, 0.0f, 7.5f};
    for (int ch = 0; ch < IOChannels; ++ch) EXPECT_EQ(ChannelScaling.userOffset[ch], offsets[ch]) << ch;
    EXPECT_EQ(ChannelScaling.offsetsPending, 1);

    // The calibration values clear the user offsets and set the flag from
    // the host's word; the table clear drops the flag and each record's last
    // word (the board build's table only).
    CalibrationRecords[0][252] = 0x11;
    CalibrationRecords[255][255] = 0x22;
    CalibrationRecords[7][100] = 0x33;
    Run(0x55AAF019, {F(0.1f), F(0.2f), F(0.3f), F(0.4f), F(1.1f), F(1.2f), F(1.3f), F(1.4f), 5});
    for (int ch = 0; ch < IOChannels; ++ch) {
        EXPECT_EQ(ChannelScaling.userOffset[ch], 0.0f) << ch;
        EXPECT_EQ(ChannelScaling.calibrationOffset[ch], 0.1f * float(ch + 1)) << ch;
    }
    EXPECT_EQ(ChannelScaling.calibrationSet, 5);
    Run(0x55AAF01A, {F(0.01f), F(0.02f), F(0.9f), F(0.8f), 0});
    EXPECT_EQ(ChannelScaling.calibrationSet, 0);
    EXPECT_EQ(ChannelScaling.outputFactor[1], 0.8f);
    ChannelScaling.calibrationSet = 1;
    Run(0x55AAF01B);
    EXPECT_EQ(ChannelScaling.calibrationSet, 0);
    EXPECT_EQ(CalibrationRecords[0][252], sim() ? 0x11 : 0);
    EXPECT_EQ(CalibrationRecords[255][255], sim() ? 0x22 : 0);
    EXPECT_EQ(CalibrationRecords[7][100], 0x33);
    CalibrationRecords[0][252] = CalibrationRecords[255][255] = CalibrationRecords[7][100] = 0;

    Run(0x55AAF017, {0x42});
    EXPECT_EQ(InputBias.selectMask, 0x42);
    EXPECT_EQ(InputBias.selectPending, 0);  // taken by the select at once
}

TEST_P(GeneralCommandsTest, AuxOutputAndOptionWord) {
    struct Case {
        int32_t type;
        uint32_t flagWord;
        int32_t flag;
        double parameters[5];
    } cases[] = {
        {0, 1, 0, {0.0, 0.0, 0.0, 100.0, 1.0}},
        {1, 1, 0, {0.0, 0.0, 0.0, 100.0, 1.0}},
        {11, 3, 1, {1.5, -2.0, 3.0, 4.0, 5.0}},
        {-4, 2, 0, {1.5, -2.0, 3.0, 4.0, 5.0}},
    };
    for (const Case& c : cases) {
        AuxOutput.changed = 0;
        uint32_t words[5];
        const float values[5] = {1.5f, -2.0f, 3.0f, 4.0f, 5.0f};
        for (int i = 0; i < 5; ++i) std::memcpy(&words[i], &values[i], 4);
        Run(0x55AAF027, {uint32_t(c.type), c.flagWord, words[0], words[1], words[2], words[3], words[4]});
        EXPECT_EQ(AuxOutput.type, c.type);
        EXPECT_EQ(AuxOutput.flag, c.flag) << c.type;
        EXPECT_EQ(AuxOutput.changed, 1);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(AuxOutput.parameters[i], c.parameters[i]) << c.type << " " << i;
    }
    Run(0x55AAF045, {0x1234});
    EXPECT_EQ(IOThreadOptionWord, 0x1234);
}

INSTANTIATE_TEST_SUITE_P(Builds, GeneralCommandsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Simulation" : "Board"; });

// The board type of the simulation comes from the first byte of the board
// name in the handshake; the board build never takes it.
TEST(GeneralHandshake, BoardTypeFromTheFirstByteOfTheName) {
    struct Case {
        bool simulation;
        const char* name;
        int32_t flag;
    } cases[] = {
        {true, "B", 1}, {true, "A", 0}, {true, "BoardX", 1}, {true, "\x02", 1}, {true, "", 0},
        {true, "C", 1}, {false, "B", 0}, {false, "C", 0},
    };
    for (const Case& c : cases) {
        Build = c.simulation ? SimulationBuildProfile : BoardBuildProfile;
        BoardTypeFlag = 0;
        ServerStatus = 0;
        ConnectionError = 0;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        uint8_t hello[12 + 36] = {0, 0, 0xEE, 0x3E};
        std::memcpy(hello + 12 + 4, c.name, std::strlen(c.name));
        ASSERT_EQ(write(sv[1], hello, sizeof hello), ssize_t(sizeof hello));
        Handshake(sv[0]);
        uint8_t status[4];
        EXPECT_EQ(read(sv[1], status, 4), 4);
        EXPECT_EQ(BoardTypeFlag, c.flag) << c.simulation << " '" << c.name << "'";
        close(sv[0]);
        close(sv[1]);
    }
    Build = BoardBuildProfile;
    BoardTypeFlag = 0;
    ServerStatus = 0;
}

std::string ReadPath(const std::string& path) {
    uint8_t raw[HostReadPathBytes];
    std::memset(raw, 'X', sizeof raw);  // no terminator of its own past the text
    std::memcpy(raw, path.data(), std::min<size_t>(path.size() + 1, sizeof raw));
    return HostReadPath(raw);
}

TEST(GeneralHostFiles, ReadPathRule) {
    std::string t = "/var/tmp/vexum-path-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    const fs::path dir = t;
    const std::string real = fs::canonical(dir).string();
    std::ofstream(dir / "f") << "x";
    fs::create_symlink("/etc/hostname", dir / "to-etc");
    fs::create_symlink(dir / "f", dir / "to-f");
    fs::create_symlink("/run", dir / "run");
    struct Case {
        std::string path;
        std::string resolved;  // "" refused
    } cases[] = {
        {t + "/f", real + "/f"},
        {t + "/to-f", real + "/f"},
        {t + "/to-etc", ""},
        {t + "/run/x", ""},
        {t + "/../f", real},  // cut to the folder (which the read then refuses)
        {"/var/..", ""},
        {"/var/", ""},
        {"/etc/hostname", ""},
        {"var/tmp", ""},
        {"/varx/y", ""},
        {"/proc/self/root/etc/hostname", ""},
        {"/proc/self/status", "/proc/" + std::to_string(getpid()) + "/status"},
        // The server's environment, by any of its names, is never read.
        {"/proc/self/environ", ""},
        {"/proc/" + std::to_string(getpid()) + "/environ", ""},
        {"/proc/thread-self/environ", ""},
        {"/proc/self/task/" + std::to_string(getpid()) + "/environ", ""},
        {"/proc/1/environ", ""},
        {"/sys/..", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadPath(c.path), c.resolved) << c.path;

    // The other links of /proc: a descriptor and the working folder lead
    // wherever they point, inside the allowed folders or not.
    std::string o = "/tmp/vexum-path-out-XXXXXX";
    ASSERT_NE(mkdtemp(o.data()), nullptr);
    const fs::path other = o;
    std::ofstream(other / "secret") << "x";
    int outside = open((other / "secret").c_str(), O_RDONLY | O_CLOEXEC);
    int inside = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outside, 0);
    ASSERT_GE(inside, 0);
    EXPECT_EQ(ReadPath("/proc/self/fd/" + std::to_string(outside)), "");
    EXPECT_EQ(ReadPath("/proc/self/fd/" + std::to_string(inside)), real + "/f");
    close(outside);
    close(inside);
    const fs::path cwd = fs::current_path();
    fs::current_path(other);
    EXPECT_EQ(ReadPath("/proc/self/cwd/secret"), "");
    fs::current_path(dir);
    EXPECT_EQ(ReadPath("/proc/self/cwd/f"), real + "/f");
    fs::current_path(cwd);
    fs::remove_all(other);

    // Byte 63 is never part of the path, whatever the host sends there.
    std::string name = t + "/";
    name += std::string(63 - name.size(), 'n');
    std::ofstream(name) << "x";
    uint8_t raw[HostReadPathBytes];
    std::memcpy(raw, name.data(), 63);
    raw[63] = 'Z';
    EXPECT_EQ(HostReadPath(raw), real + name.substr(t.size()));
    fs::remove_all(dir);
}

// What arrived is all that is written: a negative length brings nothing and
// changes nothing; a header whose length was too long had its payload dropped
// unread, which makes that write, and the file's total, a failure (-1).
TEST(GeneralHostFiles, OnlyReceivedBytesAreWritten) {
    std::string t = "/tmp/vexum-write-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    std::vector<char> buffer(16 + 256, 0);
    char* payload = buffer.data() + 16;
    CommandHeader h{};
    std::string path = t + "/f";
    std::memcpy(payload, path.c_str(), path.size() + 1);
    h.length = int32_t(path.size() + 1);
    EXPECT_EQ(HostFileOpen(&h, payload, 256).status, 1u);
    std::memcpy(payload, "abc", 3);
    for (int32_t length : {-3, 0}) {
        h.length = length;
        EXPECT_EQ(HostFileAppend(&h, payload, 256).status, 0u) << length;
    }
    h.length = 3;
    EXPECT_EQ(HostFileAppend(&h, payload, 256).status, 3u);
    EXPECT_EQ(HostFileClose().status, 3u);
    EXPECT_EQ(fs::file_size(path), 3u);

    for (int32_t length : {257, 1 << 30}) {
        h.length = int32_t(path.size() + 1);
        std::memcpy(payload, path.c_str(), path.size() + 1);
        EXPECT_EQ(HostFileOpen(&h, payload, 256).status, 1u) << length;
        std::memcpy(payload, "abc", 3);
        h.length = length;
        EXPECT_EQ(HostFileAppend(&h, payload, 256).status, 0xFFFFFFFFu) << length;
        h.length = 3;
        EXPECT_EQ(HostFileAppend(&h, payload, 256).status, 3u) << length;
        EXPECT_EQ(HostFileClose().status, 0xFFFFFFFFu) << length;
        EXPECT_EQ(fs::file_size(path), 3u) << length;
    }

    // The path ends at its first zero byte within what was received.
    std::memcpy(payload, path.c_str(), path.size());
    payload[path.size()] = 0;
    h.length = int32_t(path.size());  // the zero lies beyond what was received
    EXPECT_EQ(HostFileOpen(&h, payload, 256).status, 0u);
    h.length = 300;  // too long: nothing was received
    EXPECT_EQ(HostFileOpen(&h, payload, 256).status, 0u);
    EXPECT_EQ(HostFileClose().status, 0u);
    fs::remove_all(t);
}

}  // namespace
