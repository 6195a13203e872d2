// The general command set seen from the host, on both programs: replies,
// statuses, payloads and their effects, the stop-server codes, and host files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/Wire.h"
#include "tests/host/HostClient.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t Unknown = 0xFFFFFFFFu;

struct Program {
    const char* path;
    bool simulation;
};
const Program BoardProgram{VEXUM_DT_PATH, false};
const Program SimulationProgram{VEXUM_SIM_PATH, true};

void PrintTo(const Program& p, std::ostream* os) {
    *os << (p.simulation ? "vexum_sim" : "vexum_dt");
}

std::string ProgramName(const ::testing::TestParamInfo<Program>& info) {
    return info.param.simulation ? "Simulation" : "Board";
}

uint32_t F(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::vector<uint8_t> Floats(std::initializer_list<float> values) {
    std::vector<uint8_t> b(values.size() * 4);
    size_t i = 0;
    for (float v : values) PutF32(b.data() + 4 * i++, v);
    return b;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, size_t size) {
    std::vector<uint8_t> b(size, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

std::string Text(const host::Reply& r) {
    return std::string(r.payload.begin(), r.payload.end());
}

// A server of the fixture's program with a host connected.
struct Served {
    host::ServerProcess server;
    host::Connection conn;
    uint32_t id = 0;

    void Start(const Program& p, const std::vector<std::pair<std::string, std::string>>& env = {}) {
        uint16_t port = host::FreePortPair();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(server.Start(p.path, {std::to_string(port), "-q"}, env));
        ASSERT_TRUE(conn.Connect(port, 60000));
        int32_t status = -1;
        ASSERT_TRUE(conn.Handshake(&status));
        ASSERT_EQ(status, 0);
    }
    host::Reply Do(host::Command c) {
        c.requestId = ++id;
        host::Reply r;
        EXPECT_TRUE(conn.Transact(c, &r)) << std::hex << c.code;
        EXPECT_EQ(r.requestId, id) << std::hex << c.code;
        return r;
    }
    host::Reply Do(uint32_t code, std::vector<uint32_t> words = {}, std::vector<uint8_t> payload = {}) {
        host::Command c;
        c.code = code;
        for (size_t i = 0; i < words.size(); ++i) c.words[i] = words[i];
        c.payload = std::move(payload);
        return Do(c);
    }
};

struct GeneralE2E : ::testing::TestWithParam<Program> {
    Served s;
    bool sim() const { return GetParam().simulation; }
};

// One step of a command script: the request, then what the reply must be in
// each program (a payload of nullopt is not compared byte for byte; check
// then looks at it).
struct Expect {
    uint32_t status;
    std::vector<uint8_t> payload;
};
struct Step {
    const char* what;
    uint32_t code;
    std::vector<uint32_t> words;
    Expect board;
    Expect simulation;
    uint32_t replyCode = 0;  // 0: the command's own code
};

void RunScript(Served& s, bool sim, const std::vector<Step>& steps) {
    for (const Step& st : steps) {
        host::Reply r = s.Do(st.code, st.words);
        const Expect& e = sim ? st.simulation : st.board;
        EXPECT_EQ(r.code, st.replyCode != 0 ? st.replyCode : st.code) << st.what;
        EXPECT_EQ(r.status, e.status) << st.what;
        EXPECT_EQ(r.length, e.payload.size()) << st.what;
        EXPECT_EQ(r.payload, e.payload) << st.what;
    }
}

Expect Both(uint32_t status, std::vector<uint8_t> payload = {}) {
    return Expect{status, std::move(payload)};
}

TEST_P(GeneralE2E, CommandsWithoutEffectAnswerTheirFixedReplies) {
    s.Start(GetParam());
    std::vector<Step> steps;
    for (uint32_t code : {0x55AAF005u, 0x55AAF008u, 0x55AAF026u, 0x55AAF029u, 0x55AAF030u, 0x55AAF031u, 0x55AAF035u,
                          0x55AAF037u, 0x55AAF044u, 0x00FFAA55u}) {
        steps.push_back({"no-op, status 0", code, {7, 8}, Both(0), Both(0)});
    }
    for (uint32_t code : {0x55AAF002u, 0x55AAF010u, 0x55AAF036u, 0x55AAFF00u}) {
        steps.push_back({"no-op, status 1", code, {7}, Both(1), Both(1)});
    }
    for (uint32_t code : {0x55AAF011u, 0x55AAF012u, 0x55AAF047u, 0x55AAF0DBu, 0x55AAF0DDu, 0x55AAF0FCu, 0x55AAF100u,
                          0x55AAFEFFu, 0x55AAFF01u, 0x55AAFFECu, 0x55AAFFFFu, 0x00FFA000u, 0x00FFAA54u, 0x00FFAFFFu}) {
        steps.push_back({"unknown", code, {}, Both(0), Both(0), Unknown});
    }
    std::vector<Step> more = {
        {"reserved 80 bytes", 0x55AAF025, {}, Both(1, std::vector<uint8_t>(80)), Both(1, std::vector<uint8_t>(80))},
        {"reserved 20 bytes", 0x55AAF028, {}, Both(1, std::vector<uint8_t>(20)), Both(1, std::vector<uint8_t>(20))},
        // The calibration header: nothing fills it; the simulation has none.
        {"calibration header", 0x55AAF024, {}, Both(0, std::vector<uint8_t>(256)), Both(0)},
        {"calibration table clear", 0x55AAF01B, {}, Both(1), Both(1)},
        {"channel 0 exists", 0x55AAF02F, {0}, Both(1), Both(1)},
        {"channel 3 exists", 0x55AAF02F, {3}, Both(1), Both(1)},
        {"channel 4 does not", 0x55AAF02F, {4}, Both(0), Both(0)},
        {"channel -1 does not", 0x55AAF02F, {0xFFFFFFFFu}, Both(0), Both(0)},
        {"option word", 0x55AAF045, {0}, Both(1), Both(1)},
        // No board identified a file in a folder that exists: nothing is written.
        {"verification date", 0x55AAF03A, {1700000000}, Both(0), Both(0)},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    RunScript(s, sim(), steps);
}

TEST_P(GeneralE2E, SensitivitiesGainsAndCalibrationValuesReadBackAsSet) {
    s.Start(GetParam());
    const auto defaultsThenSet = Floats({0.01f, 0.02f, 0.9f, 0.8f, 0.1f, 0.2f, 0.3f, 0.4f, 1.1f, 1.2f, 1.3f, 1.4f});
    RunScript(s, sim(),
              {
                  {"sensitivities at start", 0x55AAF004, {}, Both(1, Floats({1000, 1000, 1000, 1000})),
                   Both(1, Floats({1000, 1000, 1000, 1000}))},
                  // Too small to divide by: stored as 1e13.
                  {"set sensitivities", 0x55AAF003, {F(2.5f), F(0.0f), F(-1e-21f), F(-7.0f)}, Both(0), Both(0)},
                  {"read sensitivities", 0x55AAF004, {}, Both(1, Floats({2.5f, 1e13f, 1e13f, -7.0f})),
                   Both(1, Floats({2.5f, 1e13f, 1e13f, -7.0f}))},
                  {"gains at start", 0x55AAF00A, {}, Both(1, Floats({1, 1, 1, 1})), Both(1, Floats({1, 1, 1, 1}))},
                  {"set gains", 0x55AAF009, {F(1.0f), F(2.0f), F(0.5f), F(3.0f)}, Both(1), Both(1)},
                  {"read gains", 0x55AAF00A, {}, Both(1, Floats({1, 2, 0.5f, 3})), Both(1, Floats({1, 2, 0.5f, 3}))},
                  {"input calibration", 0x55AAF019,
                   {F(0.1f), F(0.2f), F(0.3f), F(0.4f), F(1.1f), F(1.2f), F(1.3f), F(1.4f), 1}, Both(0), Both(0)},
                  {"output calibration", 0x55AAF01A, {F(0.01f), F(0.02f), F(0.9f), F(0.8f), 0}, Both(0), Both(0)},
                  {"calibration values", 0x55AAF006, {}, Both(1, defaultsThenSet), Both(1, defaultsThenSet)},
              });

    // A recompute replaces the host's values with the factors for the rate in
    // the board build; the simulation's factors keep whatever they hold.
    host::Reply r = s.Do(0x55AAF007);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, 0u);
    r = s.Do(0x55AAF006);
    ASSERT_EQ(r.payload.size(), 48u);
    if (sim()) {
        EXPECT_EQ(r.payload, defaultsThenSet);
    } else {
        const uint8_t* p = r.payload.data();
        // Without a calibration file: offsets 0, the default factors near 1.
        for (int i : {0, 1, 4, 5, 6, 7}) EXPECT_EQ(GetF32(p + 4 * i), 0.0f) << i;
        for (int i : {2, 3}) EXPECT_FLOAT_EQ(GetF32(p + 4 * i), 1.0f) << i;
        for (int i = 8; i < 12; ++i) EXPECT_NEAR(GetF32(p + 4 * i), 1.0 / 1.01, 0.003) << i;
    }
}

TEST_P(GeneralE2E, ChannelBiasAndOutputSettings) {
    s.Start(GetParam());
    // The simulation takes the reset's bias words at once; the board build
    // applies nothing until the host sends them.
    std::vector<uint8_t> biasAtStart = Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 16);
    std::vector<uint8_t> allFF = Bytes({0xFF, 0xFF, 0xFF, 0xFF}, 16);
    RunScript(s, sim(),
              {
                  {"output words at start", 0x55AAF00C, {}, Both(1, Bytes({0, 0}, 8)), Both(1, Bytes({0, 0}, 8))},
                  {"set output words", 0x55AAF00B, {0x1234, 0xFF05}, Both(1), Both(1)},
                  // Output words take effect at the next board start only.
                  {"output words unchanged", 0x55AAF00C, {}, Both(1, Bytes({0, 0}, 8)), Both(1, Bytes({0, 0}, 8))},
                  {"channel words at start", 0x55AAF00E, {}, Both(1, allFF), Both(1, allFF)},
                  {"set channel words", 0x55AAF00D, {0x105, 0x1F, 0x213, 0}, Both(1), Both(1)},
                  // The board build applies at the next board start; the simulation
                  // applies the configuration, but its range words stay unset (-1).
                  {"channel words after", 0x55AAF00E, {}, Both(1, allFF), Both(1, allFF)},
                  {"bias at start", 0x55AAF016, {}, Both(1, biasAtStart), Both(1, Bytes({0, 0, 0, 0}, 16))},
                  {"set bias", 0x55AAF015, {0x101, 2, 3, 0x7F}, Both(1), Both(1)},
                  {"bias applied", 0x55AAF016, {}, Both(1, Bytes({0x01, 0x02, 0x03, 0x7F}, 16)),
                   Both(1, Bytes({0x01, 0x02, 0x03, 0x7F}, 16))},
                  {"select at start", 0x55AAF018, {}, Both(0), Both(0)},
                  {"select 0x80", 0x55AAF017, {0x80}, Both(0), Both(0)},
                  {"select read", 0x55AAF018, {}, Both(0x80), Both(0x80)},
                  {"select again", 0x55AAF039, {5}, Both(0), Both(0)},
                  {"select kept", 0x55AAF018, {}, Both(0x80), Both(0x80)},
                  {"select 256 is out of range", 0x55AAF017, {256}, Both(0), Both(0)},
                  {"select read 0", 0x55AAF018, {}, Both(0), Both(0)},
                  {"select 255", 0x55AAF017, {255}, Both(0), Both(0)},
                  {"select read 255", 0x55AAF018, {}, Both(255), Both(255)},
                  {"select -1 is out of range", 0x55AAF017, {0xFFFFFFFFu}, Both(0), Both(0)},
                  {"select read 0 again", 0x55AAF018, {}, Both(0), Both(0)},
                  {"corners", 0x55AAF013, {F(0.5f), F(0), F(1), F(2)}, Both(1), Both(1)},
                  {"offsets", 0x55AAF014, {F(0.5f), F(0), F(1), F(2)}, Both(1), Both(1)},
                  {"aux output", 0x55AAF027, {5, 1, F(1), F(2), F(3), F(4), F(5)}, Both(1), Both(1)},
                  {"aux output off", 0x55AAF027, {0, 1, F(1), F(2), F(3), F(4), F(5)}, Both(1), Both(1)},
                  // No partner answers the channel memory: status 0 and no data.
                  {"memory select", 0x55AAF02D, {1}, Both(0), Both(0)},
                  {"memory read", 0x55AAF00F, {1}, Both(0), Both(0)},
                  {"memory read of no channel", 0x55AAF00F, {7}, Both(0), Both(0)},
                  {"memory select none", 0x55AAF02D, {0xFFFFFFFFu}, Both(0), Both(0)},
                  {"memory restore", 0x55AAF02E, {}, Both(0), Both(0)},
                  {"channel words after memory", 0x55AAF00E, {}, Both(1, allFF), Both(1, allFF)},
              });
    host::Command write;
    write.code = 0x55AAF02A;
    write.words[0] = 2;
    write.payload.assign(64, 0xA5);
    host::Reply r = s.Do(write);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, 0u);
    write.words[0] = 9;  // no such channel
    r = s.Do(write);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, 0u);
}

TEST_P(GeneralE2E, HealthValuesAndIdentityText) {
    s.Start(GetParam());
    host::Reply r = s.Do(0x55AAF022);
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.payload.size(), 60u);
    std::vector<float> expected = sim() ? std::vector<float>{0, 0, 41, 42, 43, 1.0f, 1.2f, 1.3f, 1.8f, 1.0f, 2.5f, 3.3f, 5.0f}
                                        : std::vector<float>(13, 0.0f);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(GetF32(r.payload.data() + 4 * i), expected[i]) << i;

    r = s.Do(0x55AAF046);
    EXPECT_EQ(r.status, 1u);
    std::string text = Text(r);
    EXPECT_EQ(r.length, text.size());
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const char* pattern = sim() ? "FFFFFF\r\nSimulation mode\r\nVexum v [0-9.]+ [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} "
                                  "[0-9:]{8}\r\nIP Address: 255\\.255\\.255\\.255\r\nConnected to 127\\.0\\.0\\.1\r\n"
                                  "Temperature: 41\\.0 C"
                                : "0001E2F3\r\n\\*\\*\\* NOT CALIBRATED \\*\\*\\*\r\nVexum v [0-9.]+ [A-Z][a-z]{2} [ 0-9]{2} "
                                  "[0-9]{4} [0-9:]{8}\r\nDriver [^\r]*\r\nSDK [^\r]*\r\nIP Address: 255\\.255\\.255\\.255\r\n"
                                  "Connected to 127\\.0\\.0\\.1\r\nTemperature:  0\\.0 C";
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

// Every code that stops the server or drops the connection: the reply comes
// first, then the connection ends and the process exits with its code.
TEST_P(GeneralE2E, StopCodesEndTheServerWithTheirExitCodes) {
    struct Case {
        uint32_t code;
        uint32_t status;
        int exitCode;
    } cases[] = {
        {0x55AAFFED, 1, 10}, {0x55AAF0FE, 1, 11}, {0x55AAF0FF, 1, 13}, {0x55AAF0FD, 0, 18}, {0x55AAF0DC, 1, 1},
    };
    // All servers at once: each ends with a one-second teardown.
    std::vector<std::unique_ptr<Served>> servers;
    for (const Case& c : cases) {
        servers.push_back(std::make_unique<Served>());
        servers.back()->Start(GetParam());
        if (HasFatalFailure()) return;
        host::Reply r = servers.back()->Do(c.code);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.status, c.status) << std::hex << c.code;
        EXPECT_EQ(r.length, 0u);
    }
    // Each waits for the connection's end and the exit themselves; the bound
    // is for a server that never ends (five of them tearing down at once on
    // two busy cores take far longer than the one second each needs alone).
    for (size_t i = 0; i < servers.size(); ++i) {
        EXPECT_TRUE(servers[i]->conn.WaitClosed(120000)) << std::hex << cases[i].code;
        EXPECT_EQ(servers[i]->server.Wait(120000), cases[i].exitCode) << std::hex << cases[i].code;
    }
}

// A folder under /var/tmp (the only writable place under the folders the host
// may read), removed at the end.
struct TempFolder {
    fs::path path;
    explicit TempFolder(const char* under) {
        std::string t = std::string(under) + "/vexum-general-XXXXXX";
        if (mkdtemp(t.data()) != nullptr) path = t;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

host::Command ReadCommand(const std::string& path) {
    host::Command c;
    c.code = 0x55AAF01C;
    uint8_t raw[64] = {};
    std::memcpy(raw, path.data(), std::min<size_t>(path.size(), 64));
    for (int i = 0; i < 16; ++i) c.words[i] = GetU32(raw + 4 * i);
    return c;
}

TEST_P(GeneralE2E, HostFileReadOnlyInsideTheAllowedFolders) {
    TempFolder inside("/var/tmp");
    TempFolder outside("/tmp");
    ASSERT_FALSE(inside.path.empty());
    ASSERT_FALSE(outside.path.empty());
    if (fs::canonical(inside.path).string().rfind("/var/", 0) != 0) GTEST_SKIP() << "/var/tmp is a link here";
    const fs::path in = inside.path;
    std::ofstream(in / "small.txt") << "hello host";
    std::ofstream(outside.path / "secret.txt") << "not for the host";
    fs::create_symlink(outside.path / "secret.txt", in / "out-link");
    fs::create_symlink(in / "small.txt", in / "in-link");
    fs::create_directory(in / "sub");
    ASSERT_EQ(mkfifo((in / "fifo").c_str(), 0600), 0);
    // A file larger than the payload area: the read stops at the capacity.
    std::vector<char> big(1048576 + 100);
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
    std::ofstream(in / "big.bin", std::ios::binary).write(big.data(), std::streamsize(big.size()));
    // A name that fills the 63 bytes the command allows; the 64th byte is
    // not part of it.
    std::string longName = in.string() + "/";
    longName += std::string(63 - longName.size(), 'n');
    std::ofstream(longName) << "long";

    s.Start(GetParam());
    struct Case {
        std::string path;
        int32_t status;
        std::string data;
    } cases[] = {
        {(in / "small.txt").string(), 10, "hello host"},
        {(in / "in-link").string(), 10, "hello host"},
        {(in / "out-link").string(), 0, ""},                      // a link that leads outside
        {(in / "sub" / ".." / "small.txt").string(), 0, ""},      // cut at "..": the folder "sub/"
        {"/var/../etc/passwd", 0, ""},                            // cut to /var/
        {(outside.path / "secret.txt").string(), 0, ""},          // not an allowed folder
        {"/proc/self/root" + (outside.path / "secret.txt").string(), 0, ""},  // the link in /proc leads outside
        {(in / "fifo").string(), 0, ""},                          // not a regular file: never blocks
        {"/proc/self/environ", 0, ""},                            // the server's environment
        {"/proc/thread-self/environ", 0, ""},
        {(in / "sub").string(), 0, ""},
        {(in / "missing").string(), 0, ""},
        {"", 0, ""},
        {longName + "X", 4, "long"},
    };
    for (const Case& c : cases) {
        host::Reply r = s.Do(ReadCommand(c.path));
        EXPECT_EQ(r.code, 0x55AAF01Cu);
        EXPECT_EQ(int32_t(r.status), c.status) << c.path;
        EXPECT_EQ(Text(r), c.data) << c.path;
    }
    // A file under /proc is read whole.
    host::Reply r = s.Do(ReadCommand("/proc/self/status"));
    EXPECT_GT(int32_t(r.status), 0);
    EXPECT_EQ(r.length, r.status);
    EXPECT_EQ(Text(r).rfind("Name:", 0), 0u);

    r = s.Do(ReadCommand((in / "big.bin").string()));
    EXPECT_EQ(r.status, 1048576u);
    ASSERT_EQ(r.payload.size(), 1048576u);
    EXPECT_TRUE(std::equal(r.payload.begin(), r.payload.end(), reinterpret_cast<const uint8_t*>(big.data())));
}

host::Command FileCommand(uint32_t code, const std::string& bytes, bool terminate = false) {
    host::Command c;
    c.code = code;
    c.payload.assign(bytes.begin(), bytes.end());
    if (terminate) c.payload.push_back(0);
    return c;
}

std::string FileText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_P(GeneralE2E, HostFileWriteAppendAndClose) {
    TempFolder t("/tmp");
    ASSERT_FALSE(t.path.empty());
    const fs::path file = t.path / "host.dat";
    std::ofstream(file) << "old contents that must go";
    s.Start(GetParam());
    struct Case {
        const char* what;
        host::Command command;
        uint32_t status;
    } cases[] = {
        {"append without a file", FileCommand(0x55AAF033, "nothing"), 0},
        {"close without a file", FileCommand(0x55AAF034, ""), 0},
        {"open", FileCommand(0x55AAF032, file.string(), true), 1},
        {"append", FileCommand(0x55AAF033, "hello "), 6},
        {"append empty", FileCommand(0x55AAF033, ""), 0},
        {"append more", FileCommand(0x55AAF033, std::string(20000, 'z')), 20000},
        {"close", FileCommand(0x55AAF034, ""), 20006},
        {"close again", FileCommand(0x55AAF034, ""), 0},
        // A path without its zero byte names no file.
        {"open unterminated", FileCommand(0x55AAF032, (t.path / "other.dat").string()), 0},
        {"append after the failed open", FileCommand(0x55AAF033, "x"), 0},
        {"open in a missing folder", FileCommand(0x55AAF032, (t.path / "no" / "x.dat").string(), true), 0},
        {"open with an empty path", FileCommand(0x55AAF032, "", true), 0},
    };
    for (const Case& c : cases) {
        host::Reply r = s.Do(c.command);
        EXPECT_EQ(r.code, c.command.code) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.length, 0u) << c.what;
    }
    EXPECT_EQ(FileText(file), "hello " + std::string(20000, 'z'));
    EXPECT_FALSE(fs::exists(t.path / "other.dat"));

    // A second open closes the first file, which keeps what it was given.
    EXPECT_EQ(s.Do(FileCommand(0x55AAF032, (t.path / "a.dat").string(), true)).status, 1u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF033, "first")).status, 5u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF032, (t.path / "b.dat").string(), true)).status, 1u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF033, "second")).status, 6u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF034, "")).status, 6u);
    EXPECT_EQ(FileText(t.path / "a.dat"), "first");
    EXPECT_EQ(FileText(t.path / "b.dat"), "second");
}

TEST_P(GeneralE2E, AFailedHostFileWriteIsNeverReportedAsSuccess) {
    TempFolder t("/tmp");
    ASSERT_FALSE(t.path.empty());
    const fs::path fifo = t.path / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    s.Start(GetParam());
    const uint32_t failed = 0xFFFFFFFFu;

    // A FIFO nobody reads: the open fails at once instead of holding the server.
    EXPECT_EQ(s.Do(FileCommand(0x55AAF032, fifo.string(), true)).status, 0u);

    // A device that is always full: every write fails, and so does the total.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(s.Do(FileCommand(0x55AAF032, "/dev/full", true)).status, 1u);
        EXPECT_EQ(s.Do(FileCommand(0x55AAF033, "abc")).status, failed);
        EXPECT_EQ(s.Do(FileCommand(0x55AAF034, "")).status, failed);
    }

    // A FIFO whose reader does not keep up: a write that does not fit fails;
    // a later write that fits does not make the total whole again.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF032, fifo.string(), true)).status, 1u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF033, std::string(1000, 'a'))).status, 1000u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF033, std::string(1 << 20, 'b'))).status, failed);
    char sink[65536];
    while (read(reader, sink, sizeof sink) > 0) {
    }
    EXPECT_EQ(s.Do(FileCommand(0x55AAF033, "ok")).status, 2u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF034, "")).status, failed);
    close(reader);

    // The next file starts a new total.
    EXPECT_EQ(s.Do(FileCommand(0x55AAF032, (t.path / "fresh.dat").string(), true)).status, 1u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF033, "fine")).status, 4u);
    EXPECT_EQ(s.Do(FileCommand(0x55AAF034, "")).status, 4u);
}

// An append longer than the command takes (1 MiB) has its bytes dropped
// unread: that write fails, and so does the file's total until the next open,
// as for any other failed write; what did go in stays.
TEST_P(GeneralE2E, AnAppendLongerThanTheCommandTakesFailsTheFile) {
    TempFolder t("/tmp");
    ASSERT_FALSE(t.path.empty());
    s.Start(GetParam());
    const uint32_t failed = 0xFFFFFFFFu;
    const std::string mebibyte(size_t(1) << 20, 'm');
    struct Case {
        const char* what;
        host::Command command;
        uint32_t status;
    } cases[] = {
        {"open", FileCommand(0x55AAF032, (t.path / "long.dat").string(), true), 1},
        {"append", FileCommand(0x55AAF033, "head "), 5},
        {"append one byte over 1 MiB", FileCommand(0x55AAF033, mebibyte + "x"), failed},
        {"append after it", FileCommand(0x55AAF033, "tail"), 4},
        {"close", FileCommand(0x55AAF034, ""), failed},
        {"open another", FileCommand(0x55AAF032, (t.path / "whole.dat").string(), true), 1},
        {"append exactly 1 MiB", FileCommand(0x55AAF033, mebibyte), uint32_t(mebibyte.size())},
        {"close the whole file", FileCommand(0x55AAF034, ""), uint32_t(mebibyte.size())},
    };
    for (const Case& c : cases) EXPECT_EQ(s.Do(c.command).status, c.status) << c.what;
    EXPECT_EQ(FileText(t.path / "long.dat"), "head tail");
    EXPECT_EQ(FileText(t.path / "whole.dat"), mebibyte);
}

INSTANTIATE_TEST_SUITE_P(Programs, GeneralE2E, ::testing::Values(BoardProgram, SimulationProgram), ProgramName);

// The verification date goes into the board's calibration file and comes
// back through the status block and the identity text.
TEST(GeneralE2EBoard, VerificationDateIsWrittenToTheCalibrationFile) {
    TempFolder t("/tmp");
    ASSERT_FALSE(t.path.empty());
    const std::string registry = (t.path / "registry.reg").string();
    std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orbasco\\9.0]\r\n\"Install Data Path\"=\""
                            << t.path.string() << "\"\r\n";
    std::ofstream(t.path / "0001e2f3.cal") << "[Calibration]\r\nCalibrateDate=1600000000\r\n";
    Served s;
    s.Start(BoardProgram, {{"VEXUM_REGISTRY_FILE", registry}});
    host::Reply r = s.Do(0x55AAF03A, {1704412800});
    EXPECT_EQ(r.status, 1704412800u);
    r = s.Do(0x55AAF001);
    ASSERT_EQ(r.payload.size(), 400u);
    EXPECT_EQ(GetU32(r.payload.data() + 4), 1704412800u);
    EXPECT_EQ(GetU32(r.payload.data() + 8), 1600000000u);
    EXPECT_NE(FileText(t.path / "0001e2f3.cal").find("VerifyDate=1704412800"), std::string::npos);
    r = s.Do(0x55AAF046);
    EXPECT_NE(Text(r).find("\r\nLast calibrated: "), std::string::npos) << Text(r);
}

}  // namespace
